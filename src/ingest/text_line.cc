#include "ingest/text_line.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

constexpr bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Powers of ten that are exact doubles.
constexpr double kExactPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
// Up to this many digits, a decimal's digits form an integer below 2^53.
constexpr int kExactDigits = 15;

// The common line in one pass: "[host ]name value[ type]" with single
// spaces, a plain decimal value ("-12.5": no sign '+', exponent, unit or
// special value) of at most 15 digits and a type letter, no sampling rate.
// Returns false, with `out` unspecified, for every other line, which the
// general decoder then takes: it must give exactly what the general
// decoder gives for each line it accepts. The value is the digits as an
// integer divided by an exact power of ten; both are exact doubles, so the
// quotient is the correctly rounded value of the decimal, as from_chars
// gives it.
// Returns the end of the run of name characters that starts at p (p[-1] is
// the name's first character, a letter), and sets `dots` when the run holds
// two dots in a row. Sixteen bytes at a time while they lie before e.
const char* scanName(const char* p, const char* e, bool& dots) {
#if defined(__SSE2__)
  const auto in = [](__m128i v, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes of 0x80 and above are negative to the signed compares, so they
    // fall outside every range.
    const __m128i letter = in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
    const __m128i dot = is(v, '.');
    const __m128i ok = _mm_or_si128(_mm_or_si128(letter, in(v, '0', '9')),
                                    _mm_or_si128(_mm_or_si128(is(v, '_'), is(v, '-')), _mm_or_si128(dot, is(v, '?'))));
    const unsigned bad = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xFFFFu;
    const unsigned run = bad == 0 ? 0xFFFFu : (1u << __builtin_ctz(bad)) - 1;
    const unsigned dots16 = static_cast<unsigned>(_mm_movemask_epi8(dot)) & run;
    dots |= (dots16 & ((dots16 << 1) | (p[-1] == '.' ? 1u : 0u))) != 0;
    if (bad != 0) return p + __builtin_ctz(bad);
    p += 16;
  }
#endif
  for (; p < e && telemetry::kMetricNameChars[static_cast<unsigned char>(*p)] != 0; ++p) {
    dots |= *p == '.' && p[-1] == '.';
  }
  return p;
}

bool decodeCommon(std::string_view line, telemetry::ObservationView& out) {
  const char* p = line.data();
  const char* const e = p + line.size();
  if (p == e) return false;
  out.Host = 0;
  if (isDigit(*p)) {
    // At most 19 digits: no overflow of 64 bits.
    uint64_t host = 0;
    const char* q = p;
    for (; q < e && isDigit(*q); ++q) {
      if (q - p == 19) return false;
      host = host * 10 + static_cast<uint64_t>(*q - '0');
    }
    if (q == e || *q != ' ') return false;
    out.Host = host;
    p = q + 1;
  }

  // The name: checked while its end is looked for.
  if (p == e || !isLetter(*p)) return false;
  const char* const name = p++;
  bool dots = false;
  p = scanName(p, e, dots);
  if (p == e || *p != ' ' || dots || p[-1] == '.' || p - name > 255) return false;
  out.Name = std::string_view(name, static_cast<size_t>(p - name));
  ++p;

  const bool neg = p < e && *p == '-';
  if (neg) ++p;
  uint64_t digits = 0;
  int count = 0, fraction = 0;
  for (; p < e && isDigit(*p); ++p, ++count) digits = digits * 10 + static_cast<uint64_t>(*p - '0');
  if (count == 0) return false;
  if (p < e && *p == '.') {
    for (++p; p < e && isDigit(*p); ++p, ++count, ++fraction) digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    if (fraction == 0) return false;
  }
  if (count > kExactDigits) return false;
  double value = static_cast<double>(digits);
  if (fraction > 0) value /= kExactPow10[fraction];
  out.Value = neg ? -value : value;

  out.Type = telemetry::kDerivative;
  if (p < e) {
    if (e - p != 2 || p[0] != ' ') return false;
    const char c = p[1];
    if (c != 'c' && c != 'd' && c != 'g' && c != 't') return false;
    out.Type = static_cast<uint8_t>(c);
  }
  out.Timestamp = 0;
  return true;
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
  if (decodeCommon(line, out)) return OkStatus();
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
