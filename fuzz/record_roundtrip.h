// The check shared by the fuzz targets of the telemetry records: decoding
// arbitrary bytes never crashes, a rejected record leaves the object exactly
// as it was, and an accepted one marshals back to the same bytes.
#pragma once

#include <cstdlib>
#include <string_view>

namespace rdz::fuzz {

// Unmarshals rec into x and checks the above (aborting on a violation).
// Returns whether the record was accepted.
template <class Record>
bool CheckRecordRoundTrip(Record& x, std::string_view rec) {
  const auto before = x.MarshalBinary();
  if (!before) std::abort();
  if (!x.UnmarshalBinary(rec).ok()) {
    auto after = x.MarshalBinary();
    if (!after || *after != *before) std::abort();
    return false;
  }
  auto again = x.MarshalBinary();
  if (!again || *again != rec) std::abort();
  return true;
}

}  // namespace rdz::fuzz
