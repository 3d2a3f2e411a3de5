// Parses arbitrary text as a duration; whatever parses must print and parse
// back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = rdz::base::ParseDuration(in);
  if (!d) {
    if (d.error().message().rfind("time: ", 0) != 0) std::abort();
    return 0;
  }
  auto back = rdz::base::ParseDuration(rdz::base::FormatDuration(*d));
  if (!back || *back != *d) std::abort();
  return 0;
}
