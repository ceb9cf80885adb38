/*
 * Turns the report structures into JSON objects and computes the token arithmetic they carry. Each
 * sub-record has a builder that adds its fields through Obj in a fixed order, and to_json of a
 * CompressionReport nests those builders, so the order of add calls is the key order of the
 * output. Optional fields go through opt, which writes a default Value instead of dropping the
 * key. Savings::between is the single savings formula that both TransformReport::make and
 * CompressionReport::set_token_counts derive from, and budget_record classifies the achieved count
 * against the target and floor.
 */
#include "report.h"

namespace nimbrel {
namespace {

using json::Array;
using json::Object;
using json::Value;

Value str(std::string_view s) { return Value::string(s); }
Value u64(uint64_t v) { return Value::from_unsigned(v); }
Value f64(double v) { return Value::from_double(v); }

// An empty optional becomes a default-constructed Value, so the key is still written and each
// object keeps the same set of keys whether or not its fields are filled.
template <typename T, typename F>
Value opt(const std::optional<T>& v, F convert) {
  return v ? convert(*v) : Value();
}
Value opt_str(const std::optional<std::string>& v) { return opt(v, [](const std::string& s) { return str(s); }); }
Value opt_u64(const std::optional<uint64_t>& v) { return opt(v, u64); }
Value opt_f64(const std::optional<double>& v) { return opt(v, f64); }

// These overloads let the list template serialize vectors of strings, warnings and transform
// reports through one name; a vector of any other element type does not compile.
Value to_json_any(const std::string& s) { return str(s); }
Value to_json_any(const Warning& w) { return to_json(w); }
Value to_json_any(const TransformReport& t) { return to_json(t); }

// Keeps the vector's order; an empty vector becomes an empty array, not a default Value.
template <typename T>
Value list(const std::vector<T>& items) {
  Array a;
  a.reserve(items.size());
  for (const auto& item : items) a.push_back(to_json_any(item));
  return Value(std::move(a));
}

// Builds an object from key/value pairs in the order given.
class Obj {
 public:
  // Appends without looking at the keys already present. Each builder below adds each key once,
  // and the order of the add calls becomes the key order of the output.
  Obj& add(std::string_view key, Value v) {
    o_.push_back_unchecked(std::string(key), std::move(v));
    return *this;
  }
  // Moves the object out, so an Obj is built, filled and finished in one expression and not used
  // after done.
  Value done() { return Value(std::move(o_)); }

