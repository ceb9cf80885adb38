// The transform runner: runs one registry row on the call's work and settles its candidate. The
// pipeline (pipeline.cpp) runs the selected rows through it one after another, each on the output of
// the last accepted one; the lossy stage (lossy.cpp) runs the rows it set aside through it on a copy
// of the work. Nothing outside the engine needs it, so it stays out of pipeline.h, the engine's one
// door.
//
// The runner knows no transform by name: a row (modes.h) names its transform call, its own check
// and the frames it writes. A lossless row never fails the call: whatever goes wrong becomes a
// "skipped", "no_op" or "rolled_back" report and the work stays as it was. Thread-safety:
// everything here belongs to one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "budget.h"
#include "codec.h"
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

// The frames of the final output that the engine's own rows made: those of the applied rows.
codec::OwnFrames own_frames(const std::vector<TransformReport>& transforms);

}  // namespace nimbrel
