#include "pipeline.h"

#include <utility>

#include "codec.h"
#include "json/reader.h"
#include "lossy.h"
#include "modes.h"
#include "protected_segments.h"
#include "runner.h"
#include "transforms/redaction.h"

namespace nimbrel {
namespace {

Warning heuristic_warning() {
  return {WarningCode::kHeuristicBudgetUsed, Severity::kInfo, std::nullopt,
          "token counts are heuristic estimates (~bytes/4), not exact"};
}

Warning redaction_warning() {
  return {WarningCode::kUnredactedContentPossible, Severity::kInfo,
          std::string(kSecretRedactionId),
          "redaction is best-effort; it is not a guarantee that no secret survives"};
}

Warning unreachable_target_warning(uint64_t target, uint64_t floor) {
  return {WarningCode::kUnreachableTarget, Severity::kWarn, std::nullopt,
          "target " + std::to_string(target) + " tokens is below the protected floor of " +
              std::to_string(floor) + " tokens"};
}

Warning frame_keys_warning(const std::vector<std::string_view>& keys) {
  std::string listed;
  for (std::string_view key : keys) {
    if (!listed.empty()) listed += ", ";
    listed += '"';
    listed += key;
    listed += '"';
  }
  return {WarningCode::kFrameKeysPresent, Severity::kWarn, std::nullopt,
          "payload already holds the frame keys " + listed +
              "; the output keeps them, and decode will expand them into different data"};
}

TransformReport redaction_report(uint64_t original_tokens, uint64_t redacted_tokens,
                                 size_t replacements) {
  return TransformReport::make(kSecretRedactionId, kTransformVersion, original_tokens,
                               redacted_tokens,
                               replacements > 0 ? TransformStatus::kApplied : TransformStatus::kNoOp);
}

// The protected floor: the tokens of every segment joined end to end.
uint64_t protected_floor(const std::vector<std::string>& segments,
                         const TokenEstimator& estimator) {
  if (segments.size() == 1) return estimator.count_bytes(segments.front());
  std::string joined;
  for (const auto& s : segments) joined += s;
  return estimator.count_bytes(joined);
}

// "passthrough" when the final work is the input byte for byte. `original` holds the input when
// redaction changed it; otherwise the work started as the input itself, and every later change of
// the work is an "applied" row (an applied row always has fewer tokens, hence other bytes).
Status decide_status(const std::optional<std::string>& original, const WorkState& state) {
  if (original) return state.work == *original ? Status::kPassthrough : Status::kCompressed;
  for (size_t i = 1; i < state.transforms.size(); ++i)
    if (state.transforms[i].status == TransformStatus::kApplied) return Status::kCompressed;
  return Status::kPassthrough;
}

// `payload_may_hold_frames` is `codec::may_hold_frame_keys` of the redacted payload: no transform
// writes a reserved key of its own accord, so the final output is searched for frames that decoding
// would expand only when the payload may already spell one.
CompressionOutput build_output(const std::optional<std::string>& original, WorkState&& state,
                               const RunContext& ctx, uint64_t original_tokens, uint64_t floor,
                               bool payload_may_hold_frames) {
  if (payload_may_hold_frames) {
    auto keys = codec::foreign_frame_keys(state.work, own_frames(state.transforms));
    if (!keys.empty()) state.warnings.push_back(frame_keys_warning(keys));
  }
  const Status status = decide_status(original, state);
  CompressionOutput out;
  out.report = CompressionReport::make(original_tokens, state.current, ctx.estimator.info(), status,
                                       ctx.policy.preset, ctx.format, ctx.policy.task_scope,
                                       std::move(state.transforms), std::move(state.warnings));
  out.report.budget = budget_record(ctx.target, floor, state.current);
  out.output = std::move(state.work);
  return out;
}

}  // namespace

// Replaces the JSON output by its TOON text and records the change in tokens.
Result<void> encode_output_as_toon(CompressionOutput& out, InputFormat format,
                                   const TokenEstimator& estimator) {
  if (format != InputFormat::kJson)
    return Fail(NimbrelError::InvalidInput("TOON encoding is only valid for generic JSON input"));
  auto toon = codec::encode_toon(out.output);
  if (!toon) return Fail(std::move(toon.error()));
  const uint64_t tokens_after = estimator.count_bytes(*toon);
  set_toon_output(out, std::move(*toon), tokens_after);
  return {};
}

void set_toon_output(CompressionOutput& out, std::string toon, uint64_t tokens_after) {
  // The output is the runner's work, whose count the report already holds.
  const uint64_t tokens_before = out.report.compressed_tokens;
  const int64_t delta = static_cast<int64_t>(tokens_after) - static_cast<int64_t>(tokens_before);

  EncodingReport encoding{"toon", "4.1", true, tokens_before, tokens_after, delta, {}};
  if (delta > 0) {
    // TOON is kept even when larger: the caller asked for it explicitly.
    Warning w{WarningCode::kOutputEncodingIncreased, Severity::kWarn, std::nullopt,
              "explicit TOON encoding increased output by " + std::to_string(delta) + " tokens"};
    out.report.warnings.push_back(w);
    encoding.warnings.push_back(std::move(w));
  }
  out.output = std::move(toon);
  CompressionReport& report = out.report;
  report.output_encoding = "toon";
  report.set_token_counts(report.original_tokens, tokens_after);
  report.encoding = std::move(encoding);
  report.budget = budget_record(report.budget->target_tokens, report.budget->protected_floor,
                                tokens_after);
}

namespace {

// JSON text is also redacted inside its decoded strings, whatever escapes spell them.
RedactionResult redact_payload(std::string_view payload, InputFormat format) {
  return is_json_family(format) ? redact_json(payload) : redact(payload);
}

// Turns the validated payload (as received, consumed: it becomes the working buffer) into the output
// and its report, before any output encoding: redaction, the protected segments and the floor check,
// the registry rows through the runner, the lossy stage when asked. `capture_record` is the
// raw-capture record made by the entry, if any; `known` the caller's redaction of the payload, or
// nullptr. Fails only in the lossy stage.
Result<CompressionOutput> apply_transforms(std::string payload, InputFormat format,
                                           const CompressionPolicy& policy,
                                           const TokenEstimator& estimator,
                                           uint64_t original_tokens,
                                           std::optional<uint64_t> target,
                                           std::optional<RetrievalReport> capture_record,
                                           const KnownRedaction* known) {
  WorkState state;
  if (!estimator.info().is_exact) state.warnings.push_back(heuristic_warning());

  RedactionResult redacted;
  if (known == nullptr)
    redacted = redact_payload(payload, format);
  else if (known->unchanged)
    redacted.count = known->result.count;
  else
    redacted = known->result;
  const bool unchanged = known != nullptr ? known->unchanged : redacted.text == payload;
  state.warnings.push_back(redaction_warning());
  // Most payloads come back from redaction unchanged: they need no second count, and the payload
  // itself becomes the work, so the call holds one copy of it instead of two.
  std::optional<std::string> unredacted;
  if (unchanged) {
    state.current = original_tokens;
    state.work = std::move(payload);
  } else {
    // Only the stretch that redaction changed is counted again.
    state.current = count_after_edit(estimator, redacted.text, payload, original_tokens);
    state.work = std::move(redacted.text);
    unredacted = std::move(payload);
  }
  state.transforms.push_back(redaction_report(original_tokens, state.current, redacted.count));
  // Free the redacted copy now (it is a duplicate, or its buffer moved into the work): assigning
  // an empty string would keep its buffer for the rest of the call.
  std::string().swap(redacted.text);
  const bool may_hold_frames = codec::may_hold_frame_keys(state.work);

  const std::vector<std::string> segments = protected_segments(state.work, format, policy);
  const uint64_t floor = protected_floor(segments, estimator);
  const RunContext ctx{policy, format, estimator, segments, target};
  std::optional<RetrievalReport> retrieval = std::move(capture_record);

  if (target && *target < floor) {
    // No output can be smaller than the protected parts: return the redacted payload at once.
    state.warnings.push_back(unreachable_target_warning(*target, floor));
    CompressionOutput out =
        build_output(unredacted, std::move(state), ctx, original_tokens, floor, may_hold_frames);
    out.report.retrieval = std::move(retrieval);
    return out;
  }

  std::vector<const ModeEntry*> deferred;
  std::vector<const ModeEntry*> rows = pipeline_for(
      policy.preset, policy.task_scope, format, policy.experimental, policy.enabled, policy.disabled);
  if (!policy.readable_forms)
    std::erase_if(rows, [](const ModeEntry* row) { return row->readable_form; });
  for (size_t i = 0; i < rows.size(); ++i) {
    if (policy.lossy && rows[i]->deferred_when_lossy) deferred.push_back(rows[i]);
    else run_transform_entry(*rows[i], ctx, state, i + 1 < rows.size());
  }

  bool adopted = false;
  if (policy.lossy) {
    auto lossy = apply_lossy_reduction(deferred, ctx, state, retrieval);
    if (!lossy) return Fail(std::move(lossy.error()));
    adopted = *lossy;
  }

  CompressionOutput out =
      build_output(unredacted, std::move(state), ctx, original_tokens, floor, may_hold_frames);
  if (adopted) out.report.quality = quality_record(policy.task_scope);
  out.report.retrieval = std::move(retrieval);
  if (policy.lossy) out.report.pruning = pruning_record(out.output, policy, adopted);
  return out;
}

// Both doors: `known` is the caller's redaction of the payload, or nullptr.
Result<CompressionOutput> compress_with(CompressionInput input, const CompressionPolicy& policy,
                                        const TokenEstimator& estimator,
                                        const KnownRedaction* known) {
  if (auto valid = policy.validate(); !valid) return Fail(std::move(valid.error()));
  if (is_json_family(input.format)) {
    // Only a validity check: the transforms parse again as they need.
    if (auto parsed = json::validate(input.payload); !parsed)
      return Fail(NimbrelError::InvalidInput("invalid JSON: " + parsed.error().message()));
  }
  const uint64_t original_tokens = estimator.count_bytes(input.payload);
  std::optional<RetrievalReport> capture = raw_capture(input.payload, input.format, policy);

  // The runner consumes the payload: it becomes the working buffer.
  auto out = apply_transforms(std::move(input.payload), input.format, policy, estimator,
                              original_tokens, policy.target_tokens, std::move(capture), known);
  if (!out) return out;

  if (policy.encoding == Encoding::kToon) {
    if (auto encoded = encode_output_as_toon(*out, input.format, estimator); !encoded)
      return Fail(std::move(encoded.error()));
  } else {
    out->report.output_encoding = input.format == InputFormat::kJson ? "json" : "native";
  }
  return out;
}

}  // namespace

KnownRedaction redact_once(std::string_view payload, InputFormat format) {
  KnownRedaction known{false, redact_payload(payload, format)};
  if (known.result.text == payload) {
    known.unchanged = true;
    std::string().swap(known.result.text);
  }
  return known;
}

Result<CompressionOutput> compress_with_estimator(CompressionInput input,
                                                  const CompressionPolicy& policy,
                                                  const TokenEstimator& estimator) {
  return compress_with(std::move(input), policy, estimator, nullptr);
}

Result<CompressionOutput> compress_with_estimator(CompressionInput input,
                                                  const CompressionPolicy& policy,
                                                  const TokenEstimator& estimator,
                                                  const KnownRedaction& redacted) {
  return compress_with(std::move(input), policy, estimator, &redacted);
}

Result<CompressionOutput> compress(CompressionInput input, const CompressionPolicy& policy) {
  return compress_with_estimator(std::move(input), policy, process_estimator());
}

}  // namespace nimbrel
