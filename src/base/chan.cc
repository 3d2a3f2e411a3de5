#include "base/chan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>

namespace rdz::base {

void ChanBase::checkNoWaiters() noexcept {
  size_t n;
  {
    std::lock_guard<Mutex> l(mu_);
    n = wakers_.size();
  }
  if (n == 0) return;
  std::fprintf(stderr, "channel destroyed while operations still wait on it (%zu registered)\n", n);
  std::abort();
}

ScopedWaiter::ScopedWaiter(std::span<SelectCase* const> cases) : cases_(cases) {
  try {
    for (; added_ < cases_.size(); ++added_) {
      SelectCase* c = cases_[added_];
      if (c != nullptr && c->chan() != nullptr) c->chan()->addWaker(&waker_);
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor threw.
    removeAll();
    throw;
  }
}

ScopedWaiter::~ScopedWaiter() { removeAll(); }

void ScopedWaiter::removeAll() noexcept {
  if (one_ != nullptr) one_->removeWaker(&waker_);
  for (size_t i = 0; i < added_; ++i) {
    SelectCase* c = cases_[i];
    if (c != nullptr && c->chan() != nullptr) c->chan()->removeWaker(&waker_);
  }
}

namespace {

// Tries the cases in a random order; returns the index that fired or -1.
int tryAll(std::span<SelectCase* const> cases, std::span<int> order) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::shuffle(order.begin(), order.end(), rng);
  for (int i : order) {
    if (cases[i] != nullptr && cases[i]->tryFire()) return i;
  }
  return -1;
}

}  // namespace

int SelectCases(std::span<SelectCase* const> cases, SelectMode mode,
                std::chrono::steady_clock::time_point deadline) {
  // The visiting order; selects over a handful of cases need no allocation.
  int small[8];
  std::vector<int> large;
  std::span<int> order(small, std::min(cases.size(), std::size(small)));
  if (cases.size() > std::size(small)) {
    large.resize(cases.size());
    order = large;
  }
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);

  int fired = tryAll(cases, order);
  if (fired >= 0) return fired;
  if (mode == SelectMode::kDefault) return kSelectDefault;

  ScopedWaiter waiter(cases);
  for (;;) {
    uint64_t gen = waiter.waker().Generation();
    fired = tryAll(cases, order);
    if (fired >= 0) return fired;
    if (!waiter.waker().WaitChange(gen, mode == SelectMode::kDeadline ? &deadline : nullptr)) {
      // One last look, so a case that became ready at the deadline wins.
      fired = tryAll(cases, order);
      return fired >= 0 ? fired : kSelectTimeout;
    }
  }
}

}  // namespace rdz::base
