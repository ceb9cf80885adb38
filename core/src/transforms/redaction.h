// Secret redaction: replaces credentials of five well-known shapes by placeholders.
//
// The shapes, in the order they are applied, and their placeholders:
//   JSON Web Token            -> "[REDACTED:jwt]"
//   OpenAI API secret key     -> "[REDACTED:api_key]"
//   AWS access key id         -> "[REDACTED:aws_key]"
//   user:password@ in a URL   -> the scheme kept, then "[REDACTED-BASIC-AUTH]@"
//   HTTP bearer credential    -> "Bearer [REDACTED:bearer_token]"
// The matchers themselves live in match/credentials.h. Redaction is a pattern match, not a proof
// that no secret survives.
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
// previous shape. A credential replaced by an earlier shape is therefore counted once. Never fails.
RedactionResult redact(std::string_view input);

// Whether any shape matches the UTF-8 decoding of `input` (the same answer as redact's count > 0).
// Never fails and never allocates.
bool contains_secret(std::string_view input);

}  // namespace nimbrel
