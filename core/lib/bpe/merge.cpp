#include "bpe/merge.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace nimbrel::bpe {
namespace {

// Rank of the bytes p[begin..end), which span two adjacent tokens.
inline uint32_t span_rank(const RankTable& ranks, const unsigned char* p, size_t begin,
                          size_t end) {
  return ranks.rank(p + begin, end - begin);
}

// Storage of one heap merge of n bytes: arrays of n entries, and room for 2n heap entries (the
// heap starts with at most n - 1 entries and each merge pops one and pushes at most two).
struct HeapArrays {
  uint8_t* len;         // token length at a token start, 0 for bytes inside a token
  uint8_t* prev_len;    // length of the preceding token, 0 at the first token
  uint32_t* pair_rank;  // rank of the token at i joined with its successor, or kNoRank
  uint64_t* heap;       // (rank << kPosBits) | position, a min-heap
};

// The heap merge. Tokens are kept as a doubly linked list over byte positions, stored as token
// lengths (a token is never longer than the longest vocabulary entry, under 256 bytes), so the list
// costs two bytes per input byte. Heap entries pack (rank, position) into one integer, the rank in
// the top 18 bits; an entry is stale once pair_rank of its position no longer equals its rank. A
// position's pair only ever grows and different byte strings have different ranks, so a stale entry
// never looks current again. Popping the smallest (rank, position) merges the lowest-ranked pair,
// leftmost among equals, exactly as the rescanning merge does.
constexpr int kPosBits = 64 - kSlotRankBits;
constexpr uint64_t kPosMask = (uint64_t{1} << kPosBits) - 1;

class HeapMerge {
 public:
  HeapMerge(const RankTable& ranks, const unsigned char* p, size_t n, HeapArrays a)
      : ranks_(ranks), p_(p), n_(n), a_(a), tokens_(n) {
    std::memset(a_.len, 1, n);
    std::memset(a_.prev_len, 1, n);
    a_.prev_len[0] = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
      a_.pair_rank[i] = ranks.pair_rank(p[i], p[i + 1]);
      if (a_.pair_rank[i] != kNoRank) a_.heap[heap_size_++] = entry(i);
    }
    a_.pair_rank[n - 1] = kNoRank;
    std::make_heap(a_.heap, a_.heap + heap_size_, std::greater<>());
  }

  // Merges until no adjacent pair is a token; returns the number of tokens left.
  size_t run() {
    while (heap_size_ > 0) {
      std::pop_heap(a_.heap, a_.heap + heap_size_, std::greater<>());
      const uint64_t top = a_.heap[--heap_size_];
      const size_t i = top & kPosMask;
      if (a_.pair_rank[i] != (top >> kPosBits)) continue;
      merge_at(i);
      if (heap_size_ > 2 * tokens_ + 4096) compact();
    }
    return tokens_;
  }

 private:
  uint64_t entry(size_t i) const { return (uint64_t{a_.pair_rank[i]} << kPosBits) | i; }

  void push(size_t i) {
    a_.heap[heap_size_++] = entry(i);
    std::push_heap(a_.heap, a_.heap + heap_size_, std::greater<>());
  }

  // Drops stale entries when they outnumber the live ones, so the heap stays proportional to the
  // number of tokens left.
  void compact() {
    uint64_t* end = std::remove_if(a_.heap, a_.heap + heap_size_, [&](uint64_t e) {
      return a_.pair_rank[e & kPosMask] != (e >> kPosBits);
    });
    heap_size_ = static_cast<size_t>(end - a_.heap);
    std::make_heap(a_.heap, a_.heap + heap_size_, std::greater<>());
  }

