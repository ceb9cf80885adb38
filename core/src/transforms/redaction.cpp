#include "transforms/redaction.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "json/writer.h"
#include "match/credentials.h"
#include "toon/lexical.h"
#include "utf8/utf8.h"

namespace nimbrel {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

struct Placeholder {
  match::Credential kind;
  // Written in place of each match, after the match's first capture group when keep_group is set
  // (the "${1}" of a regex replacement).
  bool keep_group;
  std::string_view text;
};

// In the order of match::kAllCredentials, so a shape indexes its own placeholder.
constexpr std::array<Placeholder, 5> kPlaceholders = {{
    {match::Credential::kJwt, false, "[REDACTED:jwt]"},
    {match::Credential::kApiKey, false, "[REDACTED:api_key]"},
    {match::Credential::kAwsKey, false, "[REDACTED:aws_key]"},
    {match::Credential::kBasicAuth, true, "[REDACTED-BASIC-AUTH]@"},
    {match::Credential::kBearer, false, "Bearer [REDACTED:bearer_token]"},
}};

const Placeholder& placeholder_for(match::Credential kind) {
  return kPlaceholders[static_cast<std::size_t>(kind)];
}

// ---- JSON string literals --------------------------------------------------------------------

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// First '"' or '\\' at or after i, or kNone. Eight bytes at a time: x ^ c has a zero byte exactly
// where x holds c, and the zero-byte test finds the first such byte exactly (it may flag bytes after
// a true hit, never before one).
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

// Length of the escape sequence whose backslash is at text[i]: "\u" with up to four hex digits,
// otherwise the backslash and the byte after it (clamped to the text).
std::size_t escape_length(std::string_view text, std::size_t i) {
  if (i + 1 < text.size() && text[i + 1] == 'u') {
    std::size_t n = 2;
    while (n < 6 && i + n < text.size() && is_hex(text[i + n])) ++n;
    return n;
  }
  return i + 1 < text.size() ? 2 : 1;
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

// Calls on_literal(begin, end, closed, escaped) for every string literal of a JSON text, left to
// right: begin is its opening quote, end is one past its closing quote (or the text's end when it is
// left open, closed = false), escaped tells whether it holds a backslash. Outside a literal a double
// quote opens one; inside, a backslash starts an escape and a double quote closes it. Stops early
// when on_literal returns true.
template <typename OnLiteral>
void for_each_literal(std::string_view text, OnLiteral&& on_literal) {
  std::size_t i = 0;
  for (;;) {
    const std::size_t open = text.find('"', i);
    if (open == kNone) return;
    std::size_t j = open + 1;
    bool escaped = false;
    for (;;) {
      j = find_quote_or_backslash(text, j);
      if (j == kNone || text[j] == '"') break;
      escaped = true;
      j += escape_length(text, j);
    }
    if (j == kNone) {
      on_literal(open, text.size(), false, escaped);
      return;
    }
    if (on_literal(open, j + 1, true, escaped)) return;
    i = j + 1;
  }
}

// Walks the string literals of a JSON text from left to right to tell, for ascending positions,
// whether a position lies inside a literal and inside which escape sequence.
class LiteralCursor {
 public:
  explicit LiteralCursor(std::string_view text) : text_(text) {}

  struct Place {
    bool in_literal = false;          // inside a literal, after its opening quote
    std::size_t content_end = 0;      // that literal's closing quote (or the text's end)
    std::optional<Span> escape;       // the escape sequence `pos` lies strictly inside
  };

  // Where `pos` lies. Positions must not decrease from one call to the next.
  Place locate(std::size_t pos) {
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

 private:
  std::string_view text_;
  std::size_t i_ = 0;             // every position before it has been classified
  bool in_literal_ = false;       // the state at i_
  std::size_t literal_end_ = kNone;  // closing quote of the current literal, once looked up
  Span escape_;                   // the last escape sequence passed in the current literal
};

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

// `s` with its JSON escape sequences decoded. Lenient, since it also reads text that is not JSON: a
// surrogate escape that is not half of a pair becomes U+FFFD, and a backslash that does not start a
// valid escape stays as it is, with the byte after it.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  for (;;) {
    const std::size_t bs = s.find('\\', i);
    if (bs == kNone || bs + 1 == s.size()) {
      out.append(s, i);
      return out;
    }
    out.append(s, i, bs - i);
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
          break;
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
      default: out.append(s, bs, 2); break;
    }
  }
}

