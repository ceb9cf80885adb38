// The mergeable-rank table of a BPE encoding, as a read-only image that needs no construction.
//
// The image is produced at build time by tool/pack_ranks.cpp from the `.tiktoken` text and linked
// into the library, so looking a token up touches only constant memory. Layout (native byte order,
// checked on load):
//
//   RankImageHeader
//   uint32_t pair_ranks[65536]   rank of every two-byte token, index (b0 << 8) | b1, or kNoRank
//   uint64_t filter[1 << (filter_bits - 6)]  one bit per hash value (bits kFilterShift and up of
//                                the hash): set when some token has that hash value
//   uint64_t slots[1 << slot_bits]  open-addressing hash table, linear probing, 0 = empty slot
//   uint64_t seam_filter[1 << (seam_filter_bits - 6)]  the seam keys below, three bits of one
//                                word each
//   uint8_t cont_pairs[64 * 256]  flags of the byte pair a b with a a continuation byte, index
//                                ((a & 0x3F) << 8) | b: kStartsToken when some token of two or more
//                                bytes starts with a b, kEndsShortKey when some short seam key ends
//                                with a b
//   uint64_t bmp_single[1024]    bit c: the three-byte UTF-8 form of the code point c merges into
//                                one token
//   uint64_t bmp_plain[1024]     bit c: moreover no token starts at the second byte of that form
//                                (most CJK characters)
//   unsigned char blob[blob_size]   the bytes of every token, in rank order
//
// Most lookups of byte-pair merging ask for strings that are not tokens. The filter answers most of
// them from a quarter megabyte that stays in cache, instead of a random slot of the multi-megabyte
// table. A slot packs a token's rank, length, blob offset and 16 more bits of its hash (a
// fingerprint that rejects most wrong slots without touching the blob). The hash function below is
// part of the image format: the packer and the lookup must agree on it.
//
// The seam tables serve seams.h, which cuts runs of multi-byte characters where no token can cross.
// A seam is the start of a character that follows a multi-byte character. A token that crosses the
// seam at k, starting at j < k, begins with the bytes from j up to and including the character at
// k, or, when it ends inside that character, with the bytes from j through p[k]. For every token
// and every seam inside it, the packer puts that beginning (its seam key: the long key, or the
// short key when the token ends inside the character) into the seam filter. A filter miss for both
// keys proves that no token starting at j crosses the seam; a hit proves nothing (and costs only
// speed, never exactness). cont_pairs cheaply rules out most starts inside a character and most
// short keys before the filter is asked.
//
// Thread-safety: immutable; any number of threads may look up concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

namespace nimbrel::bpe {

inline constexpr uint32_t kNoRank = UINT32_MAX;

struct RankImageHeader {
  char magic[8];           // kRankImageMagic
  uint32_t byte_order;     // kRankImageByteOrder as written by the packer
  uint32_t token_count;    // ranks are 0 .. token_count - 1
  uint32_t max_token_len;  // longest token in bytes
  uint32_t slot_bits;      // the hash table has 1 << slot_bits slots
  uint32_t blob_size;
  uint32_t filter_bits;       // the filter has 1 << filter_bits bits
  uint32_t seam_filter_bits;  // the seam filter has 1 << seam_filter_bits bits
  uint32_t padding;           // zero
};
// The arrays after the header hold 64-bit words: keep them aligned.
static_assert(sizeof(RankImageHeader) % 8 == 0);

inline constexpr char kRankImageMagic[8] = {'N', 'B', 'B', 'P', 'E', '0', '2', '\0'};
inline constexpr uint32_t kRankImageByteOrder = 0x01020304;

// Slot fields. Empty slots are 0; a real token has a non-zero length, so it never packs to 0.
inline constexpr int kSlotRankBits = 18;
inline constexpr int kSlotLenBits = 8;
inline constexpr int kSlotOffsetBits = 22;
inline constexpr int kSlotLenShift = kSlotRankBits;
inline constexpr int kSlotOffsetShift = kSlotLenShift + kSlotLenBits;
inline constexpr int kSlotTagShift = kSlotOffsetShift + kSlotOffsetBits;  // 48: top 16 bits

// The filter is indexed by the hash bits above the slot index bits.
inline constexpr int kFilterShift = 20;

inline constexpr uint64_t pack_slot(uint32_t rank, uint32_t len, uint32_t offset, uint64_t hash) {
  return uint64_t{rank} | (uint64_t{len} << kSlotLenShift) |
         (uint64_t{offset} << kSlotOffsetShift) | ((hash >> kSlotTagShift) << kSlotTagShift);
}

namespace hash_detail {

inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
inline constexpr uint64_t kK0 = 0xa0761d6478bd642full;
inline constexpr uint64_t kK1 = 0xe7037ed1a0b428dbull;
inline constexpr uint64_t kK2 = 0x8ebc6af09c88c6e3ull;

}  // namespace hash_detail

// a[0..n) == b[0..n) for short strings, without a library call: overlapping word loads.
inline bool bytes_equal(const unsigned char* a, const unsigned char* b, size_t n) {
  using hash_detail::load32;
  using hash_detail::load64;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (load64(a + i) != load64(b + i)) return false;
    return load64(a + n - 8) == load64(b + n - 8);
  }
  if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
  return n == 0 || (a[0] == b[0] && a[n >> 1] == b[n >> 1] && a[n - 1] == b[n - 1]);
}

