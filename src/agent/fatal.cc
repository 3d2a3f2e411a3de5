#include "agent/fatal.h"

#include <execinfo.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "base/panic.h"

namespace rdz::agent {
namespace {

using namespace std::chrono_literals;

// Ends the process with `code` after 5 seconds, whatever the caller does.
void startWatchdog(int code) {
  std::thread([code] {
    base::RealClock()->SleepFor(5s);
    _exit(code);
  }).detach();
}

// --- crash trace: everything below runs inside a signal handler and uses
// only async-signal-safe calls, on memory prepared at installation.

int gCrashFd = 2;
long gUtcOffset = 0;  // seconds east of UTC when the handler was installed

// Appends to a fixed buffer, silently cutting what does not fit.
struct Buf {
  char data[512];
  size_t len = 0;
  void put(const char* s) {
    while (*s && len < sizeof data) data[len++] = *s++;
  }
  void putChar(char c) {
    if (len < sizeof data) data[len++] = c;
  }
  void putUint(uint64_t v, int width = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) putChar('0');
    while (n > 0) putChar(digits[--n]);
  }
  void putHex(uintptr_t v) {
    put("0x");
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    while (n > 0) putChar(digits[--n]);
  }
  // The local date and time as the logger writes it: "YYYY/MM/DD HH:MM:SS ".
  void putDate() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t t = ts.tv_sec + gUtcOffset;
    int64_t days = t / 86400, secs = t % 86400;
    if (secs < 0) {
      secs += 86400;
      --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    putUint(static_cast<uint64_t>(y), 4);
    putChar('/');
    putUint(static_cast<uint64_t>(m), 2);
    putChar('/');
    putUint(static_cast<uint64_t>(d), 2);
    putChar(' ');
    putUint(static_cast<uint64_t>(secs / 3600), 2);
    putChar(':');
    putUint(static_cast<uint64_t>(secs / 60 % 60), 2);
    putChar(':');
    putUint(static_cast<uint64_t>(secs % 60), 2);
    putChar(' ');
  }
};

const char* crashName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV (segmentation fault)";
    case SIGBUS:
      return "SIGBUS (bus error)";
    case SIGFPE:
      return "SIGFPE (arithmetic exception)";
    case SIGILL:
      return "SIGILL (illegal instruction)";
    case SIGABRT:
      return "SIGABRT (aborted)";
    default:
      return "signal";
  }
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void onCrash(int sig, siginfo_t* info, void*) {
  int savedErrno = errno;
  Buf b;
  b.putDate();
  b.put("[FATAL] pid[");
  b.putUint(static_cast<uint64_t>(getpid()));
  b.put("] crash: ");
  b.put(crashName(sig));
  if (info != nullptr && info->si_code <= 0) {
    // Sent by a process (kill, raise, abort), not raised by a fault.
    b.put(" sent by pid ");
    b.putUint(static_cast<uint64_t>(info->si_pid));
  } else {
    b.put(" at address ");
    b.putHex(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
  }
  b.put("; stack of the faulting thread:\n");
  writeAll(gCrashFd, b.data, b.len);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, gCrashFd);
  // The handler was reset to the default action on entry (SA_RESETHAND).
  // A fault happens again when the instruction is retried; a signal that
  // was sent is sent again here, and the default action ends the process
  // as soon as the handler returns and unblocks it.
  if (info == nullptr || info->si_code <= 0) raise(sig);
  errno = savedErrno;
}

}  // namespace

void logFatal(const std::string& text, const log::SourceLoc& where) {
  int level = log::GetLevel();
  if (level <= log::kDisabled) return;
  // From INFO up the logger adds the process id itself.
  if (level >= log::kInfo) {
    log::Output(log::kFatal, "FATAL", text, where);
  } else {
    log::Output(log::kFatal, "FATAL", Sprintf("pid[%d] %s", getpid(), text), where);
  }
}

void fatalExit(int code, const std::string& text, const log::SourceLoc& where) {
  startWatchdog(code);
  logFatal(text, where);
  _exit(code);
}

void CatchPanic(const std::function<void()>& body) {
  auto fault = base::CatchFault(body);
  if (!fault) return;
  std::string& stack = fault->stack;
  while (!stack.empty() && stack.back() == '\n') stack.pop_back();
  fatalExit(kPanicExitStatus, log::detail::lineText("PANIC:", fault->what, stack), log::SourceLoc::current());
}

void InstallCrashHandler(int fd) {
  gCrashFd = fd;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  gUtcOffset = tm.tm_gmtoff;
  // The first backtrace call may load the unwinder and allocate; do it here
  // rather than inside the handler.
  void* frame[1];
  backtrace(frame, 1);

  static constexpr size_t kAltStackSize = 64 * 1024;
  static void* altStack = std::malloc(kAltStackSize);  // kept for the life of the process
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = kAltStackSize;
  if (ss.ss_sp != nullptr) sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = onCrash;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace rdz::agent
