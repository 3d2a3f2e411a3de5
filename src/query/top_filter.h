// Query metric selection: the built-in query categories and the top-N
// filter that keeps, within each group of categories and each dimension,
// only the query IDs with the largest totals in a snapshot matrix.
//
// Agents report one series per query (or query tag, or process-list caller)
// and per measured dimension, under names such as
// "host.queries.<digest>.<ID>.<dimension>". FilterTop keeps every series of
// an ID that ranks among the best `max` of any dimension of its group, and
// every series that is not a query metric at all.
//
// Threading: the category tree is built once (createTree) and then shared
// read-only; Categorize and FilterTop are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/pattern_tree.h"
#include "telemetry/observation.h"
#include "telemetry/vector.h"

namespace rdz::query {

// The tree from metric names to category names.
using CategoryTree = PatternTree<std::string>;

// One row of the category pattern table.
struct CategoryPattern {
  std::string_view category;
  std::string_view pattern;
};
// One row of the category group table.
struct CategoryGroup {
  std::string_view category;
  std::string_view group;
};

inline constexpr CategoryPattern kCategoryPatterns[] = {
    {"queries", "host.queries.*.*ID.*Dimension"},
    {"queries_affected_rows", "host.queries.*.*ID.*Dimension.*Dimension"},
    {"tags", "host.queries.tagged.*ID.*ID.*Dimension"},
    {"tags_affected_rows", "host.queries.tagged.*ID.*ID.*Dimension.*Dimension"},
    {"processlist_callers", "mysql.processlist.callers.*ID.*Dimension"},
};

inline constexpr CategoryGroup kCategoryGroups[] = {
    {"queries", "queries"},
    {"queries_affected_rows", "queries"},
    {"tags", "tags"},
    {"tags_affected_rows", "tags"},
    {"processlist_callers", "processlist_callers"},
};

// The group in which a category's IDs compete; empty for an unknown one.
std::string_view GroupOf(std::string_view category);

// The category tree: every row of kCategoryPatterns added with its
// category name as the value.
CategoryTree createTree();

// The program's category tree, built by createTree on first use and shared
// read-only from then on (safe from any thread).
const CategoryTree& categoryTree();

// One series that matched a category.
struct keyAndPattern {
  telemetry::ObservationKey key;
  std::string id;
  std::string dimension;

  const std::string& ID() const { return id; }
  const std::string& Dimension() const { return dimension; }
};

// One place in a ranking. The ID borrows from the group's keyAndPattern.
struct rankEntry {
  std::string_view id;
  double value = 0;
};

// A keyAndPattern for (host, name) with the ID and dimension taken from the
// name's parts as the category prescribes:
//   queries                part 3         | part 4
//   queries_affected_rows  part 3         | part 4 "." part 5
//   tags                   part 3.part 4  | part 5
//   tags_affected_rows     part 3.part 4  | part 5 "." part 6
//   processlist_callers    part 3         | part 4
// (parts counted from 0). Unknown categories, and names too short for their
// category, leave both empty.
keyAndPattern NewKeyAndPattern(uint64_t host, const std::string& name, std::string_view category);

// The matrix's keys sorted into groups (group name -> its matched series,
// in key order) and the keys whose names match no pattern.
std::pair<std::map<std::string, std::vector<keyAndPattern>, std::less<>>, std::vector<telemetry::ObservationKey>> Categorize(
    const telemetry::ObservationMatrix& matrix, const CategoryTree& tree);

// The keys of the matrix to deliver, in no defined order: every unmatched
// key, and within each group every key of an ID that is among the `max`
// best of some dimension. Ranking: larger total (sum of the series' points)
// first; equal totals, larger ID (byte order) first. max < 1 keeps only the
// unmatched keys.
std::vector<telemetry::ObservationKey> FilterTop(const telemetry::ObservationMatrix& matrix, const CategoryTree& tree,
                                                 int64_t max);

}  // namespace rdz::query
