// The closed vocabularies of the engine: declared formats, presets, encodings, call status, task
// scopes and transform ids, plus the enumerations that only the report writes. Each enumeration is a
// small ordinal with a constant name table indexed by it; names are what reports write and what the
// Python module accepts. Thread-safety: constants only.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace nimbrel {

enum class InputFormat : unsigned char {
  kAuto, kOpenaiJson, kAnthropicJson, kJson, kPlainText, kCommandOutput, kGitDiff,
};
enum class Preset : unsigned char { kConservative, kBalanced, kAggressive };
enum class Encoding : unsigned char { kJson, kToon };
enum class Status : unsigned char { kCompressed, kPassthrough };
enum class TaskScope : unsigned char {
  kAll, kGeneral, kCodeReview, kChangeSummary, kDebugging, kGeneration, kApiOverview,
  kRetrievalQa, kAgentHistory,
};
// The registry's transforms, in registry order.
enum class TransformKind : unsigned char {
  kJsonMinify, kJsonFieldFold, kJsonValueDict, kSchemaCompaction, kLogFieldFold, kLogCompaction,
  kDiffCompaction, kJsonLinesTable, kJsonKeyedFold, kToonTables, kLogTemplates, kAlignedColumns,
};
enum class BudgetStatus : unsigned char { kNotRequested, kMet, kBestEffort, kUnreachable };
enum class TransformStatus : unsigned char { kApplied, kNoOp, kSkipped, kRolledBack };
enum class Severity : unsigned char { kInfo, kWarn, kCritical };
// kFrameKeysPresent: the payload already held the engine's own frame keys, which decoding the
// output will expand.
enum class WarningCode : unsigned char {
  kUnreachableTarget, kUnredactedContentPossible, kSafetyDowngrade, kSecurityFieldAltered,
  kHeuristicBudgetUsed, kPrefixModified, kOutputEncodingIncreased, kFrameKeysPresent,
};
enum class SkippedReason : unsigned char {
  kTargetAlreadyMet, kNotApplicableToFormat, kNotEnabledInMode, kIncompatibleWithLossy,
  kExperimentalFlagRequired, kDisabledByUser, kWouldIncreaseTokens, kFilterUntrusted,
  kFilterFailedVerify, kBypassEnvSet, kUnsupportedCommandShape, kPipeOrHeredocNotRewritten,
  kBinaryOutputDetected, kUnsafeCommandPassthrough,
};

inline constexpr std::array<std::string_view, 7> kInputFormatNames = {
    "auto", "openai_json", "anthropic_json", "json", "plain_text", "command_output", "git_diff"};
inline constexpr std::array<std::string_view, 3> kPresetNames = {"conservative", "balanced",
                                                                 "aggressive"};
inline constexpr std::array<std::string_view, 2> kEncodingNames = {"json", "toon"};
inline constexpr std::array<std::string_view, 2> kStatusNames = {"compressed", "passthrough"};
inline constexpr std::array<std::string_view, 9> kTaskScopeNames = {
    "all", "general", "code_review", "change_summary", "debugging", "generation", "api_overview",
    "retrieval_qa", "agent_history"};
inline constexpr std::array<std::string_view, 12> kTransformKindNames = {
    "json_minify", "json_field_fold", "json_value_dict", "schema_compaction",
    "log_field_fold", "log_compaction", "diff_compaction", "json_lines_table",
    "json_keyed_fold", "toon_tables", "log_templates", "aligned_columns"};
inline constexpr std::array<std::string_view, 4> kBudgetStatusNames = {
    "not_requested", "met", "best_effort", "unreachable"};
inline constexpr std::array<std::string_view, 4> kTransformStatusNames = {
    "applied", "no_op", "skipped", "rolled_back"};
inline constexpr std::array<std::string_view, 3> kSeverityNames = {"info", "warn", "critical"};
inline constexpr std::array<std::string_view, 8> kWarningCodeNames = {
    "unreachable_target", "unredacted_content_possible", "safety_downgrade",
    "security_field_altered", "heuristic_budget_used", "prefix_modified",
    "output_encoding_increased", "frame_keys_present"};
inline constexpr std::array<std::string_view, 14> kSkippedReasonNames = {
    "target_already_met", "not_applicable_to_format", "not_enabled_in_mode",
    "incompatible_with_lossy", "experimental_flag_required", "disabled_by_user",
    "would_increase_tokens", "filter_untrusted", "filter_failed_verify", "bypass_env_set",
    "unsupported_command_shape", "pipe_or_heredoc_not_rewritten", "binary_output_detected",
    "unsafe_command_passthrough"};

// Ids of the two transforms that are not registry rows.
inline constexpr std::string_view kSecretRedactionId = "secret_redaction";
inline constexpr std::string_view kJsonPruneId = "json_prune";
// Every transform reports this version.
inline constexpr std::string_view kTransformVersion = "1.0.0";

inline std::string_view name(InputFormat v) { return kInputFormatNames[static_cast<size_t>(v)]; }
inline std::string_view name(Preset v) { return kPresetNames[static_cast<size_t>(v)]; }
inline std::string_view name(Encoding v) { return kEncodingNames[static_cast<size_t>(v)]; }
inline std::string_view name(Status v) { return kStatusNames[static_cast<size_t>(v)]; }
inline std::string_view name(TaskScope v) { return kTaskScopeNames[static_cast<size_t>(v)]; }
inline std::string_view name(TransformKind v) { return kTransformKindNames[static_cast<size_t>(v)]; }
inline std::string_view name(BudgetStatus v) { return kBudgetStatusNames[static_cast<size_t>(v)]; }
inline std::string_view name(TransformStatus v) {
  return kTransformStatusNames[static_cast<size_t>(v)];
}
inline std::string_view name(Severity v) { return kSeverityNames[static_cast<size_t>(v)]; }
inline std::string_view name(WarningCode v) { return kWarningCodeNames[static_cast<size_t>(v)]; }
inline std::string_view name(SkippedReason v) { return kSkippedReasonNames[static_cast<size_t>(v)]; }

// True for the JSON family: the formats whose payload must parse as one JSON document.
inline bool is_json_family(InputFormat f) {
  return f == InputFormat::kOpenaiJson || f == InputFormat::kAnthropicJson ||
         f == InputFormat::kJson;
}

// Looks a name up in a table (exact byte comparison); the ordinal or nothing.
template <size_t N>
std::optional<size_t> find_name(const std::array<std::string_view, N>& table, std::string_view s) {
  for (size_t i = 0; i < N; ++i)
    if (table[i] == s) return i;
  return std::nullopt;
}

}  // namespace nimbrel
