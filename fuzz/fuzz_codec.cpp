// The output codec's `decode`, in every mode, on any bytes.
//
// Every mode either fails with InvalidInput or returns what it promises: "json" and "toon" compact
// JSON (empty only for empty JSON input), "text" exactly `unfold_log` of valid UTF-8 unless that
// expands beyond the bound. "auto" refuses invalid UTF-8 and otherwise returns what the mode it
// detected returns. A JSON document encoded to TOON decodes to the same data as the document
// itself. `foreign_frame_keys` names keys exactly when decoding does not give back the input's own
// data, and then `may_hold_frame_keys` holds too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec.h"
#include "fuzz_support.h"
#include "json/reader.h"
#include "json/writer.h"
#include "toon/toon.h"
#include "transforms/log_fold.h"
#include "utf8/utf8.h"

namespace {

using nimbrel::codec::DecodeFormat;
using nimbrel::fuzz::check;
using nimbrel::fuzz::fail;
namespace codec = nimbrel::codec;
namespace json = nimbrel::json;

using Decoded = nimbrel::Result<std::string>;

void check_error_kind(const Decoded& r, const char* what) {
  if (!r) check(r.error().kind == nimbrel::ErrorKind::kInvalidInput, what, r.error().message);
}

void check_is_json(const Decoded& r, bool empty_allowed, const char* what) {
  if (!r) return;
  if (r->empty() && empty_allowed) return;
  check(json::validate(*r).has_value(), what, *r);
}

// The same output, or the same error.
bool same(const Decoded& a, const Decoded& b) {
  if (a && b) return *a == *b;
  return !a && !b && a.error().message == b.error().message;
}

// Whether decoding `input` gives anything but its own data, judged from the three modes' results:
// folded log text by its header, then JSON, then TOON, as "auto" detects them. A refusal counts as a
// change when the input itself is readable (its frames expand too far); nothing when TOON decoding
// refuses a document the unbounded decoder reads, which may be its own table bound or its frames.
std::optional<bool> decoding_changes(std::string_view input, const Decoded& as_json,
                                     const Decoded& as_toon, const Decoded& as_text) {
  const bool utf8 = nimbrel::utf8::is_valid(input);
  if (input.size() >= 16 && input.substr(0, 16) == "__nb_logfold1__\n")
    return utf8 && (!as_text || *as_text != input);
  if (auto value = json::parse(input)) return !as_json || *as_json != json::to_compact(*value);
  if (!utf8) return false;
  auto value = nimbrel::toon::decode(input);
  if (!value) return false;
  if (!as_toon) return std::nullopt;
  return *as_toon != json::to_compact(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool utf8 = nimbrel::utf8::is_valid(input);

  Decoded as_json = codec::decode(input, DecodeFormat::kJson);
  Decoded as_toon = codec::decode(input, DecodeFormat::kToon);
  Decoded as_text = codec::decode(input, DecodeFormat::kText);
  Decoded as_auto = codec::decode(input, DecodeFormat::kAuto);
  check_error_kind(as_json, "decode json: error of another kind");
  check_error_kind(as_toon, "decode toon: error of another kind");
  check_error_kind(as_text, "decode text: error of another kind");
  check_error_kind(as_auto, "decode auto: error of another kind");

  check_is_json(as_json, input.empty(), "decode json wrote something that is not JSON");
  check_is_json(as_toon, false, "decode toon wrote something that is not JSON");
  if (json::validate(input).has_value()) check(as_json.has_value(), "decode json refused JSON");

  if (utf8) {
    if (as_text)
      check(*as_text == nimbrel::log_fold::unfold_log(input), "decode text is not unfold_log");
    else
      check(as_text.error().message.starts_with("folded log text expands beyond "),
            "decode text refused valid UTF-8", as_text.error().message);
  } else {
    check(!as_text && !as_toon && !as_auto, "invalid UTF-8 accepted by a text mode");
  }

  if (as_auto) {
    if (input.size() >= 16 && input.substr(0, 16) == "__nb_logfold1__\n")
      check(same(as_auto, as_text), "decode auto of folded log text is not decode text");
    else
      check(same(as_auto, as_json) || same(as_auto, as_toon),
            "decode auto returned what neither json nor toon returns");
  }

  const bool named = !codec::foreign_frame_keys(input, codec::OwnFrames{}).empty();
  const std::optional<bool> changes = decoding_changes(input, as_json, as_toon, as_text);
  check(!changes || named == *changes, "foreign_frame_keys disagrees with decoding");
  if (named) check(codec::may_hold_frame_keys(input), "may_hold_frame_keys missed a frame key");

  // A JSON document and its TOON form decode to the same data.
  if (auto value = json::parse(input)) {
    auto toon_text = codec::encode_toon(input);
    if (!toon_text) fail("encode_toon failed on JSON", toon_text.error().message);
    Decoded from_toon = codec::decode(*toon_text, DecodeFormat::kToon);
    if (!from_toon) fail("decode toon of encode_toon output failed", from_toon.error().message);
    if (!as_json) fail("decode json failed on JSON", as_json.error().message);
    auto a = json::parse(*as_json);
    auto b = json::parse(*from_toon);
    check(a && b && json::equals(*a, *b), "JSON and its TOON form decode differently", *toon_text);
  }
  return 0;
}
