#include "lossy.h"

#include <utility>

#include "json/reader.h"
#include "json/writer.h"
#include "modes.h"
#include "retrieval_store.h"
#include "safety.h"
#include "transforms/json_prune.h"

namespace nimbrel {
namespace {

constexpr std::string_view kHashAlgorithm = "sha256";
constexpr int kKeepRatioSearchSteps = 12;

// A record of a store that kept nothing: every byte counted as skipped, no TTL.
RetrievalReport nothing_stored_record(const CompressionPolicy& policy, uint64_t skipped_bytes) {
  RetrievalReport r;
  r.store_namespace = policy.retrieval_namespace;
  r.hash_algorithm = std::string(kHashAlgorithm);
  r.skipped_original_bytes = skipped_bytes;
  return r;
}

Result<RetrievalStore> open_policy_store(const CompressionPolicy& policy) {
  std::optional<std::string_view> path;
  if (policy.retrieval_path) path = *policy.retrieval_path;
  return RetrievalStore::open(policy.retrieval_backend, kHashAlgorithm, path);
}

// The json_prune report for every outcome but "applied": the work stays at `tokens`.
TransformReport prune_report(uint64_t tokens, TransformStatus status,
                             std::optional<SkippedReason> reason = std::nullopt) {
  return TransformReport::make(kJsonPruneId, kTransformVersion, tokens, tokens, status, reason);
}

// A pruned document with its compact text and that text's token count.
struct Measured {
  json_prune::PruneOutcome outcome;
  std::string text;
  uint64_t tokens = 0;
};

Measured measure(json_prune::PruneOutcome&& outcome, const TokenEstimator& estimator) {
  Measured m{std::move(outcome), {}, 0};
  m.text = json::to_compact(m.outcome.value);
  m.tokens = estimator.count_bytes(m.text);
  return m;
}

// What pruning produced: a measured outcome, nothing (nothing to drop), or the input did not parse.
struct PruneChoice {
  bool parse_error = false;
  std::optional<Measured> best;
};

// Prunes at the policy's keep ratio; with a target that this first result meets, searches upward for
// the largest keep ratio that still meets it (12 bisection steps, each keeping the last result that
// fit). A first result over the target stays as a best effort.
PruneChoice prune_with_search(const std::string& work, const RunContext& ctx) {
  const CompressionPolicy& policy = ctx.policy;
  PruneChoice choice;
  // A keep ratio of 1 or more keeps everything; an empty document has nothing: skip the parse.
  if (work.empty() || policy.lossy_ratio >= 1.0) return choice;

  const json_prune::PrunePlan plan = json_prune::PrunePlan::prepare(
      work, policy.preserve_paths, policy.retrieval_namespace, ctx.estimator);
  json_prune::PruneResult first = json_prune::prune(plan, policy.lossy_ratio);
  if (!first) {
    choice.parse_error = true;
    return choice;
  }
  if (!first->has_value()) return choice;
  choice.best = measure(std::move(**first), ctx.estimator);

  if (!ctx.target || choice.best->tokens > *ctx.target) return choice;
  double lo = policy.lossy_ratio;
  double hi = 1.0;
  for (int step = 0; step < kKeepRatioSearchSteps; ++step) {
    const double mid = (lo + hi) * 0.5;
    json_prune::PruneResult r = json_prune::prune(plan, mid);
    if (r && r->has_value()) {
      Measured m = measure(std::move(**r), ctx.estimator);
      if (m.tokens <= *ctx.target) {
        choice.best = std::move(m);
        lo = mid;
        continue;
      }
    }
    hi = mid;
  }
  return choice;
}

struct Persistence {
  json_prune::Replacements replacements;  // items to put back because they were not stored
  uint64_t markers = 0;
  uint64_t persisted_bytes = 0;
  uint64_t skipped_bytes = 0;
  std::string store_error;  // why items were put back (the store's message), when they were
};

// A store error as a warning tells it: the message, after the path it names if any.
std::string store_reason(NimbrelError&& e) {
  return e.path.empty() ? std::move(e.message) : e.path + ": " + e.message;
}

// The warning that tells pruning did not drop items it chose, because the store refused them: the
// outcome alone (items kept, nothing written) would look like a document with nothing to drop.
Warning unstored_items_warning(std::size_t count, const std::string& reason) {
  return {WarningCode::kSafetyDowngrade, Severity::kWarn, std::string(kJsonPruneId),
          std::string(kJsonPruneId) + " kept " + std::to_string(count) + " item" +
              (count == 1 ? "" : "s") +
              " it would have dropped: the retrieval store could not take them (" + reason + ")"};
}

// Puts a dropped item back into the document instead of its marker.
Result<void> revert_item(const json_prune::DroppedItem& item, Persistence& p) {
  auto value = json::parse(item.bytes);
  if (!value)
    return Fail(NimbrelError::Internal("json_prune produced a dropped item that isn't valid JSON: " +
                                       value.error().message()));
  p.replacements.insert_or_assign(item.pointer, std::move(*value));
  return {};
}

// Stores the dropped items. An inspection uses a throw-away memory store, item by item, and counts
// nothing; otherwise one all-or-nothing batch goes to the policy's store. Items that could not be
// stored go back into the document, and the store's message says why.
Result<Persistence> persist_dropped(const std::vector<json_prune::DroppedItem>& dropped,
                                    const CompressionPolicy& policy) {
  Persistence p;
  const std::optional<uint64_t> ttl = policy.effective_ttl_seconds();
  if (policy.inspect_only) {
    const RetrievalStore store = RetrievalStore::memory();
    for (const auto& item : dropped) {
      auto stored = store.store(item.bytes, policy.retrieval_namespace, ttl);
      if (stored) continue;
      if (p.store_error.empty()) p.store_error = store_reason(std::move(stored.error()));
      if (auto r = revert_item(item, p); !r) return Fail(std::move(r.error()));
    }
    return p;
  }

  bool stored = false;
  if (auto store = open_policy_store(policy)) {
    std::vector<StoreItem> items;
    items.reserve(dropped.size());
    for (const auto& item : dropped) items.push_back({item.bytes, policy.retrieval_namespace, ttl});
    auto batch = store->store_batch(items);
    stored = batch.has_value();
    if (!stored) p.store_error = store_reason(std::move(batch.error()));
  } else {
    p.store_error = store_reason(std::move(store.error()));
  }
  for (const auto& item : dropped) {
    if (stored) {
      ++p.markers;
      p.persisted_bytes += item.bytes.size();
    } else {
      p.skipped_bytes += item.bytes.size();
      if (auto r = revert_item(item, p); !r) return Fail(std::move(r.error()));
    }
  }
  return p;
}

// Adds what the lossy stage persisted (or failed to) to the call's retrieval record.
void update_retrieval_record(std::optional<RetrievalReport>& retrieval, const Persistence& p,
                             const CompressionPolicy& policy) {
  const uint64_t ttl = policy.effective_ttl_seconds();
  if (!retrieval) {
    if (p.markers == 0 && p.skipped_bytes == 0) return;
    RetrievalReport r = nothing_stored_record(policy, 0);
    r.ttl_seconds = ttl;
    retrieval = std::move(r);
  }
  retrieval->marker_count += p.markers;
  retrieval->persisted_original_bytes += p.persisted_bytes;
  retrieval->skipped_original_bytes += p.skipped_bytes;
  if (p.markers != 0) retrieval->ttl_seconds = ttl;
}

// The pruned document as it would be adopted, once persistence is settled: the best prune with the
// items that could not be stored put back, as compact text with its token count.
struct PrunedDocument {
  std::string text;
  uint64_t tokens = 0;
};

PrunedDocument with_unstored_items_back(Measured&& best,
                                        const json_prune::Replacements& replacements,
                                        const TokenEstimator& estimator) {
  // Nothing to put back: the document is the one already serialized and counted.
  if (replacements.empty()) return {std::move(best.text), best.tokens};
  PrunedDocument doc;
  doc.text =
      json::to_compact(json_prune::revert_markers(std::move(best.outcome.value), replacements));
  doc.tokens = estimator.count_bytes(doc.text);
  return doc;
}

// The lossy stage after the lossless alternative has been measured (`lossless_tokens`): prunes the
// work, persists the dropped items, and adopts the pruned document only when it is smaller than the
// alternative and keeps every protected segment. Fills the json_prune report and, on adoption,
// replaces the work. Returns whether the pruned document was adopted.
Result<bool> prune_against_lossless(const RunContext& ctx, uint64_t lossless_tokens,
                                    WorkState& state, TransformReport& report,
                                    std::optional<RetrievalReport>& retrieval) {
  const uint64_t tokens_before = state.current;
  if (ctx.target && lossless_tokens <= *ctx.target) {
    report =
        prune_report(tokens_before, TransformStatus::kSkipped, SkippedReason::kTargetAlreadyMet);
    return false;
  }
  if (ctx.format != InputFormat::kJson) {
    report = prune_report(tokens_before, TransformStatus::kSkipped,
                          SkippedReason::kNotApplicableToFormat);
    return false;
  }
  PruneChoice choice = prune_with_search(state.work, ctx);
  if (choice.parse_error) {
    report = prune_report(tokens_before, TransformStatus::kSkipped,
                          SkippedReason::kNotApplicableToFormat);
    return false;
  }
  if (!choice.best) {
    report = prune_report(tokens_before, TransformStatus::kNoOp);
    return false;
  }
  // Not smaller than the lossless alternative: give up before anything is stored.
  if (choice.best->tokens >= lossless_tokens) {
    report = prune_report(tokens_before, TransformStatus::kRolledBack);
    return false;
  }

  auto persisted = persist_dropped(choice.best->outcome.dropped, ctx.policy);
  if (!persisted) return Fail(std::move(persisted.error()));
  if (!persisted->replacements.empty())
    state.warnings.push_back(
        unstored_items_warning(persisted->replacements.size(), persisted->store_error));
  PrunedDocument pruned =
      with_unstored_items_back(std::move(*choice.best), persisted->replacements, ctx.estimator);
  const bool present = protected_segments_present(ctx.segments, pruned.text);

  if (pruned.text == state.work) {
    report = prune_report(tokens_before, TransformStatus::kNoOp);
    update_retrieval_record(retrieval, *persisted, ctx.policy);
    return false;
  }
  if (present && pruned.tokens < lossless_tokens) {
    report = TransformReport::make(kJsonPruneId, kTransformVersion, tokens_before, pruned.tokens,
                                   TransformStatus::kApplied);
    state.work = std::move(pruned.text);
    state.current = pruned.tokens;
    state.counted = ChunkedCount{};  // the pruned document was counted whole
    state.tree.reset();
    update_retrieval_record(retrieval, *persisted, ctx.policy);
    return true;
  }
  // Items already stored stay in the store: they are harmless and may be shared with other calls.
  report = prune_report(tokens_before, TransformStatus::kRolledBack);
  if (!present) report.warnings.push_back(safety_downgrade_warning(kJsonPruneId));
  return false;
}

}  // namespace

std::optional<RetrievalReport> raw_capture(std::string_view payload, InputFormat format,
                                           const CompressionPolicy& policy) {
  const bool applies =
      !policy.inspect_only && (policy.capture_raw || (policy.lossy && format == InputFormat::kJson));
  if (!applies) return std::nullopt;
  auto store = open_policy_store(policy);
  if (!store) return nothing_stored_record(policy, payload.size());
  const uint64_t ttl = policy.effective_ttl_seconds();
  // The store refuses payloads that look secret; the capture then simply records skipped bytes.
  if (!store->store(payload, policy.retrieval_namespace, ttl))
    return nothing_stored_record(policy, payload.size());
  RetrievalReport r = nothing_stored_record(policy, 0);
  r.ttl_seconds = ttl;
  r.marker_count = 1;
  r.persisted_original_bytes = payload.size();
  return r;
}

Result<bool> apply_lossy_reduction(const std::vector<const ModeEntry*>& deferred,
                                   const RunContext& ctx, WorkState& state,
                                   std::optional<RetrievalReport>& retrieval) {
  // The lossless alternative: the deferred rows on a copy of the work, with their own reports.
  WorkState shadow{state.work, state.current, {}, {}, state.counted, {}};
  for (size_t i = 0; i < deferred.size(); ++i)
    run_transform_entry(*deferred[i], ctx, shadow, i + 1 < deferred.size());

  TransformReport report;
  auto adopted = prune_against_lossless(ctx, shadow.current, state, report, retrieval);
  if (!adopted) return adopted;
  state.transforms.push_back(std::move(report));

  if (*adopted) {
    for (const ModeEntry* row : deferred)
      state.transforms.push_back(
          skipped_at(row->id(), row->version, state.current, SkippedReason::kIncompatibleWithLossy));
    return true;
  }
  state.work = std::move(shadow.work);
  state.current = shadow.current;
  state.counted = std::move(shadow.counted);
  state.tree = std::move(shadow.tree);
  for (auto& r : shadow.transforms) state.transforms.push_back(std::move(r));
  for (auto& w : shadow.warnings) state.warnings.push_back(std::move(w));
  return false;
}

uint64_t count_array_items(const json::Value& value) {
  uint64_t n = 0;
  if (value.is_array()) {
    n += value.as_array().size();
    for (const auto& element : value.as_array()) n += count_array_items(element);
  } else if (value.is_object()) {
    for (const auto& member : value.as_object()) n += count_array_items(member.second);
  }
  return n;
}

uint64_t count_retrieval_markers(const json::Value& value) {
  uint64_t n = 0;
  if (value.is_array()) {
    for (const auto& element : value.as_array()) n += count_retrieval_markers(element);
  } else if (value.is_object()) {
    if (value.as_object().contains(json_prune::kMarkerKey)) ++n;
    for (const auto& member : value.as_object()) n += count_retrieval_markers(member.second);
  }
  return n;
}

PruningReport pruning_record(std::string_view output, const CompressionPolicy& policy,
                             bool adopted) {
  PruningReport p;
  if (auto doc = json::parse(output)) {
    p.candidate_items = count_array_items(*doc);
    p.pruned_items = count_retrieval_markers(*doc);
  }
  p.retained_items = p.candidate_items >= p.pruned_items ? p.candidate_items - p.pruned_items : 0;
  p.evidence_refs = policy.inspect_only ? 0 : p.pruned_items;
  p.requested = true;
  p.applied = adopted;
  p.preview = policy.inspect_only;
  p.preserve_paths = policy.preserve_paths;
  return p;
}

QualityReport quality_record(TaskScope scope) {
  QualityReport q;
  q.eval_profile_id = "unvalidated";
  q.task_scope = std::string(name(scope));
  q.gate_passed = false;
  return q;
}

}  // namespace nimbrel
