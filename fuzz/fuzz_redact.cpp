// Secret redaction: the output is valid UTF-8 and no credential shape matches it any more; nothing
// is counted exactly when nothing matched the input, and then the output is the input's lossy UTF-8
// decoding; redacting the output again changes nothing.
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
#include "match/credentials.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  nimbrel::RedactionResult result = nimbrel::redact(input);

  check(nimbrel::utf8::is_valid(result.text), "redacted text is not valid UTF-8");
  check(nimbrel::contains_secret(input) == (result.count > 0),
        "contains_secret disagrees with the redaction count");
  if (result.count == 0)
    check(result.text == nimbrel::utf8::decode_lossy(input),
          "nothing redacted, yet the text is not the lossy decoding of the input", result.text);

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
  check(!nimbrel::contains_secret(result.text), "contains_secret is true for redacted text");

  nimbrel::RedactionResult again = nimbrel::redact(result.text);
  check(again.count == 0 && again.text == result.text, "redaction is not idempotent");
  return 0;
}
