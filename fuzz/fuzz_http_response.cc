// Feeds arbitrary bytes to the transport's response reading path, as read
// from a connection in chunks of varying size, then decompresses a gzip
// answer as the transport would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/gzip.h"
#include "net/http_wire.h"
#include "testkit/net_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  rdz::testkit::ScriptConn conn(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  conn.maxChunk = mode % 16 + 1;
  rdz::net::ReadLimits limits{4096, 1 << 16};
  std::string buffer;
  bool saw = false, reusable = false;
  auto r = rdz::net::ReadResponse(conn, buffer, (mode & 0x80) != 0, limits, nullptr, &saw, &reusable);
  if (r && r->headers.Get("Content-Encoding") == "gzip") {
    (void)rdz::base::GzipDecompress(r->body, 1 << 16);
  }
  return 0;
}
