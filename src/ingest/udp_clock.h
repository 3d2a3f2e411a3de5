// The clock that stamps text datagrams, replaceable in tests.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "ingest/server.h"
#include "telemetry/ts.h"

namespace rdz::ingest {

using Clock = telemetry::Ts (*)();

// UDPServer with the clock that stamps each text datagram (once per
// datagram); the default is telemetry::Now.
Result<std::unique_ptr<Server>> UDPServer(std::string_view network, std::string_view address, Clock clock);

}  // namespace rdz::ingest
