/*
 * Checks that ReadResponse keeps to its size limits when a peer declares too much or never ends a
 * line. The responses are strings played through a ScriptConn, and the exact error texts are
 * compared, so rewording an error in the reader breaks these tests.
 */
#include "net/http_wire.h"

#include <gtest/gtest.h>

#include "testkit/log_testing.h"
#include "testkit/net_testing.h"

namespace rdz::net {
namespace {

using testkit::ScriptConn;

// Reads one response from `input` with small limits.
Result<Response> readFrom(const std::string& input, size_t maxChunk = 1 << 20, bool head = false) {
  ScriptConn conn(input);
  conn.maxChunk = maxChunk;
  std::string buffer;
  bool saw = false, reusable = false;
  // The limits are 4096 bytes for the header and 65536 for the body, small enough to be passed
  // with little input.
  return ReadResponse(conn, buffer, head, ReadLimits{4096, 1 << 16}, nullptr, &saw, &reusable);
}

TEST(ReadResponse, DeclaredLengthAboveTheBodyLimitIsRefusedUnreserved) {
  // 65537 is one above the limit, and 866666666666666 does not fit in 32 bits. Just "abc" follows
  // the head, so a reader that waited for the body would report "unexpected EOF" instead.
  for (const char* length : {"866666666666666", "65537", "4000000000"}) {
    auto r = readFrom(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length + "\r\n\r\nabc");
    ASSERT_FALSE(r) << length;
    EXPECT_EQ(r.error().message(), "HTTP response body too large") << length;
  }
  // Within the limit, the body arrives as declared.
  auto r = readFrom("HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'x'), 1000);
  // 65536 is exactly the limit and passes, since the reader refuses a length above it, not one
  // equal to it.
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

TEST(ReadResponse, AChunkLineOrTrailerThatNeverEndsIsBounded) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(8 << 20, 'x');
  const std::string inputs[] = {
      head + "5;ext=" + endless,                  // a chunk extension
      head + "5\r\nhello\r\n0\r\nX-T: " + endless,  // a trailer field
      head + "5\r\nhello\r\n0\r\n" + endless,       // a trailer line
  };
  for (const auto& in : inputs) {
    ScriptConn conn(in);
    std::string buffer;
    bool saw = false, reusable = false;
    auto r = ReadResponse(conn, buffer, false, ReadLimits{4096, 1 << 16}, nullptr, &saw, &reusable);
    ASSERT_FALSE(r) << in.substr(0, 80);
    EXPECT_EQ(r.error().message(), "HTTP response chunk line or trailer too large") << in.substr(0, 80);
    // The reader asks for at most 16384 bytes at a time and gives up with more than 4096 unparsed,
    // so it stops well below 64 KiB of the 8 MiB input.
    EXPECT_LT(conn.consumed(), 64u << 10) << "the reader kept buffering";
  }
}

}  // namespace
}  // namespace rdz::net
