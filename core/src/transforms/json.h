// The json_minify transform: removes insignificant white space from a JSON text and nothing else.
//
// `minify_json` does not parse and reprint. Every string, number, escape sequence, literal, key order
// and duplicated key stays exactly as written; only the space, tab, line feed and carriage return
// bytes between tokens are dropped. The input is validated first, so the rewrite can never turn an
// invalid document into a valid one or the reverse. Thread-safety: a pure function.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace nimbrel::json {

// The input without white space between tokens; never longer than the input. An empty input gives an
// empty output without validation. Input that is not exactly one JSON value gives the reader's error.
std::expected<std::string, ParseError> minify_json(std::string_view input);

// `minify_json` of a text already known to be one valid JSON document, without validating it again.
// On other input it still returns (some text, never longer than the input) and reads nothing outside
// it, but the result means nothing.
std::string minify_valid_json(std::string_view valid_json);

// Whether `candidate` is exactly `valid_json` (one valid JSON document) without the white space
// outside its string literals. Then `candidate` is valid JSON too, with the same tokens in the same
// order, so the same keys in the same order: one pass over both texts settles what a validation
// and a key-order comparison would.
bool is_minified_form(std::string_view valid_json, std::string_view candidate);

// The round-trip test of a reversible JSON rewrite (field fold, value dictionary): both texts parse,
// and `reverse` applied to the parsed `output` gives a value equal to the parsed `source`.
bool round_trips_through(std::string_view source, std::string_view output, Value (*reverse)(Value));

}  // namespace nimbrel::json
