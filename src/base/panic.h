// The program's panic: an exception for unrecoverable faults.
//
// A Panic carries its message and the stack captured where it was raised, so
// that the robust task runner and the start-up task can report where a task
// failed. Thread-safe: the stack is captured on the raising thread.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace rdz::base {

class Panic : public std::exception {
 public:
  // Captures the current thread's stack (skipping this constructor).
  explicit Panic(std::string message);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  // One frame per line, innermost first.
  const std::string& stack() const { return stack_; }

 private:
  std::string message_;
  std::string stack_;
};

// The stack of the calling thread as text, one frame per line, skipping the
// innermost `skip` frames.
std::string CurrentStack(int skip = 0);

// What a failed body threw: its message and the stack it failed on.
struct Fault {
  std::string what;
  std::string stack;  // one frame per line, innermost first
};

// Runs `body` and catches whatever it throws: the one way to turn a fault
// into a message and a stack. A Panic gives its own message and stack; any
// other exception its what() (anything else: "unknown exception") with the
// stack where it was caught. Thread cancellation is not caught. Nothing when
// `body` returned.
std::optional<Fault> CatchFault(const std::function<void()>& body);

}  // namespace rdz::base

namespace rdz {
using base::Panic;
}  // namespace rdz
