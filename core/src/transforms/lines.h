// Line splitting, one definition for every place that reads a text line by line: log compaction,
// diff compaction and the headers a diff keeps verbatim.
//
// The text is split at "\n"; a "\r" directly before the "\n" belongs to the terminator; a final
// terminator does not open an extra empty line, and an empty text has no lines. A "\r" that is not
// followed by "\n" stays part of its line. Lines are views into the text; nothing is copied.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace nimbrel {

// Calls `visit(line)` for every line of `text`, in order, with one byte search per line.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  size_t start = 0;
  while (start < text.size()) {
    const void* hit = std::memchr(text.data() + start, '\n', text.size() - start);
    const size_t end =
        hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    size_t line_end = end;
    if (hit && line_end > start && text[line_end - 1] == '\r') --line_end;
    visit(text.substr(start, line_end - start));
    start = end + 1;
  }
}

}  // namespace nimbrel
