#pragma once

#include <string>
#include <utility>

namespace kiv::backoff {

/// What kind of failure an error is; the context kinds are how a retry ends early.
enum class ErrorKind { None, Failure, Canceled, DeadlineExceeded };

/// An error value: empty when kind is None. A permanent error stops a retry at once.
struct Error {
  ErrorKind kind = ErrorKind::None;
  std::string text;
  bool permanent = false;

  /// Returns true when this holds an error.
  explicit operator bool() const { return kind != ErrorKind::None; }
  /// Returns true when the error is the end of a context's deadline.
  bool IsDeadline() const { return kind == ErrorKind::DeadlineExceeded; }
};

/// Returns a plain failure with the text.
inline Error Failure(std::string text) {
  return Error{ErrorKind::Failure, std::move(text), false};
}

/// Wraps an error so that a retry gives up on it; its text stays the wrapped error's text.
inline Error Permanent(Error inner) {
  inner.permanent = true;
  return inner;
}

/// Returns the error a permanent error wraps (the error itself when it is not permanent).
inline Error Unwrap(Error e) {
  e.permanent = false;
  return e;
}

} // namespace kiv::backoff
