// The configuration framework: every option of the program gets one value
// from, in order of precedence, the command line, environment variables
// (EnvPrefix + "_" + the option name in upper case with "_" for "-"), JSON
// configuration files, the Parameter Store and, through
// SetMultipleWithSource, settings fetched later (the API). The framework
// records which source set each option, lists the options for the user
// (Usage, UsageJSON) and for the configuration report (CurrentConfig,
// MarshalJSON), and owns the options every program has: "config-file",
// "parameter-store-prefix", "version", "build-version", "help", "h" and
// "help-json".
//
// A program fills the identity fields, calls Init, registers its options
// with one line each (StringVar, BoolVar, ...), marks some Hide or
// Sensitive, and calls Parse once at start-up. Values of sensitive options
// are never shown: Usage prints "<sensitive>" and error texts leave them out.
//
// Options that name local paths are marked with Paths: they are taken
// only from the sources Parse reads (the machine's own command line,
// environment and files, and the operator's Parameter Store), never from
// SetMultipleWithSource, and a value with a NUL byte is refused from every
// source. Checks (ranges) refuse values from every source: Parse fails,
// SetMultipleWithSource keeps the current value and reports the refusal.
//
// Threading: a Config is filled by the start-up thread before other tasks
// start and only read afterwards; it has no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/parameter_store.h"
#include "base/clock.h"
#include "base/error.h"
#include "config/flags.h"

namespace rdz::config {

// One option's current value in its text form, the source that set it
// (empty for the default) and whether it is sensitive.
struct CurrentOption {
  std::string Value;
  std::string Source;
  bool Sensitive = false;

  bool operator==(const CurrentOption&) const = default;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// Option name -> value text, the form every source is applied in.
using OptionValues = std::map<std::string, std::string>;

// A bundle's value names and, for each, its settings: "name=value" (split
// at the first "=") or a bare option name, which means "true".
using BundleTable = std::map<std::string, std::vector<std::string>>;

// An option whose value selects one named set of option settings. Its text
// form is the selected name, empty until one is selected.
class Bundle final : public Value {
 public:
  explicit Bundle(BundleTable options) : options_(std::move(options)) {}
  // Fails with "invalid bundle value NAME" unless NAME is in the table.
  Status Set(std::string_view text) override;
  std::string String() const override { return selected_; }
  const std::string& selected() const { return selected_; }
  // The settings of the selected name (empty when none is selected).
  OptionValues Settings() const;

 private:
  BundleTable options_;
  std::string selected_;
};

// Makes the Parameter Store client; an error when no credentials or region
// can be found.
using ParameterStoreFactory = std::function<Result<std::unique_ptr<aws::ParameterStore>>()>;

// What readParameterStore found before it stopped, and why it stopped.
struct ParameterStoreValues {
  OptionValues values;
  Status err;
};

class Config {
 public:
  std::string Name;                  // program name; first word of Usage
  std::string Version;               // printed for "version"
  std::string Synopsis;              // printed by Usage; left out of JSON when empty
  std::string ConfigFile;            // comma-separated files; bound to "config-file"
  std::string EnvPrefix;             // environment prefix without the "_"
  std::string ParameterStorePrefix;  // comma-separated paths; bound to "parameter-store-prefix"
  std::string BuildVersion;          // printed for "build-version"

  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // How Parse reaches the Parameter Store when prefixes are configured.
  // Without a factory, prefixes fail with "Failed to create ssm client".
  void SetParameterStoreFactory(ParameterStoreFactory factory) { newParameterStore_ = std::move(factory); }
  // The clock that bounds the time spent reading the Parameter Store (the
  // real one unless set).
  void SetClock(std::shared_ptr<base::Clock> clock) { clock_ = std::move(clock); }
  // The process's arguments after the program name, for Parse(); without
  // this call they are read from /proc/self/cmdline.
  void SetCommandLine(std::vector<std::string> args) { commandLine_ = std::move(args); }
  // NAME=VALUE entries used instead of the process's environment.
  void SetEnvironment(std::vector<std::string> entries) { environment_ = std::move(entries); }

  // Creates the option set and the built-in options on the first call (their
  // defaults are the fields' values then) and hides "h" and
  // "build-version"; every call forgets the recorded sources and bundles.
  void Init();
  // Marks options as hidden from Usage(false) and UsageJSON(false, ...).
  void Hide(const std::vector<std::string>& names);
  // Marks options whose values are never shown.
  void Sensitive(const std::vector<std::string>& names);
  // Marks options that name local files or directories: local sources only,
  // and no NUL byte.
  void Paths(const std::vector<std::string>& names);
  // Adds a check (a range, say) that every value of the option must pass.
  void AddCheck(const std::string& name, Check check);
  // How the value of option `name` is shown in the usage's current values
  // and in CurrentConfig (for example a URL without its password); the
  // option itself keeps the real value.
  void ShowAs(const std::string& name, std::function<std::string(const std::string&)> show) {
    shownAs_[name] = std::move(show);
  }

