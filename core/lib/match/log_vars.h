// The log variable matcher: finds the numbers that log folding lifts out of a line.
//
// A variable is a match of the regular expression
//
//   0x[0-9a-fA-F]+|[0-9]+
//
// taken as non-overlapping, leftmost-first matches from left to right: at a position where both
// alternatives match, the hexadecimal one wins ("0x1f" is one variable), and when "0x" is not
// followed by a hexadecimal digit the decimal alternative takes the "0" alone. Only the lower-case
// "x" opens a hexadecimal variable, and only ASCII digits count. The matcher scans each byte once,
// so walking a whole text match by match is linear in its length. Non-ASCII bytes never match, so
// the result on UTF-8 text is the same in bytes as the expression's result in characters.
//
// Thread-safety: pure functions; safe to call concurrently.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace nimbrel::match {

// A match as byte offsets into the searched text: [begin, end), never empty.
struct VarMatch {
  size_t begin;
  size_t end;
};

// The first variable that starts at or after `from`, or nothing.
std::optional<VarMatch> find_log_var(std::string_view text, size_t from = 0);

// Calls `on_match(VarMatch)` for every variable of `text`, left to right.
template <typename F>
void for_each_log_var(std::string_view text, F&& on_match) {
  size_t pos = 0;
  while (auto m = find_log_var(text, pos)) {
    on_match(*m);
    pos = m->end;
  }
}

}  // namespace nimbrel::match
