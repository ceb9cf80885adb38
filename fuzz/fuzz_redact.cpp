// Secret redaction (the text formats): the output is valid UTF-8 and no credential shape matches it
// any more, nor its JSON-escaped spelling decoded; nothing is counted exactly when nothing matched
// the input or its decoding, and then the output is the input's lossy UTF-8 decoding; redacting the
// output again changes nothing; no line break is ever removed. The input is also tried as it would
// stand inside a JSON string (JSON lines, a log quoting a JSON writer): written by the compact JSON
// writer, its credentials must not survive either.
//
// JSON redaction on the same input: valid JSON stays valid JSON; no shape matches inside any string
// of the result, as decoded, or as the compact JSON or TOON writer spells it; an input in which no
// shape matches through its escapes comes back as its lossy UTF-8 decoding.
//
// One residue is known and tolerated: the shapes run in a fixed order and the bearer placeholder
// always writes "Bearer" with a capital B, so an AWS key prefix followed by 15 capitals and then a
// lower-case "bearer <token>" comes out as the prefix, the 15 capitals and "Bearer [...]": the
// capital B completes an AWS key id that was not in the input (16 characters are needed). Only the
// bearer shape runs after the AWS shape and only its capital can complete a run of the AWS class,
// so every other residual match is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "match/credentials.h"
#include "match/json_literals.h"
#include "match/secrets.h"
#include "toon/lexical.h"
#include "transforms/redaction.h"
#include "utf8/utf8.h"

namespace {

using nimbrel::fuzz::check;
namespace match = nimbrel::match;

constexpr std::string_view kBearerPlaceholder = "Bearer [REDACTED:bearer_token]";

// The known residue described in the file comment: an AWS match whose last character is the "B" of
// a bearer placeholder.
bool is_known_residue(match::Credential kind, std::string_view text, const match::Match& m) {
  return kind == match::Credential::kAwsKey && m.end > m.begin &&
         text.substr(m.end - 1).starts_with(kBearerPlaceholder);
}

// Fails on a match in `text` other than the known residue.
void check_no_match(std::string_view text, const char* what) {
  for (match::Credential kind : match::kAllCredentials)
    for (auto m = match::find(kind, text); m; m = match::find(kind, text, m->end))
      if (!is_known_residue(kind, text, *m))
        nimbrel::fuzz::fail(what, text.substr(m->begin, m->end - m->begin));
}

void check_strings(const nimbrel::json::Value& v) {
  if (v.is_string()) {
    std::string compact, toon;
    nimbrel::json::write_string(v.as_string(), compact);
    nimbrel::toon::lexical::append_quoted(v.as_string(), toon);
    check_no_match(v.as_string(), "a credential pattern matches a string of the redacted JSON");
    check_no_match(compact, "a credential pattern matches a string of the redacted JSON as JSON");
    check_no_match(toon, "a credential pattern matches a string of the redacted JSON as TOON");
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) check_strings(e);
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) {
      check_strings(nimbrel::json::Value(k));
      check_strings(e);
    }
  }
}

// The line breaks of a text, in order: the redacted text must hold the same sequence.
std::string line_breaks(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') out.push_back(c);
    else if (text.substr(i).starts_with("\xC2\x85") || text.substr(i).starts_with("\xE2\x80\xA8") ||
             text.substr(i).starts_with("\xE2\x80\xA9"))
      out.push_back('L');
  }
  return out;
}

// Redaction of a text format: the checks of the file comment but idempotence.
void check_text_redaction(std::string_view input, std::string_view what) {
  const nimbrel::RedactionResult result = nimbrel::redact(input);
  check(nimbrel::utf8::is_valid(result.text), "redacted text is not valid UTF-8");
  check(match::contains_secret_in_text(input) == (result.count > 0),
        "contains_secret_in_text disagrees with the redaction count", what);
  if (result.count == 0)
    check(result.text == nimbrel::utf8::decode_lossy(input),
          "nothing redacted, yet the text is not the lossy decoding of the input", result.text);
  check(line_breaks(result.text) == line_breaks(nimbrel::utf8::decode_lossy(input)),
        "redaction removed a line break", result.text);
  check_no_match(result.text, "a credential pattern still matches the redacted text");
  check_no_match(match::unescape(result.text),
                 "a credential pattern matches the redacted text with its escapes decoded");
}

void check_json_redaction(std::string_view input) {
  const nimbrel::RedactionResult result = nimbrel::redact_json(input);
  check(nimbrel::utf8::is_valid(result.text), "redacted JSON text is not valid UTF-8");
  if (result.count == 0 || !match::contains_secret_through_escapes(input))
    check(result.count == 0 && result.text == nimbrel::utf8::decode_lossy(input),
          "JSON redaction changed a text without credentials", result.text);
  if (!nimbrel::json::validate(input)) return;
  auto parsed = nimbrel::json::parse(result.text);
  if (!parsed) nimbrel::fuzz::fail("JSON redaction made invalid JSON", result.text);
  check_strings(*parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_json_redaction(input);
  check_text_redaction(input, "the input");
  // The input as the inside of a JSON string, and as a line of JSON lines holding it.
  std::string quoted;
  nimbrel::json::write_string(nimbrel::utf8::decode_lossy(input), quoted);
  check_text_redaction(quoted, "the input as a JSON string");
  check_text_redaction("{\"line\":" + quoted + "}\n" + std::string(input), "a JSON line");

  nimbrel::RedactionResult result = nimbrel::redact(input);

  bool residue = false;
  for (match::Credential kind : match::kAllCredentials) {
    for (auto m = match::find(kind, result.text); m; m = match::find(kind, result.text, m->end)) {
      if (!is_known_residue(kind, result.text, *m))
        nimbrel::fuzz::fail("a credential pattern still matches the redacted text",
                            std::string_view(result.text).substr(m->begin, m->end - m->begin));
      residue = true;
    }
  }
  if (residue) return 0;
  check(!match::contains_secret_in_text(result.text), "contains_secret is true for redacted text");

  nimbrel::RedactionResult again = nimbrel::redact(result.text);
  check(again.count == 0 && again.text == result.text, "redaction is not idempotent");
  return 0;
}
