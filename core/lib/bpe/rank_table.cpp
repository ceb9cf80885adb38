/*
 * Checks a packed rank image and builds a RankTable view over it without copying any array. The
 * header fields are checked first, then the total size must equal exactly what the header implies,
 * then the base must be 8-byte aligned. Only then are the arrays carved out in layout order, each
 * pointing into the caller's buffer.
 */
#include "bpe/rank_table.h"

namespace nimbrel::bpe {

std::expected<RankTable, std::string> RankTable::from_image(const unsigned char* data,
                                                            size_t size) {
  // Read by memcpy, so reading the header does not depend on the alignment of data, which is
  // checked later.
  RankImageHeader h;
  if (data == nullptr || size < sizeof h) return std::unexpected("rank image is truncated");
  std::memcpy(&h, data, sizeof h);
  if (std::memcmp(h.magic, kRankImageMagic, sizeof h.magic) != 0)
    return std::unexpected("rank image has a wrong magic number");
  if (h.byte_order != kRankImageByteOrder)
    return std::unexpected("rank image was packed for another byte order");
  // Each count must fit its slot field: ranks below 2^18, lengths below 256, blob offsets below
  // 2^22. A seam_filter_bits of at least 7 keeps the shift by 64 - (bits - 6) in seam_filter_probe
  // below 64.
  if (h.slot_bits < 8 || h.slot_bits > 30 || h.filter_bits < 6 || h.filter_bits > 40 ||
      h.seam_filter_bits < 7 || h.seam_filter_bits > 40 ||
      h.token_count == 0 || h.token_count >= (uint32_t{1} << kSlotRankBits) ||
      h.max_token_len == 0 || h.max_token_len >= (uint32_t{1} << kSlotLenBits) ||
      h.blob_size >= (uint32_t{1} << kSlotOffsetBits))
    return std::unexpected("rank image header is inconsistent");
  const size_t pair_bytes = 65536 * sizeof(uint32_t);
  const size_t filter_bytes = (size_t{1} << h.filter_bits) / 8;
  const size_t slot_bytes = (size_t{1} << h.slot_bits) * sizeof(uint64_t);
  const size_t seam_filter_bytes = (size_t{1} << h.seam_filter_bits) / 8;
  const size_t bmp_bytes = 65536 / 8;
  // Exact equality keeps every take below inside the buffer. For example, filter_bits 21 gives
  // 2^21 / 8 = 262144 filter bytes.
  if (size != sizeof h + pair_bytes + filter_bytes + slot_bytes + seam_filter_bytes +
                  kContinuationPairs + 2 * bmp_bytes + h.blob_size)
    return std::unexpected("rank image size does not match its header");
  if (reinterpret_cast<uintptr_t>(data) % alignof(uint64_t) != 0)
    return std::unexpected("rank image is misaligned");

  RankTable t;
  const unsigned char* at = data + sizeof h;
  // Hands out consecutive regions, so the calls must follow the order of the image layout.
  auto take = [&at](size_t bytes) {
    const unsigned char* start = at;
    at += bytes;
    return start;
  };
  t.pair_ranks_ = reinterpret_cast<const uint32_t*>(take(pair_bytes));
  t.filter_ = reinterpret_cast<const uint64_t*>(take(filter_bytes));
  t.slots_ = reinterpret_cast<const uint64_t*>(take(slot_bytes));
  t.seam_filter_ = reinterpret_cast<const uint64_t*>(take(seam_filter_bytes));
  t.cont_pairs_ = take(kContinuationPairs);
  t.bmp_single_ = reinterpret_cast<const uint64_t*>(take(bmp_bytes));
  t.bmp_plain_ = reinterpret_cast<const uint64_t*>(take(bmp_bytes));
  t.blob_ = take(h.blob_size);
  t.seam_filter_bits_ = h.seam_filter_bits;
  // With slot_bits 20, slot_mask_ is 0xFFFFF.
  t.slot_mask_ = (size_t{1} << h.slot_bits) - 1;
  t.filter_mask_ = (uint64_t{1} << h.filter_bits) - 1;
  t.token_count_ = h.token_count;
  t.max_token_len_ = h.max_token_len;
  return t;
}

}  // namespace nimbrel::bpe
