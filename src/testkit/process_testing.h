// Test kit: child processes of a test.
//
// StandinProcess runs one of the local stand-ins (api_standin, s3_standin),
// collects its standard output, and reads the listening port from the first
// line; it is stopped with SIGTERM and reaped at destruction. ChildProcess
// runs any program and lets the test signal it and read how it ended.
// RunInChild runs a piece of the test in a forked child, for code that ends
// the process (an exit status is part of its behaviour).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rdz::testkit {

class StandinProcess {
 public:
  // Starts `program` with `args`; waits (up to 10 s) for the port line.
  StandinProcess(const std::string& program, std::vector<std::string> args);
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  // The listening port; 0 when the child did not start.
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Stops the child (SIGTERM) and returns its exit status (-1 when it did
  // not exit normally). Later calls return the same status.
  int Stop();
  // Waits (up to 10 s) until the output contains `text`; returns the output.
  std::string WaitFor(const std::string& text);
  // Waits (up to `limit` of real time, a bound for a failing test) until
  // `done(output)` holds; it is asked again at every new output. Returns
  // whether it held.
  bool WaitUntil(const std::function<bool(const std::string& output)>& done, std::chrono::milliseconds limit);
  std::string Output();

 private:
  pid_t pid_ = 0;
  int status_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
};

// What a child run by RunInChild did.
struct ChildResult {
  int status = -1;  // its exit status; -1 when a signal ended it
  std::string out;  // what it wrote to standard output
  std::string err;  // and to standard error
};

// The status of a child whose body returned instead of ending the process.
constexpr int kChildReturned = 86;

// Forks; the child runs `body` with standard output and error captured and
// ends with kChildReturned if the body returns. Waits for the child to end.
// The body runs in a copy of the test process: it must not use GoogleTest
// assertions (their failures would stay in the child); print to standard
// error instead and check the result in the parent.
ChildResult RunInChild(const std::function<void()>& body);

// A child process of a test: runs `program` with `args`, its standard output
// and error collected together. Killed (SIGKILL) and reaped at destruction
// if it is still running; it also dies with the test process.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, std::vector<std::string> args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends a signal to the child.
  void Signal(int sig);
  // Waits (up to `limit` of real time, a bound for a failing test) until the
  // output contains `text`; returns whether it does.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The same for any condition on the output.
  bool WaitUntil(const std::function<bool(const std::string& output)>& done, std::chrono::milliseconds limit);
  // Waits for the child to end and returns its raw wait status.
  int Wait();
  // Everything the child wrote so far (all of it once Wait returned).
  std::string Output();

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
};

}  // namespace rdz::testkit
