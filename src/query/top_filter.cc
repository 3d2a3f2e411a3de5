#include "query/top_filter.h"

#include <algorithm>
#include <array>

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>

namespace rdz::query {

using telemetry::ObservationKey;
using telemetry::ObservationMatrix;

namespace {

absl::string_view AbslView(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Positions of the first `n` parts of a dotted name: part i is
// name[begin[i], end[i]). Returns how many parts were found (at most n).
template <size_t N>
size_t splitParts(std::string_view name, std::array<size_t, N>& begin, std::array<size_t, N>& end) {
  size_t count = 0;
  size_t start = 0;
  while (count < N) {
    size_t dot = name.find('.', start);
    begin[count] = start;
    end[count] = dot == std::string_view::npos ? name.size() : dot;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return count;
}

// True when an entry with (value, id) ranks below a new one with (total, newID).
bool ranksBelow(const rankEntry& e, double total, std::string_view newID) {
  return e.value < total || (e.value == total && e.id < newID);
}

}  // namespace

std::string_view GroupOf(std::string_view category) {
  for (const auto& g : kCategoryGroups) {
    if (g.category == category) return g.group;
  }
  return {};
}

CategoryTree createTree() {
  CategoryTree tree;
  for (const auto& row : kCategoryPatterns) tree.AddPattern(row.pattern, std::string(row.category));
  return tree;
}

const CategoryTree& categoryTree() {
  static const CategoryTree tree = createTree();
  return tree;
}

keyAndPattern NewKeyAndPattern(uint64_t host, const std::string& name, std::string_view category) {
  // The ID and the dimension are each one part or two neighbouring parts,
  // so they are substrings of the name running from one part to another.
  int idFirst = -1, idLast = -1, dimFirst = -1, dimLast = -1;
  if (category == "queries" || category == "processlist_callers") {
    idFirst = idLast = 3;
    dimFirst = dimLast = 4;
  } else if (category == "queries_affected_rows") {
    idFirst = idLast = 3;
    dimFirst = 4, dimLast = 5;
  } else if (category == "tags") {
    idFirst = 3, idLast = 4;
    dimFirst = dimLast = 5;
  } else if (category == "tags_affected_rows") {
    idFirst = 3, idLast = 4;
    dimFirst = 5, dimLast = 6;
  }
  std::string id, dimension;
  if (idFirst >= 0) {
    std::array<size_t, 7> begin{}, end{};
    size_t n = splitParts(name, begin, end);
    if (static_cast<int>(n) > std::max(idLast, dimLast)) {
      id = name.substr(begin[idFirst], end[idLast] - begin[idFirst]);
      dimension = name.substr(begin[dimFirst], end[dimLast] - begin[dimFirst]);
    }
  }
  return keyAndPattern{ObservationKey(host, name), std::move(id), std::move(dimension)};
}

std::pair<std::map<std::string, std::vector<keyAndPattern>, std::less<>>, std::vector<ObservationKey>> Categorize(
    const ObservationMatrix& matrix, const CategoryTree& tree) {
  std::map<std::string, std::vector<keyAndPattern>, std::less<>> groups;
  std::vector<ObservationKey> unmatched;
  for (auto& key : matrix.GetObservationKeys()) {
    const std::string* category = tree.Lookup(key.Name);
    if (category == nullptr) {
      unmatched.push_back(std::move(key));
      continue;
    }
    std::string_view group = GroupOf(*category);
    auto it = groups.find(group);
    if (it == groups.end()) it = groups.emplace(std::string(group), std::vector<keyAndPattern>{}).first;
    it->second.push_back(NewKeyAndPattern(key.Host, key.Name, *category));
  }
  return {std::move(groups), std::move(unmatched)};
}

std::vector<ObservationKey> FilterTop(const ObservationMatrix& matrix, const CategoryTree& tree, int64_t max) {
  auto [groups, keep] = Categorize(matrix, tree);
  for (auto& [name, list] : groups) {
    // idKeys: ID -> positions in `list`; ranks: dimension -> best first.
    absl::flat_hash_map<absl::string_view, std::vector<size_t>> idKeys;
    absl::flat_hash_map<absl::string_view, std::vector<rankEntry>> ranks;
    for (size_t i = 0; i < list.size(); ++i) {
      const keyAndPattern& kp = list[i];
      idKeys[AbslView(kp.id)].push_back(i);
      double total = 0;
      if (const auto* points = matrix.Points(kp.key.View())) {
        for (const auto& p : *points) total += p.Value;
      }
      auto& rank = ranks[AbslView(kp.dimension)];
      // The list is ordered best first, so the entries that rank below the
      // new one form its tail.
      auto pos = std::partition_point(rank.begin(), rank.end(),
                                      [&](const rankEntry& e) { return !ranksBelow(e, total, kp.id); });
      if (pos - rank.begin() < max) {
        rank.insert(pos, rankEntry{kp.id, total});
        if (static_cast<int64_t>(rank.size()) > max) rank.pop_back();
      }
    }
    std::vector<bool> kept(list.size(), false);
    for (const auto& [dimension, rank] : ranks) {
      for (const auto& entry : rank) {
        for (size_t i : idKeys[AbslView(entry.id)]) kept[i] = true;
      }
    }
    for (size_t i = 0; i < list.size(); ++i) {
      if (kept[i]) keep.push_back(std::move(list[i].key));
    }
  }
  return keep;
}

}  // namespace rdz::query
