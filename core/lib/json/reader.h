// Strict RFC 8259 JSON reader.
//
// Accepts exactly one value with only JSON white space (space, tab, LF, CR) around it. Nesting deeper
// than 128 arrays/objects is an error, so recursion depth is bounded. Strings must be valid UTF-8 and
// escapes must not produce lone surrogates. Duplicate keys keep their first position and last value.
// Errors read "{description} at line {L} column {C}". Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"

namespace nimbrel::json {

inline constexpr int kMaxDepth = 128;

struct ParseError {
  std::string description;  // e.g. "expected value", "EOF while parsing a value"
  size_t line = 1;          // 1-based
  size_t column = 0;        // 1-based byte column of the offending byte (0 on an empty line)

  // "{description} at line {line} column {column}".
  std::string message() const;
};

std::expected<Value, ParseError> parse(std::string_view text);

// Checks that `text` is one valid JSON document without building a value.
std::expected<void, ParseError> validate(std::string_view text);

}  // namespace nimbrel::json
