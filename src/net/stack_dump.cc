/*
 * Collects the dump in an anonymous memory file: the requesting thread writes a heading for each
 * thread id, signals that thread, and waits for the handler to append its frames through the same
 * descriptor. gDumpFd hands the descriptor to the handler, and gDone hands the turn back to the
 * requester. When the list is done, the file is read back into the returned string.
 */
#include "net/stack_dump.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace rdz::net {
namespace {

std::atomic<int> gDumpFd{-1};
std::atomic<bool> gDone{false};

void onDumpSignal(int) {
  // The interrupted code may be about to read errno, so the handler puts it back before returning.
  int saved = errno;
  int fd = gDumpFd.load();
  if (fd >= 0) {
    void* frames[64];
    int n = backtrace(frames, 64);
    // Writes straight to the descriptor; backtrace_symbols would allocate, which a handler must
    // not do while the interrupted thread may hold the heap's lock.
    backtrace_symbols_fd(frames, n, fd);
  }
  gDone.store(true);
  errno = saved;
}

std::string threadName(long tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/comm";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return "?";
  char buf[64] = {};
  if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
  std::fclose(f);
  std::string s = buf;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

int StackDumpSignal() { return SIGRTMIN + 6; }

Result<std::string> AllThreadStacks() {
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  static bool installed = [] {
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder outside any signal handler
    struct sigaction sa {};
    sa.sa_handler = onDumpSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(StackDumpSignal(), &sa, nullptr) == 0;
  }();
  if (!installed) return Err(std::string("cannot install the stack dump handler: ") + std::strerror(errno));

  int fd = memfd_create("stacks", MFD_CLOEXEC);
  if (fd < 0) return Err(std::string("memfd_create: ") + std::strerror(errno));
  std::vector<long> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(std::strtol(e->d_name, nullptr, 10));
    }
    closedir(d);
  }
  pid_t pid = getpid();
  gDumpFd.store(fd);
  for (long tid : tids) {
    writeAll(fd, "thread " + std::to_string(tid) + " (" + threadName(tid) + "):\n");
    // Cleared before the signal goes out: clearing it afterwards could erase a quick answer and
    // cost the full second of waiting.
    gDone.store(false);
    if (syscall(SYS_tgkill, pid, tid, StackDumpSignal()) != 0) continue;  // the thread has ended
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!gDone.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!gDone.load()) writeAll(fd, "(no answer)\n");
    writeAll(fd, "\n");
  }
  gDumpFd.store(-1);
  // A handler that answers late has nowhere to write now.
  std::string out;
  off_t size = lseek(fd, 0, SEEK_END);
  if (size > 0) {
    out.resize(static_cast<size_t>(size));
    ssize_t n = pread(fd, out.data(), out.size(), 0);
    // pread may return less than asked, or fail, so the string is cut to the bytes really read.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  return out;
}

}  // namespace rdz::net
