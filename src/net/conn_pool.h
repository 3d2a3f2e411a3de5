// The transport's pool of idle connections, kept for reuse by key (the
// proxy, scheme and address a connection leads to).
//
// A connection put back waits until it is taken again, until it has been
// idle for the idle time-out (then a timer closes it), or until the pool
// holds more than its bound for that key (then the oldest one is closed).
// Get hands out the most recently returned connection first, after checking
// without blocking that the peer has not closed it (others are closed and
// dropped).
//
// Thread-safety: every operation may be called from any thread. Make a pool
// with make_shared: its timers hold it weakly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/conn.h"

namespace rdz::net {

class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  // idleTimeout 0: idle connections are kept until taken, evicted or closed.
  // The idle timers run on `clock` (null: the real one).
  ConnPool(Duration idleTimeout, size_t maxPerKey, std::shared_ptr<base::Clock> clock = nullptr)
      : idleTimeout_(idleTimeout), maxPerKey_(maxPerKey), clock_(clock ? std::move(clock) : base::RealClock()) {}
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // An idle connection for `key`, or null.
  std::shared_ptr<Conn> Get(const std::string& key);
  // Keeps `conn` for reuse under `key`.
  void Put(const std::string& key, std::shared_ptr<Conn> conn);
  // Closes every idle connection.
  void CloseAll();
  // Idle connections held now.
  size_t Count() const;

 private:
  struct Idle {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<Timer> timer;
    uint64_t id = 0;
  };
  // Closes the connection `id` when its idle time-out passes.
  void expire(const std::string& key, uint64_t id);

  const Duration idleTimeout_;
  const size_t maxPerKey_;
  const std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Idle>> idle_;
  uint64_t nextId_ = 1;
};

}  // namespace rdz::net
