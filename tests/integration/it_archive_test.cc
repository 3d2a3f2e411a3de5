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

// The sums of the series named prefix... in every object of the S3
// stand-in's store (an object that does not decompress fails the test).
std::map<std::string, double> archivedSums(const std::string& store, const std::string& prefix) {
  std::map<std::string, double> out;
  for (const auto& f : std::filesystem::recursive_directory_iterator(store)) {
    if (!f.is_regular_file()) continue;
    auto body = base::GzipDecompress(testkit::ReadFile(f.path().string()), 64 << 20);
    EXPECT_TRUE(body) << f.path();
    if (body) sumSeries(nlohmann::json::parse(*body), prefix, out);
  }
  return out;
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
      [](const std::string& out) {
        return out.find("series bytes=") != std::string::npos && out.find("-> 503") != std::string::npos;
      },
      240s))
      << w.api().Output();
  d->Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(d->Wait()), 0) << d->Output();

  std::map<std::string, double> archived = archivedSums(store, "it.s3.m");
  ASSERT_EQ(archived.size(), 10u) << d->Output();
  for (const auto& [name, sum] : archived) EXPECT_EQ(sum, 3) << name;
  EXPECT_TRUE(testkit::DeliveredSeries(w.recordFile(), "it.s3.m").empty());
}

// A unit the API refuses as too large goes to an archive task of its own. A
// stop right after must wait for that task: the object is in the bucket
// before the process ends, and nothing being lost, the exit is clean.
TEST(Archive, AUnitRefusedAsTooLargeJustBeforeAStopIsStillArchived) {
  testkit::DaemonWorld w(Programs(), {"--fail-status", "413", "--fail-kind", "series", "--fail-share", "1"});
  const std::string store = w.dir() / "s3";
  // A slow bucket: the upload is still running when the exit starts.
  testkit::StandinProcess s3(
      Programs().s3, {"--dir", store, "--access-key", "AKIT", "--secret-key", "it-secret", "--delay", "1500ms"});
  ASSERT_GT(s3.port(), 0);
  setenv("AWS_ENDPOINT_URL_S3", s3.url().c_str(), 1);

  auto d = w.StartAndWait(63, {"--dump-bucket", "it-bucket", "--dump-key", "AKIT", "--dump-secret", "it-secret"});
  ASSERT_TRUE(d->WaitFor("starting on")) << d->Output();
  EXPECT_EQ(w.SendCounters("bin", "it.big.m", 10, 3), 30);
  // The unit with the traffic (host 1) is refused: stop at once.
  // (host 1 also has its beacon among its series)
  auto refusedTraffic = [](const std::string& out) {
    for (size_t at = out.find("won't retry"); at != std::string::npos; at = out.find("won't retry", at + 1)) {
      const std::string line = out.substr(at, out.find('\n', at) - at);
      const size_t host = line.find("host 1 has ");
      if (host == std::string::npos) continue;
      // "host 1 has 5+6 MetricsSeries" when it spans two minutes
      int series = 0;
      for (const char* p = line.c_str() + host + 11; *p >= '0' && *p <= '9';) {
        char* end;
        series += static_cast<int>(std::strtol(p, &end, 10));
        p = *end == '+' ? end + 1 : end;
      }
      if (series >= 10) return true;
    }
    return false;
  };
  ASSERT_TRUE(d->WaitUntil(refusedTraffic, 240s)) << d->Output();
  d->Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(d->Wait()), 0) << d->Output();

  std::map<std::string, double> archived = archivedSums(store, "it.big.m");
  ASSERT_EQ(archived.size(), 10u) << d->Output();
  for (const auto& [name, sum] : archived) EXPECT_EQ(sum, 3) << name;
  EXPECT_NE(d->Output().find("sender: sample archived"), std::string::npos) << d->Output();
  EXPECT_NE(d->Output().find("[extra:clean]"), std::string::npos) << d->Output();
  EXPECT_EQ(d->Output().find("discarding"), std::string::npos) << d->Output();
}

}  // namespace
}  // namespace rdz::it
