// Small memos of piece -> token count, one per thread.
//
// Text repeats its words, so remembering recent results pays. Two kinds of memo live here:
//
// - counts of whole pieces of up to eight bytes (most pieces of ordinary text), tokens included: a
//   hit costs a hash of one word and one compare, far less than a lookup in the multi-megabyte rank
//   table;
// - merge counts of longer byte strings that are not tokens (byte-pair merging one costs tens of
//   lookups), for pieces and for the segments of cut pieces (seams.h). Short keys (most of them)
//   and long ones (up to kMaxLongKey bytes: runs of CJK text, ruler lines) have separate tables so
//   that long keys do not make every entry large.
//
// The two never mix: a segment that happens to be a token counts as it merges, a whole piece that
// is a token counts one. Every table is direct-mapped (a colliding key simply replaces the old
// one), bounded, and keyed by the exact bytes, so a hit is always exact. Together they take
// 640 KiB. The memos belong to one thread: the tokenizer keeps one set per thread, which keeps
// counting lock-free when many threads share one tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bpe/rank_table.h"

namespace nimbrel::bpe {

class PieceCache {
 public:
  static constexpr size_t kMaxWordKey = 8;
  static constexpr size_t kMaxShortKey = 48;
  static constexpr size_t kMaxLongKey = 240;

  // The remembered count of the whole piece of n <= kMaxWordKey bytes whose short_word is `word`,
  // or 0 when absent. `hash` is its hash_short.
  uint32_t find_piece(uint64_t word, size_t n, uint64_t hash) const {
    const WordEntry& e = words_[hash & (kWordEntries - 1)];
    return e.word == word && e.len == n ? e.count : 0;
  }
  void insert_piece(uint64_t word, size_t n, uint64_t hash, uint32_t count) {
    words_[hash & (kWordEntries - 1)] = {word, static_cast<uint32_t>(n), count};
  }

  // The remembered merge count of p[0..n), or 0 when absent (nothing merges into 0 tokens). `hash`
  // is its hash_bytes.
  uint32_t find(const unsigned char* p, size_t n, uint64_t hash) const {
    if (n <= kMaxShortKey) return short_.find(p, n, hash);
    if (n <= kMaxLongKey) return long_.find(p, n, hash);
    return 0;
  }

  // Remembers a count; pieces longer than kMaxLongKey are not kept.
  void insert(const unsigned char* p, size_t n, uint64_t hash, uint32_t count) {
    if (n <= kMaxShortKey) {
      short_.insert(p, n, hash, count);
    } else if (n <= kMaxLongKey) {
      long_.insert(p, n, hash, count);
    }
  }

 private:
  template <size_t kEntries, size_t kKey>
  class Table {
   public:
    Table() : entries_(std::make_unique<Entry[]>(kEntries)) {}

    uint32_t find(const unsigned char* p, size_t n, uint64_t hash) const {
      const Entry& e = entries_[hash & (kEntries - 1)];
      if (e.hash != hash || e.len != n || !bytes_equal(e.key, p, n)) return 0;
      return e.count;
    }

    void insert(const unsigned char* p, size_t n, uint64_t hash, uint32_t count) {
      Entry& e = entries_[hash & (kEntries - 1)];
      e.hash = hash;
      e.count = count;
      e.len = static_cast<uint32_t>(n);
      std::memcpy(e.key, p, n);
    }

   private:
    struct alignas(64) Entry {
      uint64_t hash = 0;
      uint32_t count = 0;
      uint32_t len = UINT32_MAX;  // matches no piece, so a fresh entry never hits
      unsigned char key[kKey];
    };
    static_assert(sizeof(Entry) % 64 == 0 && sizeof(Entry) - kKey < 64);
    std::unique_ptr<Entry[]> entries_;
  };

  struct WordEntry {
    uint64_t word = 0;
    uint32_t len = UINT32_MAX;  // matches no piece, so a fresh entry never hits
    uint32_t count = 0;
  };
  static constexpr size_t kWordEntries = 16384;
  std::unique_ptr<WordEntry[]> words_ = std::make_unique<WordEntry[]>(kWordEntries);
  Table<4096, kMaxShortKey> short_;
  Table<512, kMaxLongKey> long_;
};

}  // namespace nimbrel::bpe
