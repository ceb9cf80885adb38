// ASCII case mapping of byte strings: only the letters A-Z and a-z change; every other byte, the bytes
// of multi-byte UTF-8 sequences included, stays as it is. For names compared with fixed ASCII lists,
// where locale or Unicode case rules would be wrong. Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::ascii {

// `text` with A-Z changed to a-z.
inline std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `text` with a-z changed to A-Z.
inline std::string to_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace nimbrel::ascii
