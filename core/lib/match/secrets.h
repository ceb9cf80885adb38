// The credential search over text and its spellings: whether any credential shape of
// match/credentials.h matches a text, also once JSON escapes are decoded, and which shape matches a
// decoded string first, in the string itself or as the compact JSON or TOON writer spells it.
// Replacing what is found is redaction's work (transforms/redaction.h).
//
// Thread-safety: pure functions; the spelling tables are built once, on first use, and never
// change. Safe to call concurrently.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "match/credentials.h"

namespace nimbrel::match {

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
    if (value.find("://") != std::string_view::npos) return true;
    for (char c : value)
      if (static_cast<unsigned char>(c) < 128 && opens_shape[static_cast<unsigned char>(c)])
        return true;
    return false;
  }
};

// A shape matching a string in one of its spellings.
struct SecretHit {
  const EscapeTable* spelling;  // nullptr: the string itself
  std::string spelled;          // the spelling's text (empty for the string itself)
  Credential kind;
  Match first;                  // the leftmost match of `kind`, in `spelled` or the string
};

// The first shape, in the order of kAllCredentials, that matches `value` itself, else its compact
// JSON spelling, else its TOON spelling; nothing when none does. Takes any bytes.
std::optional<SecretHit> first_secret(std::string_view value);

// Whether any shape matches the UTF-8 decoding of `input` (for text without a backslash, the same
// answer as redaction's count > 0). Never fails and never allocates.
bool contains_secret(std::string_view input);

// Whether `redact` (transforms/redaction.h) replaces anything in `input`: a shape matches its
// UTF-8 decoding, or that text with its JSON escape sequences decoded. Never fails.
bool contains_secret_in_text(std::string_view input);

// contains_secret that also sees through JSON escapes: true as well when a shape matches the text
// with every JSON escape sequence decoded, or the compact JSON or TOON spelling of a decoded string
// literal. The retrieval store asks this before it persists bytes, so that a credential spelled
// with escapes is refused like a plain one. Never fails.
bool contains_secret_through_escapes(std::string_view input);

}  // namespace nimbrel::match
