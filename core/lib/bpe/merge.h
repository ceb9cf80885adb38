// Byte-pair merging of one pre-tokenized piece.
//
// BPE as the tiktoken encodings define it: start from single bytes and repeatedly merge the
// adjacent pair whose concatenation has the lowest rank, the leftmost one among equals, until no
// adjacent pair is a token. The implementations below give identical results:
//
// - a rescanning merge for short pieces (the usual case): after each merge it rescans a small
//   array for the lowest pair, quadratic in the length but with tiny constants;
// - a tournament-tree merge for medium pieces (up to kTreeMax bytes: runs of CJK text, long
//   identifiers, ruler lines), O(n log n);
// - for longer pieces (a megabyte-long run of one letter), windows of kTreeMax bytes merged one
//   after the other and joined where joining is provably exact (see count_long in merge.cpp):
//   linear time and bounded memory. A heap merge over the whole piece remains as the fallback.
//
// Thread-safety: pure functions over a read-only rank table; scratch space is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bpe/rank_table.h"

namespace nimbrel::bpe {

// Pieces up to kShortPieceMax bytes use the rescanning merge, up to kTreeMax the tournament tree,
// longer ones are merged in windows.
inline constexpr size_t kShortPieceMax = 16;
inline constexpr size_t kTreeMax = 8192;

// Reusable buffers, so that counting many long pieces does not allocate each time. The tree
// buffers stay below 100 KiB; the heap buffers grow with the piece (only on the fallback path).
struct MergeScratch {
  std::vector<uint8_t> len;
  std::vector<uint8_t> prev_len;
  std::vector<uint32_t> tree;
  std::vector<uint32_t> pair_rank;
  std::vector<uint64_t> heap;
};

// Number of tokens of the piece p[0..n) (n >= 1), choosing the merge by length.
uint64_t count_piece_tokens(const RankTable& ranks, const unsigned char* p, size_t n,
                            MergeScratch& scratch);

// The individual merges, exposed for tests; each accepts any length (falling back to another merge
// beyond its range). count_long takes its window size as a parameter so that tests can use small
// windows.
uint64_t count_short(const RankTable& ranks, const unsigned char* p, size_t n);
uint64_t count_tree(const RankTable& ranks, const unsigned char* p, size_t n,
                    MergeScratch& scratch);
uint64_t count_heap(const RankTable& ranks, const unsigned char* p, size_t n,
                    MergeScratch& scratch);
uint64_t count_long(const RankTable& ranks, const unsigned char* p, size_t n, size_t window,
                    MergeScratch& scratch);

// The tokens (ranks) of a piece, in order; the slow path for tools and tests.
void encode_piece(const RankTable& ranks, const unsigned char* p, size_t n, MergeScratch& scratch,
                  std::vector<uint32_t>& out);

}  // namespace nimbrel::bpe