  // Joins the token at i with its successor j.
  void merge_at(size_t i) {
    const size_t j = i + a_.len[i];
    const size_t k = j + a_.len[j];  // start of the token after the merged one, or n
    a_.len[i] = static_cast<uint8_t>(k - i);
    a_.len[j] = 0;
    a_.pair_rank[j] = kNoRank;
    --tokens_;
    if (k < n_) {
      a_.prev_len[k] = a_.len[i];
      a_.pair_rank[i] = span_rank(ranks_, p_, i, k + a_.len[k]);
      if (a_.pair_rank[i] != kNoRank) push(i);
    } else {
      a_.pair_rank[i] = kNoRank;
    }
    if (a_.prev_len[i] != 0) {
      const size_t h = i - a_.prev_len[i];
      a_.pair_rank[h] = span_rank(ranks_, p_, h, k);
      if (a_.pair_rank[h] != kNoRank) push(h);
    }
  }

  const RankTable& ranks_;
  const unsigned char* p_;
  size_t n_;
  HeapArrays a_;
  size_t tokens_;
  size_t heap_size_ = 0;
};

// The tree merge: the same linked list as the heap merge, but the lowest pair is found with a
// tournament tree over positions. Leaf i holds (rank << kTreePosBits) | i for the pair at i, each
// inner node the smaller of its children, so the root is the lowest-ranked pair, leftmost among
// equals. A merge changes three leaves and walks up from each, stopping where nothing changes;
// there are no stale entries to skip.
constexpr int kTreePosBits = 14;
constexpr uint32_t kTreePosMask = (uint32_t{1} << kTreePosBits) - 1;
static_assert(kTreeMax <= (size_t{1} << kTreePosBits) && kSlotRankBits + kTreePosBits <= 32);

struct TreeArrays {
  uint8_t* len;       // n entries, as in HeapArrays
  uint8_t* prev_len;  // n entries
  uint32_t* tree;     // 2 * leaves entries, leaves the power of two >= n
};

class TreeMerge {
 public:
  static size_t leaves_for(size_t n) {
    size_t leaves = 1;
    while (leaves < n) leaves <<= 1;
    return leaves;
  }

  // 1 <= n <= kTreeMax.
  TreeMerge(const RankTable& ranks, const unsigned char* p, size_t n, TreeArrays a)
      : ranks_(ranks), p_(p), n_(n), leaves_(leaves_for(n)), a_(a) {
    std::memset(a_.len, 1, n);
    std::memset(a_.prev_len, 1, n);
    a_.prev_len[0] = 0;
    uint32_t* leaf = a_.tree + leaves_;
    for (size_t i = 0; i + 1 < n; ++i) leaf[i] = key(ranks.pair_rank(p[i], p[i + 1]), i);
    for (size_t i = n - 1; i < leaves_; ++i) leaf[i] = kNone;
    for (size_t k = leaves_ - 1; k >= 1; --k)
      a_.tree[k] = std::min(a_.tree[2 * k], a_.tree[2 * k + 1]);
  }