// ---- Spellings of a string -------------------------------------------------------------------

// How a writer spells the bytes of a string inside its quotes: the escape it writes for each byte
// it escapes (only ASCII bytes are), empty for a byte written as itself. Taken from the writers
// themselves, so that the two cannot drift apart.
//
// A spelling can hold a match that the string does not only through a match that takes in an escape
// (elsewhere the spelling is the string's own bytes). Escapes begin with a backslash, which only the
// URL shape's user and password parts accept; so such a match either is a URL match, whose
// "://" no escape can spell and which the string must therefore hold, or starts inside an escape
// after its backslash, with the first letter of a shape. `opens_shape` marks the bytes whose escape
// holds such a letter (in compact JSON \b, \u000b, \u001b for "bearer", \u000e, \u001e for "eyJ").
struct EscapeTable {
  std::array<std::string, 128> escape;
  std::array<bool, 128> opens_shape{};

  std::size_t spelled_length(unsigned char c) const {
    return c < 128 && !escape[c].empty() ? escape[c].size() : 1;
  }

  // Whether a shape can match the spelling of `value` without matching `value` itself.
  bool may_add_match(std::string_view value) const {
    if (value.find("://") != kNone) return true;
    for (char c : value)
      if (static_cast<unsigned char>(c) < 128 && opens_shape[static_cast<unsigned char>(c)])
        return true;
    return false;
  }
};

template <typename Quote>
EscapeTable table_from_writer(Quote quote) {
  constexpr std::string_view kFirstLetters = "eEsSaAhHbB";  // of the shapes, in either case
  EscapeTable t;
  for (int c = 0; c < 128; ++c) {
    std::string quoted;
    quote(std::string(1, static_cast<char>(c)), quoted);
    std::string body = quoted.substr(1, quoted.size() - 2);
    if (body.size() == 1) continue;
    t.opens_shape[c] = body.find_first_of(kFirstLetters, 1) != std::string::npos;
    t.escape[c] = std::move(body);
  }
  return t;
}

const EscapeTable& compact_json_spelling() {
  static const EscapeTable table = table_from_writer(
      [](std::string_view s, std::string& out) { json::write_string(s, out); });
  return table;
}

const EscapeTable& toon_spelling() {
  static const EscapeTable table = table_from_writer(
      [](std::string_view s, std::string& out) { toon::lexical::append_quoted(s, out); });
  return table;
}

