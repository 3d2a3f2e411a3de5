/*
 * Records call stacks as text and turns exceptions into a message with a stack. A Panic takes its
 * stack while it is constructed, so the trace shows where it was raised; for other exceptions
 * CatchFault takes the stack in the handler, after unwinding has dropped the failing frames.
 */
#include "base/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace rdz::base {
namespace {

// Turns "binary(_ZN3foo3barEv+0x12) [0x...]" into "binary(foo::bar()+0x12) [0x...]".
std::string demangleFrame(const char* frame) {
  std::string s(frame);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol name, such as "binary(+0x12)", has nothing to demangle and is
  // returned unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                             std::free);
  if (status != 0 || !out) return s;
  return s.substr(0, open + 1) + out.get() + s.substr(plus);
}

}  // namespace

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // Skip this function itself as well.
  for (int i = skip + 1; i < n; ++i) {
    out += symbols ? demangleFrame(symbols[i]) : std::string("?");
    out += '\n';
  }
  // One malloc'ed block holds the array and its strings, so a single free releases both; a null
  // pointer is allowed.
  std::free(symbols);
  return out;
}

Panic::Panic(std::string message) : message_(std::move(message)), stack_(CurrentStack(1)) {}

std::optional<Fault> CatchFault(const std::function<void()>& body) {
  // Handler order matters. Panic derives from std::exception, so it must come first or its own
  // stack would be lost, and catch (...) must not swallow a forced unwind.
  try {
    body();
    return std::nullopt;
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must go on
  } catch (const Panic& p) {
    return Fault{p.message(), p.stack()};
  } catch (const std::exception& e) {
    return Fault{e.what(), CurrentStack()};
  } catch (...) {
    return Fault{"unknown exception", CurrentStack()};
  }
}

}  // namespace rdz::base
