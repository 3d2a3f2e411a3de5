#include "base/contention.h"

namespace rdz::base::detail {

std::atomic<WaitHook> gBlockHook{nullptr};
std::atomic<WaitHook> gMutexHook{nullptr};

void reportWait(WaitHook hook, std::chrono::steady_clock::time_point start) {
  hook(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  // Not a tail call: this frame stays on the stack for the hook to drop.
  asm volatile("" ::: "memory");
}

}  // namespace rdz::base::detail
