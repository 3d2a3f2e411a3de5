/*
 * Thins a stream of ticks to one per interval, picking each next target from the clock once a tick
 * has been passed on.
 */
#include "delivery/send_ticks.h"

#include "base/panic.h"
#include "log/log.h"

namespace rdz::delivery {

void sendRandomTicks(uint64_t seed, uint32_t interval, ticker::TickChan& ticks, Chan<telemetry::Ts>& out,
                     std::shared_ptr<base::Clock> clock) {
  if (interval == 0) throw Panic("sendRandomTicks: zero interval");
  if (!clock) clock = base::RealClock();
  const auto seed32 = static_cast<uint32_t>(seed);
  telemetry::Ts target = 0;
  while (auto tick = ticks.Recv()) {
    telemetry::Ts s = telemetry::FromTimePoint(*tick);
    if (target != 0 && s < target) continue;
    if (!out.TrySend(s)) log::Warnf("Dropped tick at %d", s);
    telemetry::Ts now = telemetry::FromTimePoint(clock->Now());
    // With interval 60, 12:00:17 rounds up to 12:01:00, while 12:01:00 stays, so the target falls
    // within that minute.
    telemetry::Ts boundary = now % interval == 0 ? now : now + (interval - now % interval);
    target = telemetry::RandomlyWithinNext(boundary, interval, seed32);
  }
}

}  // namespace rdz::delivery
