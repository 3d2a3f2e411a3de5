// A watchdog that closes a connection when a time-out passes: the way a
// bound on a whole exchange (a handshake, waiting for a response head) is
// put on blocking reads and writes, which then fail.
//
// Thread-safety: the timer closes the connection on its own thread; Disarm
// (and the destructor) wait for a close that is running.
#pragma once

#include <memory>
#include <mutex>

#include "base/clock.h"
#include "net/conn.h"

namespace rdz::net {

class Watchdog {
 public:
  // Closes `conn` once `d` has passed on `clock` (d <= 0: never; null clock:
  // the real one), unless disarmed first. The watchdog holds the connection
  // until Disarm.
  Watchdog(std::shared_ptr<Conn> conn, Duration d, const std::shared_ptr<base::Clock>& clock = nullptr);
  // As above for a connection that someone else owns; it must outlive Disarm.
  Watchdog(Conn& conn, Duration d, const std::shared_ptr<base::Clock>& clock = nullptr);
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Stops the timer and lets the connection go. True when the time-out
  // closed the connection.
  bool Disarm();

 private:
  struct State {
    std::mutex mu;
    std::shared_ptr<Conn> conn;
    bool fired = false;
  };
  std::shared_ptr<State> s_;
  std::shared_ptr<Timer> timer_;
};

}  // namespace rdz::net
