#include "prof/stack.h"

#include <unwind.h>

#include <mutex>

namespace rdz::prof {
namespace {

struct Walk {
  uintptr_t* pcs;
  int n;
  int max;
  bool skippedSelf;
};

_Unwind_Reason_Code onFrame(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  auto ip = static_cast<uintptr_t>(_Unwind_GetIP(ctx));
  if (ip == 0) return _URC_END_OF_STACK;
  // The first frame is CaptureStack itself.
  if (!w->skippedSelf) {
    w->skippedSelf = true;
    return _URC_NO_REASON;
  }
  if (w->n >= w->max) return _URC_END_OF_STACK;
  w->pcs[w->n++] = ip;
  return _URC_NO_REASON;
}

}  // namespace

void InitStackCapture() {
  static std::once_flag once;
  std::call_once(once, [] {
    uintptr_t warm[8];
    CaptureStack(warm, 8);
  });
}

[[gnu::noinline]] int CaptureStack(uintptr_t* pcs, int max) {
  if (max <= 0) return 0;
  Walk w{pcs, 0, max, false};
  _Unwind_Backtrace(onFrame, &w);
  // Not a tail call: this frame is the one the walk skips.
  asm volatile("" ::: "memory");
  return w.n;
}

}  // namespace rdz::prof
