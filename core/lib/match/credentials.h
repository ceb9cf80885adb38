// Linear-time matchers for five credential shapes.
//
// Each matcher finds exactly what a backtracking regular-expression engine with Unicode semantics
// finds for one fixed pattern (leftmost match, greedy repetition), without the engine and without
// its worst cases: every search is linear in the length of the text, also across repeated calls
// that walk a text match by match. The patterns, as regular expressions:
//
//   kJwt        eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+
//   kApiKey     sk-[A-Za-z0-9]{20,}
//   kAwsKey     AKIA[A-Z0-9]{16}
//   kBasicAuth  ([Hh][Tt][Tt][Pp][Ss]?://)[^:/\s"]+:[^/\s"]+@
//   kBearer     (?i)Bearer\h+[A-Za-z0-9\-._~+/][A-Za-z0-9\-._~+/=]*
//
// `\s` is the Unicode White_Space property; `\h` is White_Space within a line, that is without the
// line breaks \n \v \f \r U+0085 U+2028 U+2029, so a bearer credential never reaches into the next
// line. Case-insensitive matching uses Unicode simple case folding, so under (?i) the ASCII letter
// class also takes U+212A KELVIN SIGN (folds to k) and U+017F LATIN SMALL LETTER LONG S (folds to
// s); "bearer" has no non-ASCII case variants. A '=' inside a bearer token does not end it. A URL
// scheme is ASCII in any letter case. The URL's user part may hold '@' (an address as user name),
// and the password runs to the last '@' before the host, so a password holding '@' goes whole; a
// double quote ends both, as no URL holds one and in JSON it ends the string.
//
// Texts are UTF-8. On valid UTF-8 the results are the regex matches, as byte offsets. On bytes
// that are not valid UTF-8, whether a matcher finds anything is the same as on the lossy decoding
// of those bytes (every ill-formed subsequence read as U+FFFD): no ASCII byte is ever part of an
// ill-formed subsequence, and every non-ASCII byte not starting a white-space character falls
// inside the negated classes and outside the positive ones, exactly as U+FFFD does.
//
// Thread-safety: pure functions over immutable tables; safe to call concurrently.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace nimbrel::match {

enum class Credential : unsigned char {
  kJwt,
  kApiKey,
  kAwsKey,
  kBasicAuth,
  kBearer,
};

// Every credential shape, in the order redaction applies them.
inline constexpr std::array<Credential, 5> kAllCredentials = {
    Credential::kJwt, Credential::kApiKey, Credential::kAwsKey, Credential::kBasicAuth,
    Credential::kBearer};

// One match: bytes [begin, end). The first capture group, when the pattern has one, is
// [begin, group_end); for the other patterns group_end == begin.
struct Match {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t group_end = 0;

  friend bool operator==(const Match&, const Match&) = default;
};

// The leftmost match of `kind` that starts at or after `from` (nothing when from > text.size()).
// Walking a text with `from` = previous match's end yields the non-overlapping matches of a
// left-to-right scan.
std::optional<Match> find(Credential kind, std::string_view text, std::size_t from = 0);

// Whether `kind` matches anywhere in `text`.
inline bool contains(Credential kind, std::string_view text) {
  return find(kind, text, 0).has_value();
}

}  // namespace nimbrel::match
