// The record of what one compression call did, and its JSON shape.
//
// Every record converts to a JSON object whose keys are its field names in declaration order; an
// absent optional value is written as null, nothing is omitted. The report is built once by the
// pipeline and then only read. Thread-safety: value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "status.h"
#include "token_estimator.h"

namespace nimbrel {

struct Warning {
  WarningCode code;
  Severity severity;
  std::optional<std::string> transform;
  std::string message;
};

// The tokens saved from `before` to `after` (none when it grew) and their share of `before` (0.0
// when `before` is 0).
struct Savings {
  uint64_t tokens = 0;
  double ratio = 0.0;

  static Savings between(uint64_t before, uint64_t after);
};

struct TransformReport {
  std::string id;
  std::string version;
  uint64_t tokens_before = 0;
  uint64_t tokens_after = 0;
  uint64_t saved_tokens = 0;
  double savings_ratio = 0.0;
  std::optional<uint64_t> elapsed_micros;
  TransformStatus status = TransformStatus::kNoOp;
  std::optional<SkippedReason> skipped_reason;
  std::vector<Warning> warnings;

  // The only constructor the engine uses: the two counts with the savings between them, the status
  // and its reason; no timing, no warnings.
  static TransformReport make(std::string_view id, std::string_view version, uint64_t before,
                              uint64_t after, TransformStatus status,
                              std::optional<SkippedReason> reason = std::nullopt);
};

struct BudgetReport {
  BudgetStatus status = BudgetStatus::kNotRequested;
  std::optional<uint64_t> target_tokens;
  uint64_t protected_floor = 0;
  uint64_t achieved_tokens = 0;
};

struct EncodingReport {
  std::string codec;
  std::string version;
  bool roundtrip_verified = false;
  uint64_t tokens_before = 0;
  uint64_t tokens_after = 0;
  int64_t token_delta = 0;
  std::vector<Warning> warnings;
};

struct PruningReport {
  bool requested = false;
  bool applied = false;
  bool preview = false;
  uint64_t candidate_items = 0;
  uint64_t retained_items = 0;
  uint64_t pruned_items = 0;
  uint64_t evidence_refs = 0;
  std::vector<std::string> preserve_paths;
};

struct QualityReport {
  std::string eval_profile_id;
  std::string task_scope;
  std::optional<std::string> validated_ratio_band;
  std::optional<double> quality_retention;
  std::optional<double> contrastive_failure_rate;
  bool gate_passed = false;
};

struct RetrievalReport {
  std::string store_namespace;
  std::string hash_algorithm;
  uint64_t marker_count = 0;
  std::optional<uint64_t> ttl_seconds;
  uint64_t persisted_original_bytes = 0;
  uint64_t skipped_original_bytes = 0;
};

// Records of fields that no operation of this system fills; kept so the schema is complete.
struct PipelineStageReport {
  std::string id;
  std::optional<std::string> version;
  std::optional<uint64_t> input_bytes, output_bytes, saved_bytes, input_tokens, output_tokens,
      saved_tokens;
  std::optional<EstimatorInfo> estimator;
  std::string status;
  std::optional<double> duration_ms;
  std::optional<std::string> bypass_reason;
  std::string provenance;
  std::string recoverability;
  std::optional<std::string> evidence_ref;
};
struct PipelineReport {
  std::optional<uint64_t> raw_input_bytes, raw_input_tokens;
  uint64_t final_output_bytes = 0, final_output_tokens = 0;
  std::optional<uint64_t> total_saved_tokens;
  std::string raw_capture, upstream_recoverability;
  std::vector<PipelineStageReport> stages;
};
struct CacheReport {
  std::optional<std::string> boundary_kind;
  uint64_t protected_bytes = 0;
  bool prefix_byte_identical = false;
  std::vector<Warning> warnings;
};
struct OutputSavingsReport {
  std::string profile;
  std::optional<uint64_t> estimated_output_tokens_saved, measured_output_tokens_saved;
  std::string provenance;
};
struct BypassReport {
  std::string reason, source;
};
struct CommandReport {
  std::optional<std::string> command_family;
  std::optional<int32_t> child_exit_code;
  uint64_t duration_ms = 0, raw_output_bytes = 0, stdout_bytes = 0, stderr_bytes = 0;
  std::string stderr_mode;
  bool stderr_truncated = false;
  uint64_t compressed_output_bytes = 0;
  std::optional<std::string> filter_pack_id, filter_version;
  bool never_worse_applied = false;
  std::optional<std::string> bypass_reason;
};
struct LedgerReport {
  bool recorded = false;
  std::optional<std::string> scope, project_hash, record_id;
};

struct CompressionReport {
  std::string schema_version = "2.0";
  uint64_t original_tokens = 0;
  uint64_t compressed_tokens = 0;
  uint64_t saved_tokens = 0;
  double savings_ratio = 0.0;
  double savings_pct = 0.0;
  EstimatorInfo estimator;
  Status status = Status::kPassthrough;
  std::string preset;
  std::string format;
  std::string output_encoding = "native";
  std::string task_scope;
  std::optional<std::string> request_id;
  std::optional<PipelineReport> pipeline;
  std::optional<QualityReport> quality;
  std::optional<BudgetReport> budget;
  std::optional<EncodingReport> encoding;
  std::optional<PruningReport> pruning;
  std::optional<CacheReport> cache;
  std::optional<RetrievalReport> retrieval;
  std::optional<OutputSavingsReport> output_savings;
  std::optional<BypassReport> bypass;
  std::optional<CommandReport> command;
  std::optional<LedgerReport> ledger;
  std::vector<TransformReport> transforms;
  std::vector<Warning> warnings;

  // The only constructor the pipeline uses: sets the token figures and derived savings, the
  // estimator, status, names, transforms and warnings; output_encoding "native"; every optional
  // record absent.
  static CompressionReport make(uint64_t original_tokens, uint64_t compressed_tokens,
                                EstimatorInfo estimator, Status status, Preset preset,
                                InputFormat format, TaskScope task_scope,
                                std::vector<TransformReport> transforms,
                                std::vector<Warning> warnings);

  // Recomputes saved_tokens, savings_ratio and savings_pct from the two token counts.
  void set_token_counts(uint64_t original, uint64_t compressed);
};

// The budget record for a final token count: "not_requested" without a target, "unreachable" when
// the target is below the floor, else "met" or "best_effort".
BudgetReport budget_record(std::optional<uint64_t> target, uint64_t floor, uint64_t achieved);

// The report as a JSON object with its 26 keys in declaration order.
json::Value to_json(const CompressionReport& r);
json::Value to_json(const Warning& w);
json::Value to_json(const TransformReport& t);

}  // namespace nimbrel
