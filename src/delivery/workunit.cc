/*
 * Keeps a unit in one of two forms, and whether packed_ has a value decides which one applies.
 * Appending works on the raw list; packing turns that list into bytes, saves the counts and start
 * second, and then drops it. Reading the series back returns the list itself or unpacks the bytes,
 * while a unit from the spool begins in the packed form.
 */
#include "delivery/workunit.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>

#include "base/format.h"
#include "base/panic.h"

namespace rdz::delivery {

std::optional<uint32_t> FirstSeriesStart(const std::vector<api::HostMetrics>& list) {
  for (const auto& hm : list) {
    // List order decides, not the earliest time: with first starts 180 and then 120 the result is
    // 180.
    if (!hm.Metrics.empty()) return hm.Metrics.front().StartTs;
  }
  return std::nullopt;
}

const std::string& PendingUnit::GetPacked() const {
  if (!packed_) throw Panic("GetPacked for raw unit");
  return *packed_;
}

Status PendingUnit::Pack(const Packer& packer) {
  if (packed_) return OkStatus();

  // Per host, the series count of each of its HostMetrics, in the order the
  // hosts first appear; and the distinct minutes the content starts in.
  std::vector<std::pair<uint64_t, std::string>> counts;
  // A minute is StartTs / 60 of the first series in a HostMetrics, so 1000000020 gives 16666667
  // and 1000000080 gives 16666668, two minutes.
  absl::flat_hash_set<uint32_t> minutes;
  for (const auto& hm : raw_) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == hm.Host; });
    if (it == counts.end()) {
      counts.emplace_back(hm.Host, std::to_string(hm.Metrics.size()));
    } else {
      it->second += "+" + std::to_string(hm.Metrics.size());
    }
    if (!hm.Metrics.empty()) minutes.insert(hm.Metrics.front().StartTs / 60);
  }
  std::string text;
  for (const auto& [host, list] : counts) text += base::Sprintf("host %d has %s MetricsSeries; ", host, list);

  Status err;
  auto packed = packer(raw_);
  if (packed) {
    text += base::Sprintf("%d minutes packed to %d bytes", minutes.size(), packed->size());
    // Counts and start are taken while raw_ still has the content; once packed_ is set, Counts and
    // StartSecond answer from these saved values.
    packedCounts_ = api::CountSeries(raw_);
    packedStart_ = FirstSeriesStart(raw_);
    packed_ = std::move(*packed);
    raw_.clear();
    // clear keeps the vector's capacity, so this asks for the memory to be given back.
    raw_.shrink_to_fit();
  } else {
    text += " PACK ERROR: " + packed.error().message();
    err = packed.error();
  }
  // The text is built afresh on each attempt, so a successful retry replaces an earlier error
  // comment.
  comment_ = "(" + text + ")";
  return err;
}

std::vector<api::HostMetrics> PendingUnit::GetRaw(const Unpacker& unpacker) const {
  if (!packed_) return raw_;
  if (!unpacker) throw Panic("GetRaw needs to unpack but no unpacker provided");
  auto list = unpacker(*packed_);
  if (!list) throw Panic("GetRaw unpack failed: " + list.error().message());
  return std::move(*list);
}

void PendingUnit::Append(std::vector<api::HostMetrics> list) {
  if (packed_) throw Panic("cannot add to a packed unit");
  if (raw_.empty()) {
    raw_ = std::move(list);
    return;
  }
  raw_.insert(raw_.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
}

PendingUnit PendingUnit::FromSpool(std::string spoolName, std::string packed, std::string comment,
                                   api::SeriesCounts counts, std::optional<uint32_t> start) {
  PendingUnit u;
  u.packed_ = std::move(packed);
  u.comment_ = std::move(comment);
  u.packedCounts_ = counts;
  u.packedStart_ = start;
  u.spoolName_ = std::move(spoolName);
  return u;
}

}  // namespace rdz::delivery
