// TOON tables straight from the data: a JSON document written as TOON of its own value.
//
// The preset's rows fold arrays of records into column/row frames; written as TOON, those frames
// are lists of lists. TOON of the data itself writes the same arrays as TOON tables (a header
// naming the fields, then one line of values per record), which is what TOON is made for. The
// output is plain TOON, read back by the TOON decoder. An array whose records list their keys in
// different orders is written as a list, so that every object reads back in its own order.
//
// A document that may spell the engine's frame keys is declined: decoding TOON expands them.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "json/value.h"

namespace nimbrel::toon_tables {

// The TOON text of a valid JSON document, or nothing (frame keys, nesting too deep, or an empty
// text: an empty object).
std::optional<std::string> encode(std::string_view json_text);

// Compact JSON of a TOON text, as the engine decodes TOON. Errors: those of codec::decode.
Result<std::string> decode(std::string_view toon_text);

// Whether `toon_text` decodes to the data of `json_text` with its keys in the same order.
bool round_trips(std::string_view json_text, std::string_view toon_text);

// Plain TOON has no marks of its own: the engine reads it as TOON.
bool is_form(std::string_view text);

// Whether `value` is the data of the JSON document `json_text` with its keys in the same order.
bool holds_data_of(std::string_view json_text, const json::Value& value);

// Value equality that also requires every object's members in the same order.
bool same_in_order(const json::Value& a, const json::Value& b);

}  // namespace nimbrel::toon_tables
