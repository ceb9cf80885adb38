/*
 * Computes SHA-256 incrementally. update gathers input into 64-byte blocks, compressing whole
 * blocks straight from the caller's memory and keeping any partial block in buffer_. finish pads
 * the message, compresses the last one or two blocks, writes the state out big-endian and resets
 * the hasher for reuse. compress_blocks sends every block either through a portable round loop or
 * through an x86 path built on the SHA extensions. That choice is fixed per hasher at
 * construction, and only engine kFastest takes the extensions, when a one-time CPUID probe finds
 * them. Both paths update the same eight-word state in place.
 */
#include "sha256/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The extension path is compiled only for x86-64 under GCC or Clang, which supply cpuid.h and the
// target attribute. Elsewhere has_sha_instructions returns false.
#define NIMBREL_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace nimbrel::sha256 {
namespace {

// First 32 bits of the fractional parts of the cube roots of the first 64 primes.
constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// First 32 bits of the fractional parts of the square roots of the first 8 primes.
constexpr std::array<std::uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372,
                                                        0xa54ff53a, 0x510e527f, 0x9b05688c,
                                                        0x1f83d9ab, 0x5be0cd19};

// n must lie in 1..31, since n = 0 would shift left by 32. The calls here use 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// SHA-256 reads message words big-endian, whatever the host's byte order.
std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void store_be32(std::uint32_t v, std::uint8_t* p) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

#ifdef NIMBREL_SHA256_X86

// The processor's SHA extensions (with SSSE3 and SSE4.1, which the code below also uses).
bool cpu_has_sha_extensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Leaf 1 ECX bit 9 is SSSE3, bit 19 is SSE4.1.
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  // Leaf 7 subleaf 0 EBX bit 29 is SHA.
  const bool sha = b & (1u << 29);
  return ssse3 && sse41 && sha;
}

// The 64 rounds as sixteen groups of four. The instructions keep the state as the halves ABEF and
// CDGH; sha256rnds2 does two rounds, so each group runs it twice, on the two halves of its four
// round inputs (message word plus constant). The message schedule is kept in four vectors of four
// words: the vector of group g+4 is made from those of groups g to g+3 (sha256msg1, then the words
// seven back added, then sha256msg2) while the groups run.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_with_sha_instructions(
    std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  // Reverses the bytes inside each 32-bit lane, so that little-endian loads yield the big-endian
  // message words.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);

  for (; count > 0; --count, blocks += kBlockSize) {
    // Kept so the block's input state can be added back after the 64 rounds.
    const __m128i abef_before = abef, cdgh_before = cdgh;
    __m128i w[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      // w[g % 4] holds group g's four message words.
      __m128i& current = w[g % 4];
      // Groups 0 to 3 take their words straight from the block. Every later group's vector was
      // already completed by the schedule steps of earlier groups.
      if (g < 4)
        current = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), byte_swap);
      __m128i input = _mm_add_epi32(
          current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * g)));
      // The first two rounds of the group use the two low lanes of the inputs.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, input);
      // Completes the vector of group g + 1, which sits in the slot of group g - 3. alignr
      // supplies its words seven back, group g - 1's last three words followed by group g's first,
      // and sha256msg2 then mixes in group g. Groups 4 to 15 are completed this way, so g runs
      // from 3 to 14.
      if (g >= 3 && g <= 14) {
        __m128i& next = w[(g + 1) % 4];
        next = _mm_add_epi32(next, _mm_alignr_epi8(current, w[(g + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, current);
      }
      // 0x0E moves lanes 2 and 3 down for the group's second pair of rounds.
      input = _mm_shuffle_epi32(input, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, input);
      if (g >= 1 && g <= 12) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], current);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  // Inverse of the repacking, storing A..H back in order.
  tmp = _mm_shuffle_epi32(abef, 0x1B);
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(tmp, cdgh, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(cdgh, tmp, 8));
}

#endif  // NIMBREL_SHA256_X86

}  // namespace

bool has_sha_instructions() {
#ifdef NIMBREL_SHA256_X86
  static const bool has = cpu_has_sha_extensions();  // asked once
  return has;
#else
  return false;
#endif
}

Hasher::Hasher(Engine engine)
    : sha_instructions_(engine == Engine::kFastest && has_sha_instructions()) {
  reset();
}

void Hasher::reset() {
  state_ = kInitialState;
  buffered_ = 0;
  total_bytes_ = 0;
}

void Hasher::compress_blocks(const std::uint8_t* blocks, std::size_t count) {
#ifdef NIMBREL_SHA256_X86
  if (sha_instructions_) {
    // update often passes zero whole blocks, and skipping that case avoids loading and storing the
    // state for nothing.
    if (count > 0) compress_with_sha_instructions(state_.data(), blocks, count);
    return;
  }
#endif
  for (; count > 0; --count, blocks += kBlockSize) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(blocks + 4 * t);
    // Expands the 16 block words into the 64-word message schedule.
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t sigma1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const std::uint32_t choose = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + sigma1 + choose + kRoundConstants[t] + w[t];
      const std::uint32_t sigma0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = sigma0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The compressed block is added onto the state it started from.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
  }
}

void Hasher::update(std::string_view data) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t n = data.size();
  // Counted before buffering, so finish's bit length covers every byte given.
  total_bytes_ += n;
  // The partial block is filled first. For example, with 60 bytes buffered and 10 new ones, 4
  // complete the block, which is compressed, and the remaining 6 are buffered.
  if (buffered_ > 0) {
    const std::size_t take = std::min(n, kBlockSize - buffered_);
    std::memcpy(buffer_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ < kBlockSize) return;
    compress_blocks(buffer_.data(), 1);
    buffered_ = 0;
  }
  // Whole blocks straight from the caller's memory, without copying them.
  const std::size_t whole = n / kBlockSize;
  compress_blocks(p, whole);
  p += whole * kBlockSize;
  n -= whole * kBlockSize;
  // The remainder is below 64 bytes and goes to the start of the buffer, which is now empty.
  if (n > 0) std::memcpy(buffer_.data(), p, n);
  buffered_ = n;
}

Digest Hasher::finish() {
  const std::uint64_t bit_length = total_bytes_ * 8;
  // Padding: one 0x80 byte, zeros up to 56 mod 64, then the 64-bit big-endian bit length.
  buffer_[buffered_++] = 0x80;
  // The length needs bytes 56 to 63. With 56 data bytes, the count reaches 57 after 0x80, so that
  // block is zero-filled and compressed, and a second block holds the length. With 55 data bytes
  // it fits exactly.
  if (buffered_ > kBlockSize - 8) {
    std::memset(buffer_.data() + buffered_, 0, kBlockSize - buffered_);
    compress_blocks(buffer_.data(), 1);
    buffered_ = 0;
  }
  std::memset(buffer_.data() + buffered_, 0, kBlockSize - 8 - buffered_);
  store_be32(std::uint32_t(bit_length >> 32), buffer_.data() + 56);
  store_be32(std::uint32_t(bit_length), buffer_.data() + 60);
  compress_blocks(buffer_.data(), 1);

  Digest out;
  for (int i = 0; i < 8; ++i) store_be32(state_[i], out.data() + 4 * i);
  // Resetting lets the same hasher start a new message.
  reset();
  return out;
}

Digest digest(std::string_view data) {
  Hasher h;
  h.update(data);
  return h.finish();
}

std::string to_hex(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * kDigestSize, '\0');
  for (std::size_t i = 0; i < kDigestSize; ++i) {
    // High nibble first, in lower-case hex.
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

std::string hex_digest(std::string_view data) { return to_hex(digest(data)); }

}  // namespace nimbrel::sha256
