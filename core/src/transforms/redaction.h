// Secret redaction: replaces credentials of five well-known shapes by placeholders.
//
// The shapes, in the order they are applied, and their placeholders:
//   JSON Web Token            -> "[REDACTED:jwt]"
//   OpenAI API secret key     -> "[REDACTED:api_key]"
//   AWS access key id         -> "[REDACTED:aws_key]"
//   user:password@ in a URL   -> the scheme kept, then "[REDACTED-BASIC-AUTH]@"
//   HTTP bearer credential    -> "Bearer [REDACTED:bearer_token]"
// The matchers themselves live in match/credentials.h, and the search that only asks whether a text
// holds a credential (contains_secret, also through JSON escapes) in match/secrets.h. Redaction is a
// pattern match, not a proof that no secret survives.
//
// Thread-safety: pure functions without shared mutable state; safe to call concurrently.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel {

struct RedactionResult {
  std::string text;       // always valid UTF-8
  std::size_t count = 0;  // replacements made, summed over the five shapes
};

// Decodes `input` as UTF-8 (each maximal ill-formed subsequence becomes one U+FFFD), then for each
// shape in order replaces all its non-overlapping matches, left to right, in the output of the
// previous shape. A credential replaced by an earlier shape is therefore counted once. JSON escapes
// are seen through (JSON lines, a log line quoting a JSON writer): the shapes run first on the text
// with its escape sequences decoded, and a match there replaces the escaped bytes that spell it,
// sequences whole; then on the text itself; and once more through the escapes when that replaced
// anything. A line break is never part of a match, so none is ever removed. Never fails.
RedactionResult redact(std::string_view input);

// Redaction of JSON text. JSON escapes can spell a credential that no shape sees in the text
// ("\u0042earer ...", "https:\/\/user:pw@host"), yet every writer of the engine spells it plainly
// once the document is parsed and written again; and the escapes a writer adds can complete a
// shape the string itself does not hold ("\b" + "earer x", "http://u\n:pw@h"). So:
//   1. `redact` runs on the text, except that a replacement in the text itself never cuts an
//      escape sequence in half and never runs past the end of the string literal it starts in:
//      both would leave text that is no longer JSON (no shape matches a double quote, so the
//      matches found through the escapes stay inside one literal);
//   2. every string literal (key or value) that holds an escape is decoded; when a shape matches
//      the decoded string, or its compact JSON or its TOON spelling, the literal is replaced by the
//      compact JSON spelling of the string with those matches replaced by their placeholders
//      (replacements found in a spelling cover the characters the matched text spells).
// Afterwards no shape matches inside any string literal of the result as written, nor its decoded
// string, nor that string as the compact JSON or TOON writer spells it. Valid JSON stays valid JSON
// with the same structure; only the literals change. Literals whose decoded string is clean keep
// their spelling. Text that is not JSON is handled like JSON as far as its quotes go. Never fails.
RedactionResult redact_json(std::string_view input);

}  // namespace nimbrel
