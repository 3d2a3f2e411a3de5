// Vector record: never crashes or over-allocates; an accepted record holds
// strictly ascending points and marshals back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "telemetry/vector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rec(reinterpret_cast<const char*>(data), size);
  rdz::telemetry::ObservationVector v(1, "keep", 'g');
  v.AddDataPoint(1, 5);
  const auto before = v;
  if (v.UnmarshalBinary(rec)) {
    if (!(v == before)) abort();  // a rejected record changes nothing
    return 0;
  }
  const auto& p = v.Points();
  for (size_t i = 1; i < p.size(); ++i) {
    if (!(p[i - 1].Timestamp < p[i].Timestamp)) abort();
  }
  auto again = v.MarshalBinary();
  if (!again || *again != rec) abort();
  // The vector stays usable.
  v.SumDataPoint(1, 7);
  return 0;
}