  // Merges until no adjacent pair is a token; returns the number of tokens. Afterwards the tokens
  // are the runs a.len[i] from i = 0.
  size_t run() {
    size_t tokens = n_;
    while (a_.tree[1] != kNone) {
      merge_at(a_.tree[1] & kTreePosMask);
      --tokens;
    }
    return tokens;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static uint32_t key(uint32_t rank, size_t i) {
    return rank == kNoRank ? kNone : (rank << kTreePosBits) | static_cast<uint32_t>(i);
  }

  void set(size_t i, uint32_t value) {
    uint32_t* t = a_.tree;
    size_t k = leaves_ + i;
    t[k] = value;
    for (k >>= 1; k >= 1; k >>= 1) {
      const uint32_t m = std::min(t[2 * k], t[2 * k + 1]);
      if (t[k] == m) break;
      t[k] = m;
    }
  }

  // Joins the token at i with its successor j.
  void merge_at(size_t i) {
    const size_t j = i + a_.len[i];
    const size_t k = j + a_.len[j];  // start of the token after the merged one, or n
    a_.len[i] = static_cast<uint8_t>(k - i);
    set(j, kNone);
    if (k < n_) {
      a_.prev_len[k] = a_.len[i];
      set(i, key(span_rank(ranks_, p_, i, k + a_.len[k]), i));
    } else {
      set(i, kNone);
    }
    if (a_.prev_len[i] != 0) {
      const size_t h = i - a_.prev_len[i];
      set(h, key(span_rank(ranks_, p_, h, k), h));
    }
  }

  const RankTable& ranks_;
  const unsigned char* p_;
  size_t n_;
  size_t leaves_;
  TreeArrays a_;
};

// Tree merge storage on the stack, for pieces of up to kStackTreeMax bytes (two tokens always fit).
constexpr size_t kStackTreeMax = 512;
struct StackTree {
  uint8_t len[kStackTreeMax];
  uint8_t prev_len[kStackTreeMax];
  uint32_t tree[2 * kStackTreeMax];
  TreeArrays view() { return {len, prev_len, tree}; }
};

TreeArrays tree_arrays(MergeScratch& s, size_t n) {
  s.len.resize(n);
  s.prev_len.resize(n);
  s.tree.resize(2 * TreeMerge::leaves_for(n));
  return {s.len.data(), s.prev_len.data(), s.tree.data()};
}

HeapArrays heap_arrays(MergeScratch& s, size_t n) {
  s.len.resize(n);
  s.prev_len.resize(n);
  s.pair_rank.resize(n);
  s.heap.resize(2 * n);
  return {s.len.data(), s.prev_len.data(), s.pair_rank.data(), s.heap.data()};
}

// Whether the adjacent tokens t = p[0..left) and u = p[left..left + right) stay two tokens when
// merged on their own: BPE(t u) == [t, u].
bool compatible(const RankTable& ranks, const unsigned char* p, size_t left, size_t right) {
  StackTree arrays;
  const TreeArrays a = arrays.view();
  return TreeMerge(ranks, p, left + right, a).run() == 2 && a.len[0] == left;
}

}  // namespace

uint64_t count_short(const RankTable& ranks, const unsigned char* p, size_t n) {
  if (n <= 1) return n;
  if (n > kShortPieceMax) {
    MergeScratch scratch;
    return count_tree(ranks, p, n, scratch);
  }
  // start[0..m-1) are the token starts, start[m-1] == n closes the last one; rank[i] is the rank of
  // tokens i and i + 1 joined (kNoRank for the last token).
  uint8_t start[kShortPieceMax + 1];
  uint32_t rank[kShortPieceMax + 1];
  size_t m = n + 1;
  for (size_t i = 0; i + 1 < n; ++i) {
    start[i] = static_cast<uint8_t>(i);
    rank[i] = ranks.pair_rank(p[i], p[i + 1]);
  }
  start[n - 1] = static_cast<uint8_t>(n - 1);
  rank[n - 1] = kNoRank;
  start[n] = static_cast<uint8_t>(n);
  for (;;) {
    uint32_t best = kNoRank;
    size_t at = 0;
    for (size_t i = 0; i + 1 < m; ++i) {
      if (rank[i] < best) {
        best = rank[i];
        at = i;
      }
    }
    if (best == kNoRank) break;
    if (at > 0) rank[at - 1] = span_rank(ranks, p, start[at - 1], start[at + 2]);
    rank[at] = at + 3 < m ? span_rank(ranks, p, start[at], start[at + 3]) : kNoRank;
    std::memmove(start + at + 1, start + at + 2, (m - at - 2) * sizeof start[0]);
    std::memmove(rank + at + 1, rank + at + 2, (m - at - 2) * sizeof rank[0]);
    --m;
  }
  return m - 1;
}

uint64_t count_tree(const RankTable& ranks, const unsigned char* p, size_t n,
                    MergeScratch& scratch) {
  if (n <= 1) return n;
  if (n > kTreeMax) return count_heap(ranks, p, n, scratch);
  if (n <= kStackTreeMax) {
    StackTree arrays;
    return TreeMerge(ranks, p, n, arrays.view()).run();
  }
  return TreeMerge(ranks, p, n, tree_arrays(scratch, n)).run();
}

uint64_t count_heap(const RankTable& ranks, const unsigned char* p, size_t n,
                    MergeScratch& scratch) {
  if (n <= 1) return n;
  return HeapMerge(ranks, p, n, heap_arrays(scratch, n)).run();
}

