#include "main/options.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir_testing.h"

namespace rdz::main {
namespace {

// The daemon's option table parsed from `args` (no configuration files
// unless the arguments name one) and `env`.
struct Parsed {
  config::Config cfg;
  AggregatorOptions o;
  Status err;

  explicit Parsed(std::vector<std::string> args, std::vector<std::string> env = {}) {
    DeclareOptions(cfg, o);
    cfg.SetEnvironment(std::move(env));
    args.insert(args.begin(), "--config-file=");
    err = cfg.Parse(args);
  }
};

std::string outOfRange(const std::string& option, const std::string& value) {
  return "invalid value \"" + value + "\" for flag -" + option + ": value out of range";
}

TEST(Options, NumbersOutOfTheirRangeAreRefused) {
  struct Case {
    std::string option, value;
    bool ok;
  } cases[] = {
      {"compression-level", "-1", true},
      {"compression-level", "9", true},
      {"compression-level", "42", false},
      {"compression-level", "-2", false},
      {"profiling", "cpu/1s", true},
      {"profiling", "cpu/1ns", false},
      {"profiling", "heap/999ms", false},
      {"profiling", "cpu/xs", true},  // a malformed option is the profiler's to report
      {"log-max-size", "0", true},
      {"log-max-size", "9223372036854", true},
      {"log-max-size", "9223372036855", false},  // times 1,000,000 would not fit in 64 bits
      {"log-max-size", "-1", false},
      {"backlog", "0", true},
      {"backlog", "1073741822", true},
      {"backlog", "2147483647", false},
      {"backlog", "-1", false},
      {"backlog-extra", "1073741822", true},
      {"backlog-extra", "1073741823", false},
      {"backlog-extra", "-7", false},
      {"snapshot-backoff", "86400", true},
      {"snapshot-backoff", "2000000000", false},  // past the time since 1970: the snapshot time would wrap
      {"checkpoint-interval", "0", true},
      {"checkpoint-interval", "86400", true},
      {"checkpoint-interval", "86401", false},
      {"robust-rate", "NaN", false},
      {"robust-rate", "-1", false},
      {"robust-timeout", "-1s", false},
      {"log-level", "7", true},
      {"log-level", "8", false},
      {"log-max-backups", "-1", false},
      {"spool-max-bytes", "65536", true},
      {"spool-max-bytes", "65535", false},
      {"spool-max-bytes", "9223372036854775807", true},
      {"spool-max-bytes", "9223372036854775808", false},
      {"spool-max-age", "1s", true},
      {"spool-max-age", "999ms", false},
      {"spool-max-age", "-1h", false},
      {"receive-buffer", "0", true},
      {"receive-buffer", "2147483647", true},
      {"receive-buffer", "2147483648", false},
      {"receive-buffer", "-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + "=" + c.value);
    Parsed p({"--" + c.option + "=" + c.value});
    EXPECT_EQ(p.err.ok() ? "" : p.err->message(), c.ok ? "" : outOfRange(c.option, c.value));
    if (!c.ok) {
      EXPECT_EQ(p.cfg.CurrentConfig()[c.option].Source, "") << "the default stays";
    }
  }
  // Both backlog numbers at their largest still fit the bound and its retry queue.
  Parsed p({"--backlog=1073741822", "--backlog-extra=1073741822"});
  EXPECT_TRUE(p.err.ok());
}

TEST(Options, PathsAreTakenFromLocalSourcesOnly) {
  testkit::TempDir dir;
  const std::string file = dir.Write("agg.conf", R"({"lock-dir": "/srv/lock", "log-dir": "/srv/log"})");
  Parsed p({"--config-file", file, "--save-file=/srv/state.dat"}, {"NR_PID_DIR=/srv/run"});
  ASSERT_TRUE(p.err.ok()) << p.err->message();

  const std::vector<std::string> refused =
      p.cfg.SetMultipleWithSource("api", {{"save-file", "/etc/passwd"},
                                          {"aggr-unix-bin-uri", "/etc/ld.so.preload.gob"},
                                          {"lock-dir", "/etc"},
                                          {"log-dir", "/etc"},
                                          {"pid-dir", "/etc"},
                                          {"spool-dir", "/etc"},
                                          {"control-socket", "/etc/control.sock"},
                                          {"config-file", "/etc/shadow"},
                                          {"compression-level", "42"},
                                          {"log-level", "6"}});
  EXPECT_EQ(p.o.saveFile, "/srv/state.dat");
  EXPECT_EQ(p.o.lockDir, "/srv/lock");
  EXPECT_EQ(p.o.logDir, "/srv/log");
  EXPECT_EQ(p.o.pidDir, "/srv/run");
  EXPECT_EQ(p.o.aggrUnixBinUri, "/var/run/norrith/ru-dedezorude/ipc.gob");
  EXPECT_EQ(p.o.controlSocket, "/run/ru-dedezorude/control.sock");
  EXPECT_EQ(p.cfg.ConfigFile, file);
  EXPECT_EQ(p.o.compressionLevel, -1);
  EXPECT_EQ(p.o.logLevel, 6) << "other options still come from the API";
  const std::vector<std::string> want = {
      R"(api: ignoring aggr-unix-bin-uri "/etc/ld.so.preload.gob": this option is taken from local sources only)",
      R"(api: ignoring compression-level "42": value out of range; keeping "-1")",
      R"(api: ignoring config-file "/etc/shadow": this option is taken from local sources only)",
      R"(api: ignoring control-socket "/etc/control.sock": this option is taken from local sources only)",
      R"(api: ignoring lock-dir "/etc": this option is taken from local sources only)",
      R"(api: ignoring log-dir "/etc": this option is taken from local sources only)",
      R"(api: ignoring pid-dir "/etc": this option is taken from local sources only)",
      R"(api: ignoring save-file "/etc/passwd": this option is taken from local sources only)",
      R"(api: ignoring spool-dir "/etc": this option is taken from local sources only)",
  };
  EXPECT_EQ(refused, want);
}

TEST(Options, NulInAPathIsRefused) {
  testkit::TempDir dir;
  const std::string file = dir.Write("agg.conf", R"({"save-file": "/tmp/state.dat\u0000.evil"})");
  Parsed p({"--config-file", file});
  ASSERT_FALSE(p.err.ok());
  EXPECT_EQ(p.err->message(),
            R"(invalid value "/tmp/state.dat\x00.evil" for flag -save-file: path contains a NUL byte)");
}

TEST(Options, SecretsStayOutOfListingsAndErrors) {
  Parsed p({"--api-uri=https://agent:hunter2@api.example/v1", "--proxy-uri=http://u:pw@proxy:3128"});
  ASSERT_TRUE(p.err.ok());
  EXPECT_EQ(p.o.apiUri, "https://agent:hunter2@api.example/v1");
  const config::CurrentOptions cur = p.cfg.CurrentConfig();
  EXPECT_EQ(cur.at("api-uri").Value, "https://agent:xxxxx@api.example/v1");
  EXPECT_EQ(cur.at("proxy-uri").Value, "http://u:xxxxx@proxy:3128");
  EXPECT_EQ(p.cfg.UsageText(true).find("hunter2"), std::string::npos);

  for (const char* arg : {"---api-token=hunter2", "---dump-secret=hunter2"}) {
    Parsed bad({arg});
    ASSERT_FALSE(bad.err.ok()) << arg;
    EXPECT_EQ(bad.err->message().find("hunter2"), std::string::npos) << bad.err->message();
  }
}

}  // namespace
}  // namespace rdz::main
