#include "runner.h"

#include <algorithm>
#include <utility>

#include "modes.h"
#include "safety.h"

namespace nimbrel {
namespace {

// The row's own check, then the protected segments every row must keep; `before` is the work the
// row ran on.
bool keeps_invariants(const ModeEntry& row, const RunContext& ctx, std::string_view before,
                      std::string_view candidate) {
  if (row.check != nullptr && !row.check(before, candidate, ctx.format)) return false;
  return protected_segments_present(ctx.segments, candidate);
}

}  // namespace

TransformReport skipped_at(std::string_view id, std::string_view version, uint64_t tokens,
                           SkippedReason reason) {
  return TransformReport::make(id, version, tokens, tokens, TransformStatus::kSkipped, reason);
}

Warning safety_downgrade_warning(std::string_view id) {
  return {WarningCode::kSafetyDowngrade, Severity::kWarn, std::string(id),
          std::string(id) + " was rolled back: a safety invariant would have been violated"};
}

codec::OwnFrames own_frames(const std::vector<TransformReport>& transforms) {
  codec::OwnFrames own;
  for (const TransformReport& t : transforms) {
    if (t.status != TransformStatus::kApplied) continue;
    const ModeEntry* row = find_row(t.id);
    if (row != nullptr && row->frames != nullptr) own.*(row->frames) = true;
  }
  return own;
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
    state.transforms.push_back(TransformReport::make(id, row.version, t, t, TransformStatus::kNoOp));
    return;
  }
  const double saved_fraction =
      1.0 - static_cast<double>(n) / static_cast<double>(std::max<uint64_t>(t, 1));
  if (saved_fraction > row.max_savings_for(ctx.policy.preset)) {
    state.transforms.push_back(skipped_at(id, row.version, t, SkippedReason::kNotEnabledInMode));
    return;
  }
  if (!keeps_invariants(row, ctx, state.work, *candidate)) {
    state.transforms.push_back(
        TransformReport::make(id, row.version, t, t, TransformStatus::kRolledBack));
    state.warnings.push_back(safety_downgrade_warning(id));
    return;
  }
  state.transforms.push_back(TransformReport::make(id, row.version, t, n, TransformStatus::kApplied));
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
  RowCall call{state.work, ctx.format, ctx.policy.task_scope, tree, keep ? &left : nullptr};
  std::optional<std::string> candidate = row.run(call);
  tree.reset();
  const bool unchanged = candidate && *candidate == state.work;
  settle_candidate(row, ctx, std::move(candidate), state, later_rows);
  if (left && (unchanged || state.transforms.back().status == TransformStatus::kApplied))
    state.tree = std::move(left);
}

}  // namespace nimbrel
