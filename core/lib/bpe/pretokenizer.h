// The o200k_base pre-tokenizer: splits text into the pieces that byte-pair merging works on.
//
// It is a hand-written matcher for the encoding's published pattern, the leftmost-first alternation
// (C = the contraction suffix (?i:'s|'t|'re|'ve|'m|'ll|'d))
//
//   1. [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+C?
//   2. [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*C?
//   3. \p{N}{1,3}
//   4.  ?[^\s\p{L}\p{N}]+[\r\n/]*
//   5. \s*[\r\n]+
//   6. \s+(?!\S)
//   7. \s+
//
// with the backtracking of a Perl-style engine reproduced by hand: the end of each match is the one
// a backtracking engine would report, found in linear time. Every character starts some match, so
// the pieces tile the text. Character classes come from unicode_classes.h; \s is White_Space.
//
// Thread-safety: pure functions.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "bpe/unicode_classes.h"

namespace nimbrel::bpe {

namespace pretokenizer_detail {

using namespace unicode;

inline constexpr size_t kNoMatch = SIZE_MAX;

struct Char {
  uint8_t flags;  // unicode::classes of the character
  uint8_t len;    // its UTF-8 length
};

// The character at p[i]; the text is valid UTF-8 and i is inside it.
[[gnu::always_inline]] inline Char char_at(const unsigned char* p, size_t i) {
  const uint32_t c = p[i];
  if (c < 0x80) return {kAscii.flags[c], 1};
  if (c < 0xE0) return {classes(((c & 0x1F) << 6) | (p[i + 1] & 0x3F)), 2};
  if (c < 0xF0)
    return {classes(((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F)), 3};
  return {classes(((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) |
                  (p[i + 3] & 0x3F)),
          4};
}

// [^\r\n\p{L}\p{N}]: the optional first character of the word rules.
inline bool is_word_prefix(uint8_t f) { return !(f & (kLetter | kNumber | kNewline)); }
// [^\s\p{L}\p{N}]: the body of the punctuation rule.
inline bool is_punct(uint8_t f) { return !(f & (kSpace | kLetter | kNumber)); }

// End of the optional contraction suffix (?i:'s|'t|'re|'ve|'m|'ll|'d) at m. Case-insensitive
// matching uses Unicode simple case folding, under which 's' also matches U+017F LATIN SMALL LETTER LONG S.
inline size_t contraction_end(const unsigned char* p, size_t n, size_t m) {
  if (m + 1 >= n || p[m] != '\'') return m;
  const unsigned char c = p[m + 1] | 0x20;  // ASCII letters to lower case
  switch (c) {
    case 's':
    case 't':
    case 'm':
    case 'd':
      return m + 2;
    case 'r':
    case 'v':
      return m + 2 < n && (p[m + 2] | 0x20) == 'e' ? m + 3 : m;
    case 'l':
      return m + 2 < n && (p[m + 2] | 0x20) == 'l' ? m + 3 : m;
    default:
      break;
  }
  if (p[m + 1] == 0xC5 && m + 2 < n && p[m + 2] == 0xBF) return m + 3;  // U+017F
  return m;
}

// End of a run of characters whose flags intersect `mask`, from i. ASCII is scanned a byte at a
// time without decoding.
[[gnu::always_inline]] inline size_t run_end(const unsigned char* p, size_t n, size_t i,
                                             uint8_t mask) {
  for (;;) {
    while (i < n && p[i] < 0x80 && (kAscii.flags[p[i]] & mask)) ++i;
    if (i >= n || p[i] < 0x80) return i;
    const Char c = char_at(p, i);
    if (!(c.flags & mask)) return i;
    i += c.len;
  }
}

// Rule 1 from s (after the optional prefix): the greedy upper-set run gives back characters until
// a lower-set character can start the lower-set run. Only the last lower-set character of the
// upper-set run can serve (any later one would have served first), so at most one backward step.
inline size_t rule1_end(const unsigned char* p, size_t n, size_t s) {
  size_t k = s;
  size_t last_lower_end = kNoMatch;
  while (k < n) {
    // ASCII upper-case letters are in the upper set only.
    while (k < n && static_cast<unsigned>(p[k] - 'A') < 26u) ++k;
    // Three-byte characters of both sets (CJK text is all of them), without the length dispatch.
    while (n - k >= 3 && (p[k] & 0xF0) == 0xE0) {
      const uint8_t f =
          classes(((p[k] & 0x0Fu) << 12) | ((p[k + 1] & 0x3Fu) << 6) | (p[k + 2] & 0x3Fu));
      if ((f & (kUpperSet | kLowerSet)) != (kUpperSet | kLowerSet)) break;
      k += 3;
      last_lower_end = k;
    }
    if (k >= n) break;
    const Char c = char_at(p, k);
    if (!(c.flags & kUpperSet)) {
      if (c.flags & kLowerSet) return contraction_end(p, n, run_end(p, n, k + c.len, kLowerSet));
      break;
    }
    k += c.len;
    if (c.flags & kLowerSet) last_lower_end = k;
  }
  if (last_lower_end == kNoMatch) return kNoMatch;
  // The lower-set run that starts at the last lower-set character ends right after it: the
  // characters up to k are upper-only and the one at k is not in the lower set.
  return contraction_end(p, n, last_lower_end);
}

// Rule 2 from s, tried only when rule 1 failed from s: the upper-set run is then followed by no
// lower-set character, so the match is the run plus an optional contraction.
inline size_t rule2_end(const unsigned char* p, size_t n, size_t s) {
  const size_t k = run_end(p, n, s, kUpperSet);
  if (k == s) return kNoMatch;
  return contraction_end(p, n, run_end(p, n, k, kLowerSet));
}

// Rules 1 and 2 at i, whose first character is c0. A prefix character is taken first when allowed
// (greedy ?), and the rule is retried without it before moving on to the next rule.
inline size_t word_end(const unsigned char* p, size_t n, size_t i, Char c0) {
  const bool prefix = is_word_prefix(c0.flags);
  const bool start_here = (c0.flags & kUpperSet) || (c0.flags & kLowerSet);
  size_t e;
  if (prefix && (e = rule1_end(p, n, i + c0.len)) != kNoMatch) return e;
  if (start_here && (e = rule1_end(p, n, i)) != kNoMatch) return e;
  if (prefix && (e = rule2_end(p, n, i + c0.len)) != kNoMatch) return e;
  if (start_here && (e = rule2_end(p, n, i)) != kNoMatch) return e;
  return kNoMatch;
}

// Rule 3: one to three numbers.
inline size_t number_end(const unsigned char* p, size_t n, size_t i) {
  for (int k = 0; k < 3 && i < n; ++k) {
    const Char c = char_at(p, i);
    if (!(c.flags & kNumber)) break;
    i += c.len;
  }
  return i;
}

// Rule 4 from s, where a punctuation character starts: the punctuation run, then any \r, \n, '/'.
inline size_t punct_end(const unsigned char* p, size_t n, size_t s) {
  while (s < n) {
    if (p[s] < 0x80) {
      if (kAscii.flags[p[s]] != 0) break;  // ASCII punctuation has no flags
      ++s;
      continue;
    }
    const Char c = char_at(p, s);
    if (!is_punct(c.flags)) break;
    s += c.len;
  }
  while (s < n && (p[s] == '\r' || p[s] == '\n' || p[s] == '/')) ++s;
  return s;
}

// Rules 5 to 7 at i, a white-space character.
inline size_t space_end(const unsigned char* p, size_t n, size_t i) {
  size_t k = i, last_start = i, last_newline_end = kNoMatch;
  while (k < n) {
    const Char c = char_at(p, k);
    if (!(c.flags & kSpace)) break;
    last_start = k;
    k += c.len;
    if (c.flags & kNewline) last_newline_end = k;
  }
  if (last_newline_end != kNoMatch) return last_newline_end;  // \s*[\r\n]+ up to the last newline
  if (k == n || last_start == i) return k;  // \s+(?!\S) at the end, or \s+ of one character
  return last_start;                        // \s+(?!\S) leaves the last space to the next piece
}

// The matcher for any text: end of the piece that starts at i.
inline size_t unicode_piece_end(const unsigned char* p, size_t n, size_t i) {
  const Char c0 = char_at(p, i);
  if (c0.flags & kLetter) return word_end(p, n, i, c0);
  if (c0.flags & kNumber) return number_end(p, n, i);
  if (c0.flags & kNewline) return space_end(p, n, i);
  // Anything else may prefix a word (rules 1 and 2 come first).
  if (const size_t e = word_end(p, n, i, c0); e != kNoMatch) return e;
  if (!(c0.flags & kSpace)) return punct_end(p, n, i);
  if (p[i] == ' ' && i + 1 < n && is_punct(char_at(p, i + 1).flags)) return punct_end(p, n, i + 1);
  return space_end(p, n, i);
}

// The same shortcuts for ASCII text, where the classes are known bytes. Each returns kNoMatch when
// a non-ASCII character could change the answer, and the caller then asks unicode_piece_end.
inline bool ascii_lower(unsigned char b) { return static_cast<unsigned>(b - 'a') < 26u; }
inline bool ascii_upper(unsigned char b) { return static_cast<unsigned>(b - 'A') < 26u; }
inline bool ascii_digit(unsigned char b) { return static_cast<unsigned>(b - '0') < 10u; }

// End of the run of ASCII lower-case letters from k, eight bytes at a time while they last.
inline size_t ascii_lower_run_end(const unsigned char* p, size_t n, size_t k) {
  constexpr uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
  for (; k + 8 <= n; k += 8) {
    uint64_t x;
    std::memcpy(&x, p + k, 8);
    // Per byte, with the top bit set first so that nothing borrows across bytes: the top bit of
    // (x | high) - c is set when the low seven bits are at least c.
    const uint64_t at_least_a = (x | kHigh) - kOnes * 'a';
    const uint64_t beyond_z = (x | kHigh) - kOnes * ('z' + 1);
    const uint64_t other = (~at_least_a | beyond_z | x) & kHigh;  // not 'a'..'z' or not ASCII
    if (other) {
      // The first byte in memory is the lowest one on little-endian machines.
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(other)
                                                                   : std::countl_zero(other);
      return k + (bit >> 3);
    }
  }
  while (k < n && ascii_lower(p[k])) ++k;
  return k;
}

// Rules 1 and 2 from s, an ASCII letter (after the optional prefix). ASCII upper-case letters are
// in the upper set only and lower-case ones in the lower set only, so there is nothing to
// backtrack: upper-case letters, then lower-case ones, then the contraction; with no lower-case
// letter, rule 1 fails and rule 2 takes the same upper-case run.
inline size_t ascii_word_end(const unsigned char* p, size_t n, size_t s) {
  size_t k = s;
  while (k < n && ascii_upper(p[k])) ++k;
  k = ascii_lower_run_end(p, n, k);
  if (k < n && p[k] >= 0x80) return kNoMatch;  // the run may go on
  return contraction_end(p, n, k);
}

inline size_t ascii_piece_end(const unsigned char* p, size_t n, size_t i) {
  const unsigned char b = p[i];
  if (ascii_lower(b) || ascii_upper(b)) return ascii_word_end(p, n, i);
  if (ascii_digit(b)) {
    size_t k = i + 1;
    for (const size_t limit = std::min(n, i + 3); k < limit && ascii_digit(p[k]);) ++k;
    return k < n && k < i + 3 && p[k] >= 0x80 ? kNoMatch : k;
  }
  const uint8_t flags = kAscii.flags[b];
  if (flags & kNewline) return space_end(p, n, i);
  // White space or punctuation, which may prefix a word.
  if (i + 1 < n) {
    const unsigned char next = p[i + 1];
    if (next >= 0x80) return kNoMatch;
    if (ascii_lower(next) || ascii_upper(next)) return ascii_word_end(p, n, i + 1);
  }
  if (!(flags & kSpace)) return punct_end(p, n, i);
  if (b == ' ' && i + 1 < n && kAscii.flags[p[i + 1]] == 0) return punct_end(p, n, i + 1);
  return space_end(p, n, i);
}

}  // namespace pretokenizer_detail

// End of the piece that starts at i (i < text.size()); the text must be valid UTF-8.
inline size_t piece_end(const unsigned char* p, size_t n, size_t i) {
  using namespace pretokenizer_detail;
  if (p[i] < 0x80) {
    if (const size_t e = ascii_piece_end(p, n, i); e != kNoMatch) return e;
  }
  return unicode_piece_end(p, n, i);
}

inline size_t piece_end(std::string_view text, size_t i) {
  return piece_end(reinterpret_cast<const unsigned char*>(text.data()), text.size(), i);
}

}  // namespace nimbrel::bpe
