#include "prof/stack.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <mutex>

namespace rdz::prof {
namespace {

using BacktraceFn = int (*)(void**, int);

std::atomic<BacktraceFn> gBacktrace{nullptr};

int libcBacktrace(void** buf, int n) { return backtrace(buf, n); }

}  // namespace

void InitStackCapture() {
  static std::once_flag once;
  std::call_once(once, [] {
    BacktraceFn fn = nullptr;
    if (void* h = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL)) {
      fn = reinterpret_cast<BacktraceFn>(dlsym(h, "unw_backtrace"));
    }
    if (fn == nullptr) fn = libcBacktrace;
    // The first walk loads what the unwinder loads lazily.
    void* warm[8];
    fn(warm, 8);
    gBacktrace.store(fn, std::memory_order_release);
  });
}

int CaptureStack(uintptr_t* pcs, int max) {
  BacktraceFn fn = gBacktrace.load(std::memory_order_acquire);
  if (fn == nullptr || max <= 0) return 0;
  static_assert(sizeof(void*) == sizeof(uintptr_t));
  // The walk starts with the return address into this function, which is
  // dropped.
  void* raw[kMaxFrames + 16];
  int n = fn(raw, max + 1 < kMaxFrames + 16 ? max + 1 : kMaxFrames + 16);
  int k = 0;
  for (int i = 1; i < n && k < max; ++i) pcs[k++] = reinterpret_cast<uintptr_t>(raw[i]);
  return k;
}

}  // namespace rdz::prof
