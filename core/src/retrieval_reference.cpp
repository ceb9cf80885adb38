/*
 * Turns a caller's reference text into a validated RetrievalReference. parse_retrieval_reference
 * trims Unicode white space from both ends, then sends text starting with "{" to the JSON marker
 * parser, text containing "nimbrel:retrieve" to the name=value parser, and takes anything else
 * whole as the hash. Every path ends in validate_reference, which checks the algorithm, the hash
 * and any namespace in that order. The white-space helpers decode UTF-8, so multi-byte spaces such
 * as U+3000 are trimmed too.
 */
#include "retrieval_reference.h"

#include "json/quoted.h"
#include "json/reader.h"
#include "json/value.h"
#include "retrieval_store.h"
#include "transforms/json_prune.h"
#include "utf8/utf8.h"

namespace nimbrel {
namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character that starts at text[i], or 0 when none does.
size_t white_space_at(std::string_view text, size_t i) {
  size_t bad_len = 0;
  const size_t len = utf8::sequence_length(text, i, &bad_len);
  // A zero length, as for a malformed sequence, counts as not white space, so trimming stops
  // there.
  if (len == 0) return 0;
  return is_white_space(utf8::decode_at(text, i, len)) ? len : 0;
}

// Length of the white-space character that ends just before text[end], or 0 when none does.
size_t white_space_before(std::string_view text, size_t end) {
  // Steps back over continuation bytes to the lead byte of the last character: for U+3000 (E3 80
  // 80), lengths 1 and 2 land on 0x80 bytes and length 3 finds E3.
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    const size_t start = end - len;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;  // continuation byte
    // The decoded character must end exactly at `end`; a lead byte whose sequence is longer or
    // shorter, or is not white space, gives 0.
    return white_space_at(text, start) == len ? len : 0;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    const size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  // Stops at `begin`, so text that is all white space becomes an empty view.
  while (end > begin) {
    const size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Result<RetrievalReference> parse_json_marker(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed)
    return Fail(NimbrelError::InvalidInput("invalid retrieval JSON marker: " + parsed.error().message()));
  const json::Value* fields = parsed->get(json_prune::kMarkerKey);
  // Without the wrapper key, the top-level object itself holds the fields.
  if (!fields) fields = &*parsed;
  const json::Value* hash = fields->get("hash");
  if (!hash || !hash->is_string())
    return Fail(NimbrelError::InvalidInput("retrieval JSON marker has no string hash field"));
  const json::Value* alg = fields->get("alg");
  const json::Value* ns = fields->get("namespace");
  // A missing or non-string alg falls back to "sha256", and a non-string namespace is treated as
  // absent rather than rejected.
  return validate_reference(hash->as_string(),
                            alg && alg->is_string() ? std::string_view(alg->as_string()) : "sha256",
                            ns && ns->is_string() ? std::optional<std::string_view>(ns->as_string())
                                                  : std::nullopt);
}

Result<RetrievalReference> parse_text_marker(std::string_view text) {
  const auto hash = extract_marker_field(text, "hash");
  if (!hash) return Fail(NimbrelError::InvalidInput("retrieval marker has no hash=<hex> field"));
  const auto alg = extract_marker_field(text, "alg");
  // An empty value such as "namespace=" is passed on and then refused by is_plain_name.
  return validate_reference(*hash, alg.value_or("sha256"), extract_marker_field(text, "namespace"));
}

}  // namespace

std::optional<std::string_view> extract_marker_field(std::string_view text, std::string_view name) {
  std::string needle(name);
  needle += '=';
  const size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t begin = at + needle.size();
  size_t end = begin;
  while (end < text.size() && text[end] != ']' && white_space_at(text, end) == 0) ++end;
  return text.substr(begin, end - begin);
}

Result<RetrievalReference> validate_reference(std::string_view hash, std::string_view alg,
                                              std::optional<std::string_view> namespace_name) {
  // The algorithm is checked first, so an unsupported one is reported even when the hash is also
  // bad.
  if (alg != "sha256")
    return Fail(NimbrelError::InvalidInput("unsupported retrieval hash algorithm " +
                                           json::quoted_form(alg) + "; expected \"sha256\""));
  bool hash_ok = hash.size() == 64;
  for (char c : hash) hash_ok = hash_ok && is_hex_digit(c);
  if (!hash_ok)
    return Fail(NimbrelError::InvalidInput(json::quoted_form(hash) + " is not a valid SHA-256 hex hash"));
  if (namespace_name && !is_plain_name(*namespace_name))
    return Fail(NimbrelError::InvalidInput("invalid retrieval namespace: " +
                                           json::quoted_form(*namespace_name)));
  RetrievalReference out;
  out.hash.assign(hash);
  // Folding to lower case makes a hash written in either case name the same entry.
  for (char& c : out.hash)
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  if (namespace_name) out.namespace_name.emplace(*namespace_name);
  return out;
}

Result<RetrievalReference> parse_retrieval_reference(std::string_view reference) {
  const std::string_view text = trim_white_space(reference);
  // Blank input still goes through validation, so it fails with the usual invalid-hash error.
  if (text.empty()) return validate_reference("", "sha256", std::nullopt);
  // A leading "{" always takes the JSON path, even if the text also contains the text-marker
  // keyword.
  if (text.front() == '{') return parse_json_marker(text);
  if (text.find("nimbrel:retrieve") != std::string_view::npos) return parse_text_marker(text);
  return validate_reference(text, "sha256", std::nullopt);
}

}  // namespace nimbrel