// `value` as `table` spells it, or nothing when that is `value` itself.
std::optional<std::string> spell(std::string_view value, const EscapeTable& table) {
  std::size_t first = 0;
  while (first < value.size() && table.spelled_length(static_cast<unsigned char>(value[first])) == 1)
    ++first;
  if (first == value.size()) return std::nullopt;
  std::string out;
  out.reserve(value.size() + 16);
  out.append(value, 0, first);
  for (std::size_t i = first; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 128 && !table.escape[c].empty()) out += table.escape[c];
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

// Replaces each ascending offset into the spelling of `value` by the index of the byte of `value`
// whose spelling holds it.
void to_value_offsets(std::string_view value, const EscapeTable& table,
                      std::vector<std::size_t>& offsets) {
  std::size_t index = 0, spelled = 0;  // spelled: where value[index]'s spelling starts
  for (std::size_t& offset : offsets) {
    while (index < value.size()) {
      const std::size_t len = table.spelled_length(static_cast<unsigned char>(value[index]));
      if (spelled + len > offset) break;
      spelled += len;
      ++index;
    }
    offset = index;
  }
}

// A shape matching a string in one of its spellings.
struct Hit {
  const EscapeTable* spelling;  // nullptr: the string itself
  std::string spelled;          // the spelling's text (empty for the string itself)
  match::Credential kind;
  match::Match first;
};

// The first shape, in order, that matches `value` itself, else its compact JSON spelling, else its
// TOON spelling.
std::optional<Hit> first_hit(std::string_view value) {
  for (match::Credential kind : match::kAllCredentials)
    if (auto m = match::find(kind, value)) return Hit{nullptr, {}, kind, *m};
  for (const EscapeTable* table : {&compact_json_spelling(), &toon_spelling()}) {
    if (!table->may_add_match(value)) continue;
    std::optional<std::string> spelled = spell(value, *table);
    if (!spelled) continue;
    for (match::Credential kind : match::kAllCredentials)
      if (auto m = match::find(kind, *spelled)) return Hit{table, std::move(*spelled), kind, *m};
  }
  return std::nullopt;
}

// `value` with every match of the hit's shape in the hit's spelling replaced: a match found in a
// spelling replaces the bytes of `value` that the matched text spells (an escape is never split:
// the byte it spells goes whole).
std::string replace_hits(const std::string& value, const Hit& hit, std::size_t& count) {
  const std::string_view text = hit.spelling ? std::string_view(hit.spelled) : value;
  const Placeholder& p = placeholder_for(hit.kind);
  std::vector<match::Match> matches;
  for (std::optional<match::Match> m = hit.first; m; m = match::find(hit.kind, text, m->end))
    matches.push_back(*m);

  // Per match: its first byte, the byte that ends its group and its last byte, all ascending.
  std::vector<std::size_t> offsets;
  offsets.reserve(matches.size() * 3);
  for (const match::Match& m : matches) {
    offsets.push_back(m.begin);
    offsets.push_back(m.group_end > m.begin ? m.group_end - 1 : m.begin);
    offsets.push_back(m.end - 1);
  }
  if (hit.spelling) to_value_offsets(value, *hit.spelling, offsets);

  std::string out;
  out.reserve(value.size() + 32);
  std::size_t copied = 0;
  for (std::size_t k = 0; k < matches.size(); ++k) {
    const std::size_t begin = std::max(offsets[3 * k], copied);
    const std::size_t group_last = offsets[3 * k + 1];
    const std::size_t end = std::max(offsets[3 * k + 2] + 1, begin);
    out.append(value, copied, begin - copied);
    if (p.keep_group && matches[k].group_end > matches[k].begin && group_last >= begin)
      out.append(value, begin, group_last + 1 - begin);
    out.append(p.text);
    copied = end;
    ++count;
  }
  out.append(value, copied);
  return out;
}

// A decoded string with every match replaced until no shape matches it or its spellings.
std::string redact_string(std::string value, std::size_t& count) {
  // Every round removes the matches of one shape in one spelling. A placeholder could complete a
  // new match with its neighbours (not known to happen beyond a round or two), so the rounds are
  // bounded, and a string still matching after them is given up whole.
  constexpr int kMaxRounds = 16;
  for (int round = 0; round < kMaxRounds; ++round) {
    const std::optional<Hit> hit = first_hit(value);
    if (!hit) return value;
    value = replace_hits(value, *hit, count);
  }
  const std::optional<Hit> hit = first_hit(value);
  if (!hit) return value;
  ++count;
  return std::string(placeholder_for(hit->kind).text);  // no placeholder matches a shape alone
}

// ---- Text redaction --------------------------------------------------------------------------

// Replaces every match of `p` in `text`, starting from the already found first match. Returns
// the new text and adds the number of replacements to `count`. With `json`, a replacement never
// cuts an escape sequence of a string literal in half (it takes the whole sequence) and never runs
// past the literal it starts in (it stops at the closing quote), so JSON stays JSON.
std::string replace_all(const Placeholder& p, std::string_view text, match::Match first,
                        std::size_t& count, LiteralCursor* json) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t copied = 0;
  for (std::optional<match::Match> m = first; m; ) {
    std::size_t begin = m->begin, end = m->end;
    bool keep_group = p.keep_group;
    if (json) {
      const LiteralCursor::Place at_begin = json->locate(begin);
      if (at_begin.in_literal) {
        if (at_begin.escape) {
          begin = at_begin.escape->begin;
          keep_group = false;  // the group is the URL scheme, which never starts inside an escape
        }
        if (end > at_begin.content_end) {
          end = at_begin.content_end;
        } else if (const LiteralCursor::Place at_end = json->locate(end); at_end.escape) {
          end = at_end.escape->end;
        }
      }
    }
    begin = std::max(begin, copied);
    out.append(text, copied, begin - copied);
    if (keep_group) out.append(text, m->begin, m->group_end - m->begin);
    out.append(p.text);
    copied = std::max(end, begin);
    ++count;
    m = match::find(p.kind, text, copied);
  }
  out.append(text, copied);
  return out;
}

