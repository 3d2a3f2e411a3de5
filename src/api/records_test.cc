/*
 * Checks the exact JSON text of the records, the decoding of series lists, and the compressed
 * series body that the client packs and unpacks. Expected texts are spelled out in full, so a
 * changed key, order or omission rule shows up as a failed comparison. The body tests share
 * bigList, which generates the same varied data on each run, and compare the fast writer with the
 * general one as well as decoded data with its source.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "api/client.h"
#include "api/records.h"

namespace rdz::api {
namespace {

// A failed conversion is reported here and yields an empty string, so the caller's comparison
// fails as well instead of reading a missing value.
std::string json(const auto& v) {
  auto r = ToJson(v);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : "";
}

// Each record is tested in a sparse and a filled form, which pins both the keys that vanish and
// those that stay when empty.
TEST(RecordsJson, ExactKeysOrderAndOmissions) {
  Event bare;
  bare.Start = 1700000000;
  bare.UUID = "u-1";
  bare.Host = 42;
  bare.Type = "Agent Startup";
  bare.Group = "system";
  bare.Level = "info";
  EXPECT_EQ(json(bare),
            R"({"start":1700000000,"uuid":"u-1","host":42,"type":"Agent Startup","group":"system","metric":"",)"
            R"("duration":0,"level":"info","score":0,"digest":"0","message":"","meta":""})");

  // Starts from the bare event and sets each optional field, so the five omitted keys appear in
  // their places. The digest is the largest 64-bit value, which a double could not hold exactly.
  Event full = bare;
  full.Category = "c";
  full.Metric = "m";
  full.Duration = 1.5;
  full.Score = -2.25;
  full.Digest = 18446744073709551615u;
  full.Message = "msg \"q\"";
  full.Meta = "{}";
  full.Action = "a";
  full.Alert = 3;
  full.Internal = true;
  full.Resolved = true;
  EXPECT_EQ(json(full),
            R"({"start":1700000000,"uuid":"u-1","host":42,"type":"Agent Startup","category":"c","group":"system",)"
            R"("metric":"m","duration":1.5,"level":"info","score":-2.25,"digest":"18446744073709551615",)"
            R"("message":"msg \"q\"","meta":"{}","action":"a","alert":3,"internal":true,"resolved":true})");

  AgentStatus st{-7, "1.2.3", 100, "abc", 160, {}};
  EXPECT_EQ(json(st), R"({"pid":-7,"version":"1.2.3","started":100,"sha":"abc","ts":160,"tasks":[]})");
  st.Tasks = {{"sender", "OK", "", 150}, {"accumulate", "Warn", "e1", 151}};
  EXPECT_EQ(json(st), R"({"pid":-7,"version":"1.2.3","started":100,"sha":"abc","ts":160,"tasks":[)"
                      R"({"name":"sender","status":"OK","event":"","ts":150},)"
                      R"({"name":"accumulate","status":"Warn","event":"e1","ts":151}]})");

  // "a" has no value and "b" has an empty one, so null and "" must come out differently. The false
  // flags and the empty source must leave no key.
  ConfigData cfg;
  cfg.Elems["a"] = ConfigElem{std::nullopt, "", false};
  cfg.Elems["b"] = ConfigElem{"", "default", true};
  cfg.Elems["c"] = ConfigElem{"v", "cli", false};
  EXPECT_EQ(json(cfg), R"({"Elems":{"a":{"value":null},"b":{"value":"","source":"default","sensitive":true},)"
                       R"("c":{"value":"v","source":"cli"}}})");

  std::vector<HostMetrics> series = {{7, {{"cpu.user", 60, {{0, 1}, {1, 0.1}, {59, -3e-7}}}}}, {8, {}}};
  EXPECT_EQ(json(series), R"([{"host":7,"metrics":[{"name":"cpu.user","startts":60,"points":[)"
                          R"({"X":0,"Y":1},{"X":1,"Y":0.1},{"X":59,"Y":-3e-7}]}]},{"host":8,"metrics":[]}])");
}

// The bad number sits once deep in a nested list and once directly in a record; in both cases the
// writer's error must reach the result of ToJson.
TEST(RecordsJson, NonFiniteValueFails) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    std::vector<HostMetrics> series = {{1, {{"m", 0, {{0, 1}, {1, bad}}}}}};
    EXPECT_FALSE(ToJson(series).has_value());
    Event e;
    e.Score = bad;
    EXPECT_FALSE(ToJson(e).has_value());
  }
}

// The unknown values are nested on purpose: the depth count must return to zero exactly at their
// end, or the keys after them would be lost. Also covered are Y ahead of X, the largest host and
// startts, and null in place of a list.
TEST(SeriesDecode, ReadsWhatIsWrittenAndSkipsUnknownKeys) {
  auto r = DecodeSeriesJson(
      R"([{"extra":{"a":[1,{"b":null}],"c":"d"},"host":18446744073709551615,"metrics":[)"
      R"({"name":"x.y","startts":4294967295,"junk":[[],[{}]],"points":[{"X":1,"Y":2},{"Y":-1.5e300,"X":0,"z":true}]},)"
      R"({"name":"n","startts":0,"points":null}]},{"host":0,"metrics":null}])");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::vector<HostMetrics> want = {
      {18446744073709551615u, {{"x.y", 4294967295u, {{1, 2}, {0, -1.5e300}}}, {"n", 0, {}}}}, {0, {}}};
  EXPECT_EQ(*r, want);
  auto empty = DecodeSeriesJson("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// The cases range from broken syntax and wrong types to numbers out of range, such as 4294967296,
// one more than startts can hold. The last has a complete list followed by more text, which must
// fail too.
TEST(SeriesDecode, RejectsWhatIsNotASeriesList) {
  for (const char* bad : {
           "",
           "{}",
           "[1]",
           R"([{"host":-1}])",
           R"([{"host":1.5}])",
           R"([{"host":"1"}])",
           R"([{"metrics":{}}])",
           R"([{"metrics":[{"name":5}]}])",
           R"([{"metrics":[{"startts":4294967296}]}])",
           R"([{"metrics":[{"points":[{"X":-1}]}]}])",
           R"([{"metrics":[{"points":[{"X":0.5}]}]}])",
           R"([{"metrics":[{"points":[{"Y":"1"}]}]}])",
           R"([{"metrics":[{"points":[[1,2]]}]}])",
           R"([{"host":1})",
           R"([] [])",
       }) {
    auto r = DecodeSeriesJson(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

// A list with many hosts, names and values of every kind.
std::vector<HostMetrics> bigList(int hosts, int seriesPerHost) {
  // The value v runs on across series and hosts instead of restarting, so the numbers keep
  // changing while staying repeatable.
  std::vector<HostMetrics> list;
  double v = 0.1;
  for (int h = 0; h < hosts; ++h) {
    // The unsigned product wraps around modulo 2^64, which is well defined and spreads the hosts
    // over the 64-bit range; host 0 stays 0.
    HostMetrics hm{static_cast<uint64_t>(h) * 0x9e3779b97f4a7c15ull, {}};
    for (int s = 0; s < seriesPerHost; ++s) {
      // Every seventh name, starting with the first, carries a quote, a backslash, a tab and a
      // non-ASCII letter, so escaping is exercised along with plain names.
      MetricSeries ms{"host.metric_" + std::to_string(s) + (s % 7 == 0 ? ".\"esc\\ape\"\t\u00e9" : ""),
                      1700000000u + 60u * static_cast<uint32_t>(s % 5), {}};
      // The step is 1, 2 or 3 depending on the series, which gives 60, 30 or 20 points.
      for (uint32_t x = 0; x < 60; x += 1 + (s % 3)) {
        v = v * 1.37 + 0.013;
        // Growing by 1.37 each time would end in infinity, which cannot be encoded; the reset to a
        // tiny value also brings in small magnitudes.
        if (v > 1e12) v = 1e-9 * x;
        ms.Points.push_back({x, (x % 4 == 0) ? static_cast<double>(x) : (x % 4 == 1 ? -v : v)});
      }
      hm.Metrics.push_back(std::move(ms));
    }
    list.push_back(std::move(hm));
  }
  return list;
}

TEST(SeriesBody, PackUnpackRoundTripAtEveryLevel) {
  auto c = NewClient("t");
  auto list = bigList(20, 150);
  std::string previous;
  for (int level : {-1, 0, 1, 6, 9}) {
    c->SetCompressionLevel(level);
    auto body = c->Metrics.GetSeriesCompressed(list);
    ASSERT_TRUE(body.has_value()) << level << ": " << body.error().message();
    // Each body is compared only with the one just before it, so a level that had no effect would
    // be noticed. Levels -1 and 6 are not neighbours in the list and are never compared with each
    // other.
    EXPECT_NE(*body, previous);
    previous = *body;
    auto back = c->Metrics.UncompressSeries(*body);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_EQ(back->size(), list.size());
    // Compares doubles exactly, so the text form of each number has to read back to the same
    // value.
    EXPECT_TRUE(*back == list) << "level " << level;
  }
  c->SetCompressionLevel(-1);
  auto empty = c->Metrics.GetSeriesCompressed({});
  ASSERT_TRUE(empty.has_value());
  auto emptyBack = c->Metrics.UncompressSeries(*empty);
  ASSERT_TRUE(emptyBack.has_value());
  EXPECT_TRUE(emptyBack->empty());
}

TEST(SeriesBody, FastPathWritesWhatTheWriterWrites) {
  auto list = bigList(3, 40);
  // Values at the edges of number formatting: negative zero, integers around 2^53, very large and
  // very small magnitudes, and a sum that needs 17 digits.
  list[0].Metrics[0].Points = {{0, -0.0}, {1, 9007199254740992.0}, {2, -9007199254740991.0}, {3, 1e21},
                               {4, 1e-7}, {5, 123456.789}, {6, -5}, {7, 0.1 + 0.2}, {8, 1e300}};
  list[1].Metrics[0].Name = "<a&b> \x01 \u2028";
  std::string fast;
  ASSERT_TRUE(AppendSeriesJson(fast, list).ok());
  EXPECT_EQ(fast, *ToJson(list));
  std::string none;
  ASSERT_TRUE(AppendSeriesJson(none, {}).ok());
  EXPECT_EQ(none, "[]");
  // Series 1 has a step of 2 and so 30 points, which makes index 3 valid.
  list[2].Metrics[1].Points[3].Y = -std::numeric_limits<double>::infinity();
  EXPECT_FALSE(AppendSeriesJson(none, list).ok());
}

TEST(SeriesBody, Failures) {
  auto c = NewClient("t");
  std::vector<HostMetrics> nan = {{1, {{"m", 0, {{0, std::nan("")}}}}}};
  EXPECT_FALSE(c->Metrics.GetSeriesCompressed(nan).has_value());
  EXPECT_FALSE(c->Metrics.UncompressSeries("not gzip at all").has_value());
  auto good = c->Metrics.GetSeriesCompressed(bigList(1, 3));
  ASSERT_TRUE(good.has_value());
  // The shortened body begins correctly and merely ends too early, so unpacking must notice the
  // missing end and not return what it has read so far.
  std::string cut = good->substr(0, good->size() - 5);
  EXPECT_FALSE(c->Metrics.UncompressSeries(cut).has_value());
  // The bad level is set last because packing with this client fails from then on; the list itself
  // is valid, so only the level can cause the error.
  c->SetCompressionLevel(42);
  EXPECT_FALSE(c->Metrics.GetSeriesCompressed(bigList(1, 1)).has_value());
}

}  // namespace
}  // namespace rdz::api
