// TOON (Token-Oriented Object Notation, format version 3.0) encoder and decoder over json::Value.
//
// TOON writes the JSON data model as indented lines: `key: value` members, `key:` before a nested
// object, inline primitive arrays `key[N]: a,b`, tables for arrays of uniform primitive-only
// objects `key[N]{f1,f2}:` with one row per line, and `- ` list items for every other array.
//
// Encoding is deterministic: members in stored order, an empty array as `key[0]:`, strings quoted
// only when a bare token would read back differently, and the five escapes \\ \" \n \r \t (other
// control characters are written as they are). Numbers are written in plain decimal without an
// exponent: integers exactly, doubles with their shortest round-trip digits padded with zeros
// (1e23 as 100000000000000000000000); a double whose text would otherwise read back as a 64-bit
// integer keeps one fractional zero (1.0 as 1.0, -0.0 as 0.0), so every double reads back as a
// double. Non-finite doubles, which JSON text cannot carry, are written as null.
//
// Decoding is strict: declared lengths and row widths must match, indentation must be a multiple
// of the indent with no tabs, blank lines may not split an array, sibling keys must be distinct,
// and only the five escapes are known. Unquoted `true`, `false`, `null` and JSON number literals
// become those values; a number's kind comes from its token as in the JSON reader (no fraction and
// no exponent: integer; otherwise double; -0.0 reads as 0.0), except that a token too large for a
// double stays a string. Dotted keys stay single keys. Each array header declares its own
// delimiter (`[N]` comma, `[N|]` pipe, `[N<TAB>]` tab). Beyond the format's own checks the decoder
// refuses a key that is neither quoted nor a bare identifier (`^[A-Za-z_][A-Za-z0-9_.]*$`) and a
// lone root primitive that starts with `[` or `{`: an encoder always quotes both, and refusing them
// keeps JSON arrays and objects from reading as TOON.
//
// Nesting is limited to kMaxDepth arrays/objects in both directions, so hostile input cannot
// exhaust the stack. Error messages are stable English phrases; decoding errors name the line.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"

namespace nimbrel::toon {

// Deepest accepted nesting of arrays and objects, the same bound as the JSON reader's.
inline constexpr int kMaxDepth = 128;

struct EncodeOptions {
  int indent = 2;        // spaces per level, >= 1
  char delimiter = ',';  // ',', '|' or '\t': separates inline values, row cells and field names
  // A table's header takes its first item's key order, so items that list the same keys in
  // another order read back in the header's order. With this set, such arrays are written as lists
  // instead, and decoding gives every object its own key order back.
  bool tables_keep_key_order = false;
};

struct EncodeError {
  std::string message;  // e.g. "nesting deeper than 128 levels"
};

// TOON text of `value`, without a final line feed. An empty root object gives empty text.
// Fails only for nesting deeper than kMaxDepth or invalid options.
std::expected<std::string, EncodeError> encode(const json::Value& value,
                                               const EncodeOptions& options = {});

struct DecodeOptions {
  int indent = 2;  // spaces per level, >= 1
  // Every row of a table repeats its header's field names as keys, so a short text with a long
  // field name and many short rows builds a huge value. Decoding fails (with `too_large` set) when
  // the field-name bytes copied into rows add up to more than this.
  uint64_t max_table_key_bytes = UINT64_MAX;
};

struct DecodeError {
  std::string description;  // e.g. "expected 2 values in the row, found 3"
  size_t line = 0;          // 1-based line of the offending text; 0 when not tied to a line
  bool too_large = false;   // the text is valid as far as read, but expands beyond the bound

  // "{description} at line {line}", or the description alone when line is 0.
  std::string message() const;
};

// The value of a TOON document (strict). `text` must be valid UTF-8 (checked) and may not start
// with a byte-order mark. Empty text, or text of blank lines only, is the empty object.
std::expected<json::Value, DecodeError> decode(std::string_view text,
                                               const DecodeOptions& options = {});

}  // namespace nimbrel::toon
