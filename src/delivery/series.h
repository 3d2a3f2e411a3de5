// Series building: turns one snapshot matrix of the accumulator into
// per-minute series grouped by host, cut into groups that each fit in one
// API request.
//
// Threading: buildSeries is a pure function of its arguments (the payload
// limit is an atomic that the sender may lower meanwhile); call it from any
// thread.
#pragma once

#include <cstdint>
#include <vector>

#include "api/records.h"
#include "delivery/payload_limit.h"
#include "query/top_filter.h"
#include "telemetry/vector.h"

namespace rdz::delivery {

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
// The limit is read once for each group opened.
// Returns the groups in the order opened; never fails.
std::vector<SeriesGroup> buildSeries(const telemetry::ObservationMatrix& matrix, const PayloadLimit& limit,
                                     int64_t maxQueryMetrics = -1);

}  // namespace rdz::delivery
