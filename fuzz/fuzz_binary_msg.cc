// Binary message decoder: never crashes; whatever it accepts encodes back
// to exactly the same bytes; an error, and every name (both reach log lines),
// make one printable log line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ingest/binary.h"
#include "printable_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto batch = rdz::ingest::decodeObservationsBin(msg);
  if (!batch) {
    rdz::fuzz::CheckPrintable(batch.error().message());
    return 0;
  }
  if (batch->empty()) abort();
  for (const auto& o : *batch) rdz::fuzz::CheckPrintable(o.Name);
  std::string again;
  if (rdz::ingest::EncodeObservationsBin((*batch)[0].Host, (*batch)[0].Timestamp, *batch, again)) abort();
  if (again != msg) abort();
  return 0;
}
