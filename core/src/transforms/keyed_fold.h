// Objects keyed by id, folded into TOON tables: {"id1": {...}, "id2": {...}} becomes one table
// whose first column names each member. The whole document is written as TOON indented by one
// space per level (which tells this form's text from plain TOON, indented by two).
//
// An object of two or more members whose values are records of one shape (the same keys in the
// same order, each value a number, string, boolean or null, or a nested record of one shape) is
// written as a TOON table. Its first column, "@key", holds the member names; nested records become
// dotted columns. When every record's first field equals its member name (an id repeated as the
// key), that field is written once, in the key column, named "@key=<field>":
//
//   variants[2]{"@key=item_id",options.color,options.size,price}:
//    "9612497925",blue,M,50.88
//    "8124970213",purple,XL,49.67
//
// stands for {"variants":{"9612497925":{"item_id":"9612497925","options":{"color":"blue",
// "size":"M"},"price":50.88},"8124970213":{...}}}. The rest of the document is plain TOON.
//
// An array of records that list their keys in different orders is written as a TOON list, not a
// table, so that every object keeps its key order.
//
// In any array of objects (keyed tables included), a field that every object has as a double, some
// of them whole, is named with ":float" after it and its whole values are written as integers
// ("cpu_percent:float" with cells 0, 0.4 for 0.0, 0.4): TOON keeps a double's ".0", which costs a
// token on every such cell.
//
// Decoding reads the TOON, gives float columns back their names and doubles, and turns back every
// array whose items are all objects whose first key is "@key" (or all "@key=…") into its object. It
// takes only text exactly as `encode` writes it. So that nothing else reads as such a table, a
// document that holds such an array, or a key with the float mark in an array of objects, is
// declined, and records with a key that is empty, holds a ".", starts with "@" or ends with the
// float mark are not folded.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace nimbrel::keyed_fold {

inline constexpr std::string_view kKeyColumn = "@key";
inline constexpr std::string_view kFloatMark = ":float";

// The TOON text with every keyed object folded and float columns marked, or nothing when the
// document is declined (see above) or its text would be empty (an empty object).
std::optional<std::string> encode(std::string_view json_text);

// Compact JSON of the folded TOON text. Errors: InvalidInput "invalid TOON: {…}", "invalid keyed
// table: {what}" (which names text that is not as `encode` writes it).
Result<std::string> decode(std::string_view toon_text);

// Whether `toon_text` decodes to the data of `json_text` with its keys in the same order.
bool round_trips(std::string_view json_text, std::string_view toon_text);

// Whether a text may be this form's output: a line indented by one space (the engine's plain TOON
// indents by two). `decode` decides.
bool is_form(std::string_view text);

}  // namespace nimbrel::keyed_fold
