// Text line decoder: never crashes; a decoded line has a legal name and
// one of the four type letters; the error of a rejected line (which quotes
// the sender's bytes) makes one printable log line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ingest/text_line.h"
#include "printable_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto o = rdz::ingest::DecodeProtoLine(line);
  if (o) {
    if (!rdz::telemetry::ValidMetricName(o->Name)) abort();
    if (o->Type != 'c' && o->Type != 'd' && o->Type != 'g' && o->Type != 't') abort();
    if (o->Timestamp != 0) abort();
  } else if (o.error().message().empty()) {
    abort();
  } else {
    rdz::fuzz::CheckPrintable(o.error().message());
  }
  return 0;
}
