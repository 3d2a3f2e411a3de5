// The Debian package as an operator installs it: what it holds, with which
// owner and mode; that the installed binary runs and accepts the default
// configuration; that the unit is valid, hardened, and agrees with the
// configuration on where files go; and that lintian finds no error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/process_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testkit::ChildOptions;
using testkit::ChildProcess;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end, with its output and error collected.
Ran run(const std::string& program, const std::vector<std::string>& args) {
  ChildOptions o;
  o.collect = ChildOptions::Collect::kSeparately;
  ChildProcess p(program, args, o);
  const int raw = p.Wait();
  return Ran{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, p.Output(), p.ErrorOutput()};
}

// One line of the package's listing: mode, owner, path (without "./").
struct Entry {
  std::string mode;
  std::string owner;
};

class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    Ran made = run(RDZ_MAKE_DEB, {"--binary", RDZ_DAEMON, "--manpage", RDZ_MAN_PAGE, "--out", dir_->Path("out")});
    ASSERT_EQ(made.status, 0) << made.err;
    deb_ = new std::string(made.out.substr(0, made.out.find('\n')));
    Ran x = run("/usr/bin/dpkg-deb", {"-x", *deb_, dir_->Path("root")});
    ASSERT_EQ(x.status, 0) << x.err;
  }
  static void TearDownTestSuite() {
    delete deb_;
    delete dir_;
  }

  static std::string root(const std::string& path) { return dir_->Path("root") + path; }

  static testkit::TempDir* dir_;
  static std::string* deb_;
};
testkit::TempDir* PackageTest::dir_ = nullptr;
std::string* PackageTest::deb_ = nullptr;

