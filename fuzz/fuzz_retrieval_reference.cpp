// Retrieval references: any text either fails with InvalidInput or yields a lower-case 64-digit
// hash and an optional plain namespace, and every form written from that result (bare hash, full
// JSON marker, inner object, text marker) parses back to the same reference.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json/value.h"
#include "json/writer.h"
#include "retrieval_reference.h"
#include "utf8/utf8.h"

namespace {

using nimbrel::RetrievalReference;
using nimbrel::fuzz::check;
namespace json = nimbrel::json;

bool is_lower_hex_hash(std::string_view h) {
  if (h.size() != 64) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void check_parses_to(std::string_view text, const RetrievalReference& expected, const char* what) {
  auto again = nimbrel::parse_retrieval_reference(text);
  check(again.has_value() && *again == expected, what, text);
}

// A value from which the text marker's field extraction reads the namespace back unchanged.
bool survives_text_marker(std::string_view ns) {
  for (char c : ns) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == ']' || c == ' ' || (u >= 0x09 && u <= 0x0d) || u >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = nimbrel::parse_retrieval_reference(text);
  if (!parsed) {
    check(parsed.error().kind == nimbrel::ErrorKind::kInvalidInput, "reference error of another kind",
          parsed.error().message);
    return 0;
  }
  const RetrievalReference& ref = *parsed;
  check(is_lower_hex_hash(ref.hash), "parsed hash is not 64 lower-case hex digits", ref.hash);
  if (ref.namespace_name) {
    const std::string& ns = *ref.namespace_name;
    check(!ns.empty() && ns != "." && ns != ".." && ns.find_first_of("/\\") == std::string::npos,
          "parsed namespace is not a single directory name", ns);
  }

  // The bare hash names the same entry, without a namespace.
  check_parses_to(ref.hash, RetrievalReference{ref.hash, std::nullopt}, "bare hash does not re-parse");

  // The text marker, when the namespace has no character that ends a field.
  if (!ref.namespace_name || survives_text_marker(*ref.namespace_name)) {
    std::string marker = "see [nimbrel:retrieve hash=" + ref.hash + " alg=sha256";
    if (ref.namespace_name) marker += " namespace=" + *ref.namespace_name;
    marker += "] above";
    check_parses_to(marker, ref, "text marker does not re-parse");
  }

  // The JSON marker, whole and as its inner object (JSON text carries only UTF-8; a text marker
  // may name a namespace that is not).
  if (ref.namespace_name && !nimbrel::utf8::is_valid(*ref.namespace_name)) return 0;
  json::Object inner;
  inner.push_back_unchecked("hash", json::Value::string(ref.hash));
  inner.push_back_unchecked("alg", json::Value::string("sha256"));
  if (ref.namespace_name)
    inner.push_back_unchecked("namespace", json::Value::string(*ref.namespace_name));
  json::Value inner_value(std::move(inner));
  check_parses_to(json::to_compact(inner_value), ref, "inner JSON marker does not re-parse");
  json::Object outer;
  outer.push_back_unchecked("$nb_ref", std::move(inner_value));
  check_parses_to(json::to_compact(json::Value(std::move(outer))), ref,
                  "JSON marker does not re-parse");

  return 0;
}
