#include "delivery/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/client.h"
#include "base/digest.h"
#include "base/panic.h"
#include "delivery/delivery_testing.h"
#include "net/setup.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/log_testing.h"
#include "testkit/process_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::delivery {
namespace {

using namespace std::chrono_literals;
using api::HostMetrics;
using api::MetricSeries;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::MemoryBucket;

DumpSettings Configured() {
  return DumpSettings{"bucket", "AKID", "secret", "https://api.example/api", "tok", 4294967297};
}

std::vector<HostMetrics> Series(double y = 1.5) {
  return {HostMetrics{7, {}},
          HostMetrics{42, {MetricSeries{"a.b", 1765792800, {{0, y}, {59, 2}}}, MetricSeries{"c", 1765792860, {}}}},
          HostMetrics{9, {MetricSeries{"d", 1765792740, {{3, 4}}}}}};
}

TEST(ArchiveTest, ObjectHoldsTheRecordUnderTheDigestOfItsBytes) {
  auto bucket = std::make_shared<MemoryBucket>();
  Archive archive(Configured(), testing::MakerOf(bucket));

  auto key = archive.dumpToS3(Series());
  ASSERT_TRUE(key) << key.error().message();
  auto objects = bucket->Objects();
  ASSERT_EQ(objects.size(), 1u);
  const auto& [storedKey, obj] = *objects.begin();
  EXPECT_EQ(storedKey, *key);
  // The start second comes from the first HostMetrics that has a series.
  EXPECT_EQ(*key, "dump-1765792800-" + base::Sha256Hex(obj.data) + ".json.gz");
  EXPECT_EQ(obj.contentType, "application/x-gzip");
  EXPECT_EQ(obj.acl, "private");

  auto rec = testing::ReadArchiveObject(obj.data);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->keys, (std::vector<std::string>{"Endpoint", "Token", "OSHostID", "Metrics"}));
  EXPECT_EQ(rec->Endpoint, "https://api.example/api");
  EXPECT_EQ(rec->Token, "tok");
  EXPECT_EQ(rec->OSHostID, 1u);  // the low 32 bits of 4294967297
  EXPECT_EQ(rec->Metrics, Series());

  // The same content lands under the same key; other content elsewhere.
  EXPECT_EQ(*archive.dumpToS3(Series()), *key);
  auto other = archive.dumpToS3(Series(2.5));
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *key);
  EXPECT_THAT(*other, ::testing::StartsWith("dump-1765792800-"));
  EXPECT_EQ(bucket->Objects().size(), 2u);
}

// A packed unit is archived by wrapping its series body: the object is byte
// for byte the one its unpacked records give (escaped names, awkward
// numbers, a host with no series), so it lands under the same key.
TEST(ArchiveTest, APackedUnitGivesTheObjectOfItsRecords) {
  auto client = api::NewClient("token", std::make_shared<testkit::ScriptedApi>());
  std::vector<HostMetrics> list = Series();
  list.push_back(HostMetrics{
      5,
      {MetricSeries{"quote\"back\\slash/", 1765792800, {{1, 0.1}, {2, 1e-7}}},
       MetricSeries{"tab\tnl\nctl\x01\x1f", 1765792800, {{3, 1e21}, {4, 123456789.125}}},
       MetricSeries{"<b>&amp; \u00fcn\u00efc\u00f6d\u00e9 \u2713 \u2028\u2029", 1765792800, {{5, 5e-324}}}}});
  list.push_back(
      HostMetrics{18446744073709551615u, {MetricSeries{"max.host", 1765792860, {{59, 1.7976931348623157e308}}}}});
  PendingUnit unit = testing::PackedUnit(client->Metrics, list);
  DumpSettings settings = Configured();
  settings.apiUri = "https://api.example/a\"p\\i?x=<1>&y=2";
  settings.apiToken = "t\u00f6k\n";

  auto oldBucket = std::make_shared<MemoryBucket>(), newBucket = std::make_shared<MemoryBucket>();
  Archive oldPath(settings, testing::MakerOf(oldBucket)), newPath(settings, testing::MakerOf(newBucket));
  oldPath.timedDumpToS3(unit.GetRaw([&](std::string_view b) { return client->Metrics.UncompressSeries(b); }), "t",
                        unit.GetComment());
  newPath.timedDumpToS3(unit, "t");
  ASSERT_EQ(newBucket->Objects().size(), 1u);
  EXPECT_EQ(newBucket->Objects(), oldBucket->Objects());
  auto rec = testing::ReadArchiveObject(newBucket->Objects().begin()->second.data);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->Metrics, list);
  EXPECT_EQ(rec->Token, settings.apiToken);

  // The start second and the refusal of a unit without series survive packing.
  PendingUnit empty = testing::PackedUnit(client->Metrics, {HostMetrics{1, {}}});
  EXPECT_EQ(newPath.dumpUnitToS3(empty).error().message(), "empty metrics array");
}

