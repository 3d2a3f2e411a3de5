/*
 * Picks the listener for a network name and puts batches on the incoming queue. The HandOver with
 * a budget takes the batch's bytes first and then calls the plain one, which tries to send at once
 * before it waits for room or for the close. The bytes are given back only when the batch was not
 * queued.
 */
#include "ingest/server.h"

#include <optional>
#include <string>

#include "base/panic.h"

namespace rdz::ingest {

Result<std::unique_ptr<Server>> NewServer(std::string_view network, std::string_view address) {
  if (network == "auto") network = (!address.empty() && address[0] == '/') ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") return UDPServer(network, address);
  if (network == "unix") return UnixServer(address);
  throw Panic("unsupported network type: " + std::string(network));
}

HandOverResult HandOver(Incoming& out, telemetry::Batch&& batch, Closing& closing, base::ByteBudget* budget) {
  // Measured before the batch is moved, so that Give returns exactly what TryTake took.
  const size_t bytes = budget != nullptr ? batch.MemoryBytes() : 0;
  if (budget != nullptr && !budget->TryTake(bytes)) return HandOverResult::kNoRoom;
  if (HandOver(out, std::move(batch), closing)) return HandOverResult::kQueued;
  if (budget != nullptr) budget->Give(bytes);
  return HandOverResult::kClosed;
}

bool HandOver(Incoming& out, telemetry::Batch&& batch, Closing& closing) {
  // Room in the queue wins over a close that has already happened: only a
  // batch that would have to wait is dropped.
  if (out.TrySend(std::move(batch))) return true;
  bool sent = false;
  std::optional<std::monostate> ignored;
  // Waits for whichever comes first; index 0 is the send.
  const int fired = Select(OnSend(out, batch, &sent), OnRecv(closing, ignored));
  return fired == 0 && sent;
}

}  // namespace rdz::ingest
