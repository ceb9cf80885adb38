// Lossy reduction: raw capture of the payload, the lossy stage that prunes JSON arrays and persists
// the dropped items, and the records that describe it.
//
// The lossy stage never makes the output larger than the lossless alternative (the rows it set
// aside, run on a copy) and never keeps an output that loses a protected segment. Items it drops are
// written to the retrieval store before the pruned document is adopted; items whose storage fails
// are put back into the document. Thread-safety: one call per thread; concurrent calls that write to
// one filesystem store are serialised by the store's own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "budget.h"
#include "errors.h"
#include "json/value.h"
#include "runner.h"
#include "report.h"

namespace nimbrel {

struct ModeEntry;

// Stores the raw payload (as received) in the retrieval store when the policy asks for it: not an
// inspection, and either `capture_raw`, or `lossy` with generic JSON. Never fails: a store that
// cannot be opened or refuses the payload yields a record of skipped bytes. Nothing when capture
// does not apply.
std::optional<RetrievalReport> raw_capture(std::string_view payload, InputFormat format,
                                           const CompressionPolicy& policy);

// The lossy stage, run after the non-deferred rows. `deferred` are the rows set aside for the
// lossless alternative. Appends the json_prune report (and either the deferred rows' reports or
// their "incompatible_with_lossy" skips) to `state`, may replace the work, and updates `retrieval`.
// Returns whether the pruned result was adopted; fails only on internal faults.
Result<bool> apply_lossy_reduction(const std::vector<const ModeEntry*>& deferred,
                                   const RunContext& ctx, WorkState& state,
                                   std::optional<RetrievalReport>& retrieval);

// The pruning record of a lossy call, computed from its final output.
PruningReport pruning_record(std::string_view output, const CompressionPolicy& policy,
                             bool adopted);

// The quality record of an adopted lossy result.
QualityReport quality_record(TaskScope scope);

// Elements of every array in `value` (nested arrays included).
uint64_t count_array_items(const json::Value& value);

// Objects in `value` that carry a "$nb_ref" member (pruning markers).
uint64_t count_retrieval_markers(const json::Value& value);

}  // namespace nimbrel
