#include "net/watchdog.h"

namespace rdz::net {

Watchdog::Watchdog(std::shared_ptr<Conn> conn, Duration d, const std::shared_ptr<base::Clock>& clock) {
  if (d <= Duration::zero()) return;
  s_ = std::make_shared<State>();
  s_->conn = std::move(conn);
  timer_ = (clock ? clock : base::RealClock())->AfterFunc(d, [s = s_] {
    std::lock_guard<std::mutex> l(s->mu);
    if (!s->conn) return;
    s->fired = true;
    (void)s->conn->Close();
  });
}

// A non-owning handle: the connection outlives the watchdog's hold on it.
Watchdog::Watchdog(Conn& conn, Duration d, const std::shared_ptr<base::Clock>& clock)
    : Watchdog(std::shared_ptr<Conn>(std::shared_ptr<Conn>(), &conn), d, clock) {}

bool Watchdog::Disarm() {
  if (!s_) return false;
  timer_->Stop();
  std::lock_guard<std::mutex> l(s_->mu);
  s_->conn.reset();
  return s_->fired;
}

}  // namespace rdz::net
