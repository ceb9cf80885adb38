#include "modes.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "safety.h"
#include "transforms/aligned_columns.h"
#include "transforms/diff.h"
#include "transforms/json.h"
#include "transforms/json_dict.h"
#include "transforms/json_fold.h"
#include "transforms/jsonl_table.h"
#include "transforms/keyed_fold.h"
#include "transforms/log_fold.h"
#include "transforms/log_templates.h"
#include "transforms/logs.h"
#include "transforms/schema.h"
#include "transforms/toon_tables.h"
#include "utf8/utf8.h"

namespace nimbrel {
namespace {

// ---- How a row runs its transform -----------------------------------------------------------------

// A transform's result as a candidate: its text (a plain, optional or expected string), or nothing
// when it erred.
template <typename Result>
std::optional<std::string> candidate_of(Result&& result) {
  if constexpr (std::is_same_v<std::remove_cvref_t<Result>, std::string>) {
    return std::forward<Result>(result);
  } else {
    if (!result) return std::nullopt;
    return *std::forward<Result>(result);
  }
}

// A transform of the work's bytes: `encode(work)`, returning text, optional text or expected text.
template <auto encode>
std::optional<std::string> json_row(RowCall& call) {
  return candidate_of(encode(call.work));
}

// A transform of text: the work must be valid UTF-8, else the row does not apply.
template <auto encode>
std::optional<std::string> text_row(RowCall& call) {
  if (!utf8::is_valid(call.work)) return std::nullopt;
  return candidate_of(encode(call.work));
}

// A check that is the transform's own round trip, `round_trips(before, candidate)`: the candidate
// decodes back to the work exactly. The round trips of the JSON frames are false for a candidate
// that does not parse, so they also stand for the still-valid test: a failure of either rolls the
// row back alike.
template <auto round_trips>
bool round_trip(std::string_view before, std::string_view candidate, InputFormat) {
  return round_trips(before, candidate);
}

std::optional<std::string> minify_row(RowCall& call) {
  // The work of a JSON-family payload is valid JSON already (WorkState): no need to check again.
  if (is_json_family(call.format)) return json::minify_valid_json(call.work);
  return candidate_of(json::minify_json(call.work));
}

// The fold builds its candidate's tree anyway: it is left behind for the value dictionary.
std::optional<std::string> field_fold_row(RowCall& call) {
  if (call.left != nullptr && !call.work.empty()) {
    json::Value folded;
    std::optional<std::string> candidate = candidate_of(json_fold::fold_json(call.work, &folded));
    if (candidate) *call.left = std::move(folded);
    return candidate;
  }
  return candidate_of(json_fold::fold_json(call.work));
}

std::optional<std::string> value_dict_row(RowCall& call) {
  if (call.tree && !call.work.empty())
    return json_dict::dict_json_parsed(call.work, std::move(*call.tree));
  return candidate_of(json_dict::dict_json(call.work));
}

constexpr uint64_t kMaxExamples = 1;  // schema compaction keeps one example per schema

std::optional<std::string> schema_row(RowCall& call) {
  return candidate_of(schema::compact_schema(call.work, kMaxExamples));
}

// A change summary needs only the shape of a diff; a review keeps its changed lines.
std::optional<std::string> diff_row(RowCall& call) {
  if (!utf8::is_valid(call.work)) return std::nullopt;
  return diff::compact_diff(call.work, call.scope != TaskScope::kChangeSummary);
}

// The check of the JSON rewrites that keep every value (minify, schema compaction): in the JSON
// family the candidate is valid JSON with the work's keys in the work's order. The key-order test
// fails when the candidate does not parse, so it also stands for the still-valid test without a
// second pass over the candidate. The work is valid JSON already (WorkState), so a candidate that is
// just the work without its white space keeps both, which one pass over the two texts shows.
bool keeps_json_key_order(std::string_view before, std::string_view candidate, InputFormat format) {
  return !is_json_family(format) || json::is_minified_form(before, candidate) ||
         json_key_order_preserved_from_valid(before, candidate);
}

// ---- The table ------------------------------------------------------------------------------------

constexpr TaskScope kAllScopes[] = {TaskScope::kAll};
constexpr TaskScope kLogCompactionScopes[] = {TaskScope::kGeneral, TaskScope::kChangeSummary};
constexpr TaskScope kDiffScopes[] = {TaskScope::kCodeReview, TaskScope::kChangeSummary};
constexpr InputFormat kJsonFamily[] = {InputFormat::kOpenaiJson, InputFormat::kAnthropicJson,
                                       InputFormat::kJson};
constexpr InputFormat kGenericJson[] = {InputFormat::kJson};
constexpr InputFormat kChatJson[] = {InputFormat::kOpenaiJson, InputFormat::kAnthropicJson};
constexpr InputFormat kLogText[] = {InputFormat::kPlainText, InputFormat::kCommandOutput};
constexpr InputFormat kDiffText[] = {InputFormat::kPlainText, InputFormat::kCommandOutput,
                                     InputFormat::kGitDiff};

constexpr ModeEntry kRows[] = {
    {.version = kTransformVersion, .scopes = kAllScopes, .formats = kJsonFamily,
     .max_savings = {1.0, 1.0, 1.0}, .kind = TransformKind::kJsonMinify,
     .presets = {true, true, true}, .experimental = false,
     .run = minify_row, .check = keeps_json_key_order},
    {.version = kTransformVersion, .scopes = kAllScopes, .formats = kGenericJson,
     .max_savings = {0.0, 1.0, 1.0}, .kind = TransformKind::kJsonFieldFold,
     .presets = {false, true, true}, .experimental = false,
     .run = field_fold_row, .check = round_trip<json_fold::round_trips>,
     .frames = &codec::OwnFrames::field_fold, .deferred_when_lossy = true},
    {.version = kTransformVersion, .scopes = kAllScopes, .formats = kGenericJson,
     .max_savings = {0.0, 1.0, 1.0}, .kind = TransformKind::kJsonValueDict,
     .presets = {false, true, true}, .experimental = false,
     .run = value_dict_row, .check = round_trip<json_dict::round_trips>,
     .frames = &codec::OwnFrames::value_dict, .deferred_when_lossy = true},
    {.version = kTransformVersion, .scopes = kAllScopes, .formats = kChatJson,
     .max_savings = {0.15, 0.3, 0.5}, .kind = TransformKind::kSchemaCompaction,
     .presets = {false, false, false}, .experimental = false,
     .run = schema_row, .check = keeps_json_key_order},
    {.version = kTransformVersion, .scopes = kAllScopes, .formats = kLogText,
     .max_savings = {0.0, 1.0, 1.0}, .kind = TransformKind::kLogFieldFold,
     .presets = {false, true, true}, .experimental = false,
     .run = text_row<log_fold::fold_log>, .check = round_trip<log_fold::round_trips>,
     .frames = &codec::OwnFrames::log_fold},
    {.version = kTransformVersion, .scopes = kLogCompactionScopes, .formats = kLogText,
     .max_savings = {0.0, 0.65, 0.75}, .kind = TransformKind::kLogCompaction,
     .presets = {false, false, false}, .experimental = false,
     .run = text_row<logs::compact>, .check = nullptr},
    {.version = kTransformVersion, .scopes = kDiffScopes, .formats = kDiffText,
     .max_savings = {0.0, 0.6, 0.7}, .kind = TransformKind::kDiffCompaction,
     .presets = {false, false, false}, .experimental = true,
     .run = diff_row, .check = nullptr},
    // The readable forms (forms.h): no preset selects them; the companion engine tries each.
    {.version = kTransformVersion, .scopes = kAllScopes, .formats = kLogText,
     .max_savings = {1.0, 1.0, 1.0}, .kind = TransformKind::kJsonLinesTable,
     .presets = {false, false, false}, .experimental = false,
     .run = text_row<jsonl_table::encode>, .check = round_trip<jsonl_table::round_trips>,
     .readable_form = true},
    // These two write TOON: the engine keeps them only where TOON output is allowed.
    {.version = kTransformVersion, .scopes = kAllScopes, .formats = kGenericJson,
     .max_savings = {1.0, 1.0, 1.0}, .kind = TransformKind::kJsonKeyedFold,
     .presets = {false, false, false}, .experimental = false,
     .run = json_row<keyed_fold::encode>, .check = round_trip<keyed_fold::round_trips>,
     .readable_form = true},
    {.version = kTransformVersion, .scopes = kAllScopes, .formats = kGenericJson,
     .max_savings = {1.0, 1.0, 1.0}, .kind = TransformKind::kToonTables,
     .presets = {false, false, false}, .experimental = false,
     .run = json_row<toon_tables::encode>, .check = round_trip<toon_tables::round_trips>,
     .readable_form = true},
    {.version = kTransformVersion, .scopes = kAllScopes, .formats = kLogText,
     .max_savings = {1.0, 1.0, 1.0}, .kind = TransformKind::kLogTemplates,
     .presets = {false, false, false}, .experimental = false,
     .run = text_row<log_templates::encode>, .check = round_trip<log_templates::round_trips>,
     .readable_form = true},
    {.version = kTransformVersion, .scopes = kAllScopes, .formats = kLogText,
     .max_savings = {1.0, 1.0, 1.0}, .kind = TransformKind::kAlignedColumns,
     .presets = {false, false, false}, .experimental = false,
     .run = text_row<aligned_columns::encode>, .check = round_trip<aligned_columns::round_trips>,
     .readable_form = true},
};

// Every transform id has its row, at the index of its ordinal. (Whether each row names its run is
// a test's job: under the sanitizers a function's address is no constant expression.)
static_assert([] {
  if (std::size(kRows) != kTransformKindNames.size()) return false;
  for (size_t i = 0; i < std::size(kRows); ++i)
    if (static_cast<size_t>(kRows[i].kind) != i) return false;
  return true;
}());

// ---- Selection ------------------------------------------------------------------------------------

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

template <typename T>
bool contains(std::span<const T> items, T item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

bool switched_on(const ModeEntry& row, Preset preset, bool experimental,
                 const std::vector<std::string>& enabled) {
  const bool by_preset = row.presets[static_cast<size_t>(preset)];
  // An experimental row answers to the experimental flag only; `enabled` cannot switch it on.
  if (row.experimental) return experimental || by_preset;
  return listed(enabled, row.id()) || by_preset;
}

bool meant_for(const ModeEntry& row, TaskScope scope) {
  return contains(row.scopes, TaskScope::kAll) || contains(row.scopes, scope);
}

}  // namespace

constexpr std::span<const ModeEntry> kModeTable = kRows;

const ModeEntry* find_row(std::string_view id) {
  for (const ModeEntry& row : kModeTable)
    if (row.id() == id) return &row;
  return nullptr;
}

std::vector<const ModeEntry*> pipeline_for(Preset preset, TaskScope task_scope, InputFormat format,
                                           bool experimental,
                                           const std::vector<std::string>& enabled,
                                           const std::vector<std::string>& disabled) {
  std::vector<const ModeEntry*> rows;
  for (const ModeEntry& row : kModeTable) {
    if (!switched_on(row, preset, experimental, enabled)) continue;
    if (listed(disabled, row.id())) continue;
    if (!meant_for(row, task_scope)) continue;
    if (!contains(row.formats, format)) continue;
    rows.push_back(&row);
  }
  return rows;
}

}  // namespace nimbrel
