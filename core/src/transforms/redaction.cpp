#include "transforms/redaction.h"

#include <array>
#include <optional>

#include "match/credentials.h"
#include "utf8/utf8.h"

namespace nimbrel {
namespace {

struct Placeholder {
  match::Credential kind;
  // Written in place of each match, after the match's first capture group when keep_group is set
  // (the "${1}" of a regex replacement).
  bool keep_group;
  std::string_view text;
};

constexpr std::array<Placeholder, 5> kPlaceholders = {{
    {match::Credential::kJwt, false, "[REDACTED:jwt]"},
    {match::Credential::kApiKey, false, "[REDACTED:api_key]"},
    {match::Credential::kAwsKey, false, "[REDACTED:aws_key]"},
    {match::Credential::kBasicAuth, true, "[REDACTED-BASIC-AUTH]@"},
    {match::Credential::kBearer, false, "Bearer [REDACTED:bearer_token]"},
}};

// Replaces every match of `p` in `text`, starting from the already found first match. Returns
// the new text and adds the number of replacements to `count`.
std::string replace_all(const Placeholder& p, std::string_view text, match::Match first,
                        std::size_t& count) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t copied = 0;
  for (std::optional<match::Match> m = first; m; m = match::find(p.kind, text, m->end)) {
    out.append(text, copied, m->begin - copied);
    if (p.keep_group) out.append(text, m->begin, m->group_end - m->begin);
    out.append(p.text);
    copied = m->end;
    ++count;
  }
  out.append(text, copied);
  return out;
}

}  // namespace

RedactionResult redact(std::string_view input) {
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
    owned = replace_all(p, current, *first, result.count);
    current = owned;
  }
  result.text = current.data() == owned.data() ? std::move(owned) : std::string(current);
  return result;
}

bool contains_secret(std::string_view input) {
  // The matchers give the same yes/no answer on raw bytes as on their lossy decoding, so the
  // bytes are tested as they are.
  for (match::Credential kind : match::kAllCredentials)
    if (match::contains(kind, input)) return true;
  return false;
}

}  // namespace nimbrel
