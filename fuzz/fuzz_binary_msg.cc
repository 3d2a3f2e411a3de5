// Binary message decoder: never crashes; whatever it accepts encodes back
// to exactly the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ingest/binary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto batch = rdz::ingest::decodeObservationsBin(msg);
  if (!batch) return 0;
  if (batch->empty()) abort();
  std::string again;
  if (rdz::ingest::EncodeObservationsBin((*batch)[0].Host, (*batch)[0].Timestamp, *batch, again)) abort();
  if (again != msg) abort();
  return 0;
}
