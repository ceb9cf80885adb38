#include "match/json_literals.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "utf8/utf8.h"

namespace nimbrel::match {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// End of the literal content that starts at `i` (which must not lie inside an escape): the position
// of its closing quote, or the text's end when the literal is left open.
std::size_t content_end(std::string_view text, std::size_t i) {
  for (;;) {
    i = find_quote_or_backslash(text, i);
    if (i == kNone) return text.size();
    if (text[i] == '"') return i;
    i += escape_length(text, i);
  }
}

std::optional<char32_t> hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    if (!is_hex(c)) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

}  // namespace

// Eight bytes at a time: x ^ c has a zero byte exactly where x holds c, and the zero-byte test
// finds the first such byte exactly (it may flag bytes after a true hit, never before one).
std::size_t find_quote_or_backslash(std::string_view t, std::size_t i) {
  const char* d = t.data();
  const std::size_t n = t.size();
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, d + i, 8);
      const std::uint64_t q = w ^ ('"' * kOnes);
      const std::uint64_t b = w ^ ('\\' * kOnes);
      const std::uint64_t hits = (((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHigh;
      if (hits) return i + static_cast<std::size_t>(std::countr_zero(hits) >> 3);
    }
  }
  for (; i < n; ++i)
    if (d[i] == '"' || d[i] == '\\') return i;
  return kNone;
}

std::size_t escape_length(std::string_view text, std::size_t i) {
  if (i + 1 < text.size() && text[i + 1] == 'u') {
    std::size_t n = 2;
    while (n < 6 && i + n < text.size() && is_hex(text[i + n])) ++n;
    return n;
  }
  return i + 1 < text.size() ? 2 : 1;
}

LiteralCursor::Place LiteralCursor::locate(std::size_t pos) {
  while (i_ < pos) {
    if (!in_literal_) {
      const std::size_t quote = text_.find('"', i_);
      if (quote == kNone || quote >= pos) {
        i_ = pos;
        break;
      }
      i_ = quote + 1;
      in_literal_ = true;
      literal_end_ = kNone;
      escape_ = Span{};
      continue;
    }
    std::size_t j = find_quote_or_backslash(text_, i_);
    if (j == kNone) j = text_.size();
    if (j >= pos) {
      i_ = pos;
      break;
    }
    if (text_[j] == '"') {
      i_ = j + 1;
      in_literal_ = false;
      continue;
    }
    escape_ = Span{j, j + escape_length(text_, j)};
    i_ = escape_.end;  // may pass pos: pos then lies inside this escape
  }
  Place place;
  place.in_literal = in_literal_;
  if (!in_literal_) return place;
  if (escape_.begin < pos && pos < escape_.end) place.escape = escape_;
  if (literal_end_ == kNone) literal_end_ = content_end(text_, i_);
  place.content_end = literal_end_;
  return place;
}

namespace {

// The decoding of `s`, appended to `out`; with `escapes`, every escape sequence that decodes to
// something else than its own bytes is recorded there.
template <typename Escape>
void unescape_into(std::string_view s, std::string& out, std::vector<Escape>* escapes) {
  out.reserve(s.size());
  std::size_t i = 0;
  for (;;) {
    const std::size_t bs = s.find('\\', i);
    if (bs == kNone || bs + 1 == s.size()) {
      out.append(s, i);
      return;
    }
    out.append(s, i, bs - i);
    const std::size_t decoded = out.size();
    i = bs + 2;
    switch (const char c = s[bs + 1]) {
      case '"': case '\\': case '/': out.push_back(c); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const std::optional<char32_t> unit = hex4(s, i);
        if (!unit) {
          out.append(s, bs, 2);
          continue;  // stays as it is: no escape
        }
        i += 4;
        char32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const std::optional<char32_t> low =
              i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' ? hex4(s, i + 2) : std::nullopt;
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        utf8::append(out, cp);
        break;
      }
      default:
        out.append(s, bs, 2);
        continue;  // stays as it is: no escape
    }
    if (escapes) escapes->push_back(Escape{decoded, out.size(), bs, i});
  }
}

}  // namespace

std::string unescape(std::string_view s) {
  std::string out;
  unescape_into<Unescaped::Escape>(s, out, nullptr);
  return out;
}

Unescaped::Unescaped(std::string_view s) { unescape_into(s, text_, &escapes_); }

const Unescaped::Escape* Unescaped::at_or_before(std::size_t pos) const {
  // The first escape that starts after pos, then one back.
  auto it = std::upper_bound(escapes_.begin(), escapes_.end(), pos,
                             [](std::size_t p, const Escape& e) { return p < e.decoded; });
  return it == escapes_.begin() ? nullptr : &*std::prev(it);
}

std::size_t Unescaped::source_begin(std::size_t pos) const {
  // A decoded byte after an escape (or before any) lies at the same distance from its end in both.
  const Escape* e = at_or_before(pos);
  if (!e) return pos;
  if (pos < e->decoded_end) return e->source;
  return e->source_end + (pos - e->decoded_end);
}

std::size_t Unescaped::source_after(std::size_t pos) const {
  const Escape* e = at_or_before(pos);
  if (!e) return pos + 1;
  if (pos < e->decoded_end) return e->source_end;
  return e->source_end + (pos - e->decoded_end) + 1;
}

Span Unescaped::source(std::size_t begin, std::size_t end) const {
  return Span{source_begin(begin), source_after(end - 1)};
}

}  // namespace nimbrel::match
