// Counting runs of multi-byte text (Chinese, Japanese, Korean, ...) segment by segment.
//
// Byte-pair merging only ever joins bytes into tokens, so where no token of the vocabulary spans a
// position of a piece, no merge crosses it: the piece merges as its two sides merged on their own,
// and its count is the sum of theirs. Such cuts are everywhere in CJK text: most characters are
// tokens of their own and only real words join them. The rank image carries seam tables
// (rank_table.h) that prove, with a few bit tests, that no token crosses the start of a character
// that follows a multi-byte character; every proven cut splits the piece there. A lone character
// between two cuts is counted from small tables, a longer segment by merging it (through the
// caller, who may cache it). A seam the tables cannot clear simply stays inside its segment, so the
// count is exact whatever the tables answer.
//
// Thread-safety: pure functions over a read-only rank table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bpe/merge.h"
#include "bpe/rank_table.h"

namespace nimbrel::bpe {

// A segment that grows this long without a cut is merged whole with the rest of the piece: the
// checks of a seam look at every start in its segment, so long segments would cost more than they
// save.
inline constexpr size_t kMaxSegment = 48;

// Whether cutting is likely to pay for the piece p[0..n): it ends with a character of three or four
// bytes (CJK text, most other scripts of the Basic Multilingual Plane beyond Greek and Cyrillic,
// emoji). Only a matter of speed: count_by_seams is exact on any piece.
inline bool worth_cutting(const unsigned char* p, size_t n) {
  return n >= 6 && is_continuation(p[n - 1]) && is_continuation(p[n - 2]);
}

// Tokens of the single character p[0..n) (2 <= n <= 4 bytes of valid UTF-8) merged on its own.
inline uint64_t char_tokens(const RankTable& ranks, const unsigned char* p, size_t n) {
  if (n == 2) return ranks.pair_rank(p[0], p[1]) != kNoRank ? 1 : 2;
  if (n == 3) {
    const uint32_t c = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    if (ranks.bmp_char_is_one_token(c)) return 1;
    // Else at most one of its pairs merges.
    return ranks.pair_rank(p[0], p[1]) != kNoRank || ranks.pair_rank(p[1], p[2]) != kNoRank ? 2 : 3;
  }
  return count_short(ranks, p, n);
}

// The seam at k, where a character starts that follows a multi-byte character.
struct Seam {
  size_t k;
  size_t end;     // end of the character at k: the long keys end here
  uint8_t flags;  // continuation_pair_flags of p[k - 1] p[k]
};

inline Seam seam_at(const RankTable& ranks, const unsigned char* p, size_t k) {
  return {k, k + utf8_length(p[k]), ranks.continuation_pair_flags(p[k - 1], p[k])};
}

// Whether a token that starts at j < s.k may cover p[s.k]. False answers are proofs; true ones
// may be the filter's false hits.
inline bool may_cross_from(const RankTable& ranks, const unsigned char* p, size_t j, Seam s) {
  return ranks.may_begin_crossing(p + j, s.end - j) ||
         ((s.flags & kEndsShortKey) && ranks.may_begin_crossing(p + j, s.k + 1 - j));
}

// The same for a start j inside a character (a continuation byte): few tokens start there, and a
// table of byte pairs rules out most such starts.
inline bool may_cross_from_inside(const RankTable& ranks, const unsigned char* p, size_t j,
                                  Seam s) {
  const uint8_t flags = j + 1 == s.k ? s.flags : ranks.continuation_pair_flags(p[j], p[j + 1]);
  return (flags & kStartsToken) && may_cross_from(ranks, p, j, s);
}

// Whether no token crosses the seam s when the segment before it is the one character p[c..s.k).
inline bool no_token_crosses_char(const RankTable& ranks, const unsigned char* p, size_t c,
                                  Seam s) {
  if (may_cross_from(ranks, p, c, s)) return false;
  for (size_t j = c + 1; j < s.k; ++j)
    if (may_cross_from_inside(ranks, p, j, s)) return false;
  return true;
}

// Whether no token that starts in p[from..s.k) crosses the seam s, where `from` is the start of a
// segment of several characters (rare: most segments are one character).
[[gnu::noinline]] inline bool no_token_crosses_segment(const RankTable& ranks,
                                                       const unsigned char* p, size_t from,
                                                       Seam s) {
  for (size_t j = from; j < s.k; ++j) {
    if (is_continuation(p[j]) ? may_cross_from_inside(ranks, p, j, s)
                              : may_cross_from(ranks, p, j, s))
      return false;
  }
  return true;
}

// Tokens of the piece p[0..n) of valid UTF-8 (n >= 1) that is not itself a token, by merging.
// `merge(q, m)` must return the number of tokens of q[0..m) by byte-pair merging alone (never the
// shortcut of a whole-piece lookup: a segment that happens to be a token need not merge into one).
template <typename Merge>
uint64_t count_by_seams(const RankTable& ranks, const unsigned char* p, size_t n, Merge&& merge) {
  uint64_t total = 0;
  size_t segment = 0;  // start of the current segment; no token crosses it
  size_t c = 0;        // start of the current character
  size_t len = utf8_length(p[0]);
  while (c + len < n) {
    const size_t k = c + len;
    if (len == 3 && segment == c) {
      // A plain three-byte character (most CJK text) counts one token; when no token starts at its
      // last byte either, and none that crosses the seam ends inside the next character, only the
      // long key from its start can show a crossing token.
      const uint32_t cp = ((p[c] & 0x0Fu) << 12) | ((p[c + 1] & 0x3Fu) << 6) | (p[c + 2] & 0x3Fu);
      if (ranks.bmp_char_is_plain(cp) && ranks.continuation_pair_flags(p[k - 1], p[k]) == 0) {
        const size_t next_len = utf8_length(p[k]);
        if (!ranks.may_begin_crossing(p + c, 3 + next_len)) {
          ++total;
          segment = k;
        }
        c = k;
        len = next_len;
        continue;
      }
    }
    const bool cut = len > 1 && (segment == c
                                     ? no_token_crosses_char(ranks, p, c, seam_at(ranks, p, k))
                                     : no_token_crosses_segment(ranks, p, segment,
                                                                seam_at(ranks, p, k)));
    if (cut) {
      total += segment == c ? char_tokens(ranks, p + c, len) : merge(p + segment, k - segment);
      segment = k;
    } else if (k - segment > kMaxSegment) {
      return total + merge(p + segment, n - segment);
    }
    c = k;
    len = utf8_length(p[k]);
  }
  if (segment == c && len > 1) return total + char_tokens(ranks, p + c, len);
  return total + merge(p + segment, n - segment);
}

}  // namespace nimbrel::bpe
