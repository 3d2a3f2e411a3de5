// The option sources end to end: the token from the Parameter Store, the
// log level from a configuration file; from the API, a path (the state
// file's) and numbers out of range are not taken.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "programs.h"

namespace rdz::it {
namespace {

using testkit::ExitStatus;

TEST(Sources, ParameterStoreFileAndApi) {
  testkit::StandinProcess ssm(Programs().ssm, {"--access-key", "AKIT", "--secret-key", "it-secret", "--param",
                                               "/it/agg/api-token=token-from-the-store"});
  ASSERT_GT(ssm.port(), 0);
  testkit::TempDir files;
  const std::string fromApi = files / "from-api.dat";
  // The API stand-in takes only the token that the store holds.
  testkit::DaemonWorld w(Programs(),
                         {"--config", "save-file=" + fromApi + "\n[WARN] forged", "--config", "compression-level=42",
                          "--config", "profiling=cpu/1ns",
                          // The transport is rebuilt for the time-outs, with the local proxy.
                          "--config", "enable-rw-timeouts=true", "--config", "proxy-uri=myproxy:3128"},
                         "token-from-the-store");
  const std::string cfgFile = files.Write("agg.conf", R"({"log-level": "6"})");

  for (const auto& [k, v] : std::map<std::string, std::string>{{"AWS_ACCESS_KEY_ID", "AKIT"},
                                                               {"AWS_SECRET_ACCESS_KEY", "it-secret"},
                                                               {"AWS_REGION", "us-east-1"},
                                                               {"AWS_ENDPOINT_URL_SSM", ssm.url()},
                                                               {"AWS_EC2_METADATA_DISABLED", "true"}}) {
    setenv(k.c_str(), v.c_str(), 1);
  }
  auto args = Without(w.Args(71), "--api-token");
  args = With(With(args, "--config-file", cfgFile), "--parameter-store-prefix", "/it/agg");
  // A password in the API's URL is shown as the proxy's is: masked.
  std::string apiUri = w.apiUrl();
  apiUri.insert(apiUri.find("//") + 2, "agent:hunter2@");
  args = With(args, "--api-uri", apiUri);
  testkit::ChildProcess d(Programs().daemon, args);
  // The start line comes last in start-up.
  ASSERT_TRUE(d.WaitUntil([](const std::string& out) { return testkit::FindStartLine(out).has_value(); },
                          std::chrono::seconds(20)))
      << d.Output();
  EXPECT_NE(d.Output().find("[DEBUG]"), std::string::npos) << "log-level 6 from the file";
  EXPECT_EQ(d.Output().find("token-from-the-store"), std::string::npos) << "the token never reaches the log";
  EXPECT_NE(d.Output().find(", sending to http://agent:xxxxx@127.0.0.1:"), std::string::npos) << d.Output();
  EXPECT_EQ(d.Output().find("hunter2"), std::string::npos) << d.Output();
  // The configuration GET carries a body: the requests after it on the
  // same connection must still be understood.
  EXPECT_EQ(d.Output().find("can't report config to API"), std::string::npos) << d.Output();
  EXPECT_EQ(d.Output().find("checkin failed"), std::string::npos) << d.Output();
  // What the API may not set is named once, its value quoted.
  for (const std::string& line : std::vector<std::string>{
           "[WARN] pid[" + std::to_string(d.pid()) + "] api: ignoring save-file \"" + fromApi +
               "\\n[WARN] forged\": this option is taken from local sources only\n",
           "] api: ignoring compression-level \"42\": value out of range; keeping \"-1\"\n",
           "] api: ignoring profiling \"cpu/1ns\": value out of range; keeping \"\"\n",
       }) {
    EXPECT_NE(d.Output().find(line), std::string::npos) << line << d.Output();
  }
  EXPECT_EQ(d.Output().find("\n[WARN] forged"), std::string::npos) << d.Output();
  EXPECT_EQ(d.Output().find("will send"), std::string::npos) << "no profiling: " << d.Output();
  d.Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(d.Wait()), 0) << d.Output();
  EXPECT_TRUE(std::filesystem::exists(w.stateFile())) << "the local save-file";
  const std::string recorded = testkit::ReadFile(w.recordFile());
  EXPECT_NE(recorded.find("agent:xxxxx@"), std::string::npos) << "the configuration report";
  EXPECT_EQ(recorded.find("hunter2"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(fromApi));
}

}  // namespace
}  // namespace rdz::it
