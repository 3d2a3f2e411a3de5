// The command-line option set: typed options bound to the program's
// variables, parsed from argument lists and set by name from other sources.
//
// Syntax: one or two dashes, the option name, then either "=" and the value
// in the same argument or (not for booleans) the value as the next argument.
// A boolean named alone means true; boolean texts are 1 t T TRUE true True
// and 0 f F FALSE false False. Parsing stops before the first argument that
// is not an option ("-" alone included) and after "--"; what follows is left
// over. An option given twice keeps the last value.
//
// Value texts: integers may carry a sign (not unsigned ones) and a base
// prefix (0x, 0o, 0b, or a leading 0 for octal), with "_" between digits;
// doubles are decimal or hexadecimal (0x1p-2) floating-point texts, "inf",
// "infinity" and "nan" in any case; durations use the program's duration
// form. Rejected numbers fail with "parse error" or "value out of range".
//
// Errors are returned to the caller; the option set prints nothing. Values
// of options marked sensitive never appear in an error text.
//
// An option may carry checks: values its type could hold but the program
// refuses (a number out of the option's range, a path with a NUL byte) fail
// with the check's error, of kind kInvalid, and leave the option alone.
// An option may be marked local-only: it names something on this machine
// (a file, a directory) and is taken only from the machine's own sources;
// the option set only records the mark, the configuration framework acts
// on it.
//
// Visiting walks options in lexicographic order of name. A FlagSet and the
// variables bound to it are used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace rdz::config {

// An option's value: parsed from text, printed as text.
class Value {
 public:
  virtual ~Value() = default;
  // Parses `text` into the value; on error the value is unchanged.
  virtual Status Set(std::string_view text) = 0;
  // The current value in its text form (a form Set accepts back).
  virtual std::string String() const = 0;
  // Whether the option may be named alone on the command line to mean true.
  virtual bool IsBool() const { return false; }
};

// The error text of a number outside what its type or its option allows.
inline constexpr char kRangeError[] = "value out of range";

// A check on the text of an option's value, run before the option's type
// reads it. It returns an error for a value the option refuses; a text the
// type cannot read should pass, so that the type reports its own error. The
// error must not quote the text: the option may be sensitive.
using Check = std::function<Status(std::string_view text)>;

// Checks that a number lies within [min, max], failing with kRangeError.
// IntRange reads signed integers, UintRange unsigned ones, DoubleRange
// doubles (NaN is out of every range), DurationRange durations.
Check IntRange(int64_t min, int64_t max);
Check UintRange(uint64_t min, uint64_t max);
Check DoubleRange(double min, double max);
Check DurationRange(base::Duration min, base::Duration max);
// Refuses a text with a NUL byte, which would cut a path short.
Check NoNulByte();

struct Flag {
  std::string Name;
  std::string Usage;     // the help text
  std::string DefValue;  // the value's text form at registration
  std::unique_ptr<Value> value;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Registers an option. Registering a name twice is a programming error
  // (a Panic "flag redefined: NAME").
  void Var(std::unique_ptr<Value> value, const std::string& name, const std::string& usage);

  // Typed options bound to the caller's variable, which must outlive the
  // set; the variable is set to `def` now.
  void StringVar(std::string* p, const std::string& name, std::string def, const std::string& usage);
  void BoolVar(bool* p, const std::string& name, bool def, const std::string& usage);
  void IntVar(int* p, const std::string& name, int def, const std::string& usage);
  void Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void Uint64Var(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage);
  void DoubleVar(double* p, const std::string& name, double def, const std::string& usage);
  void DurationVar(base::Duration* p, const std::string& name, base::Duration def, const std::string& usage);

  // Parses an argument list (without the program name). Options given are
  // marked set; the arguments after the options are left over in Args().
  // Errors:
  //   flag provided but not defined: -NAME
  //   invalid value "TEXT" for flag -NAME: REASON
  //   invalid boolean flag NAME: REASON
  //   flag needs an argument: -NAME
  //   bad flag syntax: ARG          (three dashes, or no name: "-=x"; the
  //                                 value after "=" is left out when the
  //                                 name is that of a sensitive option)
  Status Parse(const std::vector<std::string>& args);

  // Sets an option by name and marks it set. Errors: "no such flag -NAME"
  // (kind kNotFound), a check's error (kind kInvalid), or the value type's
  // own error.
  Status Set(std::string_view name, std::string_view value);

  // Values of these options are left out of error texts. Names may be given
  // before the options are registered.
  void MarkSensitive(const std::string& name) { sensitive_.insert(name); }
  bool IsSensitive(const std::string& name) const { return sensitive_.count(name) != 0; }
  // Adds a check to an option; names may be given before registration.
  void AddCheck(const std::string& name, Check check) { checks_[name].push_back(std::move(check)); }
  // Marks an option as taken from local sources only.
  void MarkLocalOnly(const std::string& name) { localOnly_.insert(name); }
  bool IsLocalOnly(const std::string& name) const { return localOnly_.count(name) != 0; }

  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) != 0; }
  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return args_; }

  // Options marked set, and all options, in name order.
  void Visit(const std::function<void(Flag&)>& fn);
  void VisitAll(const std::function<void(Flag&)>& fn);

  // Which options are marked set, whether Parse ran, and the leftover
  // arguments; option values are not part of it.
  struct State {
    std::set<std::string> actual;
    bool parsed = false;
    std::vector<std::string> args;
  };
  State SaveState() const { return State{actual_, parsed_, args_}; }
  void RestoreState(State s);

 private:
  // Sets f from text and marks it set; the error has the value left out
  // when the option is sensitive.
  Status setFlag(Flag& f, std::string_view text);
  // A malformed argument as its error shows it.
  std::string badSyntaxText(std::string_view arg) const;
  // One option from args_; false when parsing stops.
  Result<bool> parseOne();

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string> actual_;
  std::set<std::string> sensitive_;
  std::set<std::string> localOnly_;
  std::map<std::string, std::vector<Check>, std::less<>> checks_;
  bool parsed_ = false;
  std::vector<std::string> args_;
};

// Number and boolean texts as options read and print them (exposed for the
// configuration file reader and tests).
Result<bool> ParseBool(std::string_view s);
Result<int64_t> ParseInt(std::string_view s, int bits);
Result<uint64_t> ParseUint(std::string_view s, int bits);
Result<double> ParseDouble(std::string_view s);
// The shortest text that reads back as the same double, in exponent form
// (at least two exponent digits) when the decimal exponent is below -4 or
// 6 or more: 1e+06, 123456, 1.5e-05, 0.0001; "+Inf", "-Inf", "NaN".
std::string FormatDouble(double v);

}  // namespace rdz::config