// The hash of a byte string, shared by the image packer and the lookups (a wyhash-style mix: keys
// of up to eight bytes, most of what is looked up, cost two loads and one multiplication).
//
// A string of up to eight bytes is first read into one word (short_word), which with the length
// identifies it; hash_short mixes that word.
inline uint64_t short_word(const unsigned char* p, size_t n) {
  using namespace hash_detail;
  return n >= 4  ? load32(p) | (load32(p + n - 4) << 32)
         : n > 0 ? (uint64_t{p[0]} << 16) | (uint64_t{p[n >> 1]} << 8) | p[n - 1]
                 : 0;
}
inline uint64_t hash_short(uint64_t word, size_t n) {
  using namespace hash_detail;
  return mix(word ^ kK0, kK1 ^ n);
}

inline uint64_t hash_bytes(const unsigned char* p, size_t n) {
  using namespace hash_detail;
  if (n <= 8) return hash_short(short_word(p, n), n);
  uint64_t a, b, seed = kK0;
  if (n <= 16) {
    a = load64(p);
    b = load64(p + n - 8);
  } else {
    size_t i = 0;
    for (; i + 16 < n; i += 16) seed = mix(load64(p + i) ^ kK1, load64(p + i + 8) ^ seed);
    a = load64(p + n - 16);
    b = load64(p + n - 8);
  }
  return mix(kK1 ^ n, mix(a ^ kK1, b ^ seed ^ kK2));
}

