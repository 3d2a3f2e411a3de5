// Send ticks: turns the shared one-second ticks into one send tick per
// interval, at a second of the interval that depends on a per-host seed and
// on the interval itself, so that many hosts spread their sends out.
//
// sendRandomTicks runs on the task that owns the tick subscription; it never
// waits on `out`.
#pragma once

#include <cstdint>
#include <memory>

#include "base/chan.h"
#include "base/clock.h"
#include "telemetry/ts.h"
#include "ticker/ticker.h"

namespace rdz::delivery {

// Reads `ticks` until it is closed. The first tick is passed on at once; after
// each passed tick the next target is a second in the interval that starts at
// the current time rounded up to a multiple of `interval` (RandomlyWithinNext
// with the low 32 bits of `seed`), and ticks before it are ignored. A tick is
// passed as its Unix second; when `out` is full the WARN line "Dropped tick
// at %d" is written and the next target is chosen all the same.
// `interval` must be positive; `clock` defaults to the real clock.
void sendRandomTicks(uint64_t seed, uint32_t interval, ticker::TickChan& ticks, Chan<telemetry::Ts>& out,
                     std::shared_ptr<base::Clock> clock = nullptr);

}  // namespace rdz::delivery
