/*
 * Registers named options that write straight into variables owned by the caller, then fills those
 * variables from command-line text. Registration stores the default in the variable and wraps its
 * pointer in a small typed adapter kept in formal_. Parse feeds args_ through parseOne one option
 * at a time, and both it and Set end in setFlag, which runs the registered checks, converts the
 * text and records the name in actual_. Number parsing accepts base prefixes and underscores, and
 * the range checks reuse the same parsers as the adapters.
 */
#include "config/flags.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/ascii.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/panic.h"
#include "base/quote.h"

namespace rdz::config {

namespace {

const char kParseError[] = "parse error";

constexpr char lower(char c) { return base::ToLowerAscii(c); }

// Anything that is not a digit or letter gives 99, which is above every base in use, so the d >=
// base test in ParseUint rejects it together with digits too large for the base.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// Underscores may stand only between digits, or between a base prefix and
// a digit.
bool underscoreOK(std::string_view s) {
  // Looks only at underscore placement; the callers check the rest of the syntax. "0x_1f" and
  // "1_000" pass, while "_1", "1__0" and "1_" fail.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // Counting the prefix as a digit is what allows an underscore directly after it.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && isHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore directly before another character, such as the p in "0x1_p2", is rejected
    // here; one directly after it fails the test above because saw is then '!'.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Borrows the caller's string, which must outlive the flag. Any text is accepted, the empty string
// included.
class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    p_->assign(text);
    return OkStatus();
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

// Like the other parsing adapters, it writes to the variable only after a successful parse, so bad
// text leaves the old value in place.
class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override {
    auto v = ParseBool(text);
    if (!v) return v.error();
    *p_ = *v;
    return OkStatus();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  // Tells parseOne that the bare option means true and that the next argument must not be taken as
  // its value.
  bool IsBool() const override { return true; }

 private:
  bool* p_;
};

template <class T>
class IntValue final : public Value {
 public:
  explicit IntValue(T* p) : p_(p) {}
  Status Set(std::string_view text) override {
    // digits leaves out the sign bit, so a signed type gets it added back: int64_t has 63 digits
    // and yields 64. The parser has then checked the range, and the cast below loses nothing.
    constexpr int kBits = std::numeric_limits<T>::digits + (std::numeric_limits<T>::is_signed ? 1 : 0);
    if constexpr (std::numeric_limits<T>::is_signed) {
      auto v = ParseInt(text, kBits);
      if (!v) return v.error();
      *p_ = static_cast<T>(*v);
    } else {
      auto v = ParseUint(text, kBits);
      if (!v) return v.error();
      *p_ = static_cast<T>(*v);
    }
    return OkStatus();
  }
  std::string String() const override { return std::to_string(*p_); }

 private:
  T* p_;
};

class DoubleValue final : public Value {
 public:
  explicit DoubleValue(double* p) : p_(p) {}
  Status Set(std::string_view text) override {
    auto v = ParseDouble(text);
    if (!v) return v.error();
    *p_ = *v;
    return OkStatus();
  }
  std::string String() const override { return FormatDouble(*p_); }

 private:
  double* p_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(base::Duration* p) : p_(p) {}
  Status Set(std::string_view text) override {
    auto v = base::ParseDuration(text);
    if (!v) return v.error();
    *p_ = *v;
    return OkStatus();
  }
  std::string String() const override { return base::FormatDuration(*p_); }

 private:
  base::Duration* p_;
};

}  // namespace

// Matches these exact spellings; a mixed form such as "tRUE" is a parse error.
Result<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return Err(kParseError);
}

// Base comes from the prefix: "0x1f" is 31, "0b101" is 5, and a plain leading zero means octal, so
// "010" is 8 and "09" is an error. A lone "0" loses its only digit below and still yields 0 from
// the empty loop. Signs are rejected, since ParseInt strips them first.
Result<uint64_t> ParseUint(std::string_view s, int bits) {
  if (s.empty()) return Err(kParseError);
  // underscoreOK needs the prefix, which is about to be cut off s.
  const std::string_view whole = s;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
      base = lower(s[1]) == 'b' ? 2 : lower(s[1]) == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  const uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  bool underscores = false, overflow = false;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) return Err(kParseError);
    // Scanning goes on after an overflow so that a bad character later in the text is still
    // reported as a parse error rather than a range error.
    if (overflow) continue;
    const auto ub = static_cast<uint64_t>(base), ud = static_cast<uint64_t>(d);
    // Tests n * ub + ud > max without computing it, as that could wrap. With max 255 and base 10,
    // n = 25 accepts digit 5 (250 / 10 = 25) but not 6 (249 / 10 = 24).
    if (n > (max - ud) / ub) {
      overflow = true;
      continue;
    }
    n = n * ub + ud;
  }
  if (underscores && !underscoreOK(whole)) return Err(kParseError);
  if (overflow) return Err(kRangeError);
  return n;
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return Err(kParseError);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto un = ParseUint(s, 64);
  if (!un) return Err(un.error());
  // The magnitude is parsed at full width and compared here, because the negative side reaches one
  // further: with 32 bits, -2147483648 fits and 2147483648 does not. bits must lie in 1 to 64.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && *un >= cutoff) return Err(kRangeError);
  if (neg && *un > cutoff) return Err(kRangeError);
  // For 64 bits the cutoff 2^63 does not fit in int64_t, so the minimum is built as -(2^63 - 1) -
  // 1.
  if (neg) return *un == cutoff ? -static_cast<int64_t>(cutoff - 1) - 1 : -static_cast<int64_t>(*un);
  return static_cast<int64_t>(*un);
}

