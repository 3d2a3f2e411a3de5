// Vector record: never crashes or over-allocates; a rejected record changes
// nothing, and an accepted one holds strictly ascending points, marshals
// back to the same bytes and leaves a usable vector.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "record_roundtrip.h"
#include "telemetry/vector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rdz::telemetry::ObservationVector v(1, "keep", 'g');
  v.AddDataPoint(1, 5);
  if (!rdz::fuzz::CheckRecordRoundTrip(v, std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  const auto& p = v.Points();
  for (size_t i = 1; i < p.size(); ++i) {
    if (!(p[i - 1].Timestamp < p[i].Timestamp)) abort();
  }
  v.SumDataPoint(1, 7);
  return 0;
}