// The shapes in order over the lossy UTF-8 decoding of `input`, each on the output of the one
// before; with `json`, replacements keep string literals whole (see replace_all).
RedactionResult redact_text(std::string_view input, bool json) {
  RedactionResult result;
  // `current` views either the caller's bytes (valid UTF-8, nothing replaced yet) or `owned`;
  // a copy is made only when decoding or a replacement needs one.
  std::string owned;
  std::string_view current = input;
  if (!utf8::is_valid(input)) {
    owned = utf8::decode_lossy(input);
    current = owned;
  }
  for (const Placeholder& p : kPlaceholders) {
    const std::optional<match::Match> first = match::find(p.kind, current, 0);
    if (!first) continue;
    std::optional<LiteralCursor> cursor;
    if (json) cursor.emplace(current);
    owned = replace_all(p, current, *first, result.count, cursor ? &*cursor : nullptr);
    current = owned;
  }
  result.text = current.data() == owned.data() ? std::move(owned) : std::string(current);
  return result;
}

}  // namespace

RedactionResult redact(std::string_view input) { return redact_text(input, false); }

RedactionResult redact_json(std::string_view input) {
  RedactionResult result = redact_text(input, true);
  const std::string_view text = result.text;
  // A literal without escapes is spelled alike by every writer, and when the text pass replaced
  // nothing, no shape matches the text, so none matches such a literal either. A replacement,
  // though, can bring a match about where an escape it took used to stand between two words
  // ("bearer \u000Bearer x" -> "bearer Bearer [...]"): then every literal is looked at.
  const bool replaced = result.count > 0;
  if (!replaced && text.find('\\') == kNone) return result;

  std::string out;
  std::size_t copied = 0;
  bool rewritten = false;
  for_each_literal(text, [&](std::size_t begin, std::size_t end, bool closed, bool escaped) {
    if (!closed || (!escaped && !replaced)) return false;
    const std::string_view content = text.substr(begin + 1, end - begin - 2);
    std::string unescaped = escaped ? unescape(content) : std::string();
    const std::string_view decoded = escaped ? std::string_view(unescaped) : content;
    if (!first_hit(decoded)) return false;
    if (!rewritten) out.reserve(text.size() + 64);
    rewritten = true;
    out.append(text, copied, begin - copied);
    json::write_string(redact_string(std::string(decoded), result.count), out);
    copied = end;
    return false;
  });
  if (!rewritten) return result;
  out.append(text, copied);
  result.text = std::move(out);
  return result;
}

bool contains_secret(std::string_view input) {
  // The matchers give the same yes/no answer on raw bytes as on their lossy decoding, so the
  // bytes are tested as they are.
  for (match::Credential kind : match::kAllCredentials)
    if (match::contains(kind, input)) return true;
  return false;
}

bool contains_secret_through_escapes(std::string_view input) {
  if (contains_secret(input)) return true;
  if (input.find('\\') == kNone) return false;
  if (contains_secret(unescape(input))) return true;
  bool found = false;
  for_each_literal(input, [&](std::size_t begin, std::size_t end, bool closed, bool escaped) {
    if (closed && escaped) {
      // Decoding does not need valid UTF-8; the spellings and matchers take any bytes.
      found = first_hit(unescape(input.substr(begin + 1, end - begin - 2))).has_value();
    }
    return found;
  });
  return found;
}

}  // namespace nimbrel
