// Test kit: child processes of a test. ChildProcess is the one way to start
// a child and collect its output; the rest is built on it.
//
// ChildProcess runs a program (or, forked without exec, a piece of the
// test), collects what it writes as the options say, lets the test wait for
// output, signal it and read how it ended, and stops and reaps it at
// destruction; it also dies with the test process. StandinProcess runs one
// of the local stand-ins (api_standin, s3_standin) and reads the listening
// port from the first line of its standard output. RunInChild runs a piece
// of the test in a forked child to the end, for code that ends the process
// (an exit status is part of its behaviour).
//
// Waits are bounded by real time: a bound for a failing test, never a pause
// that a passing test runs into.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rdz::testkit {

// How a ChildProcess is run.
struct ChildOptions {
  // What is collected from the child.
  enum class Collect {
    kOutputAndError,  // standard output and error together, in Output()
    kOutput,          // standard output only; standard error stays the test's
    kSeparately,      // standard output in Output(), standard error in ErrorOutput()
    kNothing,         // neither: both go to /dev/null
    kTerminal,        // a new pseudo-terminal is its standard input, output and error (and its session's
                      // controlling terminal): Output() is what it shows, Type() what is typed on it
  };
  Collect collect = Collect::kOutputAndError;
  // The signal Stop (and the destructor) ends the child with. A child that
  // outlives it by `stopGrace` is killed.
  int stopSignal = SIGKILL;
  std::chrono::milliseconds stopGrace = std::chrono::seconds(10);
  // NAME=VALUE entries the program runs with beside the test's environment
  // (replacing a variable of the same name). Not used by forked bodies.
  std::vector<std::string> env;
};

// The status of a forked child whose body returned instead of ending the
// process.
constexpr int kChildReturned = 86;

class ChildProcess {
 public:
  // Runs `program` with `args`.
  ChildProcess(const std::string& program, std::vector<std::string> args, ChildOptions options = {});
  // Forks; the child runs `body` and ends with kChildReturned if the body
  // returns. The body runs in a copy of the test process: it must not use
  // GoogleTest assertions (their failures would stay in the child); print to
  // standard error instead and check the result in the parent.
  ChildProcess(const std::function<void()>& body, ChildOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's pid; 0 or less when it could not be started.
  pid_t pid() const { return pid_; }
  // Sends a signal to the child (nothing once it was reaped).
  void Signal(int sig);
  // Whether the child is still running (one that ended is reaped).
  bool Running();
  // Waits (up to `limit`) until the output contains `text`; returns
  // whether it does.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The same for any condition on the output; it is asked again at every
  // new output.
  bool WaitUntil(const std::function<bool(const std::string& output)>& done, std::chrono::milliseconds limit);
  // Waits for the child to end and for its output to close (up to 10 s, in
  // case a grandchild holds it); returns its raw wait status (-1 when it
  // never started).
  int Wait();
  // Ends the child with the stop signal unless it has ended already, and
  // returns its raw wait status as Wait does.
  int Stop();
  // Everything the child wrote so far to what Output collects (all of it
  // once Wait returned).
  std::string Output();
  // Its standard error, with Collect::kSeparately.
  std::string ErrorOutput();
  // With Collect::kTerminal: types `keys` on the child's terminal; whether
  // they were all written.
  bool Type(const std::string& keys);

 private:
  struct Stream {
    std::string text;
    bool eof = true;
    std::thread reader;
  };
  // Forks with the pipes the options ask for; the child runs `inChild`,
  // which must not return.
  void start(const std::function<void()>& inChild);
  void collect(Stream& s, int fd);

  ChildOptions options_;
  pid_t pid_ = 0;
  bool reaped_ = false;
  bool drained_ = false;  // Wait has waited for the output to close
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  Stream out_, err_;
  int terminal_ = -1;  // the terminal's master side, for Type
};

// A local stand-in as a child: its standard output is collected (its
// standard error stays the test's); it is stopped with SIGTERM and reaped
// at destruction.
class StandinProcess {
 public:
  // Starts `program` with `args`; waits (up to 10 s) for the port line.
  StandinProcess(const std::string& program, std::vector<std::string> args);

  // The listening port; 0 when the child did not start.
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Stops the child (SIGTERM), reads its output to the end and returns its
  // exit status (-1 when it did not exit normally). Later calls return the
  // same status.
  int Stop();
  // Waits (up to 10 s) until the output contains `text`; returns the output.
  std::string WaitFor(const std::string& text);
  // Waits (up to `limit`) until `done(output)` holds; it is asked again at
  // every new output. Returns whether it held.
  bool WaitUntil(const std::function<bool(const std::string& output)>& done, std::chrono::milliseconds limit) {
    return child_.WaitUntil(done, limit);
  }
  std::string Output() { return child_.Output(); }

 private:
  ChildProcess child_;
  int port_ = 0;
};

// What a child run by RunInChild did.
struct ChildResult {
  int status = -1;  // its exit status; -1 when a signal ended it
  std::string out;  // what it wrote to standard output
  std::string err;  // and to standard error
};

// Runs `body` in a forked ChildProcess with standard output and error
// collected separately, and waits for the child to end.
ChildResult RunInChild(const std::function<void()>& body);

}  // namespace rdz::testkit
