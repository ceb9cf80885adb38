#include "pipeline.h"

#include <algorithm>
#include <utility>

#include "codec.h"
#include "json/reader.h"
#include "lossy.h"
#include "modes.h"
#include "protected_segments.h"
#include "runner.h"
#include "safety.h"
#include "transforms/diff.h"
#include "transforms/json.h"
#include "transforms/json_dict.h"
#include "transforms/json_fold.h"
#include "transforms/log_fold.h"
#include "transforms/logs.h"
#include "transforms/redaction.h"
#include "transforms/schema.h"
#include "utf8/utf8.h"

namespace nimbrel {
namespace {

constexpr uint64_t kMaxExamples = 1;  // schema compaction keeps one example per schema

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

// Which frames of the final output the engine's own transforms made: the applied frame rows.
codec::OwnFrames own_frames(const std::vector<TransformReport>& transforms) {
  codec::OwnFrames own;
  for (const TransformReport& t : transforms) {
    if (t.status != TransformStatus::kApplied) continue;
    if (t.id == name(TransformKind::kJsonFieldFold)) own.field_fold = true;
    else if (t.id == name(TransformKind::kJsonValueDict)) own.value_dict = true;
    else if (t.id == name(TransformKind::kLogFieldFold)) own.log_fold = true;
  }
  return own;
}

double ratio(uint64_t part, uint64_t whole) {
  return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

TransformReport report_row(std::string_view id, std::string_view version, uint64_t before,
                           uint64_t after, TransformStatus status) {
  TransformReport r;
  r.id = std::string(id);
  r.version = std::string(version);
  r.tokens_before = before;
  r.tokens_after = after;
  r.saved_tokens = before >= after ? before - after : 0;
  r.savings_ratio = ratio(r.saved_tokens, before);
  r.status = status;
  return r;
}

TransformReport redaction_report(uint64_t original_tokens, uint64_t redacted_tokens,
                                 size_t replacements) {
  return report_row(kSecretRedactionId, kTransformVersion, original_tokens, redacted_tokens,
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

template <typename E>
std::optional<std::string> value_or_none(std::expected<std::string, E>&& r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Runs the transform of one row on the work. Nothing when it fails; the error text is not kept.
// The text rows need the work as UTF-8 and count invalid UTF-8 as a failure. `tree` is the work's
// parse tree, if known, for a row that would parse the work (it may be consumed); `left`, when
// given, receives the candidate's parse tree from a row that makes one.
std::optional<std::string> run_row_transform(TransformKind kind, const std::string& work,
                                             InputFormat format, TaskScope scope,
                                             std::optional<json::Value>& tree,
                                             std::optional<json::Value>* left) {
  switch (kind) {
    case TransformKind::kJsonMinify:
      // The work of a JSON-family payload is valid JSON already (WorkState): no need to check again.
      if (is_json_family(format)) return json::minify_valid_json(work);
      return value_or_none(json::minify_json(work));
    case TransformKind::kJsonFieldFold:
      if (left != nullptr && !work.empty()) {
        json::Value folded;
        auto candidate = value_or_none(json_fold::fold_json(work, &folded));
        if (candidate) *left = std::move(folded);
        return candidate;
      }
      return value_or_none(json_fold::fold_json(work));
    case TransformKind::kJsonValueDict:
      if (tree && !work.empty()) return json_dict::dict_json_parsed(work, std::move(*tree));
      return value_or_none(json_dict::dict_json(work));
    case TransformKind::kSchemaCompaction:
      return value_or_none(schema::compact_schema(work, kMaxExamples));
    case TransformKind::kLogFieldFold:
      if (!utf8::is_valid(work)) return std::nullopt;
      return log_fold::fold_log(work);
    case TransformKind::kLogCompaction:
      if (!utf8::is_valid(work)) return std::nullopt;
      return logs::compact(work);
    case TransformKind::kDiffCompaction:
      if (!utf8::is_valid(work)) return std::nullopt;
      return diff::compact_diff(work, scope != TaskScope::kChangeSummary);
  }
  return std::nullopt;
}

// The row's safety invariants on a candidate, in order, stopping at the first that fails;
// `before` is the work the row ran on.
bool keeps_invariants(TransformKind kind, const RunContext& ctx, std::string_view before,
                      std::string_view candidate) {
  switch (kind) {
    case TransformKind::kJsonMinify:
    case TransformKind::kSchemaCompaction:
      // The key-order test fails when the candidate does not parse, so it also stands for the
      // still-valid test without a second pass over the candidate. The work it ran on is valid JSON
      // already (WorkState), so a candidate that is just the work without its white space keeps
      // both, which one pass over the two texts shows.
      if (is_json_family(ctx.format) && !json::is_minified_form(before, candidate) &&
          !json_key_order_preserved_from_valid(before, candidate))
        return false;
      break;
    // A round trip is false for a candidate that does not parse, so it also stands for the
    // still-valid test: a failure of either rolls the row back alike.
    case TransformKind::kJsonFieldFold:
      if (!json_fold::round_trips(before, candidate)) return false;
      break;
    case TransformKind::kJsonValueDict:
      if (!json_dict::round_trips(before, candidate)) return false;
      break;
    case TransformKind::kLogFieldFold:
      if (!log_fold::round_trips(before, candidate)) return false;
      break;
    case TransformKind::kLogCompaction:
    case TransformKind::kDiffCompaction:
      break;
  }
  return protected_segments_present(ctx.segments, candidate);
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

// Replaces the JSON output by its TOON text and records the change in tokens.
Result<void> encode_output_as_toon(CompressionOutput& out, InputFormat format,
                                   const TokenEstimator& estimator) {
  if (format != InputFormat::kJson)
    return Fail(NimbrelError::InvalidInput("TOON encoding is only valid for generic JSON input"));
  // The output is the runner's work, whose count the report already holds.
  const uint64_t tokens_before = out.report.compressed_tokens;
  auto toon = codec::encode_toon(out.output);
  if (!toon) return Fail(std::move(toon.error()));
  const uint64_t tokens_after = estimator.count_bytes(*toon);
  const int64_t delta = static_cast<int64_t>(tokens_after) - static_cast<int64_t>(tokens_before);

  EncodingReport encoding{"toon", "4.1", true, tokens_before, tokens_after, delta, {}};
  if (delta > 0) {
    // TOON is kept even when larger: the caller asked for it explicitly.
    Warning w{WarningCode::kOutputEncodingIncreased, Severity::kWarn, std::nullopt,
              "explicit TOON encoding increased output by " + std::to_string(delta) + " tokens"};
    out.report.warnings.push_back(w);
    encoding.warnings.push_back(std::move(w));
  }
  out.output = std::move(*toon);
  CompressionReport& report = out.report;
  report.output_encoding = "toon";
  report.set_token_counts(report.original_tokens, tokens_after);
  report.encoding = std::move(encoding);
  report.budget = budget_record(report.budget->target_tokens, report.budget->protected_floor,
                                tokens_after);
  return {};
}

bool deferred_when_lossy(TransformKind kind) {
  return kind == TransformKind::kJsonFieldFold || kind == TransformKind::kJsonValueDict;
}

}  // namespace

TransformReport skipped_at(std::string_view id, std::string_view version, uint64_t tokens,
                           SkippedReason reason) {
  TransformReport r = report_row(id, version, tokens, tokens, TransformStatus::kSkipped);
  r.skipped_reason = reason;
  return r;
}

Warning safety_downgrade_warning(std::string_view id) {
  return {WarningCode::kSafetyDowngrade, Severity::kWarn, std::string(id),
          std::string(id) + " was rolled back: a safety invariant would have been violated"};
}

BudgetReport budget_record(std::optional<uint64_t> target, uint64_t floor, uint64_t achieved) {
  BudgetReport b;
  b.target_tokens = target;
  b.protected_floor = floor;
  b.achieved_tokens = achieved;
  if (!target) b.status = BudgetStatus::kNotRequested;
  else if (*target < floor) b.status = BudgetStatus::kUnreachable;
  else if (achieved <= *target) b.status = BudgetStatus::kMet;
  else b.status = BudgetStatus::kBestEffort;
  return b;
}

void settle_candidate(const ModeEntry& row, const RunContext& ctx,
                      std::optional<std::string> candidate, WorkState& state, bool later_rows) {
  const std::string_view id = row.id();
  const uint64_t t = state.current;
  if (!candidate) {
    state.transforms.push_back(skipped_at(id, row.version, t, SkippedReason::kNotApplicableToFormat));
    return;
  }
  // A candidate identical to the work has the work's count by definition: no need to count it.
  // Otherwise it is counted chunk by chunk when that pays: when the work's chunks are known (only
  // the new chunks are counted) or when a later row's candidate may reuse the candidate's own.
  ChunkedCount counted;
  uint64_t n = t;
  if (*candidate != state.work) {
    if (state.counted.text_size() == state.work.size() || later_rows) {
      counted = ChunkedCount::of(ctx.estimator, *candidate, state.work, state.counted);
      n = counted.tokens();
    } else {
      n = ctx.estimator.count_bytes(*candidate);
    }
  }
  // No later row counts from these chunks: they go before the checks, which may need the room.
  if (!later_rows) {
    counted = ChunkedCount{};
    state.counted = ChunkedCount{};
  }
  if (n > t) {
    state.transforms.push_back(skipped_at(id, row.version, t, SkippedReason::kWouldIncreaseTokens));
    return;
  }
  if (n == t) {
    // Even a candidate with different bytes is dropped: it buys nothing.
    state.transforms.push_back(report_row(id, row.version, t, t, TransformStatus::kNoOp));
    return;
  }
  const double saved_fraction =
      1.0 - static_cast<double>(n) / static_cast<double>(std::max<uint64_t>(t, 1));
  if (saved_fraction > row.max_savings_for(ctx.policy.preset)) {
    state.transforms.push_back(skipped_at(id, row.version, t, SkippedReason::kNotEnabledInMode));
    return;
  }
  if (!keeps_invariants(row.kind, ctx, state.work, *candidate)) {
    state.transforms.push_back(report_row(id, row.version, t, t, TransformStatus::kRolledBack));
    state.warnings.push_back(safety_downgrade_warning(id));
    return;
  }
  state.transforms.push_back(report_row(id, row.version, t, n, TransformStatus::kApplied));
  state.work = std::move(*candidate);
  state.current = n;  // carried over: accepted work is never counted again
  state.counted = std::move(counted);
  state.tree.reset();
}

void run_transform_entry(const ModeEntry& row, const RunContext& ctx, WorkState& state,
                         bool later_rows) {
  if (ctx.target && state.current <= *ctx.target) {
    state.transforms.push_back(
        skipped_at(row.id(), row.version, state.current, SkippedReason::kTargetAlreadyMet));
    return;
  }
  // The work's tree goes to this row (only a row that parses the work uses it); a tree this row
  // makes stays for the next one when it is the tree of the work the row leaves: its candidate
  // became the work, or equals it.
  std::optional<json::Value> tree = std::exchange(state.tree, std::nullopt);
  std::optional<json::Value> left;
  const bool keep = later_rows && state.work.size() <= kMaxKeptTreeBytes;
  std::optional<std::string> candidate = run_row_transform(
      row.kind, state.work, ctx.format, ctx.policy.task_scope, tree, keep ? &left : nullptr);
  tree.reset();
  const bool unchanged = candidate && *candidate == state.work;
  settle_candidate(row, ctx, std::move(candidate), state, later_rows);
  if (left && (unchanged || state.transforms.back().status == TransformStatus::kApplied))
    state.tree = std::move(left);
}

Result<CompressionOutput> apply_transforms(std::string payload, InputFormat format,
                                           const CompressionPolicy& policy,
                                           const TokenEstimator& estimator,
                                           uint64_t original_tokens,
                                           std::optional<uint64_t> target,
                                           std::optional<RetrievalReport> capture_record) {
  WorkState state;
  if (!estimator.info().is_exact) state.warnings.push_back(heuristic_warning());

  // JSON text is also redacted inside its decoded strings, whatever escapes spell them.
  RedactionResult redacted = is_json_family(format) ? redact_json(payload) : redact(payload);
  state.warnings.push_back(redaction_warning());
  // Most payloads come back from redaction unchanged: they need no second count, and the payload
  // itself becomes the work, so the call holds one copy of it instead of two.
  std::optional<std::string> unredacted;
  if (redacted.text == payload) {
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
  const std::vector<const ModeEntry*> rows = pipeline_for(
      policy.preset, policy.task_scope, format, policy.experimental, policy.enabled, policy.disabled);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (policy.lossy && deferred_when_lossy(rows[i]->kind)) deferred.push_back(rows[i]);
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

Result<CompressionOutput> compress_with_estimator(CompressionInput input,
                                                  const CompressionPolicy& policy,
                                                  const TokenEstimator& estimator) {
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
                              original_tokens, policy.target_tokens, std::move(capture));
  if (!out) return out;

  if (policy.encoding == Encoding::kToon) {
    if (auto encoded = encode_output_as_toon(*out, input.format, estimator); !encoded)
      return Fail(std::move(encoded.error()));
  } else {
    out->report.output_encoding = input.format == InputFormat::kJson ? "json" : "native";
  }
  return out;
}

Result<CompressionOutput> compress(CompressionInput input, const CompressionPolicy& policy) {
  return compress_with_estimator(std::move(input), policy, process_estimator());
}

}  // namespace nimbrel
