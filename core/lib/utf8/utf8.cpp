#include "utf8/utf8.h"

#include <bit>

namespace nimbrel::utf8 {
namespace {

inline bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string Utf8Error::description() const {
  if (error_len)
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

size_t sequence_length(std::string_view s, size_t i, size_t* bad_len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char c = p[i];
  if (c < 0x80) return 1;
  // Second-byte range by lead byte (Unicode Table 3-7); the later bytes are plain continuations.
  unsigned char lo = 0x80, hi = 0xBF;
  size_t need;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad_len = 1;
    return 0;
  }
  if (i + 1 >= n || p[i + 1] < lo || p[i + 1] > hi) {
    *bad_len = 1;
    return 0;
  }
  for (size_t k = 2; k < need; ++k) {
    if (i + k >= n || !is_cont(p[i + k])) {
      *bad_len = k;
      return 0;
    }
  }
  return need;
}

std::optional<Utf8Error> validate(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    size_t len = sequence_length(s, i, &bad);
    if (len == 0) {
      // A sequence that is well formed so far but cut off by the end of the input is
      // "incomplete"; one broken by a wrong byte is "invalid".
      if (i + bad == n && p[i] >= 0xC2 && p[i] <= 0xF4) return Utf8Error{i, std::nullopt};
      return Utf8Error{i, bad};
    }
    i += len;
  }
  return std::nullopt;
}

namespace {

// Per lead byte: the length of its sequence (0 when it leads none), the range of the second byte
// (Unicode Table 3-7), and a mask and value that the sequence's bytes, read as a little-endian
// word, must show: continuation bytes after the second.
struct Lead {
  uint8_t length = 0, lo = 0, hi = 0;
  uint32_t mask = 0, want = 0;
};
struct LeadTable {
  Lead lead[256];
  constexpr LeadTable() : lead() {
    for (int c = 0xC2; c <= 0xDF; ++c) lead[c] = {2, 0x80, 0xBF, 0, 0};
    for (int c = 0xE0; c <= 0xEF; ++c) lead[c] = {3, 0x80, 0xBF, 0xC00000, 0x800000};
    for (int c = 0xF0; c <= 0xF4; ++c) lead[c] = {4, 0x80, 0xBF, 0xC0C00000, 0x80800000};
    lead[0xE0].lo = 0xA0;  // no overlong forms
    lead[0xED].hi = 0x9F;  // no surrogates
    lead[0xF0].lo = 0x90;  // no overlong forms
    lead[0xF4].hi = 0x8F;  // nothing above U+10FFFF
  }
};
constexpr LeadTable kLeads;

// Whether the sequence at p[i] is well formed; its length goes to *length.
inline bool well_formed_at(const unsigned char* p, size_t n, size_t i, size_t* length) {
  const Lead& lead = kLeads.lead[p[i]];
  *length = lead.length;
  if (lead.length == 0 || lead.length > n - i || p[i + 1] < lead.lo || p[i + 1] > lead.hi)
    return false;
  if (n - i >= 4) {  // one word holds the whole sequence (reading past it is harmless)
    uint32_t w;
    __builtin_memcpy(&w, p + i, 4);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    return (w & lead.mask) == lead.want;
  }
  for (size_t k = 2; k < lead.length; ++k)
    if (!is_cont(p[i + k])) return false;
  return true;
}

}  // namespace

bool is_valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      // ASCII, eight bytes at a time.
      while (i + 8 <= n) {
        uint64_t w;
        __builtin_memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) break;
        i += 8;
      }
      while (i < n && p[i] < 0x80) ++i;
      continue;
    }
    // A run of multi-byte characters (most non-Latin text) stays in this loop.
    do {
      size_t length;
      if (!well_formed_at(p, n, i, &length)) return false;
      i += length;
    } while (i < n && p[i] >= 0x80);
  }
  return true;
}

std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, run = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t bad = 0;
    size_t len = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : sequence_length(s, i, &bad);
    if (len) {
      i += len;
      continue;
    }
    out.append(s.substr(run, i - run));
    out.append("\xEF\xBF\xBD");
    i += bad;
    run = i;
  }
  out.append(s.substr(run));
  return out;
}

char32_t decode_at(std::string_view s, size_t i, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  switch (len) {
    case 1: return p[0];
    case 2: return ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace nimbrel::utf8
