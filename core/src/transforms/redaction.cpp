#include "transforms/redaction.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "json/writer.h"
#include "match/credentials.h"
#include "match/json_literals.h"
#include "match/secrets.h"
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

// ---- Decoded strings ------------------------------------------------------------------------

// Replaces each ascending offset into the spelling of `value` by the index of the byte of `value`
// whose spelling holds it.
void to_value_offsets(std::string_view value, const match::EscapeTable& table,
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

// `value` with every match of the hit's shape in the hit's spelling replaced: a match found in a
// spelling replaces the bytes of `value` that the matched text spells (an escape is never split:
// the byte it spells goes whole).
std::string replace_hits(const std::string& value, const match::SecretHit& hit,
                         std::size_t& count) {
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
    const std::optional<match::SecretHit> hit = match::first_secret(value);
    if (!hit) return value;
    value = replace_hits(value, *hit, count);
  }
  const std::optional<match::SecretHit> hit = match::first_secret(value);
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
                        std::size_t& count, match::LiteralCursor* json) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t copied = 0;
  for (std::optional<match::Match> m = first; m; ) {
    std::size_t begin = m->begin, end = m->end;
    bool keep_group = p.keep_group;
    if (json) {
      const match::LiteralCursor::Place at_begin = json->locate(begin);
      if (at_begin.in_literal) {
        if (at_begin.escape) {
          begin = at_begin.escape->begin;
          keep_group = false;  // the group is the URL scheme, which never starts inside an escape
        }
        if (end > at_begin.content_end) {
          end = at_begin.content_end;
        } else if (const match::LiteralCursor::Place at_end = json->locate(end); at_end.escape) {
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

// ---- Through escapes -------------------------------------------------------------------------

// The shapes in order over `text` with its JSON escape sequences decoded, each on the output of the
// one before: a match found in the decoded text replaces the bytes of `text` that spell it, escape
// sequences whole. So "https:\/\/u:pw@h" is found at all, and a bearer token spelled
// "ya29\/bx7Qk" goes whole where the text alone would end it at the backslash. The scheme a URL
// match keeps stays as spelled. No shape matches a double quote, so in JSON a replacement stays
// inside one string literal. Adds the replacements to `count`.
std::string redact_through_escapes(std::string text, std::size_t& count) {
  if (text.find('\\') == kNone) return text;
  std::optional<match::Unescaped> decoded;
  for (const Placeholder& p : kPlaceholders) {
    if (!decoded) decoded.emplace(text);
    const std::string& d = decoded->text();
    std::optional<match::Match> m = match::find(p.kind, d, 0);
    if (!m) continue;
    std::string out;
    out.reserve(text.size() + 64);
    std::size_t copied = 0;
    for (; m; m = match::find(p.kind, d, m->end)) {
      const match::Span span = decoded->source(m->begin, m->end);
      const std::size_t begin = std::max(span.begin, copied);
      out.append(text, copied, begin - copied);
      if (p.keep_group && m->group_end > m->begin) {
        const match::Span group = decoded->source(m->begin, m->group_end);
        out.append(text, begin, std::max(group.end, begin) - begin);
      }
      out.append(p.text);
      copied = std::max(span.end, begin);
      ++count;
    }
    out.append(text, copied);
    text = std::move(out);
    decoded.reset();
  }
  return text;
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
  // Through the escapes first: the text alone would leave the rest of an escaped token behind.
  const bool escaped = current.find('\\') != kNone;
  if (escaped) {
    const std::size_t before = result.count;
    std::string through = redact_through_escapes(std::string(current), result.count);
    if (result.count != before) {
      owned = std::move(through);
      current = owned;
    }
  }
  const std::size_t through_escapes = result.count;
  for (const Placeholder& p : kPlaceholders) {
    const std::optional<match::Match> first = match::find(p.kind, current, 0);
    if (!first) continue;
    std::optional<match::LiteralCursor> cursor;
    if (json) cursor.emplace(current);
    owned = replace_all(p, current, *first, result.count, cursor ? &*cursor : nullptr);
    current = owned;
  }
  // A replacement in the text can take in half an escape sequence and so leave a new one.
  if (escaped && result.count != through_escapes) {
    owned = redact_through_escapes(std::string(current), result.count);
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
  match::for_each_literal(text, [&](std::size_t begin, std::size_t end, bool closed, bool escaped) {
    if (!closed || (!escaped && !replaced)) return false;
    const std::string_view content = text.substr(begin + 1, end - begin - 2);
    std::string unescaped = escaped ? match::unescape(content) : std::string();
    const std::string_view decoded = escaped ? std::string_view(unescaped) : content;
    if (!match::first_secret(decoded)) return false;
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

}  // namespace nimbrel
