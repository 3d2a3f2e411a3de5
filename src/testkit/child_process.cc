#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "testkit/process_testing.h"

namespace rdz::testkit {
namespace {

using Collect = ChildOptions::Collect;

ChildOptions collecting(Collect what, int stopSignal = SIGKILL) {
  ChildOptions o;
  o.collect = what;
  o.stopSignal = stopSignal;
  return o;
}

// Whether the child `pid` ends within `limit`; it is not reaped. False too
// when the kernel cannot say (no pidfd).
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int r;
  while ((r = poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  close(fd);
  return r > 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args, ChildOptions options)
    : options_(options) {
  start([&] {
    std::vector<char*> argv;
    std::string bin = program;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is built here rather than changed with setenv, whose
    // lock another thread of the test may have held at the fork.
    auto replaced = [&](std::string_view entry) {
      const std::string_view name = entry.substr(0, entry.find('=') + 1);  // with the "="
      for (const auto& a : options_.env) {
        if (std::string_view(a).substr(0, name.size()) == name) return true;
      }
      return false;
    };
    std::vector<std::string> added = options_.env;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!replaced(*e)) envp.push_back(*e);
    }
    for (auto& a : added) envp.push_back(a.data());
    envp.push_back(nullptr);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  });
}

ChildProcess::ChildProcess(const std::function<void()>& body, ChildOptions options) : options_(options) {
  start([&] {
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(kChildReturned);
  });
}

void ChildProcess::start(const std::function<void()>& inChild) {
  // out: the pipe of what Output collects; err: of ErrorOutput.
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  const Collect c = options_.collect;
  auto closeAll = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) close(fd);
    }
  };
  // A terminal: out[0] is its master side, out[1] its slave's name.
  std::string slave;
  if (c == Collect::kTerminal) {
    out[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (out[0] < 0) return;
    char name[128];
    if (grantpt(out[0]) != 0 || unlockpt(out[0]) != 0 || ptsname_r(out[0], name, sizeof name) != 0) {
      closeAll();
      return;
    }
    slave = name;
    terminal_ = fcntl(out[0], F_DUPFD_CLOEXEC, 0);
  } else if (c != Collect::kNothing && pipe(out) != 0) {
    return;
  }
  if (c == Collect::kSeparately && pipe(err) != 0) {
    closeAll();
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) {
    closeAll();
    return;
  }
  if (pid_ == 0) {
    // A test that aborts (a failed assertion under a sanitizer) must not
    // leave the child running: it may hold the test's standard error open
    // and the test runner would wait on it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(127);
    switch (c) {
      case Collect::kOutputAndError:
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        break;
      case Collect::kOutput:
        dup2(out[1], STDOUT_FILENO);
        break;
      case Collect::kSeparately:
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        break;
      case Collect::kNothing:
        if (int devnull = open("/dev/null", O_RDWR); devnull >= 0) {
          dup2(devnull, STDOUT_FILENO);
          dup2(devnull, STDERR_FILENO);
          close(devnull);
        }
        break;
      case Collect::kTerminal:
        // A session of its own, whose controlling terminal the slave
        // becomes when it is opened.
        setsid();
        if (int tty = open(slave.c_str(), O_RDWR); tty >= 0) {
          for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(tty, fd);
          if (tty > STDERR_FILENO) close(tty);
        }
        break;
    }
    closeAll();
    inChild();
    _exit(127);
  }
  if (out[1] >= 0) close(out[1]);
  if (err[1] >= 0) close(err[1]);
  if (out[0] >= 0) collect(out_, out[0]);
  if (err[0] >= 0) collect(err_, err[0]);
}

void ChildProcess::collect(Stream& s, int fd) {
  s.eof = false;
  s.reader = std::thread([this, &s, fd] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n < 0) continue;
      std::lock_guard lock(mu_);
      s.text.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mu_);
    s.eof = true;
    cv_.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  Stop();
  for (Stream* s : {&out_, &err_}) {
    if (s->reader.joinable()) s->reader.join();
  }
  if (terminal_ >= 0) close(terminal_);
}

bool ChildProcess::Type(const std::string& keys) {
  if (terminal_ < 0) return false;
  return ::write(terminal_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
  reaped_ = true;
  status_ = st;
  return false;
}

bool ChildProcess::WaitFor(const std::string& text, std::chrono::milliseconds limit) {
  return WaitUntil([&](const std::string& out) { return out.find(text) != std::string::npos; }, limit);
}

bool ChildProcess::WaitUntil(const std::function<bool(const std::string& output)>& done,
                             std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return done(out_.text) || out_.eof; }) && done(out_.text);
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (!drained_) {
    // Its output ends with it (unless a grandchild holds the pipe).
    bool ended;
    {
      std::unique_lock lock(mu_);
      ended = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return out_.eof && err_.eof; });
    }
    drained_ = true;
    // Readers that have seen the end are joined now, not at destruction: a
    // finished thread left unjoined while the test forks again would be
    // reported as leaked by the thread sanitizer in that child.
    if (ended) {
      for (Stream* st : {&out_, &err_}) {
        if (st->reader.joinable()) st->reader.join();
      }
    }
  }
  return status_;
}

int ChildProcess::Stop() {
  if (Running()) {
    kill(pid_, options_.stopSignal);
    if (options_.stopSignal != SIGKILL && !endsWithin(pid_, options_.stopGrace)) kill(pid_, SIGKILL);
  }
  return Wait();
}

std::string ChildProcess::Output() {
  std::lock_guard lock(mu_);
  return out_.text;
}

std::string ChildProcess::ErrorOutput() {
  std::lock_guard lock(mu_);
  return err_.text;
}

StandinProcess::StandinProcess(const std::string& program, std::vector<std::string> args)
    : child_(program, std::move(args), collecting(Collect::kOutput, SIGTERM)) {
  port_ = std::atoi(WaitFor("\n").c_str());
}

int StandinProcess::Stop() {
  const int st = child_.Stop();
  return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string StandinProcess::WaitFor(const std::string& text) {
  child_.WaitFor(text);
  return child_.Output();
}

ChildResult RunInChild(const std::function<void()>& body) {
  ChildProcess child(body, collecting(Collect::kSeparately));
  ChildResult r;
  if (child.pid() <= 0) return r;
  const int st = child.Wait();
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = child.Output();
  r.err = child.ErrorOutput();
  return r;
}

}  // namespace rdz::testkit
