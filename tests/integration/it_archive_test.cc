// The API failing at shutdown: the units still pending end in the S3
// archive instead of being lost.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/gzip.h"
#include "programs.h"

namespace rdz::it {
namespace {

using namespace std::chrono_literals;
using testkit::ExitStatus;

// Adds the values of every series named prefix... found anywhere in `v`.
void sumSeries(const nlohmann::json& v, const std::string& prefix, std::map<std::string, double>& out) {
  if (v.is_object()) {
    if (v.contains("name") && v["name"].is_string() && v.contains("points") &&
        v["name"].get<std::string>().rfind(prefix, 0) == 0) {
      for (const auto& p : v["points"]) out[v["name"]] += p["Y"].get<double>();
      return;
    }
    for (const auto& [k, x] : v.items()) sumSeries(x, prefix, out);
  } else if (v.is_array()) {
    for (const auto& x : v) sumSeries(x, prefix, out);
  }
}

TEST(Archive, UnitsPendingAtShutdownGoToS3WhenTheApiFails) {
  testkit::DaemonWorld w(Programs(), {"--fail-share", "1", "--fail-status", "503"});
  const std::string store = w.dir() / "s3";
  testkit::StandinProcess s3(Programs().s3, {"--dir", store, "--access-key", "AKIT", "--secret-key", "it-secret"});
  ASSERT_GT(s3.port(), 0);
  setenv("AWS_ENDPOINT_URL_S3", s3.url().c_str(), 1);

  auto d = w.StartAndWait(61, {"--dump-bucket", "it-bucket", "--dump-key", "AKIT", "--dump-secret", "it-secret"});
  ASSERT_TRUE(d->WaitFor("starting on")) << d->Output();
  EXPECT_EQ(w.SendCounters("bin", "it.s3.m", 10, 3), 30);

  // Once the API has refused the minute, stop: the unit is on its way back
  // to the backlog or in it.
  ASSERT_TRUE(w.api().WaitUntil(
      [](const std::string& out) { return out.find("series bytes=") != std::string::npos && out.find("-> 503") != std::string::npos; },
      240s))
      << w.api().Output();
  d->Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(d->Wait()), 0) << d->Output();

  std::map<std::string, double> archived;
  for (const auto& f : std::filesystem::recursive_directory_iterator(store)) {
    if (!f.is_regular_file()) continue;
    auto body = base::GzipDecompress(testkit::ReadFile(f.path().string()), 64 << 20);
    ASSERT_TRUE(body) << f.path();
    sumSeries(nlohmann::json::parse(*body), "it.s3.m", archived);
  }
  ASSERT_EQ(archived.size(), 10u) << d->Output();
  for (const auto& [name, sum] : archived) EXPECT_EQ(sum, 3) << name;
  EXPECT_TRUE(testkit::DeliveredSeries(w.recordFile(), "it.s3.m").empty());
}

}  // namespace
}  // namespace rdz::it
