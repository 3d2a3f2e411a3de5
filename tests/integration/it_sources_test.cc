// The option sources end to end: the token from the Parameter Store, the
// log level from a configuration file, the state file's path from the API.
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
  testkit::DaemonWorld w(Programs(), {"--config", "save-file=" + fromApi}, "token-from-the-store");
  const std::string cfgFile = files.Write("agg.conf", R"({"log-level": "6"})");

  for (const auto& [k, v] : std::map<std::string, std::string>{{"AWS_ACCESS_KEY_ID", "AKIT"},
                                                               {"AWS_SECRET_ACCESS_KEY", "it-secret"},
                                                               {"AWS_REGION", "us-east-1"},
                                                               {"AWS_ENDPOINT_URL_SSM", ssm.url()},
                                                               {"AWS_EC2_METADATA_DISABLED", "true"}}) {
    setenv(k.c_str(), v.c_str(), 1);
  }
  auto args = Without(Without(w.Args(71), "--api-token"), "--save-file");
  args = With(With(args, "--config-file", cfgFile), "--parameter-store-prefix", "/it/agg");
  testkit::ChildProcess d(Programs().daemon, args);
  ASSERT_TRUE(d.WaitFor("sent agent startup event to API", std::chrono::seconds(20))) << d.Output();
  EXPECT_NE(d.Output().find("[DEBUG]"), std::string::npos) << "log-level 6 from the file";
  EXPECT_EQ(d.Output().find("token-from-the-store"), std::string::npos) << "the token never reaches the log";
  // The configuration GET carries a body: the requests after it on the
  // same connection must still be understood.
  EXPECT_EQ(d.Output().find("can't report config to API"), std::string::npos) << d.Output();
  EXPECT_EQ(d.Output().find("checkin failed"), std::string::npos) << d.Output();
  d.Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(d.Wait()), 0) << d.Output();
  EXPECT_TRUE(std::filesystem::exists(fromApi)) << "save-file from the API";
  EXPECT_FALSE(std::filesystem::exists(w.stateFile()));
}

}  // namespace
}  // namespace rdz::it
