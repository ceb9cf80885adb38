// A small memo of piece -> token count, one per thread.
//
// Byte-pair merging a piece that is not itself a token costs tens of hash lookups; text repeats its
// words, so remembering recent results pays. The cache is direct-mapped (a colliding piece simply
// replaces the old one), bounded, and keyed by the piece's bytes, so a hit is always exact. Short
// pieces (most of them) and long ones (up to kMaxLongKey bytes: runs of CJK text, ruler lines) have
// separate tables so that long keys do not make every entry large. The cache belongs to one thread:
// the tokenizer keeps one per thread, which keeps counting lock-free when many threads share one
// tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bpe/rank_table.h"

namespace nimbrel::bpe {

class PieceCache {
 public:
  static constexpr size_t kMaxShortKey = 48;
  static constexpr size_t kMaxLongKey = 240;

  // The remembered count of p[0..n), or 0 when absent (no piece has 0 tokens). `hash` is the
  // piece's hash_bytes.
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

  Table<4096, kMaxShortKey> short_;
  Table<512, kMaxLongKey> long_;
};

}  // namespace nimbrel::bpe
