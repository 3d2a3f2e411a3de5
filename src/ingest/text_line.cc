#include "ingest/text_line.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "base/ascii.h"
#include "base/format.h"

namespace rdz::ingest {

using telemetry::Observation;

namespace {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool parseHost(std::string_view s, uint64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

bool ParseFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  bool neg = false;
  std::string_view p = s;
  if (p[0] == '+' || p[0] == '-') {
    neg = p[0] == '-';
    p.remove_prefix(1);
    if (p.empty()) return false;
  }
  double v = 0;
  if (isDigit(p[0]) || p[0] == '.') {
    auto r = std::from_chars(p.data(), p.data() + p.size(), v, std::chars_format::general);
    if (r.ptr != p.data() + p.size()) return false;
    if (r.ec == std::errc::result_out_of_range) {
      // Out of range either way: strtod tells overflow (rejected) from
      // underflow (kept as 0 or a subnormal). The syntax was checked above.
      std::string copy(p);
      errno = 0;
      v = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(v)) return false;
    } else if (r.ec != std::errc()) {
      return false;
    }
  } else if (EqualFold(p, "inf") || EqualFold(p, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (!neg && p.size() == s.size() && EqualFold(p, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    return false;
  }
  out = neg ? -v : v;
  return true;
}

Status DecodeProtoLineInto(std::string_view line, Observation& out) {
  telemetry::ObservationView v;
  Status err = DecodeProtoLineView(line, v);
  out.Host = v.Host;
  out.Name.assign(v.Name);
  out.Value = v.Value;
  out.Type = v.Type;
  out.Timestamp = 0;
  out.Rate = 0;
  return err;
}

Status DecodeProtoLineView(std::string_view line, telemetry::ObservationView& out) {
  out.Host = 0;
  out.Name = {};
  out.Value = 0;
  out.Type = telemetry::kDerivative;
  out.Timestamp = 0;
  int counter = 0;
  bool timer = false;
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= n) break;
    const size_t start = i;
    const void* sp = std::memchr(line.data() + start, ' ', n - start);
    i = sp == nullptr ? n : static_cast<size_t>(static_cast<const char*>(sp) - line.data());
    std::string_view field = line.substr(start, i - start);

    switch (counter) {
      case 0:
        counter = 1;
        if (isDigit(field[0]) || field[0] == '.') {
          uint64_t host;
          if (parseHost(field, host)) {
            out.Host = host;
            continue;
          }
        }
        [[fallthrough]];
      case 1:
        if (!telemetry::ValidMetricName(field)) {
          return Error(Sprintf("field isn't a legal metric name: %s", field));
        }
        out.Name = field;
        counter = 2;
        continue;
      case 2: {
        if (field.back() == 's') {
          timer = true;
          double factor = 1e6;
          std::string_view num = field.substr(0, field.size() - 1);
          if (field.size() >= 2 && field[field.size() - 2] == 'm') {
            factor = 1000;
            num.remove_suffix(1);
          } else if (field.size() >= 2 && field[field.size() - 2] == 'u') {
            factor = 1;
            num.remove_suffix(1);
          }
          double v;
          if (!ParseFloat(num, v)) return Error(Sprintf("field isn't a legal timer value: %s", num));
          out.Value = v * factor;
        } else {
          double v;
          if (!ParseFloat(field, v)) return Error(Sprintf("field isn't a legal metric value: %s", field));
          out.Value = v;
        }
        counter = 3;
        continue;
      }
      case 3:
        counter = 4;
        if (field.size() == 1) {
          const char c = field[0];
          if (timer && c != 't') return Error(Sprintf("field must be t (Timer), but is: %s", field));
          if (c == 'c' || c == 'd' || c == 'g' || c == 't') {
            out.Type = static_cast<uint8_t>(c);
            continue;
          }
        } else if (timer) {
          return Error(Sprintf("field must be t (Timer), but is: %s", field));
        }
        [[fallthrough]];
      case 4: {
        if (out.Type != telemetry::kCounter && out.Type != telemetry::kTimer) {
          return Error(Sprintf("sampling rate is illegal for Type=%d", static_cast<int>(out.Type)));
        }
        std::string_view rate = field;
        if (rate[0] == '@') rate.remove_prefix(1);
        double r;
        if (!ParseFloat(rate, r)) return Error(Sprintf("field isn't a legal sampling rate: %s", rate));
        out.Value /= r;
        counter = 5;
        continue;
      }
      default:
        return Error(Sprintf("too many fields: %s", field));
    }
  }
  if (counter < 3) return Error("not enough fields");
  if (timer && out.Type != telemetry::kTimer) return Error("timer (t) expected");
  return OkStatus();
}

Result<Observation> DecodeProtoLine(std::string_view line) {
  Observation o;
  if (auto err = DecodeProtoLineInto(line, o); !err.ok()) return Err(std::move(*err));
  return o;
}

}  // namespace rdz::ingest
