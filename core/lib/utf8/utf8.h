// UTF-8 validation and lossy decoding.
//
// Validation follows the Unicode definition of well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF). Lossy decoding replaces each maximal ill-formed subpart with one U+FFFD, the
// practice the Unicode standard recommends and most decoders (Python's "replace", Rust's
// from_utf8_lossy) follow. Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::utf8 {

// Where and why a byte string stops being valid UTF-8.
struct Utf8Error {
  size_t valid_up_to;              // index of the first byte of the bad sequence
  std::optional<size_t> error_len; // length of the bad sequence; absent when the input just ends early

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string description() const;
};

// Nothing when `s` is valid UTF-8, else the first error.
std::optional<Utf8Error> validate(std::string_view s);

// Whether `s` is valid UTF-8: the same answer as `!validate(s)`, with the multi-byte checks inlined
// (non-Latin text is mostly multi-byte, and token counting checks every input first).
bool is_valid(std::string_view s);

// `s` with every maximal ill-formed subpart replaced by U+FFFD (EF BF BD).
std::string decode_lossy(std::string_view s);

// Length of the well-formed sequence starting at s[i] (1..4), or 0 when s[i] starts an ill-formed
// subpart. For 0, `*bad_len` receives the length of the maximal ill-formed subpart (>= 1).
size_t sequence_length(std::string_view s, size_t i, size_t* bad_len);

// Decodes the well-formed sequence of length `len` at s[i] into a code point.
char32_t decode_at(std::string_view s, size_t i, size_t len);

// Appends the UTF-8 encoding of a scalar value.
void append(std::string& out, char32_t cp);

}  // namespace nimbrel::utf8
