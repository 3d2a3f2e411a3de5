/*
 * Fills registered options from the command line, the environment, JSON files and a parameter
 * store, in that order; an option once set is skipped by the later sources. parse first makes a
 * dry run in collectBundleHits to learn which bundles each source selects, then applies the values
 * for real and records in sources_ where they came from. flags_ holds the marks of what is set,
 * and both setMultiple and readJsonBuffer rely on them. SetMultipleWithSource adds values under
 * stricter rules and returns its refusals as text. The usage and JSON methods render the same flag
 * set.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "base/ascii.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "config/parameter_store.h"

extern char** environ;

namespace rdz::config {

namespace {

// Bounds for configuration files: far above any real one, low enough that a
// wrong path (a log, a device) cannot take the memory or the stack.
constexpr size_t kMaxConfigFileBytes = 16 << 20;
constexpr int kMaxJsonDepth = 64;

// Empty parts are kept: "a,,b" gives "a", "" and "b", and empty text gives one empty part, so
// callers test for emptiness first.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Characters of UTF-8 text, each invalid byte counting as one.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The width counts characters, not bytes, so a two-byte letter does not shift the next column.
// Text at or past the width comes back unchanged.
std::string padRight(std::string s, size_t width) {
  const size_t n = runeCount(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

// Thrown by the decoder's callback to stop at the depth limit.
struct TooDeep {};

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...".
// The decoder's "; last read: '...'" part is left out: it quotes the
// file's text, which may be a secret.
std::string decoderMessage(const char* what) {
  std::string m = what;
  if (!m.empty() && m[0] == '[') {
    const size_t close = m.find("] ");
    if (close != std::string::npos) m.erase(0, close + 2);
  }
  const size_t lastRead = m.find("; last read: '");
  if (lastRead != std::string::npos) {
    // Searched from the end, because the quoted text may itself hold these words. With a hint
    // after the quote only the part between is cut; otherwise everything from the quote on goes.
    const size_t expected = m.rfind("; expected ");
    m.erase(lastRead, expected == std::string::npos || expected < lastRead ? std::string::npos : expected - lastRead);
  }
  return m;
}

// What kind of file a non-regular one is, for its error.
const char* fileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// A JSON value as an option's text: strings as they are, numbers in the
// shortest form, null, arrays and objects as JSON (which only string
// options accept).
std::string valueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return FormatDouble(v.get<double>());
    default:
      // The replace handler matters: the default one throws on invalid UTF-8, and valueText is
      // called outside the try block of readJsonBuffer.
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

// A name that is not in the table leaves the earlier selection as it was.
Status Bundle::Set(std::string_view text) {
  if (options_.find(std::string(text)) == options_.end()) return Error("invalid bundle value " + std::string(text));
  selected_ = text;
  return OkStatus();
}

OptionValues Bundle::Settings() const {
  OptionValues out;
  auto it = options_.find(selected_);
  if (selected_.empty() || it == options_.end()) return out;
  for (const auto& s : it->second) {
    // Only the first "=" splits, so "a=b=c" sets a to "b=c". An entry without one, such as
    // "debug", becomes "true". A name listed twice keeps its last value.
    const size_t eq = s.find('=');
    if (eq == std::string::npos) {
      out[s] = "true";
    } else {
      out[s.substr(0, eq)] = s.substr(eq + 1);
    }
  }
  return out;
}

// Returns a complete JSON string, quotes included. The result is valid UTF-8 whatever the input
// holds, since bytes that do not decode are replaced.
std::string JsonQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = base::DecodeUtf8(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

// Expects JSON without white space between its tokens, as listing builds it, because other
// characters are copied as they are. {"a":[]} becomes three lines: the opening brace, "a": []
// indented by two, and the closing brace.
std::string IndentJson(std::string_view compact) {
  std::string out;
  int depth = 0;
  bool inString = false, escaped = false, opened = false;
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  for (char c : compact) {
    if (inString) {
      out += c;
      // The flag lasts for one character only, so an escaped quote does not end the string, while
      // the quote after an escaped backslash does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // The line break after "{" or "[" waits for the next character, so that
    // empty containers stay "{}" and "[]".
    if (opened && c != '}' && c != ']') {
      opened = false;
      newline(++depth);
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        opened = true;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // Still pending means that nothing followed the opening bracket: depth was not raised for
        // it and must not be lowered.
        if (opened) {
          opened = false;
        } else {
          newline(--depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

void Config::Init() {
  // The flags are made once and keep what was declared on them. Their defaults are the members'
  // values at this moment, so a different default for ConfigFile or ParameterStorePrefix must be
  // assigned before the first option is declared.
  if (!flags_) {
    flags_ = std::make_unique<FlagSet>(Name);
    flags_->StringVar(&ConfigFile, "config-file", ConfigFile, "Read configuration from this array of files");
    flags_->StringVar(&ParameterStorePrefix, "parameter-store-prefix", ParameterStorePrefix,
                      "Parameter store prefixes comma separated");
    flags_->BoolVar(&showVersion_, "version", false, "Show version and exit");
    flags_->BoolVar(&showBuildVersion_, "build-version", false, "Show build version and exit");
    flags_->BoolVar(&showHelp_, "help", false, "Show this usage message");
    flags_->BoolVar(&showHelp_, "h", false, "Show this usage message");
    flags_->BoolVar(&showHelpJSON_, "help-json", false, "Show this usage message as JSON");
    // This option sets the same variable as "help", so either one asks for the usage text while
    // only the longer name is normally listed.
    hidden_.push_back("h");
    hidden_.push_back("build-version");
    // Must come after flags_ is assigned: Paths goes through Options, which would call Init again
    // while flags_ is null.
    Paths({"config-file"});
  }
  // Emptied on every call, unlike the flags, so that a repeated parse does not apply the bundle
  // settings of the one before.
  bundles_.clear();
  sources_.clear();
}

FlagSet& Config::Options() {
  if (!flags_) Init();
  return *flags_;
}

void Config::Hide(const std::vector<std::string>& names) { hidden_.insert(hidden_.end(), names.begin(), names.end()); }

// SetMultipleWithSource refuses options marked local-only. The check is there because a path
// reaches open as a C string, which ends at its first zero byte, so text holding one would name
// another file.
void Config::Paths(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    Options().MarkLocalOnly(n);
    flags_->AddCheck(n, NoNulByte());
  }
}

void Config::AddCheck(const std::string& name, Check check) { Options().AddCheck(name, std::move(check)); }

void Config::Sensitive(const std::vector<std::string>& names) {
  for (const auto& n : names) Options().MarkSensitive(n);
}

void Config::StringVar(std::string* p, const std::string& name, std::string def, const std::string& help) {
  Options().StringVar(p, name, std::move(def), help);
}
void Config::BoolVar(bool* p, const std::string& name, bool def, const std::string& help) {
  Options().BoolVar(p, name, def, help);
}
void Config::IntVar(int* p, const std::string& name, int def, const std::string& help) {
  Options().IntVar(p, name, def, help);
}
void Config::Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& help) {
  Options().Int64Var(p, name, def, help);
}
void Config::Uint64Var(uint64_t* p, const std::string& name, uint64_t def, const std::string& help) {
  Options().Uint64Var(p, name, def, help);
}
void Config::DoubleVar(double* p, const std::string& name, double def, const std::string& help) {
  Options().DoubleVar(p, name, def, help);
}
void Config::DurationVar(base::Duration* p, const std::string& name, base::Duration def, const std::string& help) {
  Options().DurationVar(p, name, def, help);
}

const Bundle& Config::BundleVar(const std::string& name, BundleTable table, const std::string& help) {
  auto b = std::make_unique<Bundle>(std::move(table));
  // Taken before the move: ownership passes on, but the Bundle stays at the same heap address, so
  // the reference holds for as long as the flag set keeps it.
  const Bundle& ref = *b;
  Options().Var(std::move(b), name, help);
  return ref;
}

bool Config::isHidden(const std::string& name) const {
  for (const auto& h : hidden_) {
    if (h == name) return true;
  }
  return false;
}

// A source without an entry gets the shared empty map, so parse can ask for "cmdline" and "args"
// alike although a run fills only one of them.
const OptionValues& Config::bundle(const std::string& source) const {
  static const OptionValues kNone;
  auto it = bundles_.find(source);
  return it == bundles_.end() ? kNone : it->second;
}

std::vector<std::string> Config::commandLine() const {
  // A preset list is used whole; only the list read from /proc has its program name removed.
  if (commandLine_) return *commandLine_;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends in a zero byte. The loop stops at the end of the data without adding an
  // empty argument, but keeps empty ones in the middle. An unreadable file gives no arguments.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

std::vector<std::string> Config::environment() const {
  if (environment_) return *environment_;
  std::vector<std::string> out;
  // environ itself can be null, for instance after clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// With EnvPrefix "APP", the entry "APP_LOG_LEVEL=a=b" gives log-level the value "a=b", since the
// name ends at the first "=" after the prefix. If two entries give the same name, the last one
// wins.
OptionValues Config::Normalize(const std::vector<std::string>& entries) const {
  const std::string prefix = EnvPrefix + "_";
  OptionValues out;
  for (const auto& e : entries) {
    if (e.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t eq = e.find('=', prefix.size());
    if (eq == std::string::npos) continue;
    std::string name = e.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) c = c == '_' ? '-' : base::ToLowerAscii(c);
    out[name] = e.substr(eq + 1);
  }
  return out;
}

// Goes on after a failure, so one bad entry does not keep the others from being set. Returns the
// first kInvalid error if there was one, else the last error of another kind; parse stops on the
// former and ignores the latter for some sources.
Status Config::setMultiple(const std::string& source, const OptionValues& values) {
  if (values.empty()) return OkStatus();
  std::set<std::string> already;
  // This snapshot gives earlier sources their precedence: what they set is left alone below.
  Options().Visit([&](Flag& f) { already.insert(f.Name); });
  Status last, refused;
  for (const auto& [name, value] : values) {
    if (already.count(name)) continue;
    if (Status err = setOption(name, value); !err.ok()) {
      if (err->kind() == ErrorKind::kInvalid && refused.ok()) refused = err;
      last = std::move(err);
      continue;
    }
    sources_[name] = source;
  }
  return refused.ok() ? last : refused;
}

// Uses flags_ directly, so callers must have gone through Options first. Callers decide by the
// error's kind, so a reworded kInvalid error keeps its kind and other errors pass unchanged.
Status Config::setOption(std::string_view name, std::string_view value) {
  Status err = flags_->Set(name, value);
  if (err.ok() || err->kind() != ErrorKind::kInvalid) return err;
  const std::string shown = flags_->IsSensitive(std::string(name)) ? std::string("<sensitive>") : std::string(value);
  return Error(Sprintf("invalid value %s for flag -%s: %s", Quote(shown), name, err->message()), ErrorKind::kInvalid);
}

Status Config::readFile(const std::string& path) {
  // Non-blocking, so that a FIFO cannot hold start-up until a writer comes;
  // only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, because the calls made before the message is built may change errno.
    const int e = errno;
    // The default files may be absent; a file named on purpose may not.
    if (!Options().IsSet("config-file")) return OkStatus();
    return Error(Sprintf("open %s: %s", path, std::strerror(e)),
                 e == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
  }
  // Asks the open descriptor, not the path, so the type checked is that of the file being read
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {  // a directory is skipped like a missing file
    ::close(fd);
    return OkStatus();
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(Sprintf("read %s: %s, not a configuration file", Printable(path), fileKind(st.st_mode)));
  }
  std::string contents;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // skipped like a file that is not there
      ::close(fd);
      return OkStatus();
    }
    if (n == 0) break;
    // Checked before appending, so contents never exceeds 16777216 bytes; a file of exactly that
    // size is accepted.
    if (contents.size() + static_cast<size_t>(n) > kMaxConfigFileBytes) {
      ::close(fd);
      return Error(Sprintf("read %s: the file is larger than %d bytes", path, kMaxConfigFileBytes));
    }
    contents.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return readJsonBuffer(contents);
}

Status Config::readJsonBuffer(std::string_view contents) {
  nlohmann::json doc;
  try {
    // Throwing is what ends the parse: returning false from this callback would only discard the
    // element and read on.
    doc = nlohmann::json::parse(contents, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth >= kMaxJsonDepth) throw TooDeep{};  // depth counts the enclosing levels
      return true;
    });
  } catch (const TooDeep&) {
    return Error(Sprintf("json: nested deeper than %d levels", kMaxJsonDepth));
  } catch (const nlohmann::json::exception& e) {
    return Error("json: " + decoderMessage(e.what()));
  }
  if (!doc.is_object()) {
    return Error(Sprintf("json: cannot read %s as an object of option values", doc.type_name()));
  }
  for (const auto& [name, value] : doc.items()) {
    // Applies between files too: of several files that name an option, the first one wins.
    if (Options().IsSet(name)) continue;
    if (Status err = setOption(name, valueText(value)); !err.ok()) {
      if (err->kind() != ErrorKind::kNotFound) return err;  // unknown names are allowed
    }
    sources_[name] = "cfgfile";
  }
  return OkStatus();
}

Status Config::newParameterStore() {
  // Dropped first, so that a failing factory leaves no client instead of the previous one. An
  // empty result and a null client inside it both count as failure.
  ssmClient_.reset();
  if (newParameterStore_) {
    auto client = newParameterStore_();
    if (client && *client) ssmClient_ = std::move(*client);
  }
  if (!ssmClient_) return Error("Failed to create ssm client");
  return OkStatus();
}

ParameterStoreValues Config::readParameterStore(const std::string& prefixes) {
  ParameterStoreValues r;
  if (prefixes.empty()) return r;
  if (!ssmClient_) {
    r.err = newParameterStore();
    if (!r.err.ok()) return r;
  }
  for (std::string prefix : splitComma(prefixes)) {
    // The slash makes the prefix end at a whole path step: "/app" becomes "/app/", so "/app/port"
    // gives the option "port" and "/apple/port" is not under it. An empty part becomes "/".
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    r.err = ForEachParameterByPath(*ssmClient_, prefix, *clock_, [&](const aws::Parameter& p) {
      // Nothing would be left after the prefix to serve as an option name.
      if (p.Name.size() <= prefix.size()) return;
      std::string name = p.Name.compare(0, prefix.size(), prefix) == 0 ? p.Name.substr(prefix.size()) : p.Name;
      r.values.emplace(std::move(name), p.Value);  // an earlier prefix keeps its value
    });
    if (!r.err.ok()) return r;
  }
  return r;
}

// The dry run: loads each source in turn only to see which bundles it selects, and stores their
// settings in bundles_ under that source. parse applies them later, at the rank of the source that
// chose them.
Status Config::collectBundleHits(const std::string& source, const std::vector<std::string>& args) {
  FlagSet& fs = Options();
  const FlagSet::State saved = fs.SaveState();
  const std::string savedConfigFile = ConfigFile;
  const std::map<std::string, std::string> savedSources = sources_;
  // Undoes the run on every return, errors included. It holds references, so it must be declared
  // after the saved copies: locals are destroyed in reverse order, which keeps the copies alive
  // while it runs.
  struct Restore {
    Config& c;
    const FlagSet::State& state;
    const std::string& configFile;
    const std::map<std::string, std::string>& sources;
    ~Restore() {
      c.flags_->RestoreState(state);
      c.ConfigFile = configFile;
      c.sources_ = sources;
    }
  } restore{*this, saved, savedConfigFile, savedSources};

  // Bundles already credited to a source; a later source that selects the same one adds nothing.
  std::set<std::string> counted;
  // The settings of the bundles this source selected; then nothing is
  // marked set again, for the next source.
  auto collect = [&] {
    OptionValues hits;
    fs.Visit([&](Flag& f) {
      auto* b = dynamic_cast<Bundle*>(f.value.get());
      if (b == nullptr || !counted.insert(f.Name).second) return;
      for (auto& [k, v] : b->Settings()) hits[k] = v;
    });
    // Without this, setMultiple and readJsonBuffer would skip, in the next source, whatever this
    // one had set.
    fs.RestoreState(saved);
    return hits;
  };

  if (Status err = fs.Parse(args); !err.ok()) return err;
  bundles_[source] = collect();
  (void)setMultiple("environ", Normalize(environment()));
  bundles_["environ"] = collect();
  // Read last, as the arguments or the environment may have set ConfigFile.
  if (!ConfigFile.empty()) {
    for (const auto& file : splitComma(ConfigFile)) {
      if (Status err = readFile(file); !err.ok()) return err;
    }
    bundles_["cfgfile"] = collect();
  }
  return OkStatus();
}

Status Config::Parse() { return parse("cmdline", commandLine()); }

Status Config::Parse(const std::vector<std::string>& args) { return parse("args", args); }

Status Config::parse(const std::string& source, const std::vector<std::string>& args) {
  Init();
  // Normalize looks for "=" only past the prefix, so a prefix containing one would reach into a
  // variable's value.
  if (EnvPrefix.find('=') != std::string::npos) return Error("invalid character in environment prefix: '='");

  // The dry run leaves the values it read in place, so the prefixes and
  // the version switches of every source are known from here on.
  if (Status err = collectBundleHits(source, args); !err.ok()) return err;
  // Created before the real pass, so a missing client fails before the sources are applied;
  // readParameterStore then reuses it.
  if (!ParameterStorePrefix.empty()) {
    if (Status err = newParameterStore(); !err.ok()) return err;
  }
  // Bundle settings go in before the arguments themselves, so that an explicit argument has the
  // last word over a bundle chosen beside it.
  if (Status err = setMultiple("cmdline", bundle("cmdline")); !err.ok()) return err;
  if (Status err = setMultiple("args", bundle("args")); !err.ok()) return err;

  // The texts before and after are compared to see what the arguments changed. If a bundle set an
  // option to 80 and the arguments make it 90, its source is written again; an option not set
  // before is compared with empty text.
  std::map<std::string, std::string> earlier;
  flags_->Visit([&](Flag& f) { earlier[f.Name] = f.value->String(); });
  if (Status err = flags_->Parse(args); !err.ok()) return err;
  flags_->Visit([&](Flag& f) {
    auto it = earlier.find(f.Name);
    if (f.value->String() != (it == earlier.end() ? std::string() : it->second)) sources_[f.Name] = source;
  });

  if (showVersion_) printAndExit(Sprintf("%s version %s\n", Name, Version));
  if (showBuildVersion_) printAndExit(BuildVersion + "\n");

  // Values their types cannot read are ignored here; values a check
  // refuses are not.
  if (Status err = setMultiple("environ", Normalize(environment())); !err.ok() && err->kind() == ErrorKind::kInvalid) {
    return err;
  }
  // The reverse order of the arguments, to the same end: setMultiple skips what is already set, so
  // variables go in first to beat their own bundles. The files below do likewise.
  if (Status err = setMultiple("environ", bundle("environ")); !err.ok()) return err;
  if (!ConfigFile.empty()) {
    for (const auto& file : splitComma(ConfigFile)) {
      if (Status err = readFile(file); !err.ok()) return err;
    }
  }
  if (Status err = setMultiple("cfgfile", bundle("cfgfile")); !err.ok()) return err;

  ParameterStoreValues ps = readParameterStore(ParameterStorePrefix);
  if (!ps.err.ok()) return ps.err;
  if (Status err = setMultiple("awsps", ps.values); !err.ok() && err->kind() == ErrorKind::kInvalid) return err;

  // Help waits until all sources are read, because its second table shows current values.
  if (showHelpJSON_) printAndExit(UsageJSONText(false, false));
  if (showHelp_) printAndExit(UsageText(false));
  return OkStatus();
}

std::vector<std::string> Config::SetMultipleWithSource(const std::string& source, const OptionValues& values) {
  OptionValues plain, fromBundles;
  Options().VisitAll([&](Flag& f) {
    auto it = values.find(f.Name);
    if (it == values.end()) return;
    if (auto* b = dynamic_cast<Bundle*>(f.value.get())) {
      // A bundle selected earlier stays, so this source can choose one only where there is none.
      if (!b->selected().empty() || !b->Set(it->second).ok()) return;
      for (auto& [k, v] : b->Settings()) fromBundles[k] = v;
    } else {
      plain[f.Name] = it->second;
    }
  });
  std::vector<std::string> refused;
  auto apply = [&](const OptionValues& vs) {
    // Read afresh on each call: the second call must see what the first one set, so that a value
    // given directly beats the same option from a bundle.
    std::set<std::string> already;
    flags_->Visit([&](Flag& f) { already.insert(f.Name); });
    for (const auto& [name, value] : vs) {
      const Flag* f = flags_->Lookup(name);
      if (f == nullptr) continue;
      const std::string shownValue = flags_->IsSensitive(name) ? std::string("<sensitive>") : Quote(value);
      // Reported even when a local source set the option: the answer should
      // not name it at all.
      if (flags_->IsLocalOnly(name)) {
        refused.push_back(
            Sprintf("%s: ignoring %s %s: this option is taken from local sources only", source, name, shownValue));
        continue;
      }
      if (already.count(name)) continue;
      if (Status err = flags_->Set(name, value); !err.ok()) {
        const std::string kept = flags_->IsSensitive(name) ? std::string("<sensitive>") : Quote(shown(*f));
        refused.push_back(
            Sprintf("%s: ignoring %s %s: %s; keeping %s", source, name, shownValue, err->message(), kept));
        continue;
      }
      sources_[name] = source;
    }
  };
  apply(plain);
  apply(fromBundles);
  return refused;
}

CurrentOptions Config::CurrentConfig() {
  CurrentOptions out;
  Options().VisitAll([&](Flag& f) {
    auto it = sources_.find(f.Name);
    // Sensitive values are not replaced here; the third field marks them, and whoever prints the
    // result has to mask them.
    out[f.Name] = CurrentOption{shown(f), it == sources_.end() ? "" : it->second, flags_->IsSensitive(f.Name)};
  });
  return out;
}

std::string Config::UsageText(bool showHidden) {
  Init();
  std::string out = Sprintf("%s is %s\n\n", Name, Synopsis);
  flags_->VisitAll([&](Flag& f) {
    if (!showHidden && isHidden(f.Name)) return;
    std::string head = "  -" + f.Name + "=" + Quote(f.DefValue);
    // Descriptions start in the same column either way: a head of 12 characters gets 18 spaces,
    // while one of 35 is followed by a new line with 30 spaces.
    if (runeCount(head) <= 30) {
      head = padRight(std::move(head), 30);
    } else {
      head += "\n" + std::string(30, ' ');
    }
    out += head + " " + f.Usage + "\n";
  });
  out += "\n  Flag                         Current value\n--------------------------------------------\n";
  flags_->VisitAll([&](Flag& f) {
    if (!showHidden && isHidden(f.Name)) return;
    const std::string value = flags_->IsSensitive(f.Name) ? "<sensitive>" : shown(f);
    // Three characters and a name padded to 27 make 30 again, which lines the values up with the
    // descriptions above.
    out += "  -" + padRight(f.Name, 27) + " " + Quote(value) + "\n";
  });
  return out;
}

// An entry in shownAs_ changes only the displayed text; the option keeps its value.
std::string Config::shown(const Flag& f) const {
  auto it = shownAs_.find(f.Name);
  return it == shownAs_.end() ? f.value->String() : it->second(f.value->String());
}

// Writes the JSON by hand, which fixes the order of the keys. The scope is given only when hidden
// options are included, since otherwise the listed ones are all public.
std::string Config::listing(bool showHidden) {
  Init();
  std::string out = "{\"name\":" + JsonQuote(Name) + ",\"version\":" + JsonQuote(Version);
  if (!Synopsis.empty()) out += ",\"synopsis\":" + JsonQuote(Synopsis);
  out += ",\"buildVersion\":" + JsonQuote(BuildVersion) + ",\"options\":[";
  bool first = true;
  flags_->VisitAll([&](Flag& f) {
    const bool hidden = isHidden(f.Name);
    if (hidden && !showHidden) return;
    if (!first) out += ',';
    first = false;
    out += "{\"name\":" + JsonQuote(f.Name) + ",\"description\":" + JsonQuote(f.Usage) +
           ",\"default\":" + JsonQuote(f.DefValue);
    if (showHidden) out += std::string(",\"scope\":") + (hidden ? "\"hidden\"" : "\"public\"");
    out += '}';
  });
  out += "]}\n";
  return out;
}

std::string Config::MarshalJSON() { return listing(true); }

std::string Config::UsageJSONText(bool showHidden, bool indent) {
  std::string out = listing(showHidden);
  return indent ? IndentJson(out) : out;
}

void Config::Usage(bool showHidden) {
  const std::string text = UsageText(showHidden);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Config::UsageJSON(bool showHidden, bool indent) {
  const std::string text = UsageJSONText(showHidden, indent);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Config::printAndExit(const std::string& text) {
  // Text already buffered in stdio must go out first: the loop below writes past that buffer, and
  // _exit neither flushes it nor runs exit handlers.
  std::fflush(stdout);
  size_t done = 0;
  // write may take only part of the text, so the loop resumes after what was accepted. An error
  // other than EINTR ends it, and the exit status is 0 even then.
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  _exit(0);
}

}  // namespace rdz::config
