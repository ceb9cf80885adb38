// JSON field fold: arrays of uniform objects become column/row frames, and back.
//
// An array of two or more objects that all have the same non-empty key set is rewritten as the
// frame {"__nb_cols__":[keys of the first item, in its order],"__nb_rows__":[[values...],...]},
// each row holding one item's values in column order. Folding works bottom-up, so frames nest.
// `unfold_value` expands every well-formed frame (exactly these two members, string columns, rows
// of the right length) back into an array of objects; anything else is kept as it is. The fold is
// lossless up to member order within the items after the first, which JSON value equality ignores;
// `round_trips` is the acceptance test that checks it on the actual payload (a source that already
// holds frame-shaped objects fails it).
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"

namespace nimbrel::json_fold {

inline constexpr std::string_view kColsKey = "__nb_cols__";
inline constexpr std::string_view kRowsKey = "__nb_rows__";

// "invalid json: {reader message}".
struct JsonFoldError {
  std::string message;
};

// Parses `input`, folds it and writes it as compact JSON. Empty input gives empty output.
std::expected<std::string, JsonFoldError> fold_json(std::string_view input);

// The same, also handing back the folded value through `folded` (for non-empty input): the parse
// tree of the text returned, for a next transform that would otherwise parse that text again.
std::expected<std::string, JsonFoldError> fold_json(std::string_view input, json::Value* folded);

// Parses `input`, expands every frame and writes it as compact JSON. Empty input gives empty
// output.
std::expected<std::string, JsonFoldError> unfold_json(std::string_view input);

// True when both texts parse and unfolding `folded` gives a value equal to `source`.
bool round_trips(std::string_view source, std::string_view folded);

// Whether `unfold_value` expands the object `o`: exactly the two frame members, an array of strings
// as columns and rows that are arrays as long as the columns.
bool is_frame(const json::Object& o);

// Whether `unfold_value` would change `value`: some object in it, at any depth, is a frame.
bool contains_frame(const json::Value& value);

// The recursive rewrites on parsed values; they take ownership to move subtrees instead of copying.
json::Value fold_value(json::Value value);
json::Value unfold_value(json::Value value);

}  // namespace nimbrel::json_fold
