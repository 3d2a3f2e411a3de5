/*
 * Checks address splitting and joining and the network names against short lists of accepted and
 * refused text.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace rdz::base {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;  // nullptr: error
  };
  const Case cases[] = {
      {"h:80", "h", "80"},          {"[::1]:443", "::1", "443"}, {"h:", "h", ""},   {"h", nullptr, nullptr},
      {"::1:80", nullptr, nullptr}, {"[::1]", nullptr, nullptr}, {":80", "", "80"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.port == nullptr) {
      EXPECT_FALSE(r) << c.in;
      // An error result holds no host or port, so the comparisons below must not run.
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

TEST(NetworkFamily, Names) {
  EXPECT_EQ(NetworkFamily("tcp", "tcp"), AF_UNSPEC);
  EXPECT_EQ(NetworkFamily("tcp4", "tcp"), AF_INET);
  EXPECT_EQ(NetworkFamily("udp6", "udp"), AF_INET6);
  // "tcp44" begins with a valid name but has a longer suffix, "tc" is shorter than the prefix, and
  // "udp" is valid only for the other protocol.
  for (const char* bad : {"udp", "tcp8", "tcp44", "tc", "", "unix"}) EXPECT_FALSE(NetworkFamily(bad, "tcp")) << bad;
}

}  // namespace
}  // namespace rdz::base
