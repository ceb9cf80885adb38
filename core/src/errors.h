// The error value of every fallible engine operation.
//
// A `NimbrelError` is a kind plus a final message text: callers never rewrite the text, the Python
// binding passes it to the exception unchanged. Errors are plain values, moved and never shared.
// Thread-safety: a value type, no shared state.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace nimbrel {

enum class ErrorKind : unsigned char {
  kInvalidInput,
  kSafety,
  kSafetyReserved,  // second safety kind: never produced, mapped like kSafety
  kEstimator,
  kConfig,
  kInternal,
  kIo,
};

struct NimbrelError {
  ErrorKind kind;
  // For kIo: the operating system's display text, e.g. "Permission denied (os error 13)".
  std::string message;
  // For kIo from a failed system call: its errno and the path it failed on (0 and empty for every
  // other error).
  int os_errno = 0;
  std::string path;

  static NimbrelError InvalidInput(std::string m) { return {ErrorKind::kInvalidInput, std::move(m), 0, {}}; }
  static NimbrelError Safety(std::string m) { return {ErrorKind::kSafety, std::move(m), 0, {}}; }
  static NimbrelError Estimator(std::string m) { return {ErrorKind::kEstimator, std::move(m), 0, {}}; }
  static NimbrelError Config(std::string m) { return {ErrorKind::kConfig, std::move(m), 0, {}}; }
  static NimbrelError Internal(std::string m) { return {ErrorKind::kInternal, std::move(m), 0, {}}; }
  // An I/O error from an errno value: "<strerror text> (os error N)", with os_errno set.
  static NimbrelError Io(int errno_value);
  // The same for a call that failed on `path`; the message does not change.
  static NimbrelError Io(int errno_value, std::string path);
  static NimbrelError Io(std::string m) { return {ErrorKind::kIo, std::move(m), 0, {}}; }
};

template <typename T>
using Result = std::expected<T, NimbrelError>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<NimbrelError> Fail(NimbrelError e) { return std::unexpected(std::move(e)); }

}  // namespace nimbrel
