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

  static NimbrelError InvalidInput(std::string m) { return {ErrorKind::kInvalidInput, std::move(m)}; }
  static NimbrelError Safety(std::string m) { return {ErrorKind::kSafety, std::move(m)}; }
  static NimbrelError Estimator(std::string m) { return {ErrorKind::kEstimator, std::move(m)}; }
  static NimbrelError Config(std::string m) { return {ErrorKind::kConfig, std::move(m)}; }
  static NimbrelError Internal(std::string m) { return {ErrorKind::kInternal, std::move(m)}; }
  // An I/O error from an errno value: "<strerror text> (os error N)".
  static NimbrelError Io(int errno_value);
  static NimbrelError Io(std::string m) { return {ErrorKind::kIo, std::move(m)}; }
};

template <typename T>
using Result = std::expected<T, NimbrelError>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<NimbrelError> Fail(NimbrelError e) { return std::unexpected(std::move(e)); }

}  // namespace nimbrel
