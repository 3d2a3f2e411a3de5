/*
 * Builds the series in two passes. The first turns each key's points into a series through
 * makeSeries and collects the results by host in a hash map; the second sorts each host's series
 * and deals them out into groups. The room left in the open group carries over from host to host,
 * so a group can hold several hosts and a host can span several groups. Hosts come out in hash map
 * order, which callers can't rely on.
 */
#include "delivery/series.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "log/log.h"

namespace rdz::delivery {

using api::HostMetrics;
using api::MetricPoint;
using api::MetricSeries;
using telemetry::DataPoint;
using telemetry::Ts;

namespace {

// Only a reservation, enough for one point a second; a longer vector is still taken in full.
constexpr size_t kPointsPerMinute = 60;

// The series of one key, or nothing when the key has no points.
bool makeSeries(uint64_t host, const std::string& name, const std::vector<DataPoint>* points, MetricSeries& out) {
  // Null counts as empty, since the filtered path passes on the pointer that a lookup by key
  // returned.
  if (points == nullptr || points->empty()) {
    log::Debugln("zero-length vector arrived for", name, "at host", host);
    return false;
  }
  Ts first = points->front().Timestamp;
  out.Name = name;
  // Rounds down to the minute: 1000000030 gives 1000000020, and the point gets offset 10. Points
  // have to be in time order, as one before this start would turn into a huge offset in the cast
  // below.
  out.StartTs = first - first % 60;
  out.Points.reserve(kPointsPerMinute);
  for (const auto& p : *points) {
    // Only positive finite values can be sent: an infinite one would make
    // the whole payload unwritable.
    if (p.Value > 0 && std::isfinite(p.Value)) {
      out.Points.push_back(MetricPoint{static_cast<uint32_t>(p.Timestamp - out.StartTs), p.Value});
    }
  }
  return true;
}

}  // namespace

std::vector<SeriesGroup> buildSeries(const telemetry::ObservationMatrix& matrix, const PayloadLimit& limit,
                                     int64_t maxQueryMetrics) {
  absl::flat_hash_map<uint64_t, std::vector<MetricSeries>> byHost;
  auto add = [&](uint64_t host, const std::string& name, const std::vector<DataPoint>* points) {
    MetricSeries s;
    if (makeSeries(host, name, points, s)) byHost[host].push_back(std::move(s));
  };
  if (maxQueryMetrics >= 1) {
    for (const auto& key : query::FilterTop(matrix, query::categoryTree(), maxQueryMetrics)) {
      add(key.Host, key.Name, matrix.Points(key.View()));
    }
  } else {
    for (const auto& [key, points] : matrix.Values()) add(key.Host, key.Name, &points);
  }

  std::vector<SeriesGroup> groups;
  // Zero makes the first series open the first group, so no series means no groups.
  int64_t room = 0;
  for (auto& [host, series] : byHost) {
    std::sort(series.begin(), series.end(), [](const MetricSeries& a, const MetricSeries& b) {
      int c = a.Name.compare(b.Name);
      return c != 0 ? c < 0 : a.StartTs < b.StartTs;
    });
    size_t next = 0;
    while (next < series.size()) {
      // With a limit of 3 and hosts of 2 and 3 series, the first host leaves room for 1, the
      // second puts 1 there, and its other 2 open a new group.
      if (room <= 0) {
        groups.emplace_back();
        // A limit below 1 would never let a series in; treat it as 1 so
        // that the cut always makes progress.
        room = std::max<int64_t>(1, limit.Get());
      }
      size_t left = series.size() - next;
      size_t take = static_cast<int64_t>(left) <= room ? left : static_cast<size_t>(room);
      HostMetrics hm;
      hm.Host = host;
      // The whole vector can be moved only if nothing was taken from it before; `next` then
      // reaches the old size, which ends the loop.
      if (next == 0 && take == series.size()) {
        hm.Metrics = std::move(series);
      } else {
        // Moves the elements but keeps the vector's size, so the positions for the next cut stay
        // valid.
        hm.Metrics.assign(std::make_move_iterator(series.begin() + next),
                          std::make_move_iterator(series.begin() + next + take));
      }
      groups.back().push_back(std::move(hm));
      next += take;
      room -= static_cast<int64_t>(take);
    }
  }
  return groups;
}

}  // namespace rdz::delivery
