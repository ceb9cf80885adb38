// The reverse transforms `unfold_json`, `undict_json` and `unfold_log`, and their forward partners.
//
// The reverses never crash on anything; on JSON input they succeed and write JSON. On documents
// without the engine's reserved keys, field fold and value dictionary round-trip to an equal value,
// alone and stacked the way the pipeline stacks them (fold, then dictionary, undone by
// `decode_json`). On UTF-8 text, a log fold that changed the text unfolds to the exact source.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec.h"
#include "fuzz_support.h"
#include "json/reader.h"
#include "transforms/json_dict.h"
#include "transforms/json_fold.h"
#include "transforms/log_fold.h"
#include "utf8/utf8.h"

namespace {

using nimbrel::fuzz::check;
using nimbrel::fuzz::fail;
namespace json = nimbrel::json;
namespace json_fold = nimbrel::json_fold;
namespace json_dict = nimbrel::json_dict;
namespace log_fold = nimbrel::log_fold;

// Output of a successful reverse: JSON (or empty for empty input).
void check_json_output(std::string_view input, std::string_view output, const char* what) {
  if (input.empty()) {
    check(output.empty(), what, "empty input gave output");
    return;
  }
  check(json::parse(output).has_value(), what, output);
}

void check_equal_json(std::string_view expected, std::string_view actual, const char* what) {
  auto a = json::parse(expected);
  auto b = json::parse(actual);
  if (!a || !b) fail(what, "does not parse");
  check(json::equals(*a, *b), what, actual);
}

void check_json_reverses(std::string_view text) {
  const bool parses = json::validate(text).has_value();
  auto unfolded = json_fold::unfold_json(text);
  auto undicted = json_dict::undict_json(text);
  if (parses || text.empty()) {
    check(unfolded.has_value(), "unfold_json failed on JSON");
    check(undicted.has_value(), "undict_json failed on JSON");
  }
  if (unfolded) check_json_output(text, *unfolded, "unfold_json wrote something that is not JSON");
  if (undicted) check_json_output(text, *undicted, "undict_json wrote something that is not JSON");
}

void check_json_round_trips(std::string_view text) {
  auto value = json::parse(text);
  if (!value || nimbrel::fuzz::has_reserved_key(*value)) return;

  auto folded = json_fold::fold_json(text);
  if (!folded) fail("fold_json failed on JSON", folded.error().message);
  check(json_fold::round_trips(text, *folded), "field fold does not round-trip", *folded);
  auto unfolded = json_fold::unfold_json(*folded);
  if (!unfolded) fail("unfold_json failed on a fold", unfolded.error().message);
  check_equal_json(text, *unfolded, "unfold_json(fold_json(x)) differs from x");

  auto dicted = json_dict::dict_json(text);
  if (!dicted) fail("dict_json failed on JSON", dicted.error().message);
  check(json_dict::round_trips(text, *dicted), "value dictionary does not round-trip", *dicted);
  auto undicted = json_dict::undict_json(*dicted);
  if (!undicted) fail("undict_json failed on a dictionary", undicted.error().message);
  check_equal_json(text, *undicted, "undict_json(dict_json(x)) differs from x");

  // The pipeline's order: fold first, then the dictionary over the folded document.
  auto stacked = json_dict::dict_json(*folded);
  if (!stacked) fail("dict_json failed on a fold", stacked.error().message);
  auto decoded = nimbrel::codec::decode_json(*stacked);
  if (!decoded) fail("decode_json failed on fold+dictionary", decoded.error().message);
  check_equal_json(text, *decoded, "decode_json(dict(fold(x))) differs from x");
}

void check_log_fold(std::string_view text) {
  // Any bytes: never fails, but a short text may expand a long template many times over.
  constexpr uint64_t kMaxUnfold = uint64_t(64) << 20;
  auto bounded = log_fold::unfold_log_bounded(text, kMaxUnfold);
  if (!bounded) {
    check(bounded.error().length > kMaxUnfold, "unfold_log_bounded refused a short result");
    return;
  }
  const std::string& unfolded = *bounded;
  if (!nimbrel::utf8::is_valid(text)) return;
  if (!text.starts_with(log_fold::kHeader)) check(unfolded == text, "unfold_log changed plain text");
  std::string folded = log_fold::fold_log(text);
  if (folded == text) return;
  check(folded.starts_with(log_fold::kHeader), "log fold without its header", folded);
  check(log_fold::unfold_log(folded) == text, "unfold_log(fold_log(x)) differs from x", folded);
  check(log_fold::round_trips(text, folded), "log fold round_trips disagrees", folded);
  auto decoded = nimbrel::codec::decode(folded, nimbrel::codec::DecodeFormat::kAuto);
  check(decoded && *decoded == text, "decode auto of folded log text differs from the source");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_json_reverses(text);
  check_json_round_trips(text);
  check_log_fold(text);
  return 0;
}
