/*
 * Answers whether text holds a credential shape in four passes, cheapest first: the raw bytes,
 * then the whole text with its JSON escapes decoded, then each closed literal that holds an
 * escape, decoded and also respelled by the compact JSON and TOON writers. The spelling tables are
 * built once, lazily, from the writers themselves. first_secret respells with a table only when
 * may_add_match says the respelling could create a match that the plain value lacks.
 */
#include "match/secrets.h"

#include "json/writer.h"
#include "match/json_literals.h"
#include "toon/lexical.h"

namespace nimbrel::match {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

template <typename Quote>
EscapeTable table_from_writer(Quote quote) {
  // An escape holding one of these letters after its backslash can open a shape that the raw
  // string does not hold.
  constexpr std::string_view kFirstLetters = "eEsSaAhHbB";  // of the shapes, in either case
  EscapeTable t;
  // Each ASCII byte is quoted alone and the two enclosing quotes are stripped. A one-byte body
  // means the writer keeps the byte as itself, so its entry stays empty. Searching from index 1
  // skips the escape's backslash.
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
  // A function-local static, so the table is built once on first use, and that initialization is
  // thread-safe.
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
  // The untouched prefix is measured first, so a value with no escaped byte returns nothing
  // without allocating. first_secret takes that as meaning the spelling is the value itself.
  std::size_t first = 0;
  while (first < value.size() && table.spelled_length(static_cast<unsigned char>(value[first])) == 1)
    ++first;
  if (first == value.size()) return std::nullopt;
  std::string out;
  out.reserve(value.size() + 16);
  out.append(value, 0, first);
  for (std::size_t i = first; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // Bytes 128 and above are never escaped and are copied as they are.
    if (c < 128 && !table.escape[c].empty()) out += table.escape[c];
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

std::optional<SecretHit> first_secret(std::string_view value) {
  for (Credential kind : kAllCredentials)
    if (auto m = find(kind, value)) return SecretHit{nullptr, {}, kind, *m};
  for (const EscapeTable* table : {&compact_json_spelling(), &toon_spelling()}) {
    // Any match in the plain value has already returned above, so a table that cannot add a match
    // is skipped before any respelling is done.
    if (!table->may_add_match(value)) continue;
    std::optional<std::string> spelled = spell(value, *table);
    if (!spelled) continue;
    for (Credential kind : kAllCredentials)
      if (auto m = find(kind, *spelled)) return SecretHit{table, std::move(*spelled), kind, *m};
  }
  return std::nullopt;
}

bool contains_secret(std::string_view input) {
  // The matchers give the same yes/no answer on raw bytes as on their lossy decoding, so the
  // bytes are tested as they are.
  for (Credential kind : kAllCredentials)
    if (contains(kind, input)) return true;
  return false;
}

bool contains_secret_in_text(std::string_view input) {
  // Without a backslash, unescape returns the input unchanged, so the decoded pass is run only
  // when one exists.
  return contains_secret(input) ||
         (input.find('\\') != kNone && contains_secret(unescape(input)));
}

bool contains_secret_through_escapes(std::string_view input) {
  if (contains_secret(input)) return true;
  if (input.find('\\') == kNone) return false;
  if (contains_secret(unescape(input))) return true;
  bool found = false;
  // Returning found stops the walk at the first literal that yields a hit. Open literals and
  // literals without an escape are not tested again here.
  for_each_literal(input, [&](std::size_t begin, std::size_t end, bool closed, bool escaped) {
    if (closed && escaped) {
      // Decoding does not need valid UTF-8; the spellings and matchers take any bytes.
      found = first_secret(unescape(input.substr(begin + 1, end - begin - 2))).has_value();
    }
    return found;
  });
  return found;
}

}  // namespace nimbrel::match
