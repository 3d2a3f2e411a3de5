// The tasks profile: the current stack of every thread of the process.
//
// The collecting thread sends a real-time signal to one thread at a time
// (tgkill); that thread's handler walks its own stack into the one request
// slot and posts a semaphore. A thread that does not answer in time (it
// blocks the signal, or is stopped) is left out of the profile.
#include <dirent.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "prof/prof.h"
#include "prof/records.h"
#include "prof/stack.h"

namespace rdz::prof {
namespace {

int taskSignal() { return SIGRTMIN + 7; }

// How long one thread may take to answer.
constexpr long kAnswerNanos = 200'000'000;

// The request: idle (0), asked (1), being written by the handler (2),
// answered (3). Only the handler of the asked thread moves it from asked
// to being written, so a late answer to an earlier request is ignored.
enum : int { kIdle = 0, kAsked = 1, kWriting = 2, kAnswered = 3 };
struct Request {
  std::atomic<int> state{kIdle};
  std::atomic<pid_t> tid{0};
  int n = 0;
  uintptr_t pcs[kMaxFrames];
};
Request gReq;
sem_t gAnswered;

void onTaskSignal(int, siginfo_t*, void* ctx) {
  int savedErrno = errno;
  if (gReq.tid.load(std::memory_order_acquire) == static_cast<pid_t>(syscall(SYS_gettid))) {
    int expect = kAsked;
    if (gReq.state.compare_exchange_strong(expect, kWriting, std::memory_order_acquire)) {
      uintptr_t raw[kMaxFrames + 8];
      int n = CaptureStack(raw, kMaxFrames + 8);
      // Start at the interrupted instruction; +1 makes it read like the
      // return addresses that follow (the encoder steps back one byte).
      uintptr_t leaf = static_cast<uintptr_t>(static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_RIP]);
      int from = -1;
      for (int i = 0; i < n; ++i) {
        if (raw[i] == leaf) {
          from = i;
          break;
        }
      }
      int k = 0;
      gReq.pcs[k++] = leaf + 1;
      for (int i = from + 1; from >= 0 && i < n && k < kMaxFrames; ++i) gReq.pcs[k++] = raw[i];
      gReq.n = k;
      gReq.state.store(kAnswered, std::memory_order_release);
      sem_post(&gAnswered);
    }
  }
  errno = savedErrno;
}

std::mutex gMu;  // one collection at a time
bool gInstalled = false;

std::string threadName(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

std::vector<pid_t> threadIds() {
  std::vector<pid_t> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ids.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
    closedir(d);
  }
  return ids;
}

// Waits for the asked thread; false when it did not answer in time.
bool awaitAnswer() {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += kAnswerNanos;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  for (;;) {
    if (gReq.state.load(std::memory_order_acquire) == kAnswered) return true;
    int r = sem_clockwait(&gAnswered, CLOCK_MONOTONIC, &deadline);
    if (r == 0 || errno == EINTR) continue;
    // Timed out: withdraw the request unless the handler is writing it.
    int expect = kAsked;
    if (gReq.state.compare_exchange_strong(expect, kIdle, std::memory_order_acq_rel)) return false;
    while (gReq.state.load(std::memory_order_acquire) != kAnswered) sem_wait(&gAnswered);
    return true;
  }
}

}  // namespace

ProfileData tasksProfile() {
  std::lock_guard l(gMu);
  InitStackCapture();
  if (!gInstalled) {
    sem_init(&gAnswered, 0, 0);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onTaskSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(taskSignal(), &sa, nullptr);
    gInstalled = true;
  }
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  std::map<std::pair<Stack, std::string>, int64_t> groups;
  for (pid_t tid : threadIds()) {
    Stack stack;
    if (tid == self) {
      stack = CurrentStack(0);
    } else {
      while (sem_trywait(&gAnswered) == 0) {
      }
      gReq.n = 0;
      gReq.tid.store(tid, std::memory_order_release);
      gReq.state.store(kAsked, std::memory_order_release);
      if (syscall(SYS_tgkill, getpid(), tid, taskSignal()) != 0) {
        gReq.state.store(kIdle, std::memory_order_release);
        continue;  // the thread has ended
      }
      if (!awaitAnswer()) continue;
      stack.assign(gReq.pcs, gReq.pcs + gReq.n);
      gReq.state.store(kIdle, std::memory_order_release);
    }
    ++groups[{std::move(stack), threadName(tid)}];
  }
  gReq.tid.store(0, std::memory_order_release);

  ProfileData p;
  p.sampleTypes = {{"threads", "count"}};
  p.periodType = {"threads", "count"};
  p.period = 1;
  for (auto& [key, n] : groups) p.samples.push_back(Sample{key.first, {n}, {{"thread", key.second}}});
  return p;
}

}  // namespace rdz::prof
