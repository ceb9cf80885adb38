/*
 * Checks the mode registry and the pipeline selection built on it. The first test walks kModeTable
 * beside a hand-written list of twelve expected rows and compares every field, so any added,
 * removed or reordered row fails. The parameterized suite calls pipeline_for with a preset, task
 * scope, input format, experimental flag and enable and disable id lists, then compares the
 * returned ids with the expected list, which is always in table order. The cases set the
 * precedence: preset flags give the default rows and the enable list adds rows, but format and
 * scope still filter both. The experimental row needs the flag, which alone is enough to add it,
 * and the disable list overrides everything.
 */
#include "modes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel {
namespace {

// Flattens the selected row pointers to their ids in the same order, so a result compares against
// a plain list of strings and any reordering shows up as a failure.
std::vector<std::string> ids(const std::vector<const ModeEntry*>& rows) {
  std::vector<std::string> out;
  for (const ModeEntry* row : rows) out.emplace_back(row->id());
  return out;
}

using Ids = std::vector<std::string>;

TEST(ModeTable, RowsAreTheRegistryInOrder) {
  // Expected shape of one registry row. The three-element presets and max_savings arrays are
  // indexed conservative, balanced, aggressive, as the selection cases confirm: json_field_fold is
  // off at index 0 and absent from the conservative_json result.
  struct Row {
    const char* id;
    std::vector<InputFormat> formats;
    std::vector<TaskScope> scopes;
    std::array<bool, 3> presets;
    std::array<double, 3> max_savings;
    bool experimental;
  };
  using F = InputFormat;
  using S = TaskScope;
  // Only json_minify is on by default for every preset, and only diff_compaction is experimental.
  // Rows whose presets are all false run only when enabled by id. A max_savings of 1.0 allows any
  // saving. A 0.0 under conservative means any saving is over the ceiling, which the pipeline
  // tests report as skipped/not_enabled_in_mode.
  const std::vector<Row> expected = {
      {"json_minify", {F::kOpenaiJson, F::kAnthropicJson, F::kJson}, {S::kAll}, {true, true, true},
       {1.0, 1.0, 1.0}, false},
      {"json_field_fold", {F::kJson}, {S::kAll}, {false, true, true}, {0.0, 1.0, 1.0}, false},
      {"json_value_dict", {F::kJson}, {S::kAll}, {false, true, true}, {0.0, 1.0, 1.0}, false},
      {"schema_compaction", {F::kOpenaiJson, F::kAnthropicJson}, {S::kAll}, {false, false, false},
       {0.15, 0.3, 0.5}, false},
      {"log_field_fold", {F::kPlainText, F::kCommandOutput}, {S::kAll}, {false, true, true},
       {0.0, 1.0, 1.0}, false},
      {"log_compaction", {F::kPlainText, F::kCommandOutput}, {S::kGeneral, S::kChangeSummary},
       {false, false, false}, {0.0, 0.65, 0.75}, false},
      {"diff_compaction", {F::kPlainText, F::kCommandOutput, F::kGitDiff},
       {S::kCodeReview, S::kChangeSummary}, {false, false, false}, {0.0, 0.6, 0.7}, true},
      {"json_lines_table", {F::kPlainText, F::kCommandOutput}, {S::kAll}, {false, false, false},
       {1.0, 1.0, 1.0}, false},
      {"json_keyed_fold", {F::kJson}, {S::kAll}, {false, false, false}, {1.0, 1.0, 1.0}, false},
      {"toon_tables", {F::kJson}, {S::kAll}, {false, false, false}, {1.0, 1.0, 1.0}, false},
      {"log_templates", {F::kPlainText, F::kCommandOutput}, {S::kAll}, {false, false, false},
       {1.0, 1.0, 1.0}, false},
      {"aligned_columns", {F::kPlainText, F::kCommandOutput}, {S::kAll}, {false, false, false},
       {1.0, 1.0, 1.0}, false},
  };
  // A fatal assertion, so a size mismatch stops the test before the loop indexes past the end of
  // either list.
  ASSERT_EQ(kModeTable.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const ModeEntry& row = kModeTable[i];
    const Row& want = expected[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(row.id(), want.id);
    // The kind's numeric value must equal the row's position, because the pipeline tests look rows
    // up as kModeTable[static_cast<size_t>(kind)].
    EXPECT_EQ(static_cast<size_t>(row.kind), i);
    EXPECT_EQ(row.version, "1.0.0");
    // formats and scopes are copied into vectors so they compare element by element, order
    // included, with the expected lists.
    EXPECT_EQ(std::vector<InputFormat>(row.formats.begin(), row.formats.end()), want.formats);
    EXPECT_EQ(std::vector<TaskScope>(row.scopes.begin(), row.scopes.end()), want.scopes);
    EXPECT_EQ(row.presets, want.presets);
    EXPECT_EQ(row.max_savings, want.max_savings);
    EXPECT_EQ(row.experimental, want.experimental);
    // Every row, experimental or not, must carry a run function.
    EXPECT_NE(row.run, nullptr);
  }
}

// Holds the arguments of one pipeline_for call and the ids it must return. name becomes the test's
// name through the lambda closing the instantiation, so it must be unique and a valid identifier.
struct Selection {
  const char* name;
  Preset preset;
  TaskScope scope;
  InputFormat format;
  bool experimental;
  Ids enabled;
  Ids disabled;
  Ids expected;
};

class PipelineFor : public ::testing::TestWithParam<Selection> {};

TEST_P(PipelineFor, SelectsRowsInTableOrder) {
  const Selection& s = GetParam();
  EXPECT_EQ(ids(pipeline_for(s.preset, s.scope, s.format, s.experimental, s.enabled, s.disabled)),
            s.expected);
}

using P = Preset;
using S = TaskScope;
using F = InputFormat;

// Under balanced with plain text, log_field_fold comes from the preset.
// log_compaction_scope_general adds log_compaction because its scopes list general, but scope all
// or debugging drops it even when enabled. enable_order_ignored keeps table order, and it loses
// json_minify because command output is not among that row's formats. diff_experimental_plain gets
// diff_compaction from the flag alone, since its formats include plain text and its scopes include
// change summary. unknown_ids shows an unknown id is ignored in either list.
INSTANTIATE_TEST_SUITE_P(
    Registry, PipelineFor,
    ::testing::Values(
        // Defaults: balanced, scope all, empty lists.
        Selection{"json", P::kBalanced, S::kAll, F::kJson, false, {}, {},
                  {"json_minify", "json_field_fold", "json_value_dict"}},
        Selection{"openai", P::kBalanced, S::kAll, F::kOpenaiJson, false, {}, {}, {"json_minify"}},
        Selection{"anthropic", P::kBalanced, S::kAll, F::kAnthropicJson, false, {}, {},
                  {"json_minify"}},
        Selection{"plain", P::kBalanced, S::kAll, F::kPlainText, false, {}, {}, {"log_field_fold"}},
        Selection{"command", P::kBalanced, S::kAll, F::kCommandOutput, false, {}, {},
                  {"log_field_fold"}},
        Selection{"diff", P::kBalanced, S::kAll, F::kGitDiff, false, {}, {}, {}},
        Selection{"auto", P::kBalanced, S::kAll, F::kAuto, false, {}, {}, {}},
        // Presets.
        Selection{"conservative_json", P::kConservative, S::kAll, F::kJson, false, {}, {},
                  {"json_minify"}},
        Selection{"conservative_text", P::kConservative, S::kAll, F::kPlainText, false, {}, {}, {}},
        Selection{"aggressive_json", P::kAggressive, S::kAll, F::kJson, false, {}, {},
                  {"json_minify", "json_field_fold", "json_value_dict"}},
        Selection{"aggressive_text", P::kAggressive, S::kAll, F::kCommandOutput, false, {}, {},
                  {"log_field_fold"}},
        // Enable list.
        Selection{"schema_enabled", P::kBalanced, S::kAll, F::kOpenaiJson, false,
                  {"schema_compaction"}, {}, {"json_minify", "schema_compaction"}},
        Selection{"schema_not_for_generic_json", P::kBalanced, S::kAll, F::kJson, false,
                  {"schema_compaction"}, {}, {"json_minify", "json_field_fold", "json_value_dict"}},
        Selection{"log_compaction_scope_all", P::kBalanced, S::kAll, F::kPlainText, false,
                  {"log_compaction"}, {}, {"log_field_fold"}},
        Selection{"log_compaction_scope_general", P::kBalanced, S::kGeneral, F::kPlainText, false,
                  {"log_compaction"}, {}, {"log_field_fold", "log_compaction"}},
        Selection{"log_compaction_wrong_scope", P::kBalanced, S::kDebugging, F::kPlainText, false,
                  {"log_compaction"}, {}, {"log_field_fold"}},
        Selection{"enable_order_ignored", P::kBalanced, S::kChangeSummary, F::kCommandOutput, false,
                  {"log_compaction", "json_minify"}, {}, {"log_field_fold", "log_compaction"}},
        Selection{"case_sensitive_enable", P::kConservative, S::kAll, F::kJson, false,
                  {"JSON_FIELD_FOLD", " json_field_fold"}, {}, {"json_minify"}},
        Selection{"conservative_enabled_fold", P::kConservative, S::kAll, F::kJson, false,
                  {"json_field_fold"}, {}, {"json_minify", "json_field_fold"}},
        Selection{"unknown_ids", P::kBalanced, S::kAll, F::kJson, false, {"nope"}, {"nope"},
                  {"json_minify", "json_field_fold", "json_value_dict"}},
        // Experimental row.
        Selection{"diff_enabled_without_flag", P::kBalanced, S::kCodeReview, F::kGitDiff, false,
                  {"diff_compaction"}, {}, {}},
        Selection{"diff_experimental", P::kBalanced, S::kCodeReview, F::kGitDiff, true, {}, {},
                  {"diff_compaction"}},
        Selection{"diff_experimental_scope_all", P::kBalanced, S::kAll, F::kGitDiff, true, {}, {},
                  {}},
        Selection{"diff_experimental_plain", P::kAggressive, S::kChangeSummary, F::kPlainText,
                  true, {"log_compaction"}, {},
                  {"log_field_fold", "log_compaction", "diff_compaction"}},
        // Disable list wins over everything.
        Selection{"disable_beats_enable", P::kBalanced, S::kAll, F::kJson, false, {"json_minify"},
                  {"json_minify"}, {"json_field_fold", "json_value_dict"}},
        Selection{"disable_beats_experimental", P::kBalanced, S::kCodeReview, F::kGitDiff, true,
                  {}, {"diff_compaction"}, {}},
        Selection{"disable_case_sensitive", P::kBalanced, S::kAll, F::kOpenaiJson, false, {},
                  {"JSON_MINIFY"}, {"json_minify"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbrel
