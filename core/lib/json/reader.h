// Strict RFC 8259 JSON reader.
//
// Accepts exactly one value with only JSON white space (space, tab, LF, CR) around it. Nesting deeper
// than 128 arrays/objects is an error, so recursion depth is bounded. Strings must be valid UTF-8 and
// escapes must not produce lone surrogates. Duplicate keys keep their first position and last value
// (unless ParseOptions refuses them).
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

struct ParseOptions {
  // An object that names a member twice is an error ("repeated object key", at the opening quote of
  // the second name) rather than keeping the first position and the last value. For records read
  // back by their writer, where a repeated name can only mean a damaged or forged file.
  bool reject_repeated_keys = false;
};

// parse with options; parse(text) is parse(text, {}).
std::expected<Value, ParseError> parse(std::string_view text, ParseOptions options);

// Checks that `text` is one valid JSON document without building a value.
std::expected<void, ParseError> validate(std::string_view text);

// Whether `text` is one valid JSON document whose value `equals` `expected`: the same answer as
// parsing it and comparing, without building its value, so that a document can be checked against
// a parsed one while only one of them is held in memory.
bool matches(std::string_view text, const Value& expected);

// Receives the member names of a document as `visit_keys` reads them.
class KeyVisitor {
 public:
  virtual ~KeyVisitor() = default;
  virtual void key(std::string_view name) = 0;
};

// How a pass of `visit_keys` or `rewrite_compact` ended.
enum class KeyScan {
  kDone,         // the text is valid; every name was visited (all of it was written)
  kInvalid,      // the text is not one valid JSON document
  kRepeatedKey,  // an object repeats a name; the pass stopped there
};

// Hands every object member name of `text` (decoded) to `visitor`, depth first in document order,
// a parent's name before the names inside its value, without building the value. While no object
// repeats a name, these are exactly the names of the parsed value in that order; the pass stops at
// the first repeated name, from where the parsed value (first position, last value) would differ.
KeyScan visit_keys(std::string_view text, KeyVisitor& visitor);

// Appends to `out` the compact form of `text` (what `write_compact` writes for its parsed value)
// as it reads, without building the value. Duplicate names need the built value (first position,
// last value), so the pass stops at the first repeated name; on kInvalid and kRepeatedKey `out`
// holds a partial text.
KeyScan rewrite_compact(std::string_view text, std::string& out);

}  // namespace nimbrel::json
