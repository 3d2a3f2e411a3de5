// Binary message decoder: never crashes; whatever it accepts encodes back
// to exactly the same bytes; an error, and every name (both reach log lines),
// make one printable log line. Decoding onto a batch that holds something
// already appends on success and leaves the batch as it was on failure.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ingest/binary.h"
#include "printable_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto batch = rdz::ingest::decodeObservationsBin(msg);
  rdz::telemetry::Batch onto{{7, "held", 1, 'g', 9, 0}};
  const bool failed = !rdz::ingest::decodeObservationsBin(msg, onto).ok();
  if (failed != !batch) abort();
  if (onto.size() != 1 + (batch ? batch->size() : 0) || onto[0].Name != "held") abort();
  if (batch && onto.back().Name != batch->back().Name) abort();
  if (!batch) {
    rdz::fuzz::CheckPrintable(batch.error().message());
    return 0;
  }
  if (batch->empty()) abort();
  for (const auto& o : *batch) rdz::fuzz::CheckPrintable(o.Name);
  std::string again;
  if (!rdz::ingest::EncodeObservationsBin((*batch)[0].Host, (*batch)[0].Timestamp, *batch, again).ok()) abort();
  if (again != msg) abort();
  return 0;
}