TEST(ArchiveTest, RefusalsAndUploadErrors) {
  auto bucket = std::make_shared<MemoryBucket>();
  for (auto drop : {&DumpSettings::bucket, &DumpSettings::key, &DumpSettings::secret}) {
    DumpSettings s = Configured();
    s.*drop = "";
    auto r = Archive(s, testing::MakerOf(bucket)).dumpToS3(Series());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "dumpster not configured");
  }
  Archive archive(Configured(), testing::MakerOf(bucket));
  auto r = archive.dumpToS3({HostMetrics{1, {}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "empty metrics array");
  EXPECT_EQ(archive.dumpToS3({}).error().message(), "empty metrics array");

  bucket->FailWith(Error("Access Denied"));
  r = archive.dumpToS3(Series());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Access Denied");
  EXPECT_TRUE(bucket->Objects().empty());
}

// Both outcomes are logged at INFO with the caller and the request time;
// a loss names the unit and counts what it held.
TEST(ArchiveTest, TimedDumpLogsTheOutcome) {
  testkit::LogCapture logs;
  auto clock = std::make_shared<testkit::FakeClock>(base::WallTime(1765792900s));
  auto bucket = std::make_shared<MemoryBucket>();
  bucket->OnPut([&] { clock->Advance(812ms); });
  Archive archive(Configured(), testing::MakerOf(bucket), clock);

  archive.timedDumpToS3(Series(), "sender");
  auto key = bucket->Objects().begin()->first;
  EXPECT_EQ(testing::Exactly(logs, "INFO", "sender: sample archived (" + key + ") [request time: 812ms]"), 1);

  bucket->FailWith(Error("SignatureDoesNotMatch"));
  archive.timedDumpToS3(Series(), "pushToFront", "(host 42 has 2 MetricsSeries; 2 minutes packed to 99 bytes)");
  EXPECT_EQ(logs.Count("pushToFront: discarding oldest sample: upload error: SignatureDoesNotMatch [request time: "
                       "812ms] unit (host 42 has 2 MetricsSeries; 2 minutes packed to 99 bytes): 3 series, 3 points"),
            1);

  Archive unconfigured(DumpSettings{"bucket", "AKID", "", "", "", 0}, testing::MakerOf(bucket), clock);
  unconfigured.timedDumpToS3(Series(), "queuePending");
  const std::string line =
      "queuePending: discarding oldest sample: upload error: dumpster not configured [request "
      "time: 0s] unit (host 7 has 0 MetricsSeries; host 42 has 2 MetricsSeries; host 9 has 1 "
      "MetricsSeries): 3 series, 3 points";
  EXPECT_EQ(logs.Count(line), 1) << logs.All();
  EXPECT_EQ(testing::LostPoints(line), 3u);
}

// Tasks started by Go own their series and are all waited for.
TEST(ArchiveTest, GoRunsTasksThatWaitCovers) {
  testkit::LogCapture logs;
  auto bucket = std::make_shared<MemoryBucket>();
  Archive archive(Configured(), testing::MakerOf(bucket));
  for (int i = 0; i < 8; ++i) {
    auto s = Series(10 + i);
    archive.Go(std::move(s), "queuePending");
  }
  archive.Wait();
  EXPECT_EQ(bucket->Objects().size(), 8u);
}

// At exit, uploads that have not ended in time are written off: each gets
// one discard line naming its unit and is counted; an upload that ends after
// that writes nothing more. Every other way a unit goes no further is
// counted too.
TEST(ArchiveTest, UploadsStillRunningAtExitAreWrittenOff) {
  testkit::LogCapture logs;
  auto clock = std::make_shared<testkit::FakeClock>(base::WallTime(1765792900s));
  auto bucket = std::make_shared<MemoryBucket>();
  Chan<std::monostate> release(0), entered(1);
  bucket->OnPut([&] {
    entered.TrySend(std::monostate{});
    (void)release.Recv();
  });
  Archive archive(Configured(), testing::MakerOf(bucket), clock);
  archive.Go(Series(), "sender", "(host 42 has 2 MetricsSeries; 2 minutes packed to 99 bytes)");
  ASSERT_TRUE(entered.Recv());

  EXPECT_FALSE(testkit::CallPastTimeout(*clock, 1, 1s, [&] { return archive.WaitFor(1s); }));
  EXPECT_EQ(archive.DiscardInFlight(kExitTimeLimitReached), 1u);
  EXPECT_EQ(archive.DiscardInFlight(kExitTimeLimitReached), 0u);  // once only
  const std::string line =
      "sender: discarding sample: exit time limit reached unit (host 42 has 2 MetricsSeries; 2 "
      "minutes packed to 99 bytes): 3 series, 3 points";
  EXPECT_EQ(testing::Exactly(logs, "INFO", line), 1) << logs.All();
  EXPECT_EQ(testing::LostPoints(line), 3u);
  EXPECT_EQ(archive.Discards(), 1u);

  release.Close();
  archive.Wait();
  EXPECT_TRUE(archive.WaitFor(1s));
  EXPECT_EQ(logs.Count("sample archived"), 0) << logs.All();

  // A failed upload, a unit dropped with a line of its own, and the two
  // direct write-offs are all counted.
  bucket->FailWith(Error("Access Denied"));
  archive.timedDumpToS3(Series(), "sender(tout)");
  archive.CountDiscard();
  archive.Discard(Series(), "dispatcher(closing)", kExitTimeLimitReached);
  archive.DiscardPacked("dispatch", kExitTimeLimitReached, "(host 1 has 1 MetricsSeries)", api::SeriesCounts{1, 60});
  EXPECT_EQ(logs.Count("dispatch: discarding sample: exit time limit reached unit (host 1 has 1 MetricsSeries): 1 "
                       "series, 60 points"),
            1);
  EXPECT_EQ(archive.Discards(), 5u);
}

// The archive through the S3 client to the local stand-in, its endpoint
// taken from the environment as in production.
TEST(ArchiveTest, ArchivesIntoTheS3StandIn) {
  testkit::TempDir dir;
  testkit::StandinProcess s3(RDZ_S3_STANDIN, {"--dir", dir.path(), "--access-key", "AKID", "--secret-key", "secret"});
  ASSERT_GT(s3.port(), 0);
  setenv("AWS_ENDPOINT_URL_S3", s3.url().c_str(), 1);
  const BucketMaker buckets = S3Buckets(net::DefaultClient());
  Archive archive(DumpSettings{"archive-bucket", "AKID", "secret", "https://api.example/api", "tok", 4294967297},
                  buckets);
  auto key = archive.dumpToS3(Series());
  auto again = archive.dumpToS3(Series());
  DumpSettings wrong{"archive-bucket", "AKID", "not-the-secret", "", "", 0};
  auto refused = Archive(wrong, buckets).dumpToS3(Series(3));
  unsetenv("AWS_ENDPOINT_URL_S3");

  ASSERT_TRUE(key) << key.error().message();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
  std::ifstream in(std::filesystem::path(dir.path()) / "archive-bucket" / *key, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto rec = testing::ReadArchiveObject(data);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->Metrics, Series());
  EXPECT_EQ(rec->OSHostID, 1u);
  EXPECT_EQ(rec->Token, "tok");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("signature we calculated does not match"));
}

