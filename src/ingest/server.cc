#include "ingest/server.h"

#include <string>

#include "base/panic.h"

namespace rdz::ingest {

Result<std::unique_ptr<Server>> NewServer(std::string_view network, std::string_view address) {
  if (network == "auto") network = (!address.empty() && address[0] == '/') ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") return UDPServer(network, address);
  if (network == "unix") return UnixServer(address);
  throw Panic("unsupported network type: " + std::string(network));
}

}  // namespace rdz::ingest
