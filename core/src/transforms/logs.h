// Log compaction: runs of identical adjacent lines collapse to first line, marker, last line.
//
// Lines are split at "\n"; a "\r" right before the "\n" belongs to the terminator, a final
// terminator does not open an extra empty line. A run of n >= 3 equal lines becomes the line,
// "[repeated {n}x]" and the line; shorter runs stay whole. The output lines are joined with "\n" and
// carry no final terminator. No line that differs from its neighbours is removed or changed.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::logs {

// Never fails; an empty text gives an empty text.
std::string compact(std::string_view text);

// The run collapsing on already split lines.
std::string collapse_adjacent_runs(const std::vector<std::string_view>& lines);

// The lines of `text` as transforms/lines.h splits them ("\r\n" is one terminator, a final
// terminator opens no extra line).
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace nimbrel::logs