// Length of the UTF-8 sequence that the byte b starts (1 for ASCII and for bytes that start no
// sequence). The packer and the seam code must agree on it.
inline constexpr uint8_t kUtf8Length[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
inline constexpr size_t utf8_length(unsigned char b) { return kUtf8Length[b >> 4]; }
inline constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Index of a byte pair whose first byte is a continuation byte, in cont_pairs, and its flags.
inline constexpr size_t kContinuationPairs = 64 * 256;
inline constexpr uint32_t continuation_pair(unsigned char a, unsigned char b) {
  return (uint32_t{a & 0x3Fu} << 8) | b;
}
enum : uint8_t { kStartsToken = 1, kEndsShortKey = 2 };

// The three bits of a seam key in the seam filter: the word from the top bits of its hash, the bits
// from the bottom eighteen.
struct SeamFilterProbe {
  size_t word;
  uint64_t mask;
};
inline constexpr struct SingleBits {
  uint64_t bit[64];
  constexpr SingleBits() : bit() {
    for (int i = 0; i < 64; ++i) bit[i] = uint64_t{1} << i;
  }
} kSingleBits;
inline SeamFilterProbe seam_filter_probe(uint64_t hash, uint32_t filter_bits) {
  // Bits from a table: shifts by a variable count cost more instructions on x86-64.
  return {static_cast<size_t>(hash >> (64 - (filter_bits - 6))),
          kSingleBits.bit[hash & 63] | kSingleBits.bit[(hash >> 6) & 63] |
              kSingleBits.bit[(hash >> 12) & 63]};
}

// A view of a rank image. Cheap to copy; the image must outlive it.
class RankTable {
 public:
  RankTable() = default;

  // Checks the header and sizes of an image; the error text says what is wrong.
  static std::expected<RankTable, std::string> from_image(const unsigned char* data, size_t size);

  uint32_t token_count() const { return token_count_; }
  uint32_t max_token_len() const { return max_token_len_; }

  // Rank of the two-byte token a b, or kNoRank.
  uint32_t pair_rank(unsigned char a, unsigned char b) const {
    return pair_ranks_[(uint32_t{a} << 8) | b];
  }

  // Rank of the token with exactly these bytes, or kNoRank. `hash` is hash_bytes(p, n).
  uint32_t rank(const unsigned char* p, size_t n, uint64_t hash) const {
    if (n > max_token_len_) return kNoRank;
    const uint64_t bit = (hash >> kFilterShift) & filter_mask_;
    if (!((filter_[bit >> 6] >> (bit & 63)) & 1)) return kNoRank;
    const uint64_t want =
        (uint64_t{n} << kSlotLenShift) | ((hash >> kSlotTagShift) << kSlotTagShift);
    constexpr uint64_t kCheckMask = ~((uint64_t{1} << kSlotLenShift) - 1) &
                                    ~(((uint64_t{1} << kSlotOffsetBits) - 1) << kSlotOffsetShift);
    for (size_t i = hash & slot_mask_;; i = (i + 1) & slot_mask_) {
      const uint64_t s = slots_[i];
      if (s == 0) return kNoRank;
      if ((s & kCheckMask) == want &&
          bytes_equal(blob_ + ((s >> kSlotOffsetShift) & ((uint64_t{1} << kSlotOffsetBits) - 1)), p,
                      n))
        return static_cast<uint32_t>(s & ((uint64_t{1} << kSlotRankBits) - 1));
    }
  }
  uint32_t rank(const unsigned char* p, size_t n) const { return rank(p, n, hash_bytes(p, n)); }
  uint32_t rank(std::string_view s) const {
    return rank(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  }

  // Seam tables (see the layout above).

  // False when no token crossing a seam begins with p[0..n); true when one may.
  bool may_begin_crossing(const unsigned char* p, size_t n) const {
    const SeamFilterProbe b = seam_filter_probe(hash_bytes(p, n), seam_filter_bits_);
    return (seam_filter_[b.word] & b.mask) == b.mask;
  }
  // The flags (kStartsToken, kEndsShortKey) of the byte pair a b; a is a continuation byte.
  uint8_t continuation_pair_flags(unsigned char a, unsigned char b) const {
    return cont_pairs_[continuation_pair(a, b)];
  }
  // Whether the three-byte UTF-8 form of the code point c (0x800 <= c <= 0xFFFF) merges into one
  // token.
  bool bmp_char_is_one_token(uint32_t c) const { return (bmp_single_[c >> 6] >> (c & 63)) & 1; }
  // Whether it is moreover plain: no token starts at its second byte.
  bool bmp_char_is_plain(uint32_t c) const { return (bmp_plain_[c >> 6] >> (c & 63)) & 1; }

 private:
  const uint32_t* pair_ranks_ = nullptr;
  const uint64_t* filter_ = nullptr;
  const uint64_t* slots_ = nullptr;
  const unsigned char* blob_ = nullptr;
  const uint64_t* seam_filter_ = nullptr;
  const uint8_t* cont_pairs_ = nullptr;
  const uint64_t* bmp_single_ = nullptr;
  const uint64_t* bmp_plain_ = nullptr;
  uint32_t seam_filter_bits_ = 0;
  size_t slot_mask_ = 0;
  uint64_t filter_mask_ = 0;
  uint32_t token_count_ = 0;
  uint32_t max_token_len_ = 0;
};

}  // namespace nimbrel::bpe
