// Retrieval references: whatever a caller holds that names a stored item, turned into a validated
// lower-case SHA-256 hash and, when the reference carries one, a namespace.
//
// Accepted, after trimming Unicode white space at both ends, in this order:
//   1. a JSON marker (the text starts with "{"): the full marker {"$nb_ref": {...}} or its inner
//      object {"hash": ..., "alg": ..., "namespace": ...}, members in any order, others ignored;
//   2. a text marker (the text contains "nimbrel:retrieve"), fields written name=value, e.g.
//      "[nimbrel:retrieve hash=H alg=sha256 namespace=logs]";
//   3. anything else: the whole text is the hash.
// Every failure is an InvalidInput error; nothing is looked up before a reference is valid.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace nimbrel {

struct RetrievalReference {
  std::string hash;                          // 64 lower-case hex digits
  std::optional<std::string> namespace_name;  // only when the reference named a valid one

  friend bool operator==(const RetrievalReference&, const RetrievalReference&) = default;
};

// Parses any of the accepted forms (see the file comment).
Result<RetrievalReference> parse_retrieval_reference(std::string_view reference);

// The value of the first "<name>=" in `text` (plain substring search, so it may match inside a
// longer word): the characters up to the first white space, "]" or the end. May be empty.
std::optional<std::string_view> extract_marker_field(std::string_view text, std::string_view name);

// Checks, in order: `alg` is exactly "sha256"; `hash` is 64 hex digits of either case; a present
// namespace is a plain name. Returns the hash folded to lower case and the namespace.
Result<RetrievalReference> validate_reference(std::string_view hash, std::string_view alg,
                                              std::optional<std::string_view> namespace_name);

}  // namespace nimbrel
