/*
 * Takes "host:port" text apart and puts it together by string search alone: no name is looked up,
 * and neither part is checked as an address or a number. Brackets let a host contain ':', so
 * splitting strips them and joining puts them back. A network name is read as a protocol prefix
 * plus a version suffix.
 */
#include "base/netaddr.h"

#include <sys/socket.h>

namespace rdz::base {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) { return Err("address " + std::string(hp) + ": " + why); };
  // The last colon starts the port. For "::1:80" that leaves the host "::1", which is refused
  // below for its bare colons.
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The ']' must stand right before the last colon: "[::1]:80:90" reports too many colons,
    // "[::1]x:80" a missing port.
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  }
  // Searches from the colon on, so the closing bracket of "[::1]:443" is not found here.
  if (hp.find(']', i) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(hp.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::optional<int> NetworkFamily(std::string_view network, std::string_view proto) {
  // substr clamps the length, so a name shorter than proto, such as "tc" for "tcp", simply
  // compares unequal.
  if (network.substr(0, proto.size()) != proto) return std::nullopt;
  std::string_view version = network.substr(proto.size());
  if (version.empty()) return AF_UNSPEC;
  if (version == "4") return AF_INET;
  if (version == "6") return AF_INET6;
  return std::nullopt;
}

}  // namespace rdz::base
