#include "net/http_wire.h"

#include <gtest/gtest.h>

#include "net/testing/peers.h"

namespace rdz::net {
namespace {

using testing::ScriptConn;

// Reads one response from `input` with small limits.
Result<Response> readFrom(const std::string& input, size_t maxChunk = 1 << 20, bool head = false) {
  ScriptConn conn(input);
  conn.maxChunk = maxChunk;
  std::string buffer;
  bool saw = false, reusable = false;
  return ReadResponse(conn, buffer, head, ReadLimits{4096, 1 << 16}, nullptr, &saw, &reusable);
}

TEST(ReadResponse, DeclaredLengthAboveTheBodyLimitIsRefusedUnreserved) {
  for (const char* length : {"866666666666666", "65537", "4000000000"}) {
    auto r = readFrom(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length + "\r\n\r\nabc");
    ASSERT_FALSE(r) << length;
    EXPECT_EQ(r.error().message(), "HTTP response body too large") << length;
  }
  // Within the limit, the body arrives as declared.
  auto r = readFrom("HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'x'), 1000);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.size(), 65536u);
  EXPECT_EQ(r->contentLength, 65536);
  // Answers without a body may state the length of what they describe.
  r = readFrom("HTTP/1.1 200 OK\r\nContent-Length: 866666666666666\r\n\r\n", 1 << 20, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->contentLength, 866666666666666);
  r = readFrom("HTTP/1.1 304 Not Modified\r\nContent-Length: 866666666666666\r\n\r\n");
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace rdz::net
