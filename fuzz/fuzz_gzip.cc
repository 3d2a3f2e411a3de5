// Decompresses arbitrary bytes under a bound, and checks that compressing
// them and decompressing the result gives them back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr size_t kLimit = 1 << 20;

  auto out = rdz::base::GzipDecompress(in, kLimit);
  if (out && out->size() > kLimit) std::abort();

  const int level = size > 0 ? data[0] % 11 - 1 : -1;
  auto z = rdz::base::GzipCompress(in, level);
  if (!z) std::abort();
  auto back = rdz::base::GzipDecompress(*z, size);
  if (!back || *back != in) std::abort();
  return 0;
}
