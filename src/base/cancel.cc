#include "base/cancel.h"

namespace rdz::base {

void CancelToken::Cancel(Error reason) {
  // runMu_ is taken before the callbacks leave the table, so a Remove that
  // no longer finds its callback there waits until it has run.
  std::lock_guard<std::mutex> r(runMu_);
  std::map<uint64_t, std::function<void()>> run;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (reason_) return;
    reason_ = std::move(reason);
    run.swap(callbacks_);
  }
  done_.Close();
  for (auto& [id, fn] : run) fn();
}

void CancelToken::Cancel() { Cancel(Error("context canceled", ErrorKind::kCanceled)); }

bool CancelToken::Canceled() const {
  std::lock_guard<std::mutex> l(mu_);
  return reason_.has_value();
}

std::optional<Error> CancelToken::Reason() const {
  std::lock_guard<std::mutex> l(mu_);
  return reason_;
}

uint64_t CancelToken::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!reason_) {
      uint64_t id = next_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelToken::Remove(uint64_t id) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (callbacks_.erase(id) > 0) return;
  }
  // Cancel took it: wait until the callbacks have run.
  std::lock_guard<std::mutex> r(runMu_);
}

}  // namespace rdz::base
