// JSON lines as one readable table, and back, byte for byte.
//
// Text whose lines are JSON objects (NDJSON, `go test -json`, status dumps) repeats every key on
// every line. `encode` writes the records once as a table: a header line naming the columns, then
// one line per record, or, where that is smaller, one line per column holding its value in every
// record. Nested objects become dotted columns (`connections.active`), elements of arrays that hold
// objects or arrays indexed ones (`peers[0].id`); other values stay as they were written.
//
//   #jsonl-table: Time="2022-06-19T13:44:…-04:00",Action,Package,Test,Elapsed
//   44.850960153,output,example.com/pkg,,
//   44.851087257,fail,example.com/pkg,,0.001
//   > a line that is not a JSON object, kept as it was
//
//   #jsonl-columns: 60 records
//   version = 6
//   connections
//    active: 2,5,3,...                       (one cell per record)
//
// Header: "#jsonl-table" or "#jsonl-columns", then " spaced" when the lines were written with
// ", " and ": " between members (Python's default) instead of "," and ":". A column is its path:
// keys joined by ".", array indexes in brackets, a key that is not plain ASCII letters, digits and
// _-$@/+ written as its JSON string exactly as the lines spell it. `name="prefix…suffix"` says
// every value of the column is a string starting and ending so; its cells hold only the middle. In
// the column layout a name is written as a tree instead: a line per part of the path that opens
// (no value after it), then the column's last part indented one space per part above it.
//
// Cells are separated by ",": empty for a key the record does not have (null is written null); a
// number, true, false, null, {} or [] as written; an array of plain values as written; a string
// bare when it reads back as that string (no comma, quote or backslash, not empty, not a number or
// literal, not starting with "{", "[" or ">"), otherwise as the JSON string the line held. Lines
// that are not records in that exact spelling (other spacing, repeated keys, keys out of the
// columns' order, not JSON) are written "> " + line; an empty line stays empty.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace nimbrel::jsonl_table {

inline constexpr std::string_view kRowsHeader = "#jsonl-table";
inline constexpr std::string_view kColumnsHeader = "#jsonl-columns";

// The table of `text`, or nothing when fewer than two of its lines are records or the text does not
// look like JSON lines at all (decided from its first lines, so logs are declined at once).
std::optional<std::string> encode(std::string_view text);

// The text a table was made from. Errors: InvalidInput "invalid JSON lines table: {what}".
Result<std::string> decode(std::string_view table);

// Whether `text` starts with one of the two header words (a cheap test; decode decides).
bool is_table(std::string_view text);

// Whether `table` decodes to `text` exactly.
bool round_trips(std::string_view text, std::string_view table);

}  // namespace nimbrel::jsonl_table
