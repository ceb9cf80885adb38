// JSON value dictionary: repeated large values are stored once and referenced by position.
//
// Every string, array or object whose compact JSON text is longer than 23 bytes and occurs at least
// twice (by exact compact text, so member order matters) becomes an entry of "__nb_dict__"; each of
// its places in the document becomes {"__nb_ref__":position}. Entries are numbered in order of
// first appearance in a depth-first, left-to-right walk, and a repeated subtree is replaced whole,
// so values repeated only inside it get no entry of their own. The output is the frame
// {"__nb_dict__":[entries...],"__nb_data__":document}; with no entry the input comes back byte for
// byte. `restore` recognises the frame at the root only and expands in-range references.
//
// Equal texts are found without serialising every subtree: each distinct subtree text gets a small
// id, computed bottom-up from the ids of its children (hash-consing), so the whole analysis is linear
// in the size of the document instead of proportional to size times depth.
//
// Thread-safety: pure functions; working tables live for one call.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"

namespace nimbrel::json_dict {

inline constexpr std::string_view kDictKey = "__nb_dict__";
inline constexpr std::string_view kDataKey = "__nb_data__";
inline constexpr std::string_view kRefKey = "__nb_ref__";

// Values whose compact text is at most this many bytes are never entries.
inline constexpr size_t kMaxInlineBytes = 23;

// From `dict_json`: the JSON reader's message. From `undict_json`: "invalid json: {reader message}".
struct JsonDictError {
  std::string message;
};

// The transform. Empty input gives empty output.
std::expected<std::string, JsonDictError> dict_json(std::string_view input);

// The transform of a non-empty `input` whose parse tree `parsed` (json::parse(input)) is already
// at hand; it is consumed. Gives what dict_json gives.
std::string dict_json_parsed(std::string_view input, json::Value parsed);

// The inverse: `restore`, then compact JSON. Empty input gives empty output.
std::expected<std::string, JsonDictError> undict_json(std::string_view input);

// True when both texts parse and restoring `output` gives a value equal to `source`.
bool round_trips(std::string_view source, std::string_view output);

// The dictionary rewrite on a parsed value (the frame, or the value unchanged when nothing repeats).
// `changed` tells which.
json::Value dict_value(json::Value value, bool* changed = nullptr);

// Whether `restore` recognises `value` as a dictionary frame: an object of exactly the two members
// "__nb_dict__" (an array) and "__nb_data__".
bool is_frame(const json::Value& value);

// Whether restoring `frame` replaces at least one reference: a "__nb_ref__" object in its data
// whose position is within the entries. False for anything that is not a frame.
bool has_references(const json::Value& frame);

// Expands a dictionary frame at the root; any other value is returned unchanged.
json::Value restore(json::Value value);

// `restore` for text from outside: a small frame can reference a large entry a million times, so
// the expansion is refused (with a message) when the entries it would copy exceed `max_bytes` of
// compact JSON text.
std::expected<json::Value, JsonDictError> restore_bounded(json::Value value, uint64_t max_bytes);

}  // namespace nimbrel::json_dict
