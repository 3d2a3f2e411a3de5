// The daemon profiling itself: with the profiling option it sends CPU
// profiles that the API stores under its host, agent and type, and each one
// is a profile that the published schema decodes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "programs.h"
#include "testkit/profile_testing.h"

namespace rdz::it {
namespace {

using namespace std::chrono_literals;
using testkit::ExitStatus;

TEST(Profiling, CpuProfilesReachTheApi) {
#if !defined(RDZ_PROTOC) || !defined(RDZ_PROFILE_PROTO_DIR)
  GTEST_SKIP() << "protoc or profile.proto not found at configure time";
#else
  testkit::DaemonWorld w(Programs());
  auto d = w.StartAndWait(57, {"--profiling", "cpu/2s"});
  ASSERT_TRUE(d->WaitFor("will send cpu profile every 2s")) << d->Output();
  // Some work to sample while the first interval runs.
  EXPECT_EQ(w.SendCounters("text", "it.prof.m", 50, 20), 1000);
  ASSERT_TRUE(d->WaitFor("sent cpu profile", 20s)) << d->Output();
  d->Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(d->Wait()), 0) << d->Output();

  std::ifstream in(w.recordFile());
  int profiles = 0;
  for (std::string line; std::getline(in, line);) {
    auto r = nlohmann::json::parse(line, nullptr, false);
    if (r.is_discarded() || r.value("kind", "") != "profile") continue;
    ++profiles;
    EXPECT_EQ(r.value("status", 0), 200);
    EXPECT_EQ(r.value("path", ""), "/api/v2/hosts/57/agents/ru-dedezorude/profiles/cpu");
    ASSERT_TRUE(r["body"].is_string()) << line.substr(0, 200);
    auto gz = base::Base64Decode(r["body"].get<std::string>());
    ASSERT_TRUE(gz.has_value());
    auto p = testkit::DecodeProfile(RDZ_PROTOC, RDZ_PROFILE_PROTO_DIR, *gz);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->sampleTypes, (std::vector<std::pair<std::string, std::string>>{{"samples", "count"},
                                                                              {"cpu", "nanoseconds"}}));
    EXPECT_EQ(p->periodType, (std::pair<std::string, std::string>{"cpu", "nanoseconds"}));
    EXPECT_EQ(p->period, 10'000'000);
    EXPECT_NEAR(static_cast<double>(p->durationNanos), 2e9, 0.5e9);
    bool daemonMapped = false;
    for (const auto& m : p->mappings) {
      if (m.file.find("ru-dedezorude") != std::string::npos && !m.buildId.empty()) daemonMapped = true;
    }
    EXPECT_TRUE(daemonMapped) << "the daemon's own mapping with its build id";
  }
  EXPECT_GE(profiles, 1);
#endif
}

}  // namespace
}  // namespace rdz::it
