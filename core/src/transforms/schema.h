// Schema compaction: every "examples" list of a JSON document is cut down to its first entries.
//
// Any object member whose key is exactly "examples" and whose value is an array keeps only its first
// `max_examples` items, wherever it stands (nested lists inside the kept examples included). The
// document is written back as compact JSON, so the output is minified even when nothing was cut.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"

namespace nimbrel::schema {

// "invalid json: {reader message}".
struct SchemaCompactionError {
  std::string message;
};

// Parses `input` (empty input is an error like any other invalid JSON), shortens the example lists
// and writes compact JSON.
std::expected<std::string, SchemaCompactionError> compact_schema(std::string_view input,
                                                                 size_t max_examples);

// The in-place rewrite on a parsed value.
void shorten_examples(json::Value& value, size_t max_examples);

}  // namespace nimbrel::schema
