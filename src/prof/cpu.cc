#include "prof/cpu.h"

#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "prof/profile.h"
#include "prof/stack.h"

namespace rdz::prof {
namespace {

// The ring the handler writes. A slot is free (0), being written (1) or
// full (2); the handler claims a slot by moving it from free to being
// written, so a slot the collector has not emptied yet is never overwritten
// (the sample is counted as lost instead).
struct Slot {
  std::atomic<uint32_t> state{0};
  int n = 0;
  uintptr_t pcs[kMaxFrames];
};
constexpr size_t kSlots = 1024;

struct Ring {
  Slot slots[kSlots];
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> lost{0};
};

Ring* gRing = nullptr;               // allocated once, never freed
std::atomic<bool> gSampling{false};  // the handler records only while set
std::atomic<int> gInHandler{0};      // handlers running right now

// Frames of the handler itself and of the signal trampoline are dropped:
// the stack starts at the interrupted instruction.
void onProf(int, siginfo_t*, void* ctx) {
  int savedErrno = errno;
  gInHandler.fetch_add(1, std::memory_order_acquire);
  if (gSampling.load(std::memory_order_relaxed)) {
    Ring* r = gRing;
    Slot& s = r->slots[r->next.fetch_add(1, std::memory_order_relaxed) % kSlots];
    uint32_t expect = 0;
    if (s.state.compare_exchange_strong(expect, 1, std::memory_order_acquire)) {
      uintptr_t raw[kMaxFrames + 8];
      int n = CaptureStack(raw, kMaxFrames + 8);
      uintptr_t leaf = static_cast<uintptr_t>(static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_RIP]);
      int from = 0;
      for (int i = 0; i < n; ++i) {
        if (raw[i] == leaf) {
          from = i;
          break;
        }
      }
      int k = 0;
      if (from == 0) s.pcs[k++] = leaf;  // the unwinder did not see past the trampoline
      for (int i = from; i < n && k < kMaxFrames; ++i) s.pcs[k++] = raw[i];
      s.n = k;
      s.state.store(2, std::memory_order_release);
    } else {
      r->lost.fetch_add(1, std::memory_order_relaxed);
    }
  }
  gInHandler.fetch_sub(1, std::memory_order_release);
  errno = savedErrno;
}

class Collector {
 public:
  void Drain() {
    for (Slot& s : gRing->slots) {
      if (s.state.load(std::memory_order_acquire) != 2) continue;
      std::vector<uintptr_t> stack(s.pcs, s.pcs + s.n);
      s.state.store(0, std::memory_order_release);
      ++counts_[std::move(stack)];
    }
  }
  std::map<std::vector<uintptr_t>, int64_t>& counts() { return counts_; }

 private:
  std::map<std::vector<uintptr_t>, int64_t> counts_;
};

struct Running {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  Collector collector;
  std::thread thread;
  struct sigaction oldAction;
  itimerval oldTimer;
  std::chrono::system_clock::time_point started;
};

std::mutex gMu;               // guards gRunning
Running* gRunning = nullptr;  // the running profile

}  // namespace

Status StartCpuProfile() {
  std::lock_guard l(gMu);
  if (gRunning != nullptr) return Error("cpu profiling already in use");
  InitStackCapture();
  if (gRing == nullptr) gRing = new Ring();
  for (Slot& s : gRing->slots) s.state.store(0, std::memory_order_relaxed);

  auto run = std::make_unique<Running>();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = onProf;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPROF, &sa, &run->oldAction) != 0) return Error(std::string("sigaction: ") + std::strerror(errno));
  gSampling.store(true, std::memory_order_relaxed);
  itimerval it{};
  it.it_interval.tv_usec = 1'000'000 / kCpuHz;
  it.it_value = it.it_interval;
  if (setitimer(ITIMER_PROF, &it, &run->oldTimer) != 0) {
    int e = errno;
    gSampling.store(false, std::memory_order_relaxed);
    sigaction(SIGPROF, &run->oldAction, nullptr);
    return Error(std::string("setitimer: ") + std::strerror(e));
  }
  run->started = std::chrono::system_clock::now();
  Running* r = run.get();
  r->thread = std::thread([r] {
    std::unique_lock lk(r->mu);
    while (!r->stop) {
      // The ring holds about ten seconds of samples of one busy CPU; a
      // drain every 100 ms keeps it nearly empty.
      r->cv.wait_for(lk, std::chrono::milliseconds(100));
      r->collector.Drain();
    }
  });
  pthread_setname_np(r->thread.native_handle(), "cpu-profile");
  gRunning = run.release();
  return OkStatus();
}

Result<std::string> StopCpuProfile() {
  std::unique_ptr<Running> run;
  {
    std::lock_guard l(gMu);
    if (gRunning == nullptr) return Err("cpu profiling is not running");
    run.reset(gRunning);
    gRunning = nullptr;
  }
  // Disarm first, then ignore (which discards a signal still pending), then
  // put the previous disposition back: a SIGPROF raised by our timer must
  // never reach a default action that would end the process.
  itimerval off{};
  setitimer(ITIMER_PROF, &off, nullptr);
  gSampling.store(false, std::memory_order_relaxed);
  struct sigaction ign;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPROF, &ign, nullptr);
  while (gInHandler.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  sigaction(SIGPROF, &run->oldAction, nullptr);
  setitimer(ITIMER_PROF, &run->oldTimer, nullptr);
  {
    std::lock_guard lk(run->mu);
    run->stop = true;
  }
  run->cv.notify_all();
  run->thread.join();
  run->collector.Drain();

  ProfileData p;
  p.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  p.periodType = {"cpu", "nanoseconds"};
  p.period = kCpuPeriodNanos;
  p.exactLeaf = true;
  auto now = std::chrono::system_clock::now();
  p.timeNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(run->started.time_since_epoch()).count();
  p.durationNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - run->started).count();
  for (auto& [stack, n] : run->collector.counts()) {
    p.samples.push_back(Sample{stack, {n, n * kCpuPeriodNanos}, {}});
  }
  return EncodeGzip(p);
}

uint64_t CpuSamplesLost() { return gRing ? gRing->lost.load(std::memory_order_relaxed) : 0; }

}  // namespace rdz::prof
