// Diff compaction: a unified diff keeps its skeleton (and, for reviews, its changed lines); every
// run of other lines becomes one "[{n} context lines dropped]" or "[{n} lines dropped]" marker.
//
// Structural lines begin with "diff --git", "index ", "--- ", "+++ " or "@@" and always stay.
// Changed lines (non-structural, first byte "+" or "-") stay only when `keep_changed_lines` is set,
// and the marker label says "context lines" then, "lines" otherwise. Lines are split as
// transforms/lines.h says ("\r\n" counts as one terminator); the output is joined with "\n" without a
// final one. Not reversible.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::diff {

// Never fails; an empty text gives an empty text.
std::string compact_diff(std::string_view text, bool keep_changed_lines);

// Whether `line` is a file or hunk header: it begins with "diff --git", "--- ", "+++ " or "@@".
// Headers are structural; they are also what a diff's protected segments keep verbatim.
bool is_header_line(std::string_view line);

}  // namespace nimbrel::diff
