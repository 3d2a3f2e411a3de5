// Helpers shared by the accumulate module's tests: observation builders, a
// comparable form of a list of matrices, and a logger that records lines.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "log/log.h"
#include "telemetry/observation.h"
#include "telemetry/vector.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/log_testing.h"

namespace rdz::telemetry {
inline void PrintTo(const DataPoint& p, std::ostream* os) { *os << "(" << p.Value << " @" << p.Timestamp << ")"; }
inline void PrintTo(const ObservationKey& k, std::ostream* os) { *os << k.Host << ":" << k.Name; }
}  // namespace rdz::telemetry

namespace rdz::accumulate::testutil {

using base::Sprintf;
using telemetry::DataPoint;
using telemetry::Observation;
using telemetry::ObservationKey;
using telemetry::ObservationMatrix;
using telemetry::Ts;

// 10:00:00 of a day; At(m, s) is m minutes and s seconds later (m may be
// negative for the minutes before).
inline constexpr Ts kTen = 1'700'000'400;
static_assert(kTen % 60 == 0);
constexpr Ts At(int m, int s) { return static_cast<Ts>(static_cast<int64_t>(kTen) + m * 60 + s); }

// A fake clock reading second `t`; SetSecond steps its wall clock to `t`
// (backwards too, as a stepped system clock would).
inline std::shared_ptr<testkit::FakeClock> ClockAt(Ts t) {
  return std::make_shared<testkit::FakeClock>(base::WallTime(std::chrono::seconds(t)));
}
inline void SetSecond(testkit::FakeClock& c, Ts t) { c.StepWall(base::WallTime(std::chrono::seconds(t))); }

inline Observation Obs(uint8_t type, std::string name, double v, Ts ts, uint64_t host = 0) {
  return Observation{host, std::move(name), v, type, ts, 0};
}
inline Observation G(std::string n, double v, Ts ts, uint64_t host = 0) { return Obs('g', std::move(n), v, ts, host); }
inline Observation C(std::string n, double v, Ts ts, uint64_t host = 0) { return Obs('c', std::move(n), v, ts, host); }
inline Observation D(std::string n, double v, Ts ts, uint64_t host = 0) { return Obs('d', std::move(n), v, ts, host); }
inline Observation T(std::string n, double v, Ts ts, uint64_t host = 0) { return Obs('t', std::move(n), v, ts, host); }

// A matrix as an ordered table: key -> (type letter, points).
using Flat1 = std::map<ObservationKey, std::pair<uint8_t, std::vector<DataPoint>>>;
using Matrices = std::vector<Flat1>;

inline Flat1 Flat(const ObservationMatrix& m) {
  Flat1 out;
  for (const auto& [k, pts] : m.Values()) out[k] = {m.TypeOf(k.View()).value_or(0), pts};
  return out;
}
inline Matrices Flat(const std::vector<ObservationMatrix>& ms) {
  Matrices out;
  for (const auto& m : ms) out.push_back(Flat(m));
  return out;
}

using testkit::RecordingLogger;

}  // namespace rdz::accumulate::testutil
