// Counter record: never crashes; a rejected record changes nothing and an
// accepted one marshals back to the same bytes.
#include <cstdint>
#include <string_view>

#include "record_roundtrip.h"
#include "telemetry/counter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rdz::telemetry::Counter x;
  rdz::fuzz::CheckRecordRoundTrip(x, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