// S3 uploads go through the HTTP client they are given: here a scripted
// one, which sees the signed PUT and whose refusal comes back as S3's
// answer. A configured archive without any bucket maker is a fault.
TEST(ArchiveTest, S3UploadsGoThroughTheGivenClient) {
  auto transport = std::make_shared<testkit::ScriptedApi>();
  transport->Then(testkit::ScriptedApi::Status(200, "200 OK"));
  net::Response refusal;
  refusal.statusCode = 403;
  refusal.status = "403 Forbidden";
  refusal.body = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
  transport->Then(refusal);
  Archive archive(Configured(), S3Buckets(std::make_shared<net::Client>(transport, 60s)));

  auto key = archive.dumpToS3(Series());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(archive.dumpToS3(Series(2.5)).error().message(), "Access Denied");
  auto sent = transport->Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].req.method, "PUT");
  EXPECT_THAT(sent[0].req.url, ::testing::EndsWith("/bucket/" + *key));
  EXPECT_THAT(sent[0].req.headers.Get("Authorization"), ::testing::StartsWith("AWS AKID:"));
  EXPECT_EQ(sent[0].req.headers.Get("Content-Type"), "application/x-gzip");
  auto rec = testing::ReadArchiveObject(sent[0].body);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->Metrics, Series());

  EXPECT_THROW(Archive{Configured()}, Panic);
  EXPECT_NO_THROW(Archive{DumpSettings{}});
}

}  // namespace
}  // namespace rdz::delivery
