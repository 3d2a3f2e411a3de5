// Error values and results.
//
// Operations that can fail return Result<T> (a tl::expected<T, Error>) or
// Status: ok() on success, else the Error. An Error carries the exact message
// text that callers log or wrap, and a kind for the few failures callers
// branch on. Errors and statuses are plain values: copyable,
// thread-compatible.
#pragma once

#include <cassert>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace rdz::base {

enum class ErrorKind {
  kGeneric,
  kTimeout,   // a deadline passed; the text contains "i/o timeout"
  kCanceled,  // the operation was cancelled by its caller
  kEOF,       // the peer or input ended cleanly
  kReset,     // the peer reset the connection, or it broke while writing
  kClosed,    // the object was closed locally
  kNotFound,  // a file, key or path does not exist
  kBusy,      // held by someone else (a lock taken by another process)
  kInvalid,   // a value its setting refuses: out of range, or a path with a NUL byte
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool IsTimeout() const { return kind_ == ErrorKind::kTimeout; }

  // A new error whose text is prefix + ": " + this text, keeping the kind.
  Error Wrap(const std::string& prefix) const { return Error(prefix + ": " + message_, kind_); }

  bool operator==(const Error& o) const { return message_ == o.message_ && kind_ == o.kind_; }

 private:
  std::string message_;
  ErrorKind kind_;
};

template <class T>
using Result = tl::expected<T, Error>;

// The outcome of an operation that yields no value: ok(), or the Error.
// It does not convert to bool, so a check reads the way it is meant:
// `if (!st.ok())`. An Error converts to a failed Status, so `return Error(...)`
// and `return err;` work; success is `OkStatus()` (or `Status()`).
class Status {
 public:
  Status() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): an Error is a failed status
  Status(Error e) : error_(std::move(e)) {}

  bool ok() const { return !error_.has_value(); }

  // The error; only when !ok().
  const Error& error() const& {
    assert(error_);
    return *error_;
  }
  Error& error() & {
    assert(error_);
    return *error_;
  }
  Error&& error() && {
    assert(error_);
    return std::move(*error_);
  }
  const Error& operator*() const& { return error(); }
  Error& operator*() & { return error(); }
  Error&& operator*() && { return std::move(*this).error(); }
  const Error* operator->() const { return &error(); }
  Error* operator->() { return &error(); }

  bool operator==(const Status&) const = default;

 private:
  std::optional<Error> error_;
};

inline Status OkStatus() { return Status(); }

// Test printers: "OK", or the error's kind and text.
void PrintTo(const Error& e, std::ostream* os);
void PrintTo(const Status& st, std::ostream* os);

inline tl::unexpected<Error> Err(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> Err(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace rdz::base

namespace rdz {
using base::Err;
using base::Error;
using base::ErrorKind;
using base::OkStatus;
using base::Result;
using base::Status;
}  // namespace rdz