  // Registers an option bound to the caller's variable, which is set to the
  // default now and must outlive the Config. A name registered twice is a
  // programming error (Panic).
  void StringVar(std::string* p, const std::string& name, std::string def, const std::string& help);
  void BoolVar(bool* p, const std::string& name, bool def, const std::string& help);
  void IntVar(int* p, const std::string& name, int def, const std::string& help);
  void Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& help);
  void Uint64Var(uint64_t* p, const std::string& name, uint64_t def, const std::string& help);
  void DoubleVar(double* p, const std::string& name, double def, const std::string& help);
  void DurationVar(base::Duration* p, const std::string& name, base::Duration def, const std::string& help);
  // Registers a bundle option; returns it (owned by the Config).
  const Bundle& BundleVar(const std::string& name, BundleTable table, const std::string& help);

  // The option set (Init first).
  FlagSet& Options();

  // Fills every option from its sources. Parse() reads the process's command
  // line (source "cmdline"); Parse(args) reads `args` instead (source
  // "args"). Returns the first fatal error, leaving options partly filled.
  // With "version", "build-version", "help", "h" or "help-json" on, prints
  // to standard output and ends the process with status 0.
  Status Parse();
  Status Parse(const std::vector<std::string>& args);

  // Applies values with the lowest precedence, recording `source`; options
  // already set keep their values, and so do local-only options. Returns
  // one line for each value not taken (a local-only option, or a value its
  // option refuses), naming the option and the value (quoted, or
  // "<sensitive>"); names of no option are left out.
  std::vector<std::string> SetMultipleWithSource(const std::string& source, const OptionValues& values);

  // Every registered option with its value text, source and sensitive mark.
  CurrentOptions CurrentConfig();

  // The help text and the current values on standard output.
  void Usage(bool showHidden);
  // The JSON listing on standard output, re-indented with two spaces per
  // level when `indent`.
  void UsageJSON(bool showHidden, bool indent);
  // The JSON listing of all options with their scopes, ending in a newline.
  std::string MarshalJSON();
  // What Usage and UsageJSON print.
  std::string UsageText(bool showHidden);
  std::string UsageJSONText(bool showHidden, bool indent);

  // The steps of Parse, open to tests and fuzzing.

  // Environment entries with the prefix, as option name -> value.
  OptionValues Normalize(const std::vector<std::string>& entries) const;
  // Sets each named option not already set; returns the first value a
  // check refused (kind kInvalid), else the last error.
  Status setMultiple(const std::string& source, const OptionValues& values);
  // Reads one configuration file. A file that cannot be opened is skipped
  // unless "config-file" was set explicitly; a directory, or a file that
  // cannot be read, is skipped; a FIFO, device or socket is an error.
  Status readFile(const std::string& path);
  // Applies a JSON object of option name -> value to the options not yet
  // set. Unknown names are ignored.
  Status readJsonBuffer(std::string_view contents);
  // The parameters directly under each prefix, as option name -> value; the
  // first prefix holding a name wins.
  ParameterStoreValues readParameterStore(const std::string& prefixes);
  // The dry run that learns which bundle settings each source selects.
  Status collectBundleHits(const std::string& source, const std::vector<std::string>& args);

  const std::map<std::string, std::string>& sources() const { return sources_; }
  const std::map<std::string, OptionValues>& bundles() const { return bundles_; }

 private:
  Status parse(const std::string& source, const std::vector<std::string>& args);
  // flags_->Set, with a refused value's error naming the option.
  Status setOption(std::string_view name, std::string_view value);
  Status newParameterStore();
  std::vector<std::string> commandLine() const;
  std::vector<std::string> environment() const;
  const OptionValues& bundle(const std::string& source) const;
  bool isHidden(const std::string& name) const;
  std::string shown(const Flag& f) const;
  std::string listing(bool showHidden);
  [[noreturn]] static void printAndExit(const std::string& text);

  std::unique_ptr<FlagSet> flags_;
  std::vector<std::string> hidden_;
  std::map<std::string, OptionValues> bundles_;
  std::map<std::string, std::string> sources_;
  std::map<std::string, std::function<std::string(const std::string&)>> shownAs_;
  std::unique_ptr<aws::ParameterStore> ssmClient_;
  ParameterStoreFactory newParameterStore_;
  std::shared_ptr<base::Clock> clock_ = base::RealClock();
  std::optional<std::vector<std::string>> commandLine_;
  std::optional<std::vector<std::string>> environment_;
  bool showVersion_ = false;
  bool showBuildVersion_ = false;
  bool showHelp_ = false;
  bool showHelpJSON_ = false;
};

// A text as a JSON string with only the escapes JSON needs ("<", ">" and
// "&" stay as they are); invalid UTF-8 becomes U+FFFD.
std::string JsonQuote(std::string_view s);
// Compact JSON re-indented with two spaces per level; a trailing newline
// is kept.
std::string IndentJson(std::string_view compact);

}  // namespace rdz::config
