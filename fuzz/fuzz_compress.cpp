// The whole core `compress`, on every declared format, preset and output encoding, with and without
// a token target, the lossy stage (as an inspection, so nothing touches the disk) and the
// transforms that only an explicit policy switches on.
//
// The first four bytes choose the call; the rest is the payload. Invariants:
//   - the only errors are the documented ones for the input at hand;
//   - the report's token counts are the estimator's counts of the payload and of the output;
//   - with the exact estimator, the report and output are those of a run that counts every text
//     whole (the engine counts a candidate only where it differs from the work, by chunks);
//   - with JSON output, never more tokens than the redacted payload;
//   - a call of the default transforms is lossless: decoding its output gives back the redacted
//     payload (equal JSON value, or the exact text), except exactly when the report warns that the
//     payload already held frame keys that decoding expands;
//   - JSON-family output stays JSON, and TOON output decodes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "budget.h"
#include "codec.h"
#include "fuzz_support.h"
#include "input.h"
#include "json/reader.h"
#include "json/writer.h"
#include "pipeline.h"
#include "report.h"
#include "token_estimator.h"
#include "transforms/log_fold.h"
#include "transforms/redaction.h"

namespace {

using namespace nimbrel;
using nimbrel::fuzz::check;
using nimbrel::fuzz::fail;

struct Call {
  CompressionPolicy policy;
  InputFormat format = InputFormat::kAuto;
  bool exact_estimator = false;
  bool default_transforms = true;  // no enable list, scope, experimental flag or lossy stage
};

Call choose_call(fuzz::Bytes& bytes) {
  Call call;
  uint8_t b0 = bytes.take(), flags = bytes.take(), amount = bytes.take(), b3 = bytes.take();
  call.format = static_cast<InputFormat>(b0 % 7);
  call.policy.preset = static_cast<Preset>((b0 / 7) % 3);
  if (flags & 0x01) call.policy.encoding = Encoding::kToon;
  if (flags & 0x02) {
    call.policy.lossy = true;
    call.policy.inspect_only = true;  // in-memory store only
    call.policy.lossy_ratio = amount / 255.0;
    call.default_transforms = false;
  }
  if (flags & 0x04) call.policy.target_tokens = uint64_t{amount} * (1 + (b3 >> 4));
  call.exact_estimator = flags & 0x08;
  if (flags & 0x10) {
    call.policy.enabled = {"schema_compaction", "log_compaction", "diff_compaction"};
    call.policy.experimental = true;
    call.policy.task_scope = static_cast<TaskScope>(b3 % 9);
    call.default_transforms = false;
  }
  if (flags & 0x20) call.policy.protect_last_user_message = false;
  if (flags & 0x40) call.policy.disabled = {"json_minify"};
  return call;
}

// The exact estimator without the chunk split: every text counted whole.
class WholeTexts final : public TokenEstimator {
 public:
  EstimatorInfo info() const override { return process_estimator().info(); }
  uint64_t count_bytes(std::string_view bytes) const override {
    return process_estimator().count_bytes(bytes);
  }
};

// Errors a valid policy may meet on this payload; anything else is a fault.
void check_error(const NimbrelError& e, const Call& call, bool payload_parses) {
  if (e.kind == ErrorKind::kInvalidInput) {
    if (e.message.starts_with("invalid JSON: ")) {
      check(is_json_family(call.format) && !payload_parses, "invalid JSON reported wrongly",
            e.message);
      return;
    }
    if (e.message == "TOON encoding is only valid for generic JSON input") {
      check(call.policy.encoding == Encoding::kToon && call.format != InputFormat::kJson,
            "TOON refusal reported wrongly");
      return;
    }
  }
  fail("compress failed unexpectedly", e.message);
}

bool warns_of_frame_keys(const CompressionReport& report) {
  for (const Warning& w : report.warnings)
    if (w.code == WarningCode::kFrameKeysPresent) return true;
  return false;
}

// Whether `decoded` (a decoding of the output, or its error) holds the value `source`.
template <typename R>
bool gives_back(const json::Value& source, const R& decoded) {
  if (!decoded) return false;
  auto back = json::parse(*decoded);
  return back && json::equals(source, *back);
}

void check_lossless(const Call& call, const CompressionReport& report, std::string_view redacted,
                    std::string_view output) {
  const bool warned = warns_of_frame_keys(report);
  if (is_json_family(call.format)) {
    auto source = json::parse(redacted);
    if (!source) {
      check(output == redacted, "unparsable redacted JSON was transformed");
      return;
    }
    const bool back = gives_back(*source, codec::decode_json(output));
    check(back || warned, "compress output decodes to other JSON without a warning", output);
    check(!back || !warned, "frame-key warning on output that decodes back", output);
    return;
  }
  if (output != redacted)
    check(call.format == InputFormat::kPlainText || call.format == InputFormat::kCommandOutput,
          "a format without default transforms changed the payload", output);
  check(log_fold::unfold_log(output) == redacted || warned,
        "compress output unfolds to other text without a warning", output);
}

void check_toon(const Call& call, const CompressionReport& report, std::string_view redacted,
                std::string_view output) {
  auto decoded = codec::decode(output, codec::DecodeFormat::kToon);
  if (!decoded) fail("TOON output of compress does not decode", decoded.error().message);
  if (!call.default_transforms) return;
  auto source = json::parse(redacted);
  if (!source) return;
  const bool back = gives_back(*source, decoded);
  const bool warned = warns_of_frame_keys(report);
  check(back || warned, "TOON output decodes to other JSON without a warning", output);
  check(!back || !warned, "frame-key warning on TOON output that decodes back", output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes bytes(data, size);
  Call call = choose_call(bytes);
  std::string_view payload = bytes.rest();

  static const ByteHeuristicEstimator heuristic;
  const TokenEstimator& estimator =
      call.exact_estimator ? process_estimator() : static_cast<const TokenEstimator&>(heuristic);
  const bool payload_parses = json::validate(payload).has_value();

  auto result = compress_with_estimator(CompressionInput{std::string(payload), call.format},
                                        call.policy, estimator);
  if (!result) {
    check_error(result.error(), call, payload_parses);
    return 0;
  }
  const CompressionReport& report = result->report;
  const std::string& output = result->output;
  if (call.exact_estimator) {
    static const WholeTexts whole_texts;
    auto whole = compress_with_estimator(CompressionInput{std::string(payload), call.format},
                                         call.policy, whole_texts);
    check(whole.has_value(), "counting texts whole made the call fail");
    check(whole->output == output, "counting texts whole gives another output", output);
    check(json::to_compact(to_json(whole->report)) == json::to_compact(to_json(report)),
          "counting texts whole gives another report", json::to_compact(to_json(report)));
  }
  check(report.original_tokens == estimator.count_bytes(payload), "original_tokens miscounted");
  check(report.compressed_tokens == estimator.count_bytes(output), "compressed_tokens miscounted");
  check((report.status == Status::kPassthrough) == (output == payload) ||
            call.policy.encoding == Encoding::kToon,
        "status disagrees with the output");

  std::string redacted =
      is_json_family(call.format) ? redact_json(payload).text : redact(payload).text;
  if (call.policy.encoding == Encoding::kToon) {
    check_toon(call, report, redacted, output);
    return 0;
  }
  uint64_t redacted_tokens = estimator.count_bytes(redacted);
  if (report.compressed_tokens > redacted_tokens)
    fail("compress returned more tokens than the redacted payload", output);
  if (is_json_family(call.format) && json::validate(redacted).has_value())
    check(json::validate(output).has_value(), "JSON-family output is not JSON", output);
  if (call.default_transforms) check_lossless(call, report, redacted, output);
  return 0;
}
