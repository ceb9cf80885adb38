// Byte-scanning helpers shared by the JSON reader and writer; internal to this block.
//
// Each helper looks at up to 16 bytes at a time with SSE2 (part of the x86-64 baseline) and falls
// back to plain byte loops elsewhere (or when NIMBREL_JSON_NO_SIMD is defined, which lets tests
// cover the portable paths). They never read outside [p, end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__) && !defined(NIMBREL_JSON_NO_SIMD)
#include <emmintrin.h>
#define NIMBREL_JSON_SSE2 1
#endif

namespace nimbrel::json::scan {

// Unaligned loads of the bytes at p, as a little-endian word.
inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// JSON white space: space, tab, line feed, carriage return.
inline bool is_ws(unsigned char c) {
  return c <= ' ' && ((uint64_t{1} << c) & ((uint64_t{1} << ' ') | (uint64_t{1} << '\t') |
                                            (uint64_t{1} << '\n') | (uint64_t{1} << '\r')));
}

// First byte in [p, end) that is not JSON white space, or end.
__attribute__((always_inline)) inline const char* skip_ws(const char* p, const char* end) {
#if defined(NIMBREL_JSON_SSE2)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab)),
                              _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
    if (other) return p + __builtin_ctz(other);
    p += 16;
  }
#endif
  while (p < end && is_ws(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// With p[0] a line feed: the first byte after it that is not a space, as far as one block shows
// (the line break and indentation of pretty-printed text); the caller goes on from there.
__attribute__((always_inline)) inline const char* skip_newline_spaces(const char* p,
                                                                      const char* end) {
#if defined(NIMBREL_JSON_SSE2)
  if (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i space = _mm_set1_epi8(' ');
    const unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, space)));
    const unsigned other = ~(spaces | 1u) & 0xFFFFu;
    return other ? p + __builtin_ctz(other) : p + 16;
  }
#endif
  (void)end;
  return p + 1;
}

// First byte in [p, end) that ends a plain run inside a string literal being read: '"', '\\', a
// control character or any byte >= 0x80. Returns end when there is none.
__attribute__((always_inline)) inline const char* find_string_special(const char* p,
                                                                      const char* end) {
#if defined(NIMBREL_JSON_SSE2)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative, so "< ' '" also catches them.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmplt_epi8(v, space));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

#if defined(NIMBREL_JSON_SSE2)
// Bit i set when byte i of `v` must be escaped in a string literal: '"', '\\' or a control
// character.
inline unsigned escape_mask(__m128i v) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i max_control = _mm_set1_epi8(0x1F);
  // Unsigned "v <= 0x1F" as min(v, 0x1F) == v.
  __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, max_control), v);
  __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             control);
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// Length (2..4) of the well-formed UTF-8 sequence at p, whose lead byte is >= 0x80, or 0 when it
// is ill-formed or cut off by end (Unicode Table 3-7).
inline size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

}  // namespace nimbrel::json::scan
