// The reader of S3's XML error documents. Whatever the body, the error has
// the status code, and a message: S3's own or the status text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "s3/s3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  rdz::s3::Error e = rdz::s3::BuildError(403, "403 Forbidden", body);
  if (e.StatusCode != 403 || e.Message.empty()) std::abort();
  rdz::s3::Error direct;
  if (!rdz::s3::ReadErrorDocument(body, direct) && !(direct.Code.empty() && direct.Message.empty())) std::abort();
  return 0;
}
