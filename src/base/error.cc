/*
 * Renders errors and statuses as short text for test output. A failed status prints exactly as the
 * error it holds.
 */
#include "base/error.h"

#include <ostream>

namespace rdz::base {

namespace {

const char* kindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::kGeneric:
      return "generic";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kCanceled:
      return "canceled";
    case ErrorKind::kEOF:
      return "EOF";
    case ErrorKind::kReset:
      return "reset";
    case ErrorKind::kClosed:
      return "closed";
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kBusy:
      return "busy";
    case ErrorKind::kInvalid:
      return "invalid";
  }
  // Reached only by a value that is no enumerator; with no default case, compilers can warn when a
  // new kind lacks a name.
  return "?";
}

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in Error's namespace.
void PrintTo(const Error& e, std::ostream* os) {
  *os << "Error(" << kindName(e.kind()) << ": \"" << e.message() << "\")";
}

void PrintTo(const Status& st, std::ostream* os) {
  if (st.ok()) {
    *os << "OK";
  } else {
    PrintTo(st.error(), os);
  }
}

}  // namespace rdz::base
