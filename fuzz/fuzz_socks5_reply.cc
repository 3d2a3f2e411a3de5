// Feeds arbitrary proxy answers to the SOCKS5 client: greeting, optional
// authentication and connect replies, and the bound address after them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/proxy.h"
#include "testkit/net_testing.h"

namespace {

// Plays the input back as the proxy's side of the connection: Socks5Dialer dials through
// OneConnDialer and gets a ScriptConn holding those bytes. No result is checked, so only a crash
// or a sanitizer report counts as a failure.
class OneConnDialer final : public rdz::net::Dialer {
 public:
  explicit OneConnDialer(std::string script) : script_(std::move(script)) {}
  rdz::Result<std::unique_ptr<rdz::net::Conn>> Dial(const std::string&, const std::string&) override {
    auto c = std::make_unique<rdz::testkit::ScriptConn>(script_);
    // Chunks of 1 to 7 bytes split replies across reads; a first byte of 5 gives 6.
    c->maxChunk = script_.empty() ? 1 : static_cast<uint8_t>(script_[0]) % 7 + 1;
    return std::unique_ptr<rdz::net::Conn>(std::move(c));
  }

 private:
  std::string script_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string script(reinterpret_cast<const char*>(data), size);
  auto fwd = std::make_shared<OneConnDialer>(script);
  bool creds = size > 0 && (data[0] & 1);
  rdz::net::Socks5Dialer d(creds ? "user" : "", creds ? "pass" : "", "proxy:1080", fwd);
  // The low bit of the second byte picks a host name or an IPv6 literal.
  auto c = d.Dial("tcp", size > 1 && (data[1] & 1) ? "example.com:443" : "[2001:db8::1]:80");
  if (c) {
    char buf[64];
    (void)(*c)->Read(buf, sizeof buf);
  }
  return 0;
}
