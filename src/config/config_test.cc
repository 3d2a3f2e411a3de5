/*
 * Checks how the option framework resolves option values, using an injected environment, temporary
 * files and a fake Parameter Store so that the real machine has little say in the results. Most
 * tests walk a table of rows and compare the value text, the recorded source or the exact error
 * message. A row that needs untouched options builds its own Config, because an option that a
 * source has set keeps that value. ConfigTest supplies the common set-up, BundleTest adds a bundle
 * option to it, and ListingTest has a separate small program whose printed output is compared text
 * for text. Switches that end the process run in a child process.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "config/parameter_store_testing.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/process_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::config {
namespace {

using namespace std::chrono_literals;
using testing::FakeParameterStoreFactory;
using testing::FakeParameterStoreState;
using testkit::RunInChild;
using testkit::TempDir;

// A program's options, one of each type, registered the way a program does.
struct ProgramOptions {
  // The Config stores the addresses of these variables, so an object must stay in place once
  // Register has run. The initial values here don't survive registration: backlog starts at 0 and
  // holds 5 as soon as IntVar returns.
  std::string apiToken, dumpSecret;
  uint64_t hostId = 0;
  int backlog = 0;
  int64_t logMaxSize = 0;
  double robustRate = 0;
  base::Duration robustTimeout{};
  bool skipCerts = false;

  // Init has to come first because it creates the option set. It also takes the Config's fields as
  // the defaults of the built-in options, so a caller fills ConfigFile before calling Register; a
  // later change would not reach the default of "config-file".
  void Register(Config& c) {
    c.Init();
    // Marks go by name and may precede the registration of the option, as here: "dump-secret" is
    // registered last and still comes out as sensitive.
    c.Sensitive({"dump-secret"});
    c.Hide({"dump-secret", "skip-certs"});
    c.DoubleVar(&robustRate, "robust-rate", 1, "Maximum permitted panics per second");
    c.DurationVar(&robustTimeout, "robust-timeout", 5s, "Maximum permitted time for exceeding --robust-rate");
    c.Uint64Var(&hostId, "host-id", 0, "Perform work related to this host ID");
    c.StringVar(&apiToken, "api-token", "", "The token to use for API communications");
    c.IntVar(&backlog, "backlog", 5, "Number of samples to keep in case of transmission errors");
    c.Int64Var(&logMaxSize, "log-max-size", 50, "Max. size (in MB) for the log; zero to disable rotation");
    c.BoolVar(&skipCerts, "skip-certs", false, "Make TLS accept any certificate");
    c.StringVar(&dumpSecret, "dump-secret", "", "AWS Secret for S3 dumps");
  }
};

// The two default files do not exist until a test writes them, which counts as "no file" and not
// as an error while "config-file" is at its default.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    cfg.Name = "prog";
    cfg.Version = "1.2.3";
    cfg.BuildVersion = "built today";
    cfg.EnvPrefix = "NR";
    cfg.ConfigFile = first + "," + second;
    // An empty list replaces the process's environment, so an NR_ variable set on the machine
    // running the tests cannot change a result.
    cfg.SetEnvironment({});
    cfg.SetParameterStoreFactory(FakeParameterStoreFactory(store));
    opts.Register(cfg);
  }

  // "value source" of an option after parsing.
  std::string valueAndSource(const std::string& name) {
    // Indexing the returned map yields an empty entry for an unknown name, so the result is then a
    // single space. An option at its default has no source and ends in a space, for example "5 "
    // for backlog.
    const CurrentOption o = cfg.CurrentConfig()[name];
    return o.Value + " " + o.Source;
  }

  // The order of the members matters: both paths are built from dir, and the constructor's body
  // needs the paths and the store. Being destroyed after the other members, dir outlasts the
  // Config that reads from it.
  TempDir dir;
  std::string first = dir / "first.conf", second = dir / "second.conf";
  // Shared with the factory, so a test can prepare the store's contents and read back the requests
  // after the Config has taken its client.
  std::shared_ptr<FakeParameterStoreState> store = std::make_shared<FakeParameterStoreState>();
  Config cfg;
  ProgramOptions opts;
};

TEST_F(ConfigTest, NoSourcesKeepsDefaults) {
  // The explicit empty list selects the overload that reads arguments from the caller, so the test
  // runner's own command line stays out of it.
  ASSERT_TRUE(cfg.Parse(std::vector<std::string>{}).ok());
  // The comparison covers the whole map, so a new built-in option needs a line here too. The third
  // member is the sensitive mark, which "dump-secret" carries even while its value is empty.
  const CurrentOptions want = {
      {"api-token", {"", "", false}},
      {"backlog", {"5", "", false}},
      {"build-version", {"false", "", false}},
      {"config-file", {first + "," + second, "", false}},
      {"dump-secret", {"", "", true}},
      {"h", {"false", "", false}},
      {"help", {"false", "", false}},
      {"help-json", {"false", "", false}},
      {"host-id", {"0", "", false}},
      {"log-max-size", {"50", "", false}},
      {"parameter-store-prefix", {"", "", false}},
      {"robust-rate", {"1", "", false}},
      {"robust-timeout", {"5s", "", false}},
      {"skip-certs", {"false", "", false}},
      {"version", {"false", "", false}},
  };
  EXPECT_EQ(cfg.CurrentConfig(), want);
  // Without a prefix no client is made, so a program that does not use the Parameter Store needs
  // no credentials for it.
  EXPECT_EQ(store->clientsMade, 0);
}

// Every source offers "api-token"; the highest one present wins and is
// recorded. The Parameter Store prefixes come from the environment.
TEST_F(ConfigTest, PrecedenceAcrossSources) {
  struct Case {
    // Going down the table, rows drop sources from the top, so the winner is the first word still
    // listed. The last row has none, and its " " is an empty value, the separating space and an
    // empty source.
    std::string sources;  // which of cmd env file1 file2 ps1 ps2 api hold the token
    std::string want;     // value and source
  } cases[] = {
      {"cmd env file1 file2 ps1 ps2 api", "cmd cmdline"},
      {"env file1 file2 ps1 ps2 api", "env environ"},
      {"file1 file2 ps1 ps2 api", "file1 cfgfile"},
      {"file2 ps1 ps2 api", "file2 cfgfile"},
      {"ps1 ps2 api", "ps1 awsps"},
      {"ps2 api", "ps2 awsps"},
      {"api", "api api"},
      {"", " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sources);
    // Padding both sides with spaces makes this a whole-word search that also finds the first and
    // last words: "api" is found at the end of the list as " api ".
    auto has = [&](const std::string& s) { return (" " + c.sources + " ").find(" " + s + " ") != std::string::npos; };
    Config conf;
    conf.Name = "prog";
    conf.EnvPrefix = "NR";
    conf.ConfigFile = first + "," + second;
    auto st = std::make_shared<FakeParameterStoreState>();
    conf.SetParameterStoreFactory(FakeParameterStoreFactory(st));
    ProgramOptions o;
    o.Register(conf);

    // The prefixes are present in every row, even those without a stored token, which is why one
    // client is expected each time below.
    std::vector<std::string> env = {"NR_PARAMETER_STORE_PREFIX=/ps1,/ps2"};
    if (has("env")) env.push_back("NR_API_TOKEN=env");
    conf.SetEnvironment(env);
    std::vector<std::string> args = {"-backlog", "3"};
    if (has("cmd")) args.push_back("-api-token=cmd");
    // Parse() without arguments is used here, so this list is recorded as "cmdline"; the same
    // options passed to Parse(args) would be recorded as "args".
    conf.SetCommandLine(args);
    // Both files are rewritten for each row because the paths are shared; otherwise a token from
    // the previous row would still be there.
    testkit::WriteFile(first, has("file1") ? R"({"api-token": "file1"})" : "{}");
    // "log-max-size" comes along with the second file's token. It lets the row check that
    // precedence is settled per option: in the first row the token comes from the command line
    // while this 7 still comes from the file and beats the API's 99.
    testkit::WriteFile(second, has("file2") ? R"({"api-token": "file2", "log-max-size": 7})" : "{}");
    // The prefix is configured as "/ps1" but looked up as "/ps1/", since a missing final slash is
    // added before the request.
    if (has("ps1")) st->byPath["/ps1/"] = {{"/ps1/api-token", "ps1"}};
    if (has("ps2")) st->byPath["/ps2/"] = {{"/ps2/api-token", "ps2"}};

    ASSERT_TRUE(conf.Parse().ok());
    OptionValues api = {{"log-max-size", "99"}};
    if (has("api")) api["api-token"] = "api";
    // Applied after Parse, as settings fetched later would be, so it can only fill options that no
    // other source has set.
    conf.SetMultipleWithSource("api", api);
    const CurrentOptions cur = conf.CurrentConfig();
    EXPECT_EQ(cur.at("api-token").Value + " " + cur.at("api-token").Source, c.want);
    // The caller's variable and the listing must agree; a program reads the former, a report the
    // latter.
    EXPECT_EQ(o.apiToken, cur.at("api-token").Value);
    // Options of the same run from other sources keep theirs.
    EXPECT_EQ(cur.at("backlog").Value + " " + cur.at("backlog").Source, "3 cmdline");
    const std::string logMax = has("file2") ? "7 cfgfile" : "99 api";
    EXPECT_EQ(cur.at("log-max-size").Value + " " + cur.at("log-max-size").Source, logMax);
    EXPECT_EQ(cur.at("parameter-store-prefix").Source, "environ");
    EXPECT_EQ(cur.at("robust-rate").Source, "");
    // Two prefixes are read through one client.
    EXPECT_EQ(st->clientsMade, 1);
  }
}

TEST_F(ConfigTest, ArgumentListIsSourceArgs) {
  // Both spellings of an option are used, with the value as the next argument and after "=". The
  // word "left" ends the options, so "-host-id=1" is not applied.
  ASSERT_TRUE(cfg.Parse({"-api-token", "tok", "-backlog=5", "left", "-host-id=1"}).ok());
  EXPECT_EQ(valueAndSource("api-token"), "tok args");
  // Given but equal to the default: the value did not change, so no source.
  // Given with its default value: still recorded, since it was not set before.
  EXPECT_EQ(valueAndSource("backlog"), "5 args");
  EXPECT_EQ(valueAndSource("host-id"), "0 ");  // after the first non-option
  // The word that stopped the parsing is kept as the first remaining argument.
  EXPECT_EQ(cfg.Options().Args(), (std::vector<std::string>{"left", "-host-id=1"}));
}

// Files are applied in list order and a later file fills only what is still unset. So backlog
// stays 1, while "host-id", which only the second file has, becomes 42. The quotes around "42"
// make no difference to a numeric option.
TEST_F(ConfigTest, EarlierFileWins) {
  testkit::WriteFile(first, R"({"backlog": 1})");
  testkit::WriteFile(second, R"({"backlog": 2, "host-id": "42"})");
  ASSERT_TRUE(cfg.Parse(std::vector<std::string>{}).ok());
  EXPECT_EQ(valueAndSource("backlog"), "1 cfgfile");
  EXPECT_EQ(valueAndSource("host-id"), "42 cfgfile");
}

TEST_F(ConfigTest, MissingFiles) {
  const std::string missing = dir / "missing.conf";
  // The tail of the message is the system's text for a missing file.
  const std::string openError = "open " + missing + ": No such file or directory";
  const std::string fifo = dir / "fifo.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    // The name is more than a label: two of the names choose the default file list in the loop
    // below, so renaming one of those rows changes what it tests.
    std::string name;
    std::vector<std::string> args, env;
    std::string want;  // the error, empty for none
  } cases[] = {
      {"default files absent", {}, {}, ""},
      {"default list naming a missing file", {}, {}, ""},
      {"named on the command line", {"-config-file", missing}, {}, openError},
      {"named in the environment", {}, {"NR_CONFIG_FILE=" + missing}, openError},
      {"a directory is skipped", {"-config-file", dir.path()}, {}, ""},
      // Read whole, a named pipe would hold start-up until a writer came.
      {"a named pipe is refused",
       {"-config-file", fifo},
       {},
       "read " + fifo + ": a named pipe, not a configuration file"},
      {"also in the default list", {}, {}, "read " + fifo + ": a named pipe, not a configuration file"},
      {"a device is refused",
       {"-config-file", "/dev/zero"},
       {},
       "read /dev/zero: a character device, not a configuration file"},
      {"empty list reads nothing", {"-config-file="}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf;
    conf.EnvPrefix = "NR";
    // Set before Register so that it becomes the default of "config-file". A missing file in a
    // default list is passed over, but a named pipe is refused there too: in the list of the
    // missing first file and the pipe, reading goes on to the pipe and fails.
    conf.ConfigFile = c.name == "default list naming a missing file" ? missing
                      : c.name == "also in the default list"         ? first + "," + fifo
                                                                     : first;
    conf.SetEnvironment(c.env);
    ProgramOptions o;
    o.Register(conf);
    Status err = conf.Parse(c.args);
    // An empty text stands for success, so one comparison handles both kinds of row.
    EXPECT_EQ(err.ok() ? "" : err->message(), c.want);
  }
}

TEST_F(ConfigTest, FileContents) {
  // nested(2) gives "[[]]". The object around the value counts as a level too, so 63 arrays inside
  // it make 64 levels and pass, while 64 arrays make 65 and are refused. The row of 100000 open
  // brackets gets the depth error and not a complaint about missing brackets, so the limit acts
  // while the text is being read.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    // A JSON string reaches the option as its own text, while a number is read as a double and
    // written out again first. So an unquoted 1000000 arrives as "1e+06", which an integer option
    // refuses, whereas 999999 keeps its plain digits and a quoted "1000000" passes unchanged.
    // Arrays and objects arrive as compact JSON text.
    std::string json;
    // Empty when the row expects Parse to fail.
    std::string option;  // the option to look at after a success
    std::string want;    // its value, or the error
  } cases[] = {
      {R"({"nope": 1, "backlog": 3})", "backlog", "3"},
      {R"({"backlog": 1000000})", "", "parse error"},
      {R"({"backlog": "1000000"})", "backlog", "1000000"},
      {R"({"backlog": 999999})", "backlog", "999999"},
      {R"({"backlog": "999999"})", "backlog", "999999"},
      {R"({"backlog": 1.5})", "", "parse error"},
      {R"({"backlog": null})", "", "parse error"},
      {R"({"host-id": 18446744073709551615})", "", "parse error"},  // read as the double 1.8446744073709552e+19
      {R"({"api-token": 1000000})", "api-token", "1e+06"},
      {R"({"api-token": 0.00001})", "api-token", "1e-05"},
      {R"({"api-token": {"a": [1, null, "x"]}})", "api-token", R"({"a":[1,null,"x"]})"},
      {R"({"api-token": "<&>"})", "api-token", "<&>"},
      {R"({"skip-certs": true})", "skip-certs", "true"},
      {R"({"skip-certs": 1})", "skip-certs", "true"},
      {R"({"skip-certs": "yes"})", "", "parse error"},
      {R"({"robust-timeout": "1m30s"})", "robust-timeout", "1m30s"},
      {R"({"robust-timeout": 90})", "", R"(time: missing unit in duration "90")"},
      {R"({"robust-rate": 0.25})", "robust-rate", "0.25"},
      {"{}", "backlog", "5"},
      {"[1, 2]", "", "json: cannot read array as an object of option values"},
      {R"("text")", "", "json: cannot read string as an object of option values"},
      {R"({"api-token": "x"} {})", "",
       "json: parse error at line 1, column 20: syntax error while parsing value - "
       "unexpected '{'; expected end of input"},
      {"", "",
       "json: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {R"({"api-token": )" + nested(63) + "}", "api-token", "[" + nested(62) + "]"},
      {R"({"api-token": )" + nested(64) + "}", "", "json: nested deeper than 64 levels"},
      {std::string(100000, '['), "", "json: nested deeper than 64 levels"},
      // The decoder's quote of the text it stopped at is left out: it may be a secret.
      {R"({"api-token": "hunter2)", "",
       "json: parse error at line 1, column 23: syntax error while parsing value - invalid string: missing closing "
       "quote"},
      {R"({"api-token": hunter2})", "",
       "json: parse error at line 1, column 15: syntax error while parsing value - invalid literal"},
      {R"({"a": [1 "hunter2"]})", "",
       "json: parse error at line 1, column 18: syntax error while parsing array - unexpected string literal; "
       "expected ']'"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because one row is 100000 brackets long.
    SCOPED_TRACE(c.json.substr(0, 80));
    Config conf;
    conf.ConfigFile = dir.Write("case.conf", c.json);
    ProgramOptions o;
    o.Register(conf);
    Status err = conf.Parse(std::vector<std::string>{});
    if (c.option.empty()) {
      // An unexpected success is turned into the words "no error", so the failed comparison says
      // what happened.
      EXPECT_EQ(err.ok() ? "no error" : err->message(), c.want);
    } else {
      ASSERT_TRUE(err.ok()) << err->message();
      EXPECT_EQ(conf.CurrentConfig()[c.option].Value, c.want);
    }
  }
}

TEST_F(ConfigTest, UnknownFileKeysAreRecordedButHarmless) {
  // The buffer is applied directly, without Parse. A source is recorded for the unknown key, but
  // the listing is built from registered options, so the key does not show up there.
  ASSERT_TRUE(cfg.readJsonBuffer(R"({"nope": 1})").ok());
  EXPECT_EQ(cfg.sources().at("nope"), "cfgfile");
  EXPECT_EQ(cfg.CurrentConfig().count("nope"), 0u);
}

TEST_F(ConfigTest, Normalize) {
  // Names are lowered and "_" becomes "-" after the prefix "NR_" has been matched exactly, which
  // rules out "nr_" and "NRX_". The split is at the first "=": any later one would leave a stray
  // key "api-token=a" in the result. An entry without "=" is dropped, one with an empty value is
  // kept, and a bare prefix gives the empty name.
  const OptionValues got = cfg.Normalize({
      "NR_API_TOKEN=a=b",
      "NR_Api_Token=later",  // only the prefix is case-sensitive: same option, later entry
      "nr_backlog=1",
      "NRX_BACKLOG=1",
      "NR_LOG_LEVEL=",
      "NR_NO_EQUALS",
      "PATH=/bin",
      "NR_=x",
  });
  const OptionValues want = {{"api-token", "later"}, {"log-level", ""}, {"", "x"}};
  EXPECT_EQ(got, want);
}

TEST_F(ConfigTest, EnvironmentIgnoresWhatItCannotSet) {
  // A value that its option cannot parse is passed over when it comes from the environment, and
  // the remaining entries are still applied, so "host-id" is set despite the bad backlog. This
  // differs from a value that a check refuses, which makes Parse fail.
  cfg.SetEnvironment({"NR_BACKLOG=x", "NR_NOPE=1", "nr_api_token=lower", "NR_HOST_ID=9"});
  ASSERT_TRUE(cfg.Parse(std::vector<std::string>{}).ok());
  EXPECT_EQ(valueAndSource("backlog"), "5 ");
  EXPECT_EQ(valueAndSource("api-token"), " ");
  EXPECT_EQ(valueAndSource("host-id"), "9 environ");
}

TEST_F(ConfigTest, EnvPrefixWithEquals) {
  // Changing the prefix after Init still has an effect because Parse reads the field itself.
  // Entries are split at the first "=", so a prefix containing one could not match.
  cfg.EnvPrefix = "N=R";
  Status err = cfg.Parse(std::vector<std::string>{});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, ParseErrorsReachTheCaller) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-backlog", "x"}, R"(invalid value "x" for flag -backlog: parse error)"},
      {{"-backlog"}, "flag needs an argument: -backlog"},
      {{"-skip-certs=maybe"}, "invalid boolean flag skip-certs: parse error"},
      {{"---backlog=1"}, "bad flag syntax: ---backlog=1"},
      {{"-robust-timeout=1"}, R"(invalid value "1" for flag -robust-timeout: time: missing unit in duration "1")"},
  };
  // The rows share the fixture's Config: a failed Parse does not prevent another one on the same
  // object.
  for (const auto& c : cases) {
    Status err = cfg.Parse(c.args);
    ASSERT_FALSE(err.ok()) << c.want;
    EXPECT_EQ(err->message(), c.want);
  }
}

TEST_F(ConfigTest, ParameterStorePaging) {
  // Six parameters at two per page take three requests under "/app/": the first with an empty
  // token, then "page-1" and "page-2".
  store->pageSize = 2;
  // The entry named like the prefix itself would have an empty option name and is left out. The
  // one under "/elsewhere/" does not start with the prefix, so its name is not shortened; it
  // matches no option and "log-max-size" remains free for the second prefix.
  store->byPath["/app/"] = {{"/app/api-token", "t"},
                            {"/app/backlog", "8"},
                            {"/app/", "skipped"},
                            {"/app/host-id", "x"},
                            {"/elsewhere/log-max-size", "kept whole"},
                            {"/app/robust-rate", "2"}};
  store->byPath["/second/"] = {{"/second/api-token", "loses"}, {"/second/log-max-size", "12"}};
  ASSERT_TRUE(cfg.Parse({"-parameter-store-prefix", "/app,/second/"}).ok());

  using R = FakeParameterStoreState::Request;
  // Prefixes are read in the order given, each to its last page before the next begins. "/app"
  // gained its final slash and "/second/" did not get another.
  EXPECT_EQ(store->requests,
            (std::vector<R>{{"/app/", ""}, {"/app/", "page-1"}, {"/app/", "page-2"}, {"/second/", ""}}));
  // Both prefixes hold this name and the first one wins.
  EXPECT_EQ(valueAndSource("api-token"), "t awsps");
  EXPECT_EQ(valueAndSource("backlog"), "8 awsps");
  EXPECT_EQ(valueAndSource("host-id"), "0 ");  // rejected values are ignored
  EXPECT_EQ(valueAndSource("robust-rate"), "2 awsps");
  EXPECT_EQ(valueAndSource("log-max-size"), "12 awsps");

  // Called directly, the method returns the names and values as found without applying them, so
  // entries that no option accepts can be inspected too.
  const ParameterStoreValues got = cfg.readParameterStore("/app/");
  EXPECT_TRUE(got.err.ok());
  EXPECT_EQ(got.values.at("/elsewhere/log-max-size"), "kept whole");
  EXPECT_EQ(got.values.count(""), 0u);
}

TEST_F(ConfigTest, ParameterStoreFailures) {
  struct Case {
    std::string name;
    // Prepares one failure in a fresh store. The number given to failures.emplace is the index of
    // the request that fails, counted from 0, so 1 lets the first page through.
    std::function<void(FakeParameterStoreState&)> setup;
    std::string wantErr;
    // What was read before the failure is returned along with the error: with two values per page,
    // an error on the second request leaves the 2 from the first.
    size_t wantValues;    // values found before the failure
    size_t wantRequests;  // requests made in all
  } cases[] = {
      {"error on a later page",
       [](auto& s) { s.failures.emplace(1, Error("AccessDeniedException: not allowed (status 400)")); },
       "AccessDeniedException: not allowed (status 400)", 2, 2},
      {"no answer at all", [](auto& s) { s.failures.emplace(0, Error("EOF", ErrorKind::kEOF)); }, "unexpected EOF", 0,
       1},
      {"a token that repeats ends the paging", [](auto& s) { s.fixedToken = "same"; }, "", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<FakeParameterStoreState>();
    st->pageSize = 2;
    st->byPath["/p/"] = {{"/p/a", "1"}, {"/p/b", "2"}, {"/p/c", "3"}, {"/p/d", "4"}, {"/p/e", "5"}};
    c.setup(*st);
    Config conf;
    conf.SetParameterStoreFactory(FakeParameterStoreFactory(st));
    // No Init is needed here because reading the store does not touch the option set.
    const ParameterStoreValues got = conf.readParameterStore("/p");
    // The end of input without an answer is reported as "unexpected EOF", while the store's own
    // message is passed on as it is.
    EXPECT_EQ(got.err.ok() ? "" : got.err->message(), c.wantErr);
    EXPECT_EQ(got.values.size(), c.wantValues);
    EXPECT_EQ(st->requests.size(), c.wantRequests);
  }
}

TEST_F(ConfigTest, ParameterStoreTokenCycleIsCut) {
  // A store that alternates between two tokens never ends by itself.
  class Cycling final : public aws::ParameterStore {
   public:
    // The first request has an empty token and gets "a", the next gets "b", then "a" again. No
    // answer repeats the token just sent, so the stop for a repeated token does not apply and only
    // the limit on pages can end the loop. The pages hold no values, which keeps the byte limit
    // out of play.
    Result<aws::ParameterPage> GetParametersByPath(const std::string&, const std::string& token) override {
      ++calls;
      return aws::ParameterPage{{}, token == "a" ? "b" : "a"};
    }
    int calls = 0;
  };
  // The Config owns this object once the factory has handed it over. The plain pointer is kept
  // only to read the call count and is good for as long as conf lives.
  auto* cycling = new Cycling;
  Config conf;
  conf.SetParameterStoreFactory(
      [&]() -> Result<std::unique_ptr<aws::ParameterStore>> { return std::unique_ptr<aws::ParameterStore>(cycling); });
  const ParameterStoreValues got = conf.readParameterStore("/p/");
  ASSERT_FALSE(got.err.ok());
  EXPECT_EQ(got.err->message(), "parameter store: more than 10000 pages under /p/");
  // The limit is inclusive: 10000 pages are fetched and the request after them is not made.
  EXPECT_EQ(cycling->calls, 10000);
}

// A store that never stops handing out pages is cut off by the bytes of
// values it hands out or by the time spent, whichever comes first.
TEST_F(ConfigTest, ParameterStoreFetchIsBounded) {
  // One clock serves both rows and is not reset between them. That works because the time limit is
  // measured from the start of a read, not from a fixed moment.
  auto clock = std::make_shared<testkit::FakeClock>(base::RealClock()->Now());
  struct Case {
    std::string name;
    size_t valueBytes;
    // Added to the clock on each request. At 5 s, twelve requests take exactly 60 s, which is not
    // yet longer than the limit, so a thirteenth is made. At 10 ms, the 65 requests of the other
    // row take 650 ms and stay clear of the time limit.
    base::Duration perRequest;
    std::string wantErr;
    size_t wantRequests;
  } cases[] = {
      // 64 pages of 64 KiB reach 4 MiB; the first value of the next page
      // passes it.
      {"bytes", 64 << 10, std::chrono::milliseconds(10),
       "parameter store: the values under /p/ are larger than 4194304 bytes", 65},
      // After the 13th request 65 s have gone: no 14th is made.
      {"time", 10, std::chrono::seconds(5), "parameter store: reading the parameters under /p/ took longer than 1m0s",
       13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<FakeParameterStoreState>();
    // With one value per page, the bytes received grow by valueBytes per request, which is what
    // the expected request counts rely on.
    st->pageSize = 1;
    st->endlessValueBytes = c.valueBytes;
    // The time passes inside the request, so the limit is reached without any real waiting.
    st->onRequest = [&] { clock->Advance(c.perRequest); };
    Config conf;
    conf.SetClock(clock);
    conf.SetParameterStoreFactory(FakeParameterStoreFactory(st));
    const ParameterStoreValues got = conf.readParameterStore("/p");
    ASSERT_FALSE(got.err.ok());
    EXPECT_EQ(got.err->message(), c.wantErr);
    EXPECT_EQ(st->requests.size(), c.wantRequests);
  }
}

TEST_F(ConfigTest, ParameterStoreClientCannotBeMade) {
  Config conf;
  ProgramOptions o;
  o.Register(conf);
  Status err = conf.Parse({"-parameter-store-prefix=/p"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), "Failed to create ssm client");

  // The same Config is used again: a factory set after a failed Parse is picked up by the next
  // one. Its own reason, "no region", does not appear in the message, which is the same as without
  // a factory.
  conf.SetParameterStoreFactory([]() -> Result<std::unique_ptr<aws::ParameterStore>> { return Err("no region"); });
  err = conf.Parse({"-parameter-store-prefix=/p"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), "Failed to create ssm client");
}

TEST_F(ConfigTest, SetMultipleWithSource) {
  std::string saveFile;
  cfg.StringVar(&saveFile, "save-file", "/tmp/state.dat", "File for the state");
  // Only "save-file" is marked here. "config-file" is refused below as well, since the built-in
  // option is local-only without the program's doing.
  cfg.Paths({"save-file"});
  // The bounds are inclusive, so 1001 is the first value above the range.
  cfg.AddCheck("log-max-size", IntRange(0, 1000));
  cfg.SetEnvironment({"NR_API_TOKEN=env"});
  ASSERT_TRUE(cfg.Parse(std::vector<std::string>{}).ok());
  // The eight values meet different fates. Two are taken (backlog and "dump-secret"), two are
  // dropped without a line ("api-token", which the environment has set, and the unknown "nope"),
  // and the other four are reported in the returned list.
  const std::vector<std::string> refused = cfg.SetMultipleWithSource("api", {{"api-token", "api"},
                                                                             {"backlog", "7"},
                                                                             {"host-id", "bad\n[WARN] forged"},
                                                                             {"nope", "1"},
                                                                             {"save-file", "/etc/passwd"},
                                                                             {"config-file", "/etc/shadow"},
                                                                             {"log-max-size", "1001"},
                                                                             {"dump-secret", "s3cr3t"}});
  EXPECT_EQ(valueAndSource("api-token"), "env environ");
  EXPECT_EQ(valueAndSource("backlog"), "7 api");
  // A refused value leaves the default in place and records no source, so the option still counts
  // as unset.
  EXPECT_EQ(valueAndSource("host-id"), "0 ");
  EXPECT_EQ(valueAndSource("save-file"), "/tmp/state.dat ");
  EXPECT_EQ(valueAndSource("log-max-size"), "50 ");
  EXPECT_EQ(valueAndSource("dump-secret"), "s3cr3t api");
  EXPECT_EQ(opts.backlog, 7);
  // One line per value not taken, in name order, values quoted.
  const std::vector<std::string> want = {
      R"(api: ignoring config-file "/etc/shadow": this option is taken from local sources only)",
      R"(api: ignoring host-id "bad\n[WARN] forged": parse error; keeping "0")",
      R"(api: ignoring log-max-size "1001": value out of range; keeping "50")",
      R"(api: ignoring save-file "/etc/passwd": this option is taken from local sources only)",
  };
  EXPECT_EQ(refused, want);
}

// Checks refuse values from every source Parse reads, naming the option;
// so does a NUL byte in a path.
TEST_F(ConfigTest, RefusedValuesFailParse) {
  // The wording is the same whichever source held the value, so one expected text serves four
  // rows.
  const std::string range = R"(invalid value "101" for flag -backlog: value out of range)";
  // The NUL byte appears in the message as \x00. The row for the store builds its value with an
  // explicit length of 8 (six characters, the NUL and "b"), since a plain literal would end at the
  // NUL.
  const std::string nul = R"(invalid value "/tmp/a\x00b" for flag -save-file: path contains a NUL byte)";
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    std::string file;
    std::vector<aws::Parameter> store;  // under /p/
    std::string want;
  } cases[] = {
      {"command line", {"-backlog=101"}, {}, "", {}, range},
      {"environment", {}, {"NR_BACKLOG=101"}, "", {}, range},
      {"file", {}, {}, R"({"backlog": 101})", {}, range},
      {"parameter store", {"-parameter-store-prefix=/p"}, {}, "", {{"/p/backlog", "101"}}, range},
      {"NUL in a file", {}, {}, R"({"save-file": "/tmp/a\u0000b"})", {}, nul},
      {"NUL in the store",
       {"-parameter-store-prefix=/p"},
       {},
       "",
       {{"/p/save-file", std::string("/tmp/a\0b", 8)}},
       nul},
      {"sensitive value",
       {},
       {"NR_DUMP_SECRET=abc"},
       "",
       {},
       R"(invalid value "<sensitive>" for flag -dump-secret: too short)"},
      {"in range", {"-backlog=100"}, {}, R"({"save-file": "/tmp/ok"})", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf;
    conf.EnvPrefix = "NR";
    // A row without file contents gets "{}" because an empty file is itself a JSON error.
    conf.ConfigFile = dir.Write("case.conf", c.file.empty() ? "{}" : c.file);
    conf.SetEnvironment(c.env);
    auto state = std::make_shared<FakeParameterStoreState>();
    // Filled in for all rows, but read only where the row also passes the prefix.
    state->byPath["/p/"] = c.store;
    conf.SetParameterStoreFactory(FakeParameterStoreFactory(state));
    ProgramOptions o;
    o.Register(conf);
    std::string saveFile;
    conf.StringVar(&saveFile, "save-file", "/tmp/state.dat", "File for the state");
    conf.Paths({"save-file"});
    // Inclusive at the top: the last row passes 100, the refused rows use 101.
    conf.AddCheck("backlog", IntRange(0, 100));
    // "abc" has three bytes and is refused. Defaults are not put through checks: the last row
    // succeeds although "dump-secret" still holds its empty default, which this check would turn
    // down.
    conf.AddCheck("dump-secret", [](std::string_view t) -> Status {
      if (t.size() < 4) return Error("too short");
      return OkStatus();
    });
    Status err = conf.Parse(c.args);
    EXPECT_EQ(err.ok() ? "" : err->message(), c.want);
  }
}

// "profile" selects sets of settings; the framework learns in a dry run
// which source selected which profile.
class BundleTest : public ConfigTest {
 protected:
  // The base constructor has already run Init and registered the options that the settings refer
  // to.
  BundleTest() {
    // The Config owns the bundle, so the pointer is valid as long as the fixture's cfg. A bare
    // "skip-certs" means "true", and "api-token=a=b" gives the value "a=b". Registration accepts
    // the settings of "broken" and "badvalue" as they are; their mistakes come to light when the
    // bundle is selected.
    profile = &cfg.BundleVar("profile",
                             {{"fast", {"backlog=1", "skip-certs"}},
                              {"slow", {"backlog=9", "robust-timeout=1m", "api-token=a=b"}},
                              {"broken", {"nope=1"}},
                              {"badvalue", {"backlog=x"}}},
                             "Select a group of settings");
  }
  const Bundle* profile = nullptr;
};

// A bundle's settings rank just below the explicit options of the source that selected it and
// above all lower sources. With "fast" chosen in the arguments, its backlog=1 beats NR_BACKLOG=4,
// but "-backlog=3" beats the bundle. With "slow" chosen in the file, the file's own "2m" beats the
// bundle's "1m" while backlog becomes 9. The settings are recorded under the selecting source.
TEST_F(BundleTest, Precedence) {
  struct Case {
    std::vector<std::string> args, env;
    std::string file;
    std::vector<std::pair<std::string, std::string>> want;  // option -> "value source"
  } cases[] = {
      {{"-profile=fast", "-backlog=3"}, {}, "{}", {{"backlog", "3 args"}, {"skip-certs", "true args"}}},
      {{"-profile=fast"}, {"NR_BACKLOG=4"}, "{}", {{"backlog", "1 args"}, {"profile", "fast args"}}},
      {{},
       {"NR_PROFILE=slow"},
       R"({"backlog": 2})",
       {{"backlog", "9 environ"}, {"robust-timeout", "1m0s environ"}, {"api-token", "a=b environ"}}},
      {{}, {"NR_BACKLOG=4", "NR_PROFILE=slow"}, "{}", {{"backlog", "4 environ"}, {"robust-timeout", "1m0s environ"}}},
      {{},
       {},
       R"({"profile": "slow", "robust-timeout": "2m"})",
       {{"backlog", "9 cfgfile"}, {"robust-timeout", "2m0s cfgfile"}, {"profile", "slow cfgfile"}}},
      {{}, {"NR_PROFILE=nope"}, "{}", {{"backlog", "5 "}, {"profile", " "}}},  // ignored in the environment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + ::testing::PrintToString(c.env) + c.file);
    Config conf;
    conf.EnvPrefix = "NR";
    conf.ConfigFile = dir.Write("b.conf", c.file);
    conf.SetEnvironment(c.env);
    ProgramOptions o;
    o.Register(conf);
    conf.BundleVar(
        "profile",
        {{"fast", {"backlog=1", "skip-certs"}}, {"slow", {"backlog=9", "robust-timeout=1m", "api-token=a=b"}}}, "");
    // Even the row with an unknown profile in the environment must succeed: the bad selection is
    // ignored there, and both the profile and backlog keep their defaults.
    ASSERT_TRUE(conf.Parse(c.args).ok());
    for (const auto& [name, want] : c.want) {
      const CurrentOption got = conf.CurrentConfig()[name];
      EXPECT_EQ(got.Value + " " + got.Source, want) << name;
    }
  }
}

TEST_F(BundleTest, HitsPerSource) {
  cfg.SetEnvironment({"NR_PROFILE=slow"});
  // Both sources select a profile. The arguments rank higher, so only the settings of "fast" are
  // collected.
  ASSERT_TRUE(cfg.Parse({"-profile", "fast"}).ok());
  const std::map<std::string, OptionValues> want = {
      {"args", {{"backlog", "1"}, {"skip-certs", "true"}}},
      {"environ", {}},  // the profile was counted for the command line already
      {"cfgfile", {}},
  };
  // A source that contributes no settings still has an entry, an empty one, and the comparison
  // depends on that.
  EXPECT_EQ(cfg.bundles(), want);
  EXPECT_EQ(profile->selected(), "fast");
}

// An unknown profile name is fatal in the arguments and in a file, though the file's message lacks
// the words about the flag. Bad settings inside a bundle are fatal from the environment too, where
// an unusable value given directly would be ignored.
TEST_F(BundleTest, Errors) {
  struct Case {
    std::vector<std::string> args, env;
    std::string file, want;
  } cases[] = {
      {{"-profile=nope"}, {}, "{}", R"(invalid value "nope" for flag -profile: invalid bundle value nope)"},
      {{"-profile=broken"}, {}, "{}", "no such flag -nope"},
      {{"-profile=badvalue"}, {}, "{}", "parse error"},
      {{}, {"NR_PROFILE=broken"}, "{}", "no such flag -nope"},
      {{}, {}, R"({"profile": "nope"})", "invalid bundle value nope"},
      {{}, {}, R"({"profile": "badvalue"})", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Config conf;
    conf.EnvPrefix = "NR";
    conf.ConfigFile = dir.Write("b.conf", c.file);
    conf.SetEnvironment(c.env);
    ProgramOptions o;
    o.Register(conf);
    // Only faulty bundles are registered, so a row that selects nothing by mistake would show up
    // as "no error".
    conf.BundleVar("profile", {{"broken", {"nope=1"}}, {"badvalue", {"backlog=x"}}}, "");
    Status err = conf.Parse(c.args);
    EXPECT_EQ(err.ok() ? "no error" : err->message(), c.want);
  }
}

TEST_F(BundleTest, SelectedLateFromTheApi) {
  ASSERT_TRUE(cfg.Parse({"-backlog=2"}).ok());
  // A bundle can still be selected after Parse. Its settings are applied under the same source
  // name and with the same low rank, so backlog keeps the 2 from the arguments while the unset
  // "robust-timeout" takes the bundle's minute.
  cfg.SetMultipleWithSource("api", {{"profile", "slow"}});
  EXPECT_EQ(valueAndSource("backlog"), "2 args");
  EXPECT_EQ(valueAndSource("robust-timeout"), "1m0s api");
  // A bundle that already has a value is not selected again.
  cfg.SetMultipleWithSource("api", {{"profile", "fast"}});
  EXPECT_EQ(profile->selected(), "slow");
  // "fast" would have turned this on, so its settings were not applied either.
  EXPECT_EQ(valueAndSource("skip-certs"), "false ");
}

// The switches that print and end the process.
TEST_F(ConfigTest, ExitingSwitches) {
  // The usage as printed with the help switch on.
  std::string help = cfg.UsageText(false);
  // The padding makes this match the table of current values; in the list of options above it the
  // line has an "=" straight after the name. Only this line differs once the switch is on. The
  // rows with "-h" expect the same text, as "h" turns on "help" as well.
  const std::string helpOff = "  -help                        \"false\"\n";
  // Stops here if the layout has changed, since the replacement below would throw on a position
  // that was not found.
  ASSERT_NE(help.find(helpOff), std::string::npos);
  help.replace(help.find(helpOff), helpOff.size(), "  -help                        \"true\"\n");
  const std::string missing = dir / "missing.conf";
  struct Case {
    std::vector<std::string> args, env;
    // The JSON listing shows defaults and not current values, so its row needs no adjusted text.
    // In the row with both "--version=true" and "-help", the version is printed and the help is
    // not.
    std::string file;  // contents of the first default file
    std::string wantOut;
  } cases[] = {
      {{"-version"}, {}, "{}", "prog version 1.2.3\n"},
      {{"--version=true", "-help"}, {}, "{}", "prog version 1.2.3\n"},
      {{}, {"NR_VERSION=true"}, "{}", "prog version 1.2.3\n"},
      {{}, {}, R"({"version": true})", "prog version 1.2.3\n"},
      // Printed before the files are read for real: the missing file is no error.
      {{"-version", "-config-file", missing}, {}, "{}", "prog version 1.2.3\n"},
      {{"-build-version"}, {}, "{}", "built today\n"},
      {{"-help"}, {}, "{}", help},
      {{"-h"}, {}, "{}", help},
      {{}, {"NR_HELP=1"}, "{}", help},
      {{"-help-json"}, {}, "{}", cfg.UsageJSONText(false, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + ::testing::PrintToString(c.env) + c.file);
    testkit::WriteFile(first, c.file);
    cfg.SetEnvironment(c.env);
    // Parse ends the process for these rows, so it runs in a child. The parent's Config is not
    // changed by it, which lets the rows share one.
    const testkit::ChildResult r = RunInChild([&] {
      Status err = cfg.Parse(c.args);
      // Reached only when Parse returned, and shown through r.err if the status check fails.
      std::fprintf(stderr, "Parse returned: %s\n", err.ok() ? "no error" : err->message().c_str());
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.wantOut);
  }
  // Without the switches Parse returns.
  const testkit::ChildResult r = RunInChild([&] { (void)cfg.Parse({"-version=false"}); });
  // A distinct status tells a normal return from an exit with status 0, which would otherwise look
  // alike as nothing is printed.
  EXPECT_EQ(r.status, testkit::kChildReturned);
  EXPECT_EQ(r.out, "");
}

// A small program for the listings: a long default, hidden and sensitive
// options, characters that need quoting.
class ListingTest : public ::testing::Test {
 protected:
  ListingTest() {
    cfg.Name = "prog";
    cfg.Version = "1.0";
    cfg.Synopsis = "a test program";
    // The quotes must be escaped in the JSON listings, while "<", ">" and "&" must come through
    // unchanged.
    cfg.BuildVersion = "built <today> & \"now\"";
    cfg.ConfigFile = "/etc/prog.conf";
    cfg.EnvPrefix = "P";
    cfg.SetEnvironment({});
    cfg.Init();
    cfg.Sensitive({"dump-secret"});
    cfg.Hide({"dump-secret", "skip-certs"});
    cfg.StringVar(&apiToken, "api-token", "", "The token to use for API communications");
    cfg.StringVar(&unixUri, "aggr-unix-bin-uri", "/var/run/prog/ipc.gob", "The Unix socket URI");
    // The option with its default takes exactly 30 columns: 2 spaces, 5 for "-edge", 1 for "=" and
    // 22 for the quoted value. That is the longest that still has its help text on the same line.
    cfg.StringVar(&edge, "edge", "12345678901234567890", "Exactly 30 characters");
    cfg.StringVar(&dumpSecret, "dump-secret", "", "AWS Secret for S3 dumps");
    cfg.BoolVar(&skipCerts, "skip-certs", false, "Accept any certificate");
    cfg.StringVar(&logType, "log-type", "file", "Output type for logging (file|syslog|stderr)");
  }
  Config cfg;
  std::string apiToken, unixUri, edge, dumpSecret, logType;
  bool skipCerts = false;
};

TEST_F(ListingTest, UsageByteForByte) {
  ASSERT_TRUE(cfg.Parse({"-api-token", "tok\"1", "-dump-secret=s3cr3t", "-skip-certs"}).ok());
  // The upper part shows defaults, the lower one current values, so "api-token" is empty above and
  // "tok\"1" below. Help text starts after 31 columns. The "config-file" option with its default
  // takes 31 and so pushes its help onto a line of its own, one column more than "edge". Hidden
  // options appear in neither part, although two of them were set.
  EXPECT_EQ(cfg.UsageText(false),
            "prog is a test program\n"
            "\n"
            "  -aggr-unix-bin-uri=\"/var/run/prog/ipc.gob\"\n"
            "                               The Unix socket URI\n"
            "  -api-token=\"\"                The token to use for API communications\n"
            "  -config-file=\"/etc/prog.conf\"\n"
            "                               Read configuration from this array of files\n"
            "  -edge=\"12345678901234567890\" Exactly 30 characters\n"
            "  -help=\"false\"                Show this usage message\n"
            "  -help-json=\"false\"           Show this usage message as JSON\n"
            "  -log-type=\"file\"             Output type for logging (file|syslog|stderr)\n"
            "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
            "  -version=\"false\"             Show version and exit\n"
            "\n"
            "  Flag                         Current value\n"
            "--------------------------------------------\n"
            "  -aggr-unix-bin-uri           \"/var/run/prog/ipc.gob\"\n"
            "  -api-token                   \"tok\\\"1\"\n"
            "  -config-file                 \"/etc/prog.conf\"\n"
            "  -edge                        \"12345678901234567890\"\n"
            "  -help                        \"false\"\n"
            "  -help-json                   \"false\"\n"
            "  -log-type                    \"file\"\n"
            "  -parameter-store-prefix      \"\"\n"
            "  -version                     \"false\"\n");

  const std::string all = cfg.UsageText(true);
  // The default of a sensitive option is printed as it is; the current value is what gets replaced
  // by "<sensitive>".
  for (const char* line : {
           "  -build-version=\"false\"       Show build version and exit\n",
           "  -dump-secret=\"\"              AWS Secret for S3 dumps\n",
           "  -h=\"false\"                   Show this usage message\n",
           "  -skip-certs=\"false\"          Accept any certificate\n",
           "  -dump-secret                 \"<sensitive>\"\n",
           "  -skip-certs                  \"true\"\n",
       }) {
    EXPECT_NE(all.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(all.find("s3cr3t"), std::string::npos);
  // Listing forgets the recorded sources.
  EXPECT_EQ(cfg.CurrentConfig()["api-token"].Source, "");
}

TEST_F(ListingTest, ShownValueHidesWhatTheOptionKeeps) {
  // Turns "stderr" into "stxxxxx": the first two characters are kept and the rest is replaced by a
  // fixed text, so the length is not shown either.
  cfg.ShowAs("log-type", [](const std::string& v) { return v.substr(0, 2) + "xxxxx"; });
  ASSERT_TRUE(cfg.Parse({"-log-type", "stderr"}).ok());
  // The function affects what is displayed, not the bound variable that the program works with.
  EXPECT_EQ(logType, "stderr");
  EXPECT_NE(cfg.UsageText(false).find("  -log-type                    \"stxxxxx\"\n"), std::string::npos);
  EXPECT_EQ(cfg.CurrentConfig()["log-type"].Value, "stxxxxx");
}

TEST_F(ListingTest, JsonListings) {
  const std::string head = R"({"name":"prog","version":"1.0","synopsis":"a test program",)"
                           R"("buildVersion":"built <today> & \"now\"","options":[)";
  // The public listing has no "scope" member and leaves hidden options out. The "log-type" line
  // uses a raw string with the delimiter j because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(
      cfg.UsageJSONText(false, false),
      head +
          R"({"name":"aggr-unix-bin-uri","description":"The Unix socket URI","default":"/var/run/prog/ipc.gob"},)"
          R"({"name":"api-token","description":"The token to use for API communications","default":""},)"
          R"({"name":"config-file","description":"Read configuration from this array of files","default":"/etc/prog.conf"},)"
          R"({"name":"edge","description":"Exactly 30 characters","default":"12345678901234567890"},)"
          R"({"name":"help","description":"Show this usage message","default":"false"},)"
          R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)"
          R"j({"name":"log-type","description":"Output type for logging (file|syslog|stderr)","default":"file"},)j"
          R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},)"
          R"({"name":"version","description":"Show version and exit","default":"false"}]})"
          "\n");

  const std::string marshal = cfg.MarshalJSON();
  EXPECT_EQ(marshal.substr(0, head.size()), head);
  // The full listing includes hidden options, so a "scope" member tells the two kinds apart.
  EXPECT_NE(
      marshal.find(
          R"({"name":"build-version","description":"Show build version and exit","default":"false","scope":"hidden"},)"),
      std::string::npos);
  EXPECT_NE(
      marshal.find(R"({"name":"version","description":"Show version and exit","default":"false","scope":"public"}]})"
                   "\n"),
      std::string::npos);
  EXPECT_EQ(cfg.UsageJSONText(true, false), marshal);

  // An empty synopsis drops the member altogether. Both fields are read when the listing is made,
  // so changes after Init show up in it.
  cfg.Synopsis.clear();
  cfg.BuildVersion = "b";
  const std::string indented = cfg.UsageJSONText(true, true);
  const std::string start =
      "{\n"
      "  \"name\": \"prog\",\n"
      "  \"version\": \"1.0\",\n"
      "  \"buildVersion\": \"b\",\n"
      "  \"options\": [\n"
      "    {\n"
      "      \"name\": \"aggr-unix-bin-uri\",\n"
      "      \"description\": \"The Unix soc";
  EXPECT_EQ(indented.substr(0, start.size()), start);
  const std::string end =
      "\"Show version and exit\",\n"
      "      \"default\": \"false\",\n"
      "      \"scope\": \"public\"\n"
      "    }\n"
      "  ]\n"
      "}\n";
  // Guards the subtraction below: the sizes are unsigned, and a shorter listing would wrap around
  // to a huge position.
  ASSERT_GT(indented.size(), end.size());
  EXPECT_EQ(indented.substr(indented.size() - end.size()), end);
}

TEST(JsonText, QuoteAndIndent) {
  EXPECT_EQ(JsonQuote("a\"b\\c\n\t\r\x01<>&\x7f"), R"("a\"b\\c\n\t\r\u0001<>&)"
                                                   "\x7f\"");
  EXPECT_EQ(JsonQuote("\xe2\x80\xa8 \xc3\xa9 \xff \xed\xa0\x80"), R"("\u2028 )"
                                                                  "\xc3\xa9"
                                                                  R"( \ufffd \ufffd\ufffd\ufffd")");
  // Empty arrays and objects stay on one line. The comma in "x,y" and the bracket after the
  // escaped quote are inside strings, so they must cause neither a line break nor a change of
  // level.
  EXPECT_EQ(IndentJson(R"({"a":[],"b":{},"c":["x,y",{"d":"\"]"}]})"
                       "\n"),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    \"x,y\",\n"
            "    {\n"
            "      \"d\": \"\\\"]\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

}  // namespace
}  // namespace rdz::config