// A long piece S is merged in windows. Merge W = S[start, start + window) with the tree; take a
// token boundary c of the result near the window's end (leaving a margin, so that the end of the
// window has not shaped the tokens before c). Two facts make the result exact:
//
// 1. A boundary that no merge of BPE(W) crosses splits the merging into two independent halves
//    (pairs across it are never chosen, so each side sees exactly its own merges in its own order).
//    Hence the tokens of BPE(W) before c are BPE(S[start, c)).
// 2. If BPE(A) ends with token t, BPE(B) starts with token u, and BPE(t u) == [t, u], then
//    BPE(A B) == BPE(A) BPE(B). (Were a merge across the seam ever chosen in A B, the two tokens'
//    spans would have reached the same state on their own, where that merge is chosen too.)
//
// So the parts BPE(S[start, c)) concatenate exactly whenever each seam passes the check of fact 2.
// Adjacent tokens of one BPE result always pass it, so it fails only in contrived cases; then the
// whole piece is merged with the heap instead.
uint64_t count_long(const RankTable& ranks, const unsigned char* p, size_t n, size_t window,
                    MergeScratch& scratch) {
  window = std::min(window, kTreeMax);
  if (n <= window) return count_tree(ranks, p, n, scratch);
  const size_t margin = window / 8;
  // What a window's merge yielded. Merging depends only on the bytes, so a window with the same
  // bytes as the previous one (a run of one repeated unit) reuses its result.
  struct Part {
    size_t start = 0, width = 0;  // the window
    size_t first_len = 0;         // its first token
    size_t kept = 0, tokens = 0;  // bytes and tokens before the cut
    size_t last_start = 0;        // the last kept token, relative to the window
  } part, previous;
  uint64_t total = 0;
  size_t start = 0;
  size_t last_start = 0, last_len = 0;  // the last token of the exact prefix S[0, start)
  while (start < n) {
    const size_t end = std::min(n, start + window);
    const size_t w = end - start;
    const size_t limit = end == n ? w : w - margin;  // keep tokens ending by here
    if (previous.width == w && end < n && std::memcmp(p + previous.start, p + start, w) == 0) {
      part = previous;
      part.start = start;
    } else {
      const TreeArrays a = tree_arrays(scratch, w);
      TreeMerge(ranks, p + start, w, a).run();
      part = Part{start, w, a.len[0], 0, 0, 0};
      while (part.kept < w && part.kept + a.len[part.kept] <= limit) {
        part.last_start = part.kept;
        part.kept += a.len[part.kept];
        ++part.tokens;
      }
    }
    if (part.tokens == 0)
      return count_heap(ranks, p, n, scratch);  // a window too small for its tokens
    if (start > 0 && !compatible(ranks, p + last_start, last_len, part.first_len))
      return count_heap(ranks, p, n, scratch);
    total += part.tokens;
    last_start = start + part.last_start;
    last_len = part.kept - part.last_start;
    start += part.kept;
    previous = part;
  }
  return total;
}

// The window of count_long for real pieces: big enough that the margin dwarfs any token.
constexpr size_t kLongWindow = 4096;

uint64_t count_piece_tokens(const RankTable& ranks, const unsigned char* p, size_t n,
                            MergeScratch& scratch) {
  if (n <= kShortPieceMax) return count_short(ranks, p, n);
  if (n <= kTreeMax) return count_tree(ranks, p, n, scratch);
  return count_long(ranks, p, n, kLongWindow, scratch);
}

void encode_piece(const RankTable& ranks, const unsigned char* p, size_t n, MergeScratch& scratch,
                  std::vector<uint32_t>& out) {
  if (n == 0) return;
  if (const uint32_t whole = ranks.rank(p, n); whole != kNoRank) {
    out.push_back(whole);
    return;
  }
  const HeapArrays a = heap_arrays(scratch, n);
  HeapMerge(ranks, p, n, a).run();
  for (size_t i = 0; i < n; i += a.len[i]) out.push_back(ranks.rank(p + i, a.len[i]));
}

}  // namespace nimbrel::bpe
