#include "base/chan.h"

#include <algorithm>
#include <iterator>
#include <random>

namespace rdz::base {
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
  if (fired >= 0 || mode == SelectMode::kDefault) return fired;

  Waker w;
  for (SelectCase* c : cases) {
    if (c != nullptr && c->chan() != nullptr) c->chan()->AddWaker(&w);
  }
  for (;;) {
    uint64_t gen = w.Generation();
    fired = tryAll(cases, order);
    if (fired >= 0) break;
    if (!w.WaitChange(gen, mode == SelectMode::kDeadline ? &deadline : nullptr)) {
      // One last look, so a case that became ready at the deadline wins.
      fired = tryAll(cases, order);
      break;
    }
  }
  for (SelectCase* c : cases) {
    if (c != nullptr && c->chan() != nullptr) c->chan()->RemoveWaker(&w);
  }
  return fired;
}

}  // namespace rdz::base