TEST_F(PackageTest, EveryFileWithItsOwnerAndMode) {
  ASSERT_NE(deb_, nullptr);
  Ran listing = run("/usr/bin/dpkg-deb", {"--contents", *deb_});
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::map<std::string, Entry> got;
  std::istringstream lines(listing.out);
  const std::regex line(R"(^(\S+) (\S+)\s+\d+ \S+ \S+ \./(.*)$)");
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    got[m[3]] = Entry{m[1], m[2]};
  }
  const std::map<std::string, std::string> files = {
      {"etc/norrith/ru-dedezorude.conf", "-rw-r-----"},  // it will hold the API token
      {"lib/systemd/system/ru-dedezorude.service", "-rw-r--r--"},
      {"usr/bin/ru-dedezorude", "-rwxr-xr-x"},
      {"usr/lib/sysctl.d/60-ru-dedezorude.conf", "-rw-r--r--"},
      {"usr/share/doc/ru-dedezorude/changelog.gz", "-rw-r--r--"},
      {"usr/share/doc/ru-dedezorude/copyright", "-rw-r--r--"},
      {"usr/share/man/man8/ru-dedezorude.8.gz", "-rw-r--r--"},
  };
  for (const auto& [path, e] : got) {
    SCOPED_TRACE(path);
    EXPECT_EQ(e.owner, "root/root");
    if (path.empty() || path.back() == '/') {
      EXPECT_EQ(e.mode, "drwxr-xr-x");
      continue;
    }
    auto want = files.find(path);
    ASSERT_NE(want, files.end()) << "a file the package should not hold";
    EXPECT_EQ(e.mode, want->second);
    // Unpacked with that mode.
    struct stat st {};
    ASSERT_EQ(stat(root("/" + path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, want->second == "-rwxr-xr-x" ? 0755u : want->second == "-rw-r-----" ? 0640u : 0644u);
  }
  for (const auto& [path, mode] : files) EXPECT_EQ(got.count(path), 1u) << "missing: " << path;

  // The control part: the conffile, the dependencies found in the binary,
  // executable maintainer scripts.
  const std::string control = dir_->Path("control");
  ASSERT_EQ(run("/usr/bin/dpkg-deb", {"-e", *deb_, control}).status, 0);
  EXPECT_EQ(testkit::ReadFile(control + "/conffiles"), "/etc/norrith/ru-dedezorude.conf\n");
  const std::string fields = testkit::ReadFile(control + "/control");
  EXPECT_THAT(fields, HasSubstr("libsystemd0"));
  EXPECT_THAT(fields, HasSubstr("libc6"));
  EXPECT_THAT(fields, HasSubstr("adduser"));
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    struct stat st {};
    ASSERT_EQ(stat((control + "/" + script).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(run("/bin/sh", {"-n", control + "/" + script}).status, 0);
  }
}

TEST_F(PackageTest, TheInstalledBinaryRunsAndTakesTheDefaultConfiguration) {
  ASSERT_NE(deb_, nullptr);
  const std::string bin = root("/usr/bin/ru-dedezorude");
  Ran version = run(bin, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, ::testing::StartsWith("ru-dedezorude version "));

  Ran help = run(bin, {"--help-json"});
  ASSERT_EQ(help.status, 0) << help.err;
  const auto listing = nlohmann::json::parse(help.out);
  EXPECT_EQ(listing.at("name"), "ru-dedezorude");
  std::vector<std::string> names;
  for (const auto& o : listing.at("options")) names.push_back(o.at("name"));
  EXPECT_THAT(names, ::testing::IsSupersetOf({"api-token", "host-id", "save-file", "spool-dir", "config-file"}));

  // The file is read (the listing of current values comes after every
  // source) and its values taken; a broken copy of it is refused.
  const std::string conf = root("/etc/norrith/ru-dedezorude.conf");
  Ran current = run(bin, {"--config-file", conf, "--help-secret"});
  ASSERT_EQ(current.status, 0) << current.out << current.err;
  for (const char* value : {"\"/var/lib/ru-dedezorude/aggregator.dat\"", "\"/var/lib/ru-dedezorude/spool\"",
                            "\"/run/norrith/ru-dedezorude\""}) {
    EXPECT_THAT(current.out, HasSubstr(value));
  }
  std::string broken = testkit::ReadFile(conf);
  broken.insert(broken.rfind('}'), ",\"checkpoint-interval\": \"often\"");
  const std::string brokenPath = dir_->Write("broken.conf", broken);
  EXPECT_EQ(run(bin, {"--config-file", brokenPath, "--help-secret"}).status, 1);
}

// The unit's directories are where the configuration puts the files.
TEST_F(PackageTest, TheUnitIsValidHardenedAndAgreesWithTheConfiguration) {
  ASSERT_NE(deb_, nullptr);
  const std::string unitPath = "/lib/systemd/system/ru-dedezorude.service";
  const std::string unit = testkit::ReadFile(root(unitPath));
  auto setting = [&](const std::string& key) {
    std::smatch m;
    const std::regex re("(^|\n)" + key + "=([^\n]*)");
    return std::regex_search(unit, m, re) ? m[2].str() : std::string("<unset>");
  };
  EXPECT_EQ(setting("Type"), "notify");
  EXPECT_EQ(setting("User"), "norrith");
  EXPECT_EQ(setting("Restart"), "on-failure");
  EXPECT_NE(setting("WatchdogSec"), "<unset>");
  const auto conf = nlohmann::json::parse(testkit::ReadFile(root("/etc/norrith/ru-dedezorude.conf")));
  const std::string state = "/var/lib/" + setting("StateDirectory") + "/";
  const std::string runtime = "/run/" + setting("RuntimeDirectory");
  EXPECT_EQ(conf.at("save-file").get<std::string>().rfind(state, 0), 0u);
  EXPECT_EQ(conf.at("spool-dir").get<std::string>().rfind(state, 0), 0u);
  EXPECT_EQ(conf.at("lock-dir"), runtime);
  // The log and the Unix socket stay at their defaults, in the unit's
  // LogsDirectory and RuntimeDirectory.
  Ran help = run(root("/usr/bin/ru-dedezorude"), {"--help-secret"});
  EXPECT_THAT(help.out, HasSubstr("-log-dir=\"/var/log/" + setting("LogsDirectory") + "/\""));
  EXPECT_THAT(help.out, HasSubstr("-aggr-unix-bin-uri=\"/var" + runtime + "/ipc.gob\""));

  // systemd-analyze reads the unit inside the scratch root, which needs the
  // targets it refers to.
  for (const auto& e : fs::directory_iterator("/lib/systemd/system")) {
    const std::string ext = e.path().extension();
    if (ext == ".target" || ext == ".slice") {
      fs::copy(e.path(), root("/lib/systemd/system/") + e.path().filename().string(),
               fs::copy_options::skip_existing | fs::copy_options::copy_symlinks);
    }
  }
  Ran verify = run("/usr/bin/systemd-analyze", {"verify", "--man=no", "--root=" + root(""), unitPath});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out + verify.err, "");
  // An exposure of 2.0 or less.
  Ran security =
      run("/usr/bin/systemd-analyze", {"security", "--offline=true", "--threshold=20", "--root=" + root(""), unitPath});
  EXPECT_EQ(security.status, 0) << security.out << security.err;
  EXPECT_THAT(security.out, HasSubstr("Overall exposure level for ru-dedezorude.service: "));
}

TEST_F(PackageTest, LintianFindsNoError) {
  ASSERT_NE(deb_, nullptr);
  Ran lint = run("/usr/bin/lintian", {"--fail-on", "error", *deb_});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  EXPECT_THAT(lint.out, ::testing::Not(HasSubstr("E: ")));
}

}  // namespace
}  // namespace rdz
