/*
 * Appends JSON text to a string: escaped strings, integers and shortest-form doubles, either
 * directly or through JsonWriter's chained calls. Strings are scanned with a byte-class table;
 * plain stretches are copied in one piece, and only bytes that need it are rewritten. Finite
 * doubles get an integer, plain or scientific layout depending on their size. A JsonWriter method
 * calls sep() before it appends its value, but a Double that is not finite writes nothing and
 * records an error in status_.
 */
#include "base/json_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace rdz::base {
namespace {

// Per-byte class: 0 copied as is, 1 ASCII that must be escaped, 2 the lead
// or continuation byte of a multi-byte sequence (validated separately).
constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int i = 0x80; i < 0x100; ++i) t[i] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = makeClasses();

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned c) {
  char b[6] = {'\\', 'u', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15], kHex[c & 15]};
  out.append(b, 6);
}

template <class T>
void appendInt(std::string& out, T v) {
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0, run = 0;  // s[run, i) is pending plain text
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const uint8_t cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      size_t n = DecodeUtf8(s, i);
      // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, legal in JSON but line ends in older
      // JavaScript. The mask accepts both, and the low bit of the last byte picks the code.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(s.data() + run, i - run);
        appendU(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) & 1));
        i += 3;
        run = i;
        continue;
      }
      if (n != 0) {
        i += n;
        continue;
      }
      out.append(s.data() + run, i - run);
      out.append("\\ufffd");
      run = ++i;
      continue;
    }
    // Pending text must go out before the escape to keep the order; run then restarts behind the
    // escaped byte.
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        appendU(out, c);
        break;
    }
    run = ++i;
  }
  out.append(s.data() + run, i - run);
  out.push_back('"');
}

bool AppendJsonDoubleStd(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[40];
  const double a = std::fabs(v);
  // Zero is left to the plain form, though it is below 1e-6.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // Drop the leading zero of a two-digit negative exponent: 1e-07 -> 1e-7.
    char* end = r.ptr;
    // An 'e' four places from the end means a two-digit exponent: 1e-10 and 1e+21 pass unchanged,
    // and 1e-100 does not match. The length test keeps the reads inside buf.
    if (end - buf >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
    out.append(buf, end);
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  return true;
}

// Writes at p and returns the end, without a terminating zero. The value must be finite and the
// buffer large enough; AppendJsonDouble sees to both.
char* WriteJsonDouble(char* p, double v) {
  constexpr double k2p53 = 9007199254740992.0;
  // Integral values below 2^53: their integer digits are the shortest form.
  if (v > -k2p53 && v < k2p53) {
    // The range test comes first because converting a double outside int64_t's range is undefined.
    const auto i = static_cast<int64_t>(v);
    // 60.0 comes back equal and prints as 60, while 0.5 becomes 0 and goes on. Minus zero is kept
    // out, since an integer would lose its sign.
    if (static_cast<double>(i) == v && !(i == 0 && std::signbit(v))) return std::to_chars(p, p + 24, i).ptr;
  }
  const double a = std::fabs(v);
  if (v == 0) {  // -0
    *p++ = '-';
    *p++ = '0';
    return p;
  }
  const bool sci = a < 1e-6 || a >= 1e21;
  if (!sci && a >= k2p53) {
    // Large values in plain form are rare in metrics; the standard library
    // lays them out (its fixed form of such values is not simply the
    // shortest digits padded with zeros).
    return std::to_chars(p, p + 40, v, std::chars_format::fixed).ptr;
  }
  // The shortest digits that read back to a (the closest of them to a).
  const auto dec = fmt::detail::dragonbox::to_decimal(a);
  char digits[20];
  const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, dec.significand).ptr - digits);
  const int e = dec.exponent;  // a = digits x 10^e
  if (std::signbit(v)) *p++ = '-';
  if (sci) {
    // d[.ddd]e(+|-)XX; a negative exponent without a leading zero.
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      p = std::copy(digits + 1, digits + n, p);
    }
    // The exponent once the point stands after the first digit: 1.5e-7 is 15 x 10^-8 with n = 2,
    // so x = -8 + 2 - 1 = -7.
    int x = e + n - 1;
    *p++ = 'e';
    if (x < 0) {
      *p++ = '-';
      x = -x;
    } else {
      *p++ = '+';
      if (x < 10) *p++ = '0';
    }
    return std::to_chars(p, p + 4, x).ptr;
  }
  if (e >= 0) {
    p = std::copy(digits, digits + n, p);
    return std::fill_n(p, e, '0');
  }
  // 12.5 is 125 x 10^-1, so point is 2 and the digits split into 12 and 5. For 0.00125, 125 x
  // 10^-5, point is -2 and two zeros follow "0.".
  const int point = n + e;  // digits before the decimal point
  if (point > 0) {
    p = std::copy(digits, digits + point, p);
    *p++ = '.';
    return std::copy(digits + point, digits + n, p);
  }
  *p++ = '0';
  *p++ = '.';
  p = std::fill_n(p, -point, '0');
  return std::copy(digits, digits + n, p);
}

bool AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[kJsonDoubleMax];
  out.append(buf, WriteJsonDouble(buf, v));
  return true;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  sep();
  AppendJsonString(out_, name);
  out_.push_back(':');
  // The value after the colon belongs to this key, so no comma may come between them.
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  sep();
  AppendJsonString(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  sep();
  appendInt(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  sep();
  appendInt(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  if (!std::isfinite(v)) {
    // The first error is kept; later ones do not replace it. As no value is written, the text is
    // complete only while status_ is ok.
    if (status_.ok()) {
      status_ = Error(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    }
    return *this;
  }
  sep();
  AppendJsonDouble(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  sep();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  sep();
  out_.append("null");
  return *this;
}

// Quoted because readers that hold numbers as doubles lose digits above 2^53: 9007199254740993
// would read as 9007199254740992.
JsonWriter& JsonWriter::UintString(uint64_t v) {
  sep();
  out_.push_back('"');
  appendInt(out_, v);
  out_.push_back('"');
  return *this;
}

// The text is inserted unchecked and unescaped, so the caller must pass one complete JSON value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  sep();
  out_.append(json);
  return *this;
}

}  // namespace rdz::base
