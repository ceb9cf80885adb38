#include "match/credentials.h"

#include <bit>
#include <cstdint>
#include <cstring>

// Every pattern is a literal prefix followed by runs of one character class each. Because no
// class overlaps the character that ends its run (":" after the user part, "." after a JWT
// segment, "@" after the password, ...), greedy repetition never needs to give characters back:
// each run is taken whole and the next character decides. That makes every attempt a single
// forward scan, and the skip rules below keep the attempts from rescanning the same runs.

namespace nimbrel::match {
namespace {

using Bytes = const unsigned char*;
constexpr std::size_t kNone = std::string_view::npos;

// Classes of ASCII bytes. Bytes >= 0x80 belong to none of them; the scanners treat them apart.
enum : std::uint8_t {
  kJwtChar = 1 << 0,       // [A-Za-z0-9_-]
  kAlnum = 1 << 1,         // [A-Za-z0-9]
  kUpperAlnum = 1 << 2,    // [A-Z0-9]
  kTokenChar = 1 << 3,     // [A-Za-z0-9\-._~+/]
  kUserStop = 1 << 4,      // ':' '/' '"' and ASCII white space
  kPasswordStop = 1 << 5,  // '/' '"' and ASCII white space
  kLineSpace = 1 << 6,     // ASCII white space within a line: \t and space
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 128; ++c) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    const bool space = (c >= 0x09 && c <= 0x0D) || c == ' ';
    std::uint8_t bits = 0;
    if (upper || lower || digit) bits |= kAlnum | kJwtChar | kTokenChar;
    if (upper || digit) bits |= kUpperAlnum;
    if (c == '_' || c == '-') bits |= kJwtChar;
    if (c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/') bits |= kTokenChar;
    if (space || c == ':' || c == '/' || c == '"') bits |= kUserStop;
    if (space || c == '/' || c == '"') bits |= kPasswordStop;
    if (c == '\t' || c == ' ') bits |= kLineSpace;
    t[c] = bits;
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

inline bool has_class(unsigned char c, std::uint8_t bits) { return (kClasses[c] & bits) != 0; }

// Length of the non-ASCII White_Space character encoded at p (U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), or 0; with `within_line`, the line
// breaks among them (U+0085, U+2028, U+2029) are left out. Lead bytes never occur inside another
// sequence, so testing at any byte position cannot misread the middle of a character.
std::size_t unicode_space_length(Bytes p, Bytes end, bool within_line = false) {
  const std::size_t avail = static_cast<std::size_t>(end - p);
  switch (p[0]) {
    case 0xC2:
      return avail >= 2 && ((p[1] == 0x85 && !within_line) || p[1] == 0xA0) ? 2 : 0;
    case 0xE1:
      return avail >= 3 && p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:
      if (avail < 3) return 0;
      if (p[1] == 0x80)
        return (p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xAF ||
                       ((p[2] == 0xA8 || p[2] == 0xA9) && !within_line)
                   ? 3
                   : 0;
      return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
    case 0xE3:
      return avail >= 3 && p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// End of the run of ASCII bytes of class `bits` starting at i.
std::size_t class_run_end(std::string_view t, std::size_t i, std::uint8_t bits) {
  const auto* p = reinterpret_cast<Bytes>(t.data());
  while (i < t.size() && has_class(p[i], bits)) ++i;
  return i;
}

// End of the run of characters outside a negated class starting at i: the class excludes the
// ASCII bytes of class `stop` and all white space, and takes every other character.
std::size_t negated_run_end(std::string_view t, std::size_t i, std::uint8_t stop) {
  const auto* p = reinterpret_cast<Bytes>(t.data());
  const Bytes end = p + t.size();
  while (i < t.size()) {
    const unsigned char c = p[i];
    if (c < 0x80 ? has_class(c, stop) : unicode_space_length(p + i, end) != 0) break;
    ++i;  // continuation bytes are inside the class, like the character they belong to
  }
  return i;
}

// End of the run of white space within a line (\s without the line breaks) starting at i.
std::size_t line_space_run_end(std::string_view t, std::size_t i) {
  const auto* p = reinterpret_cast<Bytes>(t.data());
  const Bytes end = p + t.size();
  while (i < t.size()) {
    if (p[i] < 0x80) {
      if (!has_class(p[i], kLineSpace)) break;
      ++i;
    } else {
      const std::size_t len = unicode_space_length(p + i, end, true);
      if (len == 0) break;
      i += len;
    }
  }
  return i;
}

// End of the run of bearer token characters starting at i: the ASCII class plus the two
// non-ASCII characters that case folding adds to it, U+212A (E2 84 AA) and U+017F (C5 BF).
std::size_t token_run_end(std::string_view t, std::size_t i) {
  const auto* p = reinterpret_cast<Bytes>(t.data());
  const std::size_t n = t.size();
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (!has_class(c, kTokenChar)) break;
      ++i;
    } else if (c == 0xE2 && i + 2 < n && p[i + 1] == 0x84 && p[i + 2] == 0xAA) {
      i += 3;
    } else if (c == 0xC5 && i + 1 < n && p[i + 1] == 0xBF) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

// First occurrence of `needle` at or after `from`, found through its byte `needle[rare]`, chosen
// to be uncommon in ordinary text so that memchr crosses most of the input in wide vector steps.
// Each candidate costs one comparison and the search resumes after it, so a text full of the
// rare byte is still scanned in linear time.
std::size_t find_literal(std::string_view t, std::size_t from, std::string_view needle,
                         std::size_t rare) {
  const char* d = t.data();
  const std::size_t n = t.size();
  std::size_t i = from + rare;
  while (i < n && n - (i - rare) >= needle.size()) {
    const void* hit = std::memchr(d + i, needle[rare], n - i);
    if (!hit) return kNone;
    const std::size_t start = static_cast<std::size_t>(static_cast<const char*>(hit) - d) - rare;
    if (start + needle.size() > n) return kNone;
    if (t.compare(start, needle.size(), needle) == 0) return start;
    i = start + rare + 1;
  }
  return kNone;
}

// First 'B' or 'b' at or after `from`. Eight bytes at a time: OR-ing 0x20 maps exactly 'B' and
// 'b' onto 'b', and the zero-byte test finds the first such byte (it may flag bytes after a true
// hit, never before one).
std::size_t find_letter_b(std::string_view t, std::size_t i) {
  const char* d = t.data();
  const std::size_t n = t.size();
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, d + i, 8);
      const std::uint64_t x = (w | (0x20 * kOnes)) ^ ('b' * kOnes);
      const std::uint64_t zero = (x - kOnes) & ~x & kHigh;
      if (zero) return i + static_cast<std::size_t>(std::countr_zero(zero) >> 3);
    }
  }
  for (; i < n; ++i)
    if ((static_cast<unsigned char>(d[i]) | 0x20) == 'b') return i;
  return kNone;
}

// Whether t[i..] starts with the lower-case ASCII word `word` in any letter case.
bool starts_with_any_case(std::string_view t, std::size_t i, std::string_view word) {
  if (i > t.size() || t.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if ((static_cast<unsigned char>(t[i + k]) | 0x20) != static_cast<unsigned char>(word[k]))
      return false;
  return true;
}

std::optional<Match> find_jwt(std::string_view t, std::size_t pos) {
  for (;;) {
    const std::size_t p = find_literal(t, pos, "eyJ", 2);
    if (p == kNone) return std::nullopt;
    const std::size_t first_end = class_run_end(t, p + 3, kJwtChar);
    if (first_end == p + 3) {
      pos = p + 1;
      continue;
    }
    if (first_end < t.size() && t[first_end] == '.') {
      const std::size_t second_end = class_run_end(t, first_end + 1, kJwtChar);
      if (second_end > first_end + 1 && second_end < t.size() && t[second_end] == '.') {
        const std::size_t third_end = class_run_end(t, second_end + 1, kJwtChar);
        if (third_end > second_end + 1) return Match{p, third_end, p};
      }
    }
    // "eyJ" consists of segment characters, so every later start inside the same run has the
    // same first segment end and fails the same way: resume after the run.
    pos = first_end;
  }
}

std::optional<Match> find_api_key(std::string_view t, std::size_t pos) {
  constexpr std::size_t kMinBody = 20;
  for (;;) {
    const std::size_t p = find_literal(t, pos, "sk-", 2);
    if (p == kNone) return std::nullopt;
    const std::size_t end = class_run_end(t, p + 3, kAlnum);
    if (end - (p + 3) >= kMinBody) return Match{p, end, p};
    pos = p + 3;  // 'k' and '-' cannot begin the prefix; the short run is rescanned at most once
  }
}

std::optional<Match> find_aws_key(std::string_view t, std::size_t pos) {
  constexpr std::size_t kBody = 16;
  for (;;) {
    const std::size_t p = find_literal(t, pos, "AKIA", 1);
    if (p == kNone) return std::nullopt;
    const std::size_t body = p + 4;
    // Only the first 16 characters count: a longer run still matches in its first 16.
    if (t.size() - body >= kBody && class_run_end(t.substr(0, body + kBody), body, kUpperAlnum) ==
                                        body + kBody)
      return Match{p, body + kBody, p};
    pos = p + 3;  // the next prefix can start at the 'A' that ends this one at the earliest
  }
}

// The last '@' in t[begin, end), or kNone.
std::size_t last_at(std::string_view t, std::size_t begin, std::size_t end) {
  const std::size_t at = t.substr(0, end).rfind('@');
  return at != kNone && at >= begin ? at : kNone;
}

std::optional<Match> find_basic_auth(std::string_view t, std::size_t from) {
  // Anchor on "://", rarer than 'h', and look back for the scheme; the start must not lie
  // before `from`, so the earliest useful "://" is at from + 4 ("http").
  std::size_t pos = from + 4;
  for (;;) {
    const std::size_t colon = find_literal(t, pos, "://", 1);
    if (colon == kNone) return std::nullopt;
    // On failure the search resumes at colon + 1. A later "://" can only lie at the end of this
    // attempt's runs or beyond (the user part holds no ':' and the password no '/'), so each
    // run is scanned once in all.
    pos = colon + 1;
    std::size_t start;
    if (colon >= from + 5 && starts_with_any_case(t, colon - 5, "https")) {
      start = colon - 5;
    } else if (starts_with_any_case(t, colon - 4, "http")) {
      start = colon - 4;
    } else {
      continue;
    }
    const std::size_t user_begin = colon + 3;
    const std::size_t user_end = negated_run_end(t, user_begin, kUserStop);
    if (user_end == user_begin || user_end == t.size() || t[user_end] != ':') continue;
    // The password runs to the last '@' before the host (greedy repetition gives back characters
    // up to it): "p@ssw0rd@db" has the password "p@ssw0rd". It is never empty.
    const std::size_t run_end = negated_run_end(t, user_end + 1, kPasswordStop);
    const std::size_t at = last_at(t, user_end + 2, run_end);
    if (at == kNone) continue;
    return Match{start, at + 1, user_begin};
  }
}

std::optional<Match> find_bearer(std::string_view t, std::size_t pos) {
  for (;;) {
    const std::size_t p = find_letter_b(t, pos);
    if (p == kNone) return std::nullopt;
    if (!starts_with_any_case(t, p + 1, "earer")) {
      pos = p + 1;
      continue;
    }
    const std::size_t space_end = line_space_run_end(t, p + 6);
    if (space_end > p + 6) {
      const std::size_t token_end = token_run_end(t, space_end);
      if (token_end > space_end) {
        // '=' pads the token's end, and a token that goes on after it is still the token.
        std::size_t end = token_end;
        while (end < t.size() && t[end] == '=') {
          while (end < t.size() && t[end] == '=') ++end;
          end = token_run_end(t, end);
        }
        return Match{p, end, p};
      }
    }
    pos = p + 6;  // no 'b' inside "earer"; the white space scanned holds none either
  }
}

}  // namespace

std::optional<Match> find(Credential kind, std::string_view text, std::size_t from) {
  if (from > text.size()) return std::nullopt;
  switch (kind) {
    case Credential::kJwt: return find_jwt(text, from);
    case Credential::kApiKey: return find_api_key(text, from);
    case Credential::kAwsKey: return find_aws_key(text, from);
    case Credential::kBasicAuth: return find_basic_auth(text, from);
    case Credential::kBearer: return find_bearer(text, from);
  }
  return std::nullopt;
}

}  // namespace nimbrel::match
