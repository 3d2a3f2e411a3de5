/*
 * Starts a helper program with its stdout on a pipe and collects the output on a reader thread.
 * The constructor returns after the first line, which gives the port, or when the output ends or
 * ten seconds pass. The reader and the waiting methods share the output and the end-of-file flag
 * under one mutex.
 */
#include "testkit/process_testing.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace rdz::testkit {

StandinProcess::StandinProcess(const std::string& program, std::vector<std::string> args) {
  int out[2];
  if (pipe(out) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // A test that aborts (a failed assertion under a sanitizer) must not leave the
    // stand-in running: it holds the test's stderr open and the runner would wait on it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; a child already
    // handed to process 1 exits by itself.
    if (getppid() == 1) _exit(127);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    std::string bin = program;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  reader_ = std::thread([this, fd = out[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lock(mu_);
      output_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  });
  std::string first = WaitFor("\n");
  // atoi stops at the first non-digit, so "8080\n" gives 8080; output without a leading number
  // gives 0.
  port_ = std::atoi(first.c_str());
}

StandinProcess::~StandinProcess() {
  // The child has to end first: the reader leaves its loop only when the pipe reaches its end.
  Stop();
  if (reader_.joinable()) reader_.join();
}

int StandinProcess::Stop() {
  // A second call finds pid_ cleared and returns the saved status.
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  int st = 0;
  waitpid(pid_, &st, 0);
  pid_ = 0;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return status_;
}

std::string StandinProcess::WaitFor(const std::string& text) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return eof_ || output_.find(text) != std::string::npos; });
  return output_;
}

bool StandinProcess::WaitUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // End of file also ends the wait, so the condition is checked once more to tell success from a
  // program that quit early.
  return cv_.wait_for(lock, limit, [&] { return eof_ || done(output_); }) && done(output_);
}

std::string StandinProcess::Output() {
  std::lock_guard lock(mu_);
  return output_;
}

}  // namespace rdz::testkit