// Validates the text while copying it without underscores into clean, then lets strtod do the
// conversion. Infinity may carry a sign, but a signed "nan" falls through and fails for want of
// digits.
Result<double> ParseDouble(std::string_view s) {
  std::string_view rest = s;
  bool sign = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    sign = true;
    rest.remove_prefix(1);
  }
  if (base::EqualFold(rest, "inf") || base::EqualFold(rest, "infinity")) {
    return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (!sign && base::EqualFold(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Check the whole text against the number syntax; strtod alone would
  // accept a leading part, spaces, "nan(...)" and hex without exponent.
  std::string clean(s.substr(0, s.size() - rest.size()));
  size_t i = 0;
  const bool hex = rest.size() >= 2 && rest[0] == '0' && lower(rest[1]) == 'x';
  bool underscores = false;
  if (hex) {
    clean += rest.substr(0, 2);
    i = 2;
  }
  int digits = 0;
  bool dot = false;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (hex ? isHexDigit(c) : isDigit(c)) {
      ++digits;
    } else if (c == '.' && !dot) {
      // Underscores count only in hexadecimal; in "1_000.5" the loop stops at the underscore and
      // the leftover text is rejected below.
      dot = true;
    } else if (c == '_' && hex) {
      underscores = true;
      continue;
    } else {
      break;
    }
    clean += c;
  }
  if (digits == 0) return Err(kParseError);
  // The exponent letter differs because e is itself a hexadecimal digit.
  if (i < rest.size() && (hex ? lower(rest[i]) == 'p' : lower(rest[i]) == 'e')) {
    clean += rest[i++];
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) clean += rest[i++];
    int expDigits = 0;
    for (; i < rest.size(); ++i) {
      if (isDigit(rest[i])) {
        ++expDigits;
        clean += rest[i];
      } else if (rest[i] == '_' && hex) {
        underscores = true;
      } else {
        break;
      }
    }
    if (expDigits == 0) return Err(kParseError);
  } else if (hex) {
    return Err(kParseError);  // a hexadecimal mantissa needs its p exponent
  }
  if (i != rest.size()) return Err(kParseError);
  if (underscores && !underscoreOK(s)) return Err(kParseError);

  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return Err(kParseError);
  // ERANGE is also set on underflow, so the infinity test singles out overflow such as "1e400".
  if (errno == ERANGE && std::isinf(v)) return Err(kRangeError);
  return v;  // an underflow gives the nearest value, zero included
}

