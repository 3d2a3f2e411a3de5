/*
 * Keeps idle connections in one deque per key, all under a single mutex: Put adds at the back, Get
 * takes from the back, and eviction removes from the front. Every Close call is made after the
 * mutex is released, so a slow Close does not hold up other callers. Each entry carries a unique
 * id, by which its timer finds that entry and no other under the same key.
 */
#include "net/conn_pool.h"

#include <vector>

namespace rdz::net {

std::shared_ptr<Conn> ConnPool::Get(const std::string& key) {
  std::vector<std::shared_ptr<Conn>> stale;
  std::shared_ptr<Conn> out;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = idle_.find(key);
    while (!out && it != idle_.end() && !it->second.empty()) {
      Idle e = std::move(it->second.back());
      it->second.pop_back();
      // Dropping an emptied deque keeps unused keys out of the map. The erase invalidates `it`,
      // hence the fresh lookup below.
      if (it->second.empty()) idle_.erase(it);
      it = idle_.find(key);
      // A timer that already fired is closing this connection.
      if (e.timer && !e.timer->Stop()) continue;
      // The server may have closed it meanwhile: a request sent now would be
      // lost with it.
      if (e.conn->ReadyForReuse()) {
        out = std::move(e.conn);
      } else {
        stale.push_back(std::move(e.conn));
      }
    }
  }
  for (auto& c : stale) (void)c->Close();
  return out;
}

void ConnPool::Put(const std::string& key, std::shared_ptr<Conn> conn) {
  std::shared_ptr<Conn> evict;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& q = idle_[key];
    Idle e;
    e.conn = std::move(conn);
    e.id = nextId_++;
    if (idleTimeout_ > Duration::zero()) {
      std::weak_ptr<ConnPool> self = weak_from_this();
      uint64_t id = e.id;
      e.timer = clock_->AfterFunc(idleTimeout_, [self, key, id] {
        if (auto p = self.lock()) p->expire(key, id);
      });
    }
    q.push_back(std::move(e));
    // With a bound of 2, the third Put moves out the oldest entry; with a bound of 0, the
    // connection just added leaves at once.
    if (q.size() > maxPerKey_) {
      Idle old = std::move(q.front());
      q.pop_front();
      if (!old.timer || old.timer->Stop()) evict = std::move(old.conn);
    }
  }
  if (evict) (void)evict->Close();
}

// An id that is no longer found was taken or evicted first; then nothing is closed.
void ConnPool::expire(const std::string& key, uint64_t id) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return;
    auto& q = it->second;
    for (auto e = q.begin(); e != q.end(); ++e) {
      if (e->id == id) {
        c = std::move(e->conn);
        q.erase(e);
        break;
      }
    }
    if (q.empty()) idle_.erase(it);
  }
  if (c) (void)c->Close();
}

void ConnPool::CloseAll() {
  std::map<std::string, std::deque<Idle>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    all.swap(idle_);
  }
  for (auto& [k, q] : all) {
    for (auto& e : q) {
      if (e.timer) e.timer->Stop();
      (void)e.conn->Close();
    }
  }
}

size_t ConnPool::Count() const {
  std::lock_guard<std::mutex> l(mu_);
  size_t n = 0;
  for (const auto& [k, q] : idle_) n += q.size();
  return n;
}

}  // namespace rdz::net
