// The transform runner's shared parts: what the entry (`compress_with_estimator`, pipeline.cpp) and
// the lossy stage (lossy.cpp) both use. Defined in pipeline.cpp, which holds the runner; nothing
// outside the engine needs them, so they stay out of pipeline.h, the engine's one door.
//
// `apply_transforms` redacts secrets, extracts the protected segments, checks the token target
// against the protected floor, runs the registry rows one after another (each on the output of the
// last accepted one), runs the lossy stage when asked and builds the report. A lossless row never
// fails the call: whatever goes wrong becomes a "skipped", "no_op" or "rolled_back" row and the
// payload stays as it was. Thread-safety: everything here belongs to one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "budget.h"
#include "errors.h"
#include "input.h"
#include "json/value.h"
#include "report.h"
#include "token_estimator.h"

namespace nimbrel {

struct ModeEntry;

// What every row of one call reads; fixed for the call.
struct RunContext {
  const CompressionPolicy& policy;
  InputFormat format;
  const TokenEstimator& estimator;
  const std::vector<std::string>& segments;  // protected segments of the redacted payload
  std::optional<uint64_t> target;
};

// The call's working state: the current payload, its token count (always equal to
// `count_bytes(work)`), the transform reports and the warnings, both in the order they arose.
// For a JSON-family format the work is always one valid JSON document: the entry admits only a
// payload that parses, redaction keeps valid JSON valid, and a candidate of such a payload replaces
// the work only after a check that parses it (key order, round trip) or, in the lossy stage, as
// the writer's text; so nothing re-validates the work itself.
// `counted` holds the chunks of `work` and their counts, from which the next candidate is counted
// (only its new chunks are); it is empty when the work was set without them. `tree` is the parse
// tree of `work` when a row left it behind (the field fold, on payloads of at most
// kMaxKeptTreeBytes), for the next row that would parse the work again. Whatever replaces `work`
// replaces `counted` and `tree` along with it or clears them.
struct WorkState {
  std::string work;
  uint64_t current = 0;
  std::vector<TransformReport> transforms;
  std::vector<Warning> warnings;
  ChunkedCount counted;
  std::optional<json::Value> tree;
};

// The largest work whose parse tree is kept from one row for the next: a tree takes several times
// the bytes of its text, and large payloads are better off parsing twice than holding it through
// the row's checks.
inline constexpr size_t kMaxKeptTreeBytes = size_t{4} << 20;

// Runs the transforms on `payload` (as received, consumed: it becomes the working buffer) and builds
// the output and the report, before any output encoding. `capture_record` is the raw-capture record
// made by the entry, if any. Fails only in the lossy stage.
Result<CompressionOutput> apply_transforms(std::string payload, InputFormat format,
                                           const CompressionPolicy& policy,
                                           const TokenEstimator& estimator,
                                           uint64_t original_tokens,
                                           std::optional<uint64_t> target,
                                           std::optional<RetrievalReport> capture_record);

// Runs one registry row on `state`: skips it when the target is already met, otherwise runs its
// transform and settles the candidate. `later_rows` tells whether other rows run after this one on
// its result (only then is it worth keeping the candidate's chunks). Never fails.
void run_transform_entry(const ModeEntry& row, const RunContext& ctx, WorkState& state,
                         bool later_rows = true);

// The second half of `run_transform_entry`: measures the row's candidate (nothing when the transform
// failed), enforces the preset's savings ceiling and the safety invariants, and either makes the
// candidate the new work or records why not.
void settle_candidate(const ModeEntry& row, const RunContext& ctx,
                      std::optional<std::string> candidate, WorkState& state,
                      bool later_rows = true);

// A "skipped" report: tokens before and after equal `tokens`, nothing saved.
TransformReport skipped_at(std::string_view id, std::string_view version, uint64_t tokens,
                           SkippedReason reason);

// "{id} was rolled back: a safety invariant would have been violated", severity warn.
Warning safety_downgrade_warning(std::string_view id);

// The budget record for a final token count: "not_requested" without a target, "unreachable" when
// the target is below the floor, else "met" or "best_effort".
BudgetReport budget_record(std::optional<uint64_t> target, uint64_t floor, uint64_t achieved);

}  // namespace nimbrel
