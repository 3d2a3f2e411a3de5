// Counter record: never crashes; a rejected record changes nothing and an
// accepted one marshals back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "telemetry/counter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rec(reinterpret_cast<const char*>(data), size);
  rdz::telemetry::Counter x;
  const rdz::telemetry::Counter before = x;
  if (x.UnmarshalBinary(rec)) {
    auto a = x.MarshalBinary(), b = before.MarshalBinary();
    if (!a || !b || *a != *b) abort();
    return 0;
  }
  auto again = x.MarshalBinary();
  if (!again || *again != rec) abort();
  return 0;
}