 private:
  Object o_;
};


Value estimator_json(const EstimatorInfo& e) {
  return Obj().add("backend", str(e.backend)).add("model", opt_str(e.model))
      .add("is_exact", Value(e.is_exact)).done();
}

Value budget_json(const BudgetReport& b) {
  return Obj().add("status", str(name(b.status))).add("target_tokens", opt_u64(b.target_tokens))
      .add("protected_floor", u64(b.protected_floor)).add("achieved_tokens", u64(b.achieved_tokens))
      .done();
}

// token_delta goes through from_int because it is signed: a TOON output larger than its input
// gives a positive delta and a smaller one a negative delta.
Value encoding_json(const EncodingReport& e) {
  return Obj().add("codec", str(e.codec)).add("version", str(e.version))
      .add("roundtrip_verified", Value(e.roundtrip_verified))
      .add("tokens_before", u64(e.tokens_before)).add("tokens_after", u64(e.tokens_after))
      .add("token_delta", Value::from_int(e.token_delta)).add("warnings", list(e.warnings)).done();
}

Value pruning_json(const PruningReport& p) {
  return Obj().add("requested", Value(p.requested)).add("applied", Value(p.applied))
      .add("preview", Value(p.preview)).add("candidate_items", u64(p.candidate_items))
      .add("retained_items", u64(p.retained_items)).add("pruned_items", u64(p.pruned_items))
      .add("evidence_refs", u64(p.evidence_refs)).add("preserve_paths", list(p.preserve_paths))
      .done();
}

Value quality_json(const QualityReport& q) {
  return Obj().add("eval_profile_id", str(q.eval_profile_id)).add("task_scope", str(q.task_scope))
      .add("validated_ratio_band", opt_str(q.validated_ratio_band))
      .add("quality_retention", opt_f64(q.quality_retention))
      .add("contrastive_failure_rate", opt_f64(q.contrastive_failure_rate))
      .add("gate_passed", Value(q.gate_passed)).done();
}

Value retrieval_json(const RetrievalReport& r) {
  return Obj().add("store_namespace", str(r.store_namespace))
      .add("hash_algorithm", str(r.hash_algorithm)).add("marker_count", u64(r.marker_count))
      .add("ttl_seconds", opt_u64(r.ttl_seconds))
      .add("persisted_original_bytes", u64(r.persisted_original_bytes))
      .add("skipped_original_bytes", u64(r.skipped_original_bytes)).done();
}

// Nearly every stage field passes through opt, so a stage with unknown counts still serializes
// with the full key set; its nested estimator reuses estimator_json.
Value stage_json(const PipelineStageReport& s) {
  return Obj().add("id", str(s.id)).add("version", opt_str(s.version))
      .add("input_bytes", opt_u64(s.input_bytes)).add("output_bytes", opt_u64(s.output_bytes))
      .add("saved_bytes", opt_u64(s.saved_bytes)).add("input_tokens", opt_u64(s.input_tokens))
      .add("output_tokens", opt_u64(s.output_tokens)).add("saved_tokens", opt_u64(s.saved_tokens))
      .add("estimator", opt(s.estimator, estimator_json)).add("status", str(s.status))
      .add("duration_ms", opt_f64(s.duration_ms)).add("bypass_reason", opt_str(s.bypass_reason))
      .add("provenance", str(s.provenance)).add("recoverability", str(s.recoverability))
      .add("evidence_ref", opt_str(s.evidence_ref)).done();
}

Value pipeline_json(const PipelineReport& p) {
  Array stages;
  // Stages are built by hand because list has no to_json_any overload for PipelineStageReport.
  for (const auto& s : p.stages) stages.push_back(stage_json(s));
  return Obj().add("raw_input_bytes", opt_u64(p.raw_input_bytes))
      .add("raw_input_tokens", opt_u64(p.raw_input_tokens))
      .add("final_output_bytes", u64(p.final_output_bytes))
      .add("final_output_tokens", u64(p.final_output_tokens))
      .add("total_saved_tokens", opt_u64(p.total_saved_tokens))
      .add("raw_capture", str(p.raw_capture))
      .add("upstream_recoverability", str(p.upstream_recoverability))
      .add("stages", Value(std::move(stages))).done();
}

Value cache_json(const CacheReport& c) {
  return Obj().add("boundary_kind", opt_str(c.boundary_kind))
      .add("protected_bytes", u64(c.protected_bytes))
      .add("prefix_byte_identical", Value(c.prefix_byte_identical))
      .add("warnings", list(c.warnings)).done();
}

Value output_savings_json(const OutputSavingsReport& o) {
  return Obj().add("profile", str(o.profile))
      .add("estimated_output_tokens_saved", opt_u64(o.estimated_output_tokens_saved))
      .add("measured_output_tokens_saved", opt_u64(o.measured_output_tokens_saved))
      .add("provenance", str(o.provenance)).done();
}

Value bypass_json(const BypassReport& b) {
  return Obj().add("reason", str(b.reason)).add("source", str(b.source)).done();
}

Value command_json(const CommandReport& c) {
  // The exit code is signed, so it is converted with from_int rather than the unsigned helper.
  return Obj().add("command_family", opt_str(c.command_family))
      .add("child_exit_code", opt(c.child_exit_code, [](int32_t v) { return Value::from_int(v); }))
      .add("duration_ms", u64(c.duration_ms)).add("raw_output_bytes", u64(c.raw_output_bytes))
      .add("stdout_bytes", u64(c.stdout_bytes)).add("stderr_bytes", u64(c.stderr_bytes))
      .add("stderr_mode", str(c.stderr_mode)).add("stderr_truncated", Value(c.stderr_truncated))
      .add("compressed_output_bytes", u64(c.compressed_output_bytes))
      .add("filter_pack_id", opt_str(c.filter_pack_id))
      .add("filter_version", opt_str(c.filter_version))
      .add("never_worse_applied", Value(c.never_worse_applied))
      .add("bypass_reason", opt_str(c.bypass_reason)).done();
}

Value ledger_json(const LedgerReport& l) {
  return Obj().add("recorded", Value(l.recorded)).add("scope", opt_str(l.scope))
      .add("project_hash", opt_str(l.project_hash)).add("record_id", opt_str(l.record_id)).done();
}

}  // namespace

json::Value to_json(const Warning& w) {
  return Obj().add("code", str(name(w.code))).add("severity", str(name(w.severity)))
      .add("transform", opt_str(w.transform)).add("message", str(w.message)).done();
}

json::Value to_json(const TransformReport& t) {
  return Obj().add("id", str(t.id)).add("version", str(t.version))
      .add("tokens_before", u64(t.tokens_before)).add("tokens_after", u64(t.tokens_after))
      .add("saved_tokens", u64(t.saved_tokens)).add("savings_ratio", f64(t.savings_ratio))
      .add("elapsed_micros", opt_u64(t.elapsed_micros)).add("status", str(name(t.status)))
      .add("skipped_reason",
           opt(t.skipped_reason, [](SkippedReason r) { return str(name(r)); }))
      .add("warnings", list(t.warnings)).done();
}

// Each optional sub-report is serialized by its own builder when present and written as a default
// Value when absent; the add order here is the key order of the serialized report.
json::Value to_json(const CompressionReport& r) {
  return Obj()
      .add("schema_version", str(r.schema_version))
      .add("original_tokens", u64(r.original_tokens))
      .add("compressed_tokens", u64(r.compressed_tokens))
      .add("saved_tokens", u64(r.saved_tokens))
      .add("savings_ratio", f64(r.savings_ratio))
      .add("savings_pct", f64(r.savings_pct))
      .add("estimator", estimator_json(r.estimator))
      .add("status", str(name(r.status)))
      .add("preset", str(r.preset))
      .add("format", str(r.format))
      .add("output_encoding", str(r.output_encoding))
      .add("task_scope", str(r.task_scope))
      .add("request_id", opt_str(r.request_id))
      .add("pipeline", opt(r.pipeline, pipeline_json))
      .add("quality", opt(r.quality, quality_json))
      .add("budget", opt(r.budget, budget_json))
      .add("encoding", opt(r.encoding, encoding_json))
      .add("pruning", opt(r.pruning, pruning_json))
      .add("cache", opt(r.cache, cache_json))
      .add("retrieval", opt(r.retrieval, retrieval_json))
      .add("output_savings", opt(r.output_savings, output_savings_json))
      .add("bypass", opt(r.bypass, bypass_json))
      .add("command", opt(r.command, command_json))
      .add("ledger", opt(r.ledger, ledger_json))
      .add("transforms", list(r.transforms))
      .add("warnings", list(r.warnings))
      .done();
}

// Savings never go negative: when after exceeds before, tokens clamps to zero, and a zero before
// gives ratio 0 instead of a division by zero. For 200 before and 150 after, tokens is 50 and
// ratio 0.25; for 100 and 120, both are zero.
Savings Savings::between(uint64_t before, uint64_t after) {
  Savings s;
  s.tokens = before >= after ? before - after : 0;
  s.ratio = before > 0 ? static_cast<double>(s.tokens) / static_cast<double>(before) : 0.0;
  return s;
}

// The saved fields are always derived from before and after, so a report's count and ratio cannot
// disagree with its token counts.
TransformReport TransformReport::make(std::string_view id, std::string_view version,
                                      uint64_t before, uint64_t after, TransformStatus status,
                                      std::optional<SkippedReason> reason) {
  TransformReport r;
  r.id = std::string(id);
  r.version = std::string(version);
  r.tokens_before = before;
  r.tokens_after = after;
  const Savings saved = Savings::between(before, after);
  r.saved_tokens = saved.tokens;
  r.savings_ratio = saved.ratio;
  r.status = status;
  r.skipped_reason = reason;
  return r;
}

// The checks run in this order, so a target below the floor is unreachable even when achieved is
// at or under it. With floor 100 and target 500, achieved 480 is met and 520 is best effort;
// target 80 is unreachable whatever was achieved.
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

// Keeps the derived fields in step with the counts; savings_pct is the ratio scaled by 100, so
// 0.25 becomes 25.0. A caller that changes compressed_tokens later, as set_toon_output does, calls
// this again.
void CompressionReport::set_token_counts(uint64_t original, uint64_t compressed) {
  original_tokens = original;
  compressed_tokens = compressed;
  const Savings saved = Savings::between(original, compressed);
  saved_tokens = saved.tokens;
  savings_ratio = saved.ratio;
  savings_pct = savings_ratio * 100.0;
}

// Preset, format and task scope are stored as their name strings; budget, encoding, retrieval and
// the other sub-reports stay empty here for the caller to set afterwards.
CompressionReport CompressionReport::make(uint64_t original_tokens, uint64_t compressed_tokens,
                                          EstimatorInfo estimator, Status status, Preset preset,
                                          InputFormat format, TaskScope task_scope,
                                          std::vector<TransformReport> transforms,
                                          std::vector<Warning> warnings) {
  CompressionReport r;
  r.set_token_counts(original_tokens, compressed_tokens);
  r.estimator = std::move(estimator);
  r.status = status;
  r.preset = std::string(name(preset));
  r.format = std::string(name(format));
  r.task_scope = std::string(name(task_scope));
  r.transforms = std::move(transforms);
  r.warnings = std::move(warnings);
  return r;
}

}  // namespace nimbrel
