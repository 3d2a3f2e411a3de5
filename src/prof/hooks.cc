// The replacement global allocation functions and the thread-start hook.
//
// Linked only into the daemon and the profiler's tests (an object library,
// so the definitions always take effect), never into sanitizer builds.
// Allocation itself stays malloc's; the hooks only count the bytes down
// (heap.h) and note where threads start.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#include <new>

#include "prof/heap.h"

namespace {

using rdz::prof::heap::OnAlloc;
using rdz::prof::heap::OnFree;

void* allocOrNull(std::size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) OnAlloc(p, n);
  return p;
}

void* allocAlignedOrNull(std::size_t n, std::align_val_t al) noexcept {
  auto a = static_cast<std::size_t>(al);
  if (a < sizeof(void*)) a = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, a, n == 0 ? 1 : n) != 0) return nullptr;
  OnAlloc(p, n);
  return p;
}

// The standard loop: call the new-handler until the allocation succeeds or
// there is no handler left.
template <class F>
void* allocOrThrow(F&& tryAlloc) {
  for (;;) {
    if (void* p = tryAlloc()) return p;
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}

template <class F>
void* allocOrNullWithHandler(F&& tryAlloc) noexcept {
  try {
    return allocOrThrow(std::forward<F>(tryAlloc));
  } catch (...) {
    return nullptr;
  }
}

void release(void* p) noexcept {
  OnFree(p);
  std::free(p);
}

struct MarkLinked {
  MarkLinked() { rdz::prof::heap::MarkHooksLinked(); }
} markLinked;

}  // namespace

void* operator new(std::size_t n) {
  return allocOrThrow([n] { return allocOrNull(n); });
}
void* operator new[](std::size_t n) {
  return allocOrThrow([n] { return allocOrNull(n); });
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocOrNullWithHandler([n] { return allocOrNull(n); });
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocOrNullWithHandler([n] { return allocOrNull(n); });
}
void* operator new(std::size_t n, std::align_val_t al) {
  return allocOrThrow([n, al] { return allocAlignedOrNull(n, al); });
}
void* operator new[](std::size_t n, std::align_val_t al) {
  return allocOrThrow([n, al] { return allocAlignedOrNull(n, al); });
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return allocOrNullWithHandler([n, al] { return allocAlignedOrNull(n, al); });
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return allocOrNullWithHandler([n, al] { return allocAlignedOrNull(n, al); });
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

// Every thread of the process starts here, whoever starts it (std::thread
// included): note the stack, then start it with the C library's function.
extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
  using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (real == nullptr) return EAGAIN;
  rdz::prof::heap::RecordThreadCreate();
  return real(thread, attr, start, arg);
}
