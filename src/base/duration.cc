/*
 * Converts between nanosecond counts and duration text. Parsing reads number and unit pairs from
 * left to right and adds them up as an unsigned magnitude, applying the sign only at the end;
 * formatting takes the magnitude apart and writes its text from right to left. Working on
 * magnitudes lets both directions handle INT64_MIN, whose absolute value does not fit in int64_t.
 */
#include "base/duration.h"

#include <cstdint>

namespace rdz::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// The quoting of duration error texts: `"` and `\` escaped, every byte
// outside printable ASCII as \xHH.
std::string quoteBytes(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, or 0 for an unknown one. The two byte strings are the UTF-8 forms of the
// micro sign and the Greek mu, which look alike.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Err("time: invalid duration " + quoteBytes(orig)); };
  std::string_view s = orig;
  bool neg = false;
  // One sign covers the whole text: "-2m3.4s" is minus the sum of both parts.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid();

    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 plus a digit cannot wrap around in 64 bits.
      if (v > kMaxMagnitude / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits are consumed and ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        // Grows only with digits that were kept, so f / scale stays the fraction: for "5.6s", f =
        // 6 and scale = 10.
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();  // "." alone

    // Unit.
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); ++i) {
    }
    if (i == 0) return Err("time: missing unit in duration " + quoteBytes(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = unitNanos(u);
    if (unit == 0) return Err("time: unknown unit " + quoteBytes(u) + " in duration " + quoteBytes(orig));

    // Dividing the limit avoids an overflowing product. For hours the quotient is 2562047, so
    // "3000000h" stops here.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "5.6s" this adds 6 * (1e9 / 10) = 600000000 to 5000000000. The cast drops any part
      // below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  // A magnitude of exactly 2^63 is valid only here, where it becomes INT64_MIN; the next check
  // refuses it for positive values.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// Writes the fraction of v / 10^prec into buf ending at w (without trailing
// zeros, and without the dot when it is zero); returns the new start and
// v / 10^prec.
char* fmtFrac(char* w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    // Digits come lowest first, so zeros are skipped until the first nonzero one. With v =
    // 1500000000 and prec = 9 this writes ".5" and leaves v = 1.
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* fmtInt(char* w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    *--w = '0';
    return w;
  }
  while (v > 0) {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest text, that of INT64_MIN, takes 25 bytes.
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating after the conversion to unsigned is defined for INT64_MIN too and gives 2^63.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    *--w = 's';
    if (u < 1000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1000000) {
      prec = 3;
      *--w = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = fmtFrac(w, u, prec);
    w = fmtInt(w, u);
  } else {
    *--w = 's';
    // Leaves whole seconds in u. For 5400 s the steps write "0s", then 90 % 60 as "30m", then
    // "1h", which reads "1h30m0s".
    w = fmtFrac(w, u, 9);
    w = fmtInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = fmtInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = fmtInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

}  // namespace rdz::base
