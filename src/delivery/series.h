// Series building: turns one snapshot matrix of the accumulator into
// per-minute series grouped by host, cut into groups that each fit in one
// API request.
//
// Threading: buildSeries is a pure function of its arguments and of the
// process-wide payload limit, which is an atomic that the sender lowers and
// the dispatcher reads; call it from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "api/records.h"
#include "query/top_filter.h"
#include "telemetry/vector.h"

namespace rdz::delivery {

// The payload limit when the process starts: at most this many series go
// into one request.
inline constexpr int64_t kInitialMaxMetricsPerPayload = 120000;

// The process-wide payload limit. The sender halves it when the API says a
// request is too large; buildSeries reads it once for each group it opens.
extern std::atomic<int64_t> maxMetricsPerPayload;

// One request's worth of series: no HostMetrics in it is empty, and the
// number of series over all of them is at most the payload limit read when
// the group was opened.
using SeriesGroup = std::vector<api::HostMetrics>;

// Builds the series of `matrix`:
//  - the keys are every key of the matrix, or with maxQueryMetrics >= 1
//    the ones that query::FilterTop keeps with the program's category tree;
//  - one MetricSeries per key with points, starting at the minute of its
//    first point, holding the points whose value is a positive finite
//    number (zero, negative, NaN and infinite values are left out; a series
//    may end with no points). A key with no points is logged at debug level
//    and skipped;
//  - per host the series sorted by name, then start second;
//  - hosts taken one after another into groups of at most the payload limit,
//    a host's series spilling over into the next group when needed.
// Returns the groups in the order opened; never fails.
std::vector<SeriesGroup> buildSeries(const telemetry::ObservationMatrix& matrix, int64_t maxQueryMetrics = -1);

}  // namespace rdz::delivery
