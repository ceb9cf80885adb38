// Aligned columns: a readable lossless form of command output laid out in padded columns (ps aux,
// top -b, dpkg -l, ls -l, df, docker ps, kubectl get). A block of lines that share a layout is
// written once as its layout, then one row per line with its cells split by single spaces:
//
//   #aligned_columns: <N starts at column N, >N ends at column N, cells split by single spaces
//   #columns 3 rows: <0 >14 p<16
//   USER PID COMMAND
//   root 1 /sbin/init splash
//   www-data 1042 nginx: worker process
//
// A column is left-aligned ("<N": its cells start at byte N of the line) or right-aligned (">N":
// its cells end at byte N); the last column is left-aligned and holds the rest of the line, spaces
// included. Padding is spaces, rebuilt exactly from the layout. A "p" before the alignment marks a
// column of ls permissions written as the file type and the octal mode ("-rwxr-xr-x" is "-755",
// "drwxrwxrwt" is "d1777"; a final "+", "." or "@" stays). "#columns N rows:" takes the next N
// lines; a line among them that does not fit the layout, or any other line of the text that
// starts with "\" or "#columns", is written with a "\" in front; every other line stays as it was.
// Lines are cut at "\n" only, so a "\r", empty lines and a missing final line feed come back.
//
// `encode` declines (nullopt) when the text is empty, already starts with "#aligned_columns", is
// 4 GiB or more, or no block saves bytes. `decode` rebuilds the source byte for byte.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace nimbrel::aligned_columns {

inline constexpr std::string_view kMarker =
    "#aligned_columns: <N starts at column N, >N ends at column N, cells split by single spaces";

// The form of `text`, or nothing when it would not save bytes. Any bytes.
std::optional<std::string> encode(std::string_view text);

// The form of `text` with no block: the first line, then every line of `text` as it is, behind a
// "\" where it starts with "\" or "#columns". Any bytes; `decode` gives `text` back. It carries a
// text that would otherwise be read as some form's output (one that starts with a form's first
// line), at the cost of the first line.
std::string carry(std::string_view text);

// Whether `text` starts with the form's first line; builds nothing.
bool is_form(std::string_view text);

// The text the form was made from. Errors (InvalidInput): "aligned_columns: malformed text" when
// `text` is not well-formed, "aligned_columns: expands beyond {N} bytes" when the result would be
// larger than 64 times the input (and at least 64 MiB).
Result<std::string> decode(std::string_view text);

// Whether decoding `candidate` gives `source` exactly; compares as it decodes, builds nothing.
bool round_trips(std::string_view source, std::string_view candidate);

}  // namespace nimbrel::aligned_columns