// Takes the shortest digits that read back to the same value and places the decimal point itself.
// Exponents from -4 to 5 print plainly, others stay scientific: 100000 gives "100000", 1000000
// gives "1e+06".
std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  const bool neg = sci[0] == '-';
  std::string digits;
  for (size_t i = neg ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  const int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  std::string out = neg ? "-" : "";
  if (exp < 0) {
    out += "0.";
    // For 0.00012 the digits are "12" and the exponent is -4, so three zeros go between the point
    // and the digits.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // An exponent of 3 means four digits before the point: 1234.5 is split after "1234", while 1500
  // has digits "15" and is padded with two zeros.
  const auto intDigits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
    return out;
  }
  out += digits.substr(0, intDigits);
  out += '.';
  out += digits.substr(intDigits);
  return out;
}

// Both bounds are inclusive. Text that does not parse passes this check, as in the other range
// checks, and is left for the flag's own Set to report.
Check IntRange(int64_t min, int64_t max) {
  return [min, max](std::string_view text) -> Status {
    auto v = ParseInt(text, 64);
    if (v && (*v < min || *v > max)) return Error(kRangeError, ErrorKind::kInvalid);
    return OkStatus();
  };
}

Check UintRange(uint64_t min, uint64_t max) {
  return [min, max](std::string_view text) -> Status {
    auto v = ParseUint(text, 64);
    if (v && (*v < min || *v > max)) return Error(kRangeError, ErrorKind::kInvalid);
    return OkStatus();
  };
}

Check DoubleRange(double min, double max) {
  return [min, max](std::string_view text) -> Status {
    auto v = ParseDouble(text);
    // Written as a negated in-range test so that NaN, for which every comparison is false, is
    // refused.
    if (v && !(*v >= min && *v <= max)) return Error(kRangeError, ErrorKind::kInvalid);
    return OkStatus();
  };
}

Check DurationRange(base::Duration min, base::Duration max) {
  return [min, max](std::string_view text) -> Status {
    auto v = base::ParseDuration(text);
    if (v && (*v < min || *v > max)) return Error(kRangeError, ErrorKind::kInvalid);
    return OkStatus();
  };
}

Check NoNulByte() {
  return [](std::string_view text) -> Status {
    if (text.find('\0') != std::string_view::npos) return Error("path contains a NUL byte", ErrorKind::kInvalid);
    return OkStatus();
  };
}

// Takes ownership of the adapter. DefValue is read back through it, so the typed helpers below
// must store the default in the variable before calling, and the read must come before the move. A
// duplicate name panics.
void FlagSet::Var(std::unique_ptr<Value> value, const std::string& name, const std::string& usage) {
  if (formal_.count(name)) throw Panic(Sprintf("%s flag redefined: %s", name_, name));
  Flag f;
  f.Name = name;
  f.Usage = usage;
  f.DefValue = value->String();
  f.value = std::move(value);
  formal_.emplace(name, std::move(f));
}

void FlagSet::StringVar(std::string* p, const std::string& name, std::string def, const std::string& usage) {
  *p = std::move(def);
  Var(std::make_unique<StringValue>(p), name, usage);
}

void FlagSet::BoolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  *p = def;
  Var(std::make_unique<BoolValue>(p), name, usage);
}

void FlagSet::IntVar(int* p, const std::string& name, int def, const std::string& usage) {
  *p = def;
  Var(std::make_unique<IntValue<int>>(p), name, usage);
}

void FlagSet::Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  *p = def;
  Var(std::make_unique<IntValue<int64_t>>(p), name, usage);
}

void FlagSet::Uint64Var(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage) {
  *p = def;
  Var(std::make_unique<IntValue<uint64_t>>(p), name, usage);
}

void FlagSet::DoubleVar(double* p, const std::string& name, double def, const std::string& usage) {
  *p = def;
  Var(std::make_unique<DoubleValue>(p), name, usage);
}

void FlagSet::DurationVar(base::Duration* p, const std::string& name, base::Duration def, const std::string& usage) {
  *p = def;
  Var(std::make_unique<DurationValue>(p), name, usage);
}

