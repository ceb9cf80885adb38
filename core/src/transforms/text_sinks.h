// Where the decoders of the readable text forms write: a string with a size bound (decoding text
// from outside), or a comparison with the text the form was made from (the round-trip check, which
// then builds nothing and stops at the first difference).
//
// Thread-safety: plain values, one per decode.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace nimbrel::text_sinks {

// A decoded text may be at most this many times its form (and at least 64 MiB), so a small
// hostile form cannot exhaust memory.
inline uint64_t expansion_limit(size_t form_size) {
  constexpr uint64_t kMinExpansionBytes = uint64_t(64) << 20;
  return std::max<uint64_t>(kMinExpansionBytes, uint64_t{64} * form_size);
}

// Builds the decoded text; false once it would pass its bound.
struct Builder {
  std::string out;
  uint64_t limit;

  bool append(std::string_view s) {
    if (s.size() > limit - out.size()) return false;
    out.append(s);
    return true;
  }
  bool append_spaces(uint64_t n) {
    if (n > limit - out.size()) return false;
    out.append(n, ' ');
    return true;
  }
  uint64_t size() const { return out.size(); }
};

// Compares the decoded text with `expected` as it is produced; false at the first difference.
struct Comparer {
  std::string_view expected;
  size_t pos = 0;

  bool append(std::string_view s) {
    if (s.size() > expected.size() - pos || std::memcmp(expected.data() + pos, s.data(), s.size()))
      return false;
    pos += s.size();
    return true;
  }
  bool append_spaces(uint64_t n) {
    if (n > expected.size() - pos) return false;
    for (uint64_t i = 0; i < n; ++i)
      if (expected[pos + i] != ' ') return false;
    pos += n;
    return true;
  }
  uint64_t size() const { return pos; }
  bool complete() const { return pos == expected.size(); }
};

}  // namespace nimbrel::text_sinks
