// Network address text as dialers and listeners take it: "host:port"
// splitting and joining, and the network names "tcp", "udp" with their
// IPv4 and IPv6 forms.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace rdz::base {

// Splits "host:port", "[v6]:port" or ":port" (an empty host). The port may
// be empty ("host:"). Errors read "address ADDR: missing port in address",
// "... too many colons in address", "... missing ']' in address",
// "... unexpected '[' in address" and "... unexpected ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// "host:port", with brackets around a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The address family a network name asks for, given the protocol `proto`
// ("tcp", "udp"): `proto` itself takes either (AF_UNSPEC), proto+"4" IPv4
// (AF_INET), proto+"6" IPv6 (AF_INET6); any other name, nothing.
std::optional<int> NetworkFamily(std::string_view network, std::string_view proto);

}  // namespace rdz::base

namespace rdz {
using base::JoinHostPort;
using base::NetworkFamily;
using base::SplitHostPort;
}  // namespace rdz