Flag* FlagSet::Lookup(std::string_view name) {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Covers flags that were successfully set, whereas VisitAll covers every registered one. Names
// without a registration are skipped.
void FlagSet::Visit(const std::function<void(Flag&)>& fn) {
  for (const auto& name : actual_) {
    if (Flag* f = Lookup(name)) fn(*f);
  }
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) {
  for (auto& [name, f] : formal_) fn(f);
}

// Puts back the bookkeeping alone; the variables behind the flags keep their current values.
void FlagSet::RestoreState(State s) {
  actual_ = std::move(s.actual);
  parsed_ = s.parsed;
  args_ = std::move(s.args);
}

// Checks see the raw text before conversion, so a refused value leaves the variable untouched. The
// name enters actual_ only once Set has succeeded.
Status FlagSet::setFlag(Flag& f, std::string_view text) {
  if (auto it = checks_.find(f.Name); it != checks_.end()) {
    for (const Check& check : it->second) {
      if (Status err = check(text); !err.ok()) return Error(err->message(), ErrorKind::kInvalid);
    }
  }
  Status err = f.value->Set(text);
  // A range error passes unchanged even for a sensitive flag; other messages are replaced there,
  // keeping the error kind.
  if (!err.ok()) {
    // Type errors may quote the text (durations do, bundles name it).
    if (IsSensitive(f.Name) && err->message() != kRangeError) err = Error(kParseError, err->kind());
    return err;
  }
  actual_.insert(f.Name);
  return OkStatus();
}

Status FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Error(Sprintf("no such flag -%s", Printable(name)), ErrorKind::kNotFound);
  return setFlag(*f, value);
}

// Stops at the first error, leaving earlier flags set and parsed_ true. On success args_ holds the
// remaining positional arguments.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    auto more = parseOne();
    if (!more) return more.error();
    if (!*more) return OkStatus();
  }
}

std::string FlagSet::badSyntaxText(std::string_view arg) const {
  // "---api-token=VALUE": the name behind the extra dashes decides whether
  // the value may be shown.
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return Printable(arg);
  std::string_view name = arg.substr(0, eq);
  while (!name.empty() && name[0] == '-') name.remove_prefix(1);
  if (!IsSensitive(std::string(name))) return Printable(arg);
  // Keeps the dashes, name and equals sign so the user can still find the faulty argument.
  return Printable(arg.substr(0, eq + 1)) + "<sensitive>";
}

// Returns true after handling one flag and false when the options are over; a plain word or a lone
// "-" stays at the front of args_.
Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  // A copy, because the erase calls below would invalidate a reference to the front element.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    ++dashes;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Err(Sprintf("bad flag syntax: %s", badSyntaxText(s)));
  args_.erase(args_.begin());

  bool hasValue = false;
  std::string value;
  // The first equals sign splits the text, so "-o=a=b" gives the value "a=b", and "-o=" gives an
  // empty value that still counts as present.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  Flag* f = Lookup(name);
  if (f == nullptr) return Err(Sprintf("flag provided but not defined: -%s", Printable(name)));

  // A boolean takes its value only through "=": in "-v false" the flag becomes true and "false"
  // ends the options as a positional argument.
  if (f->value->IsBool()) {
    if (Status err = setFlag(*f, hasValue ? value : "true"); !err.ok()) {
      return Err(Sprintf("invalid boolean flag %s: %s", name, err->message()));
    }
    return true;
  }
  // The next argument is taken whatever it looks like, so "-n -5" passes "-5" as the value.
  if (!hasValue && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    hasValue = true;
  }
  if (!hasValue) return Err(Sprintf("flag needs an argument: -%s", name));
  if (Status err = setFlag(*f, value); !err.ok()) {
    const std::string shown = IsSensitive(name) ? std::string("<sensitive>") : value;
    return Err(Sprintf("invalid value %s for flag -%s: %s", Quote(shown), name, err->message()));
  }
  return true;
}

}  // namespace rdz::config
