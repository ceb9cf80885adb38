/*
 * Drives compression end to end through compress and compress_with_estimator, and calls the
 * runner's pieces (run_transform_entry, settle_candidate, budget_record, safety_downgrade_warning)
 * directly where the entry cannot reach a path. Three estimators are used: a whitespace word
 * counter as the default, a byte counter whose counts equal string sizes, and the library's
 * heuristic counter, which adds its own warning. Each report is read row by row. The
 * secret_redaction row comes first, then the selected mode rows in registry order, each with a
 * status and token counts chaining from the previous row. Warnings, the budget record and, for
 * TOON, an encoding record follow.
 */
#include "pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.h"
#include "modes.h"
#include "pipeline_test_support.h"
#include "runner.h"

namespace nimbrel {
namespace {

using testing::ByteEstimator;
using testing::outcomes;
using testing::warning_codes;
using testing::WordEstimator;
using Strings = std::vector<std::string>;

// Counts whitespace-separated words: the spaced object in Report.TokenFiguresAndNames counts 9,
// its minified form 1.
const WordEstimator kWords;
// One token per byte, so every count equals the string's size() and expected figures can be
// written as lengths.
const ByteEstimator kBytes;
// Byte-based heuristic; using it puts a heuristic_budget_used warning ahead of all others.
const ByteHeuristicEstimator kHeuristic;

// Returns the Result unchecked, for tests that expect an error.
Result<CompressionOutput> run(std::string payload, InputFormat format,
                              const CompressionPolicy& policy = {},
                              const TokenEstimator& estimator = kWords) {
  return compress_with_estimator({std::move(payload), format}, policy, estimator);
}

CompressionOutput run_ok(std::string payload, InputFormat format,
                         const CompressionPolicy& policy = {},
                         const TokenEstimator& estimator = kWords) {
  auto out = run(std::move(payload), format, policy, estimator);
  // The streamed message is evaluated only when the expectation fails, so error() is read only
  // when there is no value. A failure is recorded without stopping the test, and an empty output
  // is returned so later checks fail instead of crashing.
  EXPECT_TRUE(out.has_value()) << out.error().message;
  return out ? std::move(*out) : CompressionOutput{};
}

// A default policy with only the preset changed.
CompressionPolicy with_preset(Preset p) {
  CompressionPolicy policy;
  policy.preset = p;
  return policy;
}

// An array of uniform records: folding it saves most of its tokens.
std::string uniform_records(int n) {
  // For n = 2 this gives two objects sharing the keys identifier and description. Minify removes
  // every space, and kWords then counts the whole array as a single word.
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += "{\"identifier\": " + std::to_string(i) + ", \"description\": \"item\"}";
  }
  return s + "]";
}

// ---- Entry ------------------------------------------------------------------------------------------

TEST(CompressEntry, PolicyIsValidatedBeforeThePayload) {
  // 2.0 is out of range, and the payload "{" is not valid JSON either. Getting a config error
  // rather than invalid input shows the policy is checked first. The message prints the double as
  // 2.
  CompressionPolicy policy;
  policy.lossy_ratio = 2.0;
  auto out = run("{", InputFormat::kJson, policy);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, ErrorKind::kConfig);
  EXPECT_EQ(out.error().message, "lossy_ratio must be between 0.0 and 1.0, got 2");
}

TEST(CompressEntry, JsonFamilyPayloadMustParse) {
  // The three bad payloads are empty text, a trailing comma and two top-level values. Each must
  // fail for every JSON-family format, carrying json::validate's own message after the invalid
  // JSON prefix.
  for (InputFormat f : {InputFormat::kJson, InputFormat::kOpenaiJson, InputFormat::kAnthropicJson}) {
    for (std::string payload : {"", "{\"a\":1,}", "[1] [2]"}) {
      auto out = run(payload, f);
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind, ErrorKind::kInvalidInput);
      EXPECT_EQ(out.error().message, "invalid JSON: " + json::validate(payload).error().message());
    }
  }
  // Other formats take any bytes, even invalid UTF-8.
  for (InputFormat f : {InputFormat::kAuto, InputFormat::kPlainText, InputFormat::kCommandOutput,
                        InputFormat::kGitDiff}) {
    EXPECT_TRUE(run("{\xff", f).has_value());
    EXPECT_TRUE(run("", f).has_value());
  }
}

TEST(CompressEntry, OutputEncodingNames) {
  struct Case {
    InputFormat format;
    const char* payload;
    const char* encoding;
  };
  // Only generic JSON reports a json output encoding. Every other format reports native, auto
  // included even with a JSON payload, and no encoding record exists unless one is requested.
  const Case cases[] = {
      {InputFormat::kJson, "{}", "json"},
      {InputFormat::kOpenaiJson, "{}", "native"},
      {InputFormat::kAnthropicJson, "{}", "native"},
      {InputFormat::kPlainText, "x", "native"},
      {InputFormat::kCommandOutput, "x", "native"},
      {InputFormat::kGitDiff, "x", "native"},
      {InputFormat::kAuto, "{}", "native"},
  };
  for (const Case& c : cases) {
    auto out = run_ok(c.payload, c.format);
    EXPECT_EQ(out.report.output_encoding, c.encoding) << name(c.format);
    EXPECT_EQ(out.report.format, name(c.format));
    EXPECT_FALSE(out.report.encoding.has_value());
  }
}

TEST(CompressEntry, ToonOnlyForGenericJson) {
  CompressionPolicy policy;
  policy.encoding = Encoding::kToon;
  // A TOON request is rejected for auto, plain text and chat-request JSON alike, even when the
  // payload itself is valid JSON.
  for (auto [format, payload] : {std::pair{InputFormat::kAuto, "{\"a\":1}"},
                                 std::pair{InputFormat::kPlainText, "text"},
                                 std::pair{InputFormat::kOpenaiJson, "{\"messages\":[]}"}}) {
    auto out = run(payload, format, policy);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ErrorKind::kInvalidInput);
    EXPECT_EQ(out.error().message, "TOON encoding is only valid for generic JSON input");
  }
}

TEST(CompressEntry, ToonEncodingRecordsTheTokenChange) {
  CompressionPolicy policy = with_preset(Preset::kConservative);
  policy.encoding = Encoding::kToon;
  struct Case {
    std::string payload;
    std::string toon;
    std::optional<uint64_t> target;
    BudgetStatus budget;
    Status status;
  };
  // kBytes makes counts equal sizes. Case one: conservative runs json_minify, 21 bytes become 17,
  // and the 14-byte TOON text gives a delta of -3. Case two is already minified, so the JSON text
  // stays at 31 bytes and meets the target of 33. Its TOON form is 36 bytes: delta +5, and the
  // warning reads increased output by 5 tokens.
  const Case cases[] = {
      // Smaller than JSON: no warning, negative delta.
      {"{\"a\": 1, \"b\": [1, 2]}", "a: 1\nb[2]: 1,2", std::nullopt, BudgetStatus::kNotRequested,
       Status::kCompressed},
      // Deep nesting makes TOON larger; the target met by the JSON text is missed by the TOON text.
      {R"({"a":{"b":{"c":{"d":{"e":1}}}}})", "a:\n  b:\n    c:\n      d:\n        e: 1", 33,
       BudgetStatus::kBestEffort, Status::kPassthrough},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    policy.target_tokens = c.target;
    auto out = run_ok(c.payload, InputFormat::kJson, policy, kBytes);
    const CompressionReport& r = out.report;
    EXPECT_EQ(out.output, c.toon);
    EXPECT_EQ(r.output_encoding, "toon");
    EXPECT_EQ(r.status, c.status);  // decided on the JSON text, before encoding
    ASSERT_TRUE(r.encoding.has_value());
    const EncodingReport& e = *r.encoding;
    // The last transform row's tokens_after is the count of the JSON text just before encoding,
    // and the encoding record starts from it.
    const uint64_t json_tokens = r.transforms.back().tokens_after;
    EXPECT_EQ(e.codec, "toon");
    EXPECT_EQ(e.version, "4.1");
    EXPECT_TRUE(e.roundtrip_verified);
    EXPECT_EQ(e.tokens_before, json_tokens);
    EXPECT_EQ(e.tokens_after, c.toon.size());
    EXPECT_EQ(e.token_delta, static_cast<int64_t>(c.toon.size()) - static_cast<int64_t>(json_tokens));
    EXPECT_EQ(r.compressed_tokens, c.toon.size());
    // Clamped at zero when the TOON text ends larger than the original, as in the second case.
    EXPECT_EQ(r.saved_tokens, r.original_tokens > r.compressed_tokens
                                  ? r.original_tokens - r.compressed_tokens : 0);
    // The budget uses the encoded count, so 36 against a target of 33 is best effort even though
    // the JSON text met it.
    EXPECT_EQ(r.budget->achieved_tokens, c.toon.size());
    EXPECT_EQ(r.budget->status, c.budget);
    if (e.token_delta > 0) {
      const std::string message = "explicit TOON encoding increased output by " +
                                  std::to_string(e.token_delta) + " tokens";
      ASSERT_EQ(e.warnings.size(), 1u);
      EXPECT_EQ(e.warnings[0].message, message);
      EXPECT_EQ(e.warnings[0].code, WarningCode::kOutputEncodingIncreased);
      EXPECT_EQ(e.warnings[0].severity, Severity::kWarn);
      EXPECT_FALSE(e.warnings[0].transform.has_value());
      ASSERT_FALSE(r.warnings.empty());
      EXPECT_EQ(r.warnings.back().message, message);
    } else {
      EXPECT_TRUE(e.warnings.empty());
      // With no delta warning, only the redaction notice remains.
      EXPECT_EQ(warning_codes(r.warnings), (Strings{"unredacted_content_possible"}));
    }
  }
}

TEST(CompressEntry, ToonKeepsIntegralDoubles) {
  // An integral double keeps its fractional zero in TOON, so the encoder's proof holds.
  CompressionPolicy policy;
  policy.encoding = Encoding::kToon;
  auto out = run("{\"a\": 1.0, \"b\": [0.0, 150.0, 2.5]}", InputFormat::kJson, policy);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->output, "a: 1.0\nb[3]: 0.0,150.0,2.5");
}

TEST(CompressEntry, ProcessEstimatorIsTheTokenizer) {
  const std::string payload = "{\n  \"greeting\": \"hello world\",\n  \"n\": [1, 2, 3]\n}";
  // compress uses process_estimator(), so the counts are checked against that same estimator
  // rather than fixed numbers, and the report marks it exact.
  auto out = compress({payload, InputFormat::kJson}, CompressionPolicy{});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const TokenEstimator& estimator = process_estimator();
  EXPECT_EQ(out->report.estimator.backend, "tiktoken");
  EXPECT_EQ(out->report.estimator.model, "o200k_base");
  EXPECT_TRUE(out->report.estimator.is_exact);
  EXPECT_EQ(warning_codes(out->report.warnings), (Strings{"unredacted_content_possible"}));
  EXPECT_EQ(out->report.original_tokens, estimator.count_bytes(payload));
  EXPECT_EQ(out->report.compressed_tokens, estimator.count_bytes(out->output));
  EXPECT_EQ(out->output, "{\"greeting\":\"hello world\",\"n\":[1,2,3]}");
  EXPECT_LT(out->report.compressed_tokens, out->report.original_tokens);
}

// ---- Runner outcomes ------------------------------------------------------------------------------

struct OutcomeCase {
  // Also becomes the test's name through the lambda closing the instantiation.
  const char* name;
  InputFormat format;
  std::string payload;
  CompressionPolicy policy;
  // Points at one of the file's global estimators, which outlive every test.
  const TokenEstimator* estimator;
  Strings rows;              // after the secret_redaction row
  Strings warnings;          // after the redaction warning
  bool output_is_payload;    // nothing was accepted
};

class RunnerOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(RunnerOutcome, ReportsEveryRow) {
  const OutcomeCase& c = GetParam();
  auto out = run_ok(c.payload, c.format, c.policy, *c.estimator);
  // None of these payloads holds anything to redact, so the first row is always
  // secret_redaction:no_op and the first warning is the redaction notice. Both are stripped before
  // comparing with the case.
  Strings rows = outcomes(out.report);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), "secret_redaction:no_op");
  rows.erase(rows.begin());
  EXPECT_EQ(rows, c.rows);
  Strings warnings = warning_codes(out.report.warnings);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.front(), "unredacted_content_possible");
  warnings.erase(warnings.begin());
  EXPECT_EQ(warnings, c.warnings);
  // Output equals the payload exactly when no row was accepted, and only then is the status
  // passthrough.
  EXPECT_EQ(out.output == c.payload, c.output_is_payload);
  EXPECT_EQ(out.report.status, c.output_is_payload ? Status::kPassthrough : Status::kCompressed);

  // Every row but an applied one leaves the counts unchanged; applied rows chain.
  uint64_t current = out.report.transforms.front().tokens_after;
  for (size_t i = 1; i < out.report.transforms.size(); ++i) {
    const TransformReport& t = out.report.transforms[i];
    SCOPED_TRACE(t.id);
    EXPECT_EQ(t.version, "1.0.0");
    EXPECT_EQ(t.tokens_before, current);
    EXPECT_FALSE(t.elapsed_micros.has_value());
    EXPECT_TRUE(t.warnings.empty());
    // A skipped reason is present for skipped rows and only for them.
    EXPECT_EQ(t.skipped_reason.has_value(), t.status == TransformStatus::kSkipped);
    if (t.status == TransformStatus::kApplied) {
      EXPECT_LT(t.tokens_after, t.tokens_before);
      EXPECT_EQ(t.saved_tokens, t.tokens_before - t.tokens_after);
      // For example, 100 tokens reduced to 35 gives saved 65 and a ratio of 0.65.
      EXPECT_DOUBLE_EQ(t.savings_ratio, double(t.saved_tokens) / double(t.tokens_before));
    } else {
      EXPECT_EQ(t.tokens_after, t.tokens_before);
      EXPECT_EQ(t.saved_tokens, 0u);
      EXPECT_EQ(t.savings_ratio, 0.0);
    }
    current = t.tokens_after;
  }
  EXPECT_EQ(out.report.compressed_tokens, current);
  // The chained count must match a fresh count of the output, so the rows' figures are real counts
  // of the text, not just subtracted savings.
  EXPECT_EQ(current, c.estimator->count_bytes(out.output));
}

// Builds a policy for the outcome cases. enabled and disabled are id lists, and target fills
// target_tokens.
CompressionPolicy policy_of(Preset preset, Strings enabled = {}, Strings disabled = {},
                            std::optional<uint64_t> target = std::nullopt) {
  CompressionPolicy p;
  p.preset = preset;
  p.enabled = std::move(enabled);
  p.disabled = std::move(disabled);
  p.target_tokens = target;
  return p;
}

// A dictionary source that already holds a reference-shaped object: the dictionary does not
// round-trip.
const std::string kLongValue = "\"" + std::string(60, 'v') + "\"";
const std::string kRefShaped = R"({"r":{"__nb_ref__":0},"a":)" + kLongValue + ",\"b\":" +
                               kLongValue + ",\"c\":" + kLongValue + ",\"d\":" + kLongValue + "}";

// A chat request whose system text holds a line break: JSON writes it escaped, so the decoded text
// never occurs in any JSON output and every transform is rolled back.
const std::string kSystemLineBreak =
    "{\n  \"messages\": [\n    {\"role\": \"system\", \"content\": \"line one\\nline two\"},\n"
    "    {\"role\": \"user\", \"content\": \"hello\"}\n  ]\n}";
const std::string kSystemPlain =
    "{\n  \"messages\": [\n    {\"role\": \"system\", \"content\": \"one line only\"},\n"
    "    {\"role\": \"user\", \"content\": \"hello\"}\n  ]\n}";

// Holds two six-word example strings, and with kWords the whole payload counts 11 words. The cases
// below require schema_compaction's saving to exceed its balanced ceiling of 0.3 and stay within
// its aggressive ceiling of 0.5.
const std::string kSchemaExamples = R"({"messages":[],"tools":[{"name":"f","examples":["a1 a2 a3 a4 a5 a6","b1 b2 b3 b4 b5 b6"]}]})";

// Each line repeats worker, finished job, in and ms around changing numbers. The day digit cycles
// through 1 to 9 via i % 9 + 1.
std::string repeated_log(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i)
    s += "2024-01-0" + std::to_string(i % 9 + 1) + " worker " + std::to_string(i) +
         " finished job " + std::to_string(1000 + i) + " in " + std::to_string(i * 7) + " ms\n";
  return s;
}

using F = InputFormat;
using P = Preset;

// In minify_no_op_when_count_unchanged, minify only drops the trailing newline and the count stays
// at 1 word, so the row is no_op and the newline survives. In target_met_midway, minify turns
// three records into one word and meets a target of 1, so later rows are skipped. In
// fold_would_increase_tokens, the two one-key records are already minified and folding would add
// bytes. In fold_over_conservative_ceiling, the conservative ceiling of 0.0 refuses any saving
// even when enabled. In auto_runs_no_row, no registry row lists auto among its formats.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RunnerOutcome,
    ::testing::Values(
        OutcomeCase{"minify_applied", F::kJson, "{\n  \"a\": 1,\n  \"b\": [1, 2]\n}",
                    policy_of(P::kConservative), &kWords, {"json_minify:applied"}, {}, false},
        OutcomeCase{"minify_no_op_when_count_unchanged", F::kJson, "{\"a\":1}\n",
                    policy_of(P::kConservative), &kWords, {"json_minify:no_op"}, {}, true},
        OutcomeCase{"minified_payload_no_op", F::kOpenaiJson, R"({"messages":[]})",
                    policy_of(P::kBalanced), &kBytes, {"json_minify:no_op"}, {}, true},
        OutcomeCase{"target_already_met_skips_every_row", F::kJson, uniform_records(3),
                    policy_of(P::kBalanced, {}, {}, 1000), &kWords,
                    {"json_minify:skipped/target_already_met",
                     "json_field_fold:skipped/target_already_met",
                     "json_value_dict:skipped/target_already_met"},
                    {}, true},
        OutcomeCase{"target_met_midway", F::kJson, uniform_records(3),
                    policy_of(P::kBalanced, {}, {}, 1), &kWords,
                    {"json_minify:applied", "json_field_fold:skipped/target_already_met",
                     "json_value_dict:skipped/target_already_met"},
                    {}, false},
        OutcomeCase{"fold_would_increase_tokens", F::kJson, R"([{"a":1},{"a":2}])",
                    policy_of(P::kBalanced, {}, {"json_value_dict"}), &kBytes,
                    {"json_minify:no_op", "json_field_fold:skipped/would_increase_tokens"}, {},
                    true},
        OutcomeCase{"fold_over_conservative_ceiling", F::kJson, uniform_records(20),
                    policy_of(P::kConservative, {"json_field_fold"}), &kBytes,
                    {"json_minify:applied", "json_field_fold:skipped/not_enabled_in_mode"}, {},
                    false},
        OutcomeCase{"fold_applied_balanced", F::kJson, uniform_records(20),
                    policy_of(P::kBalanced, {}, {"json_value_dict"}), &kBytes,
                    {"json_minify:applied", "json_field_fold:applied"}, {}, false},
        OutcomeCase{"dict_rolled_back", F::kJson, kRefShaped,
                    policy_of(P::kBalanced, {}, {"json_field_fold"}), &kBytes,
                    {"json_minify:no_op", "json_value_dict:rolled_back"}, {"safety_downgrade"},
                    true},
        OutcomeCase{"minify_rolled_back_for_system_line_break", F::kOpenaiJson, kSystemLineBreak,
                    policy_of(P::kBalanced), &kWords, {"json_minify:rolled_back"},
                    {"safety_downgrade"}, true},
        OutcomeCase{"minify_applied_for_plain_system_text", F::kOpenaiJson, kSystemPlain,
                    policy_of(P::kBalanced), &kWords, {"json_minify:applied"}, {}, false},
        OutcomeCase{"schema_over_balanced_ceiling", F::kOpenaiJson, kSchemaExamples,
                    policy_of(P::kBalanced, {"schema_compaction"}), &kWords,
                    {"json_minify:no_op", "schema_compaction:skipped/not_enabled_in_mode"}, {},
                    true},
        OutcomeCase{"schema_under_aggressive_ceiling", F::kOpenaiJson, kSchemaExamples,
                    policy_of(P::kAggressive, {"schema_compaction"}), &kWords,
                    {"json_minify:no_op", "schema_compaction:applied"}, {}, false},
        OutcomeCase{"log_fold_applied", F::kPlainText, repeated_log(30), policy_of(P::kBalanced),
                    &kBytes, {"log_field_fold:applied"}, {}, false},
        OutcomeCase{"log_fold_declines_short_text", F::kCommandOutput, "one line\n",
                    policy_of(P::kBalanced), &kBytes, {"log_field_fold:no_op"}, {}, true},
        OutcomeCase{"auto_runs_no_row", F::kAuto, "{ \"a\" : 1 }", policy_of(P::kAggressive),
                    &kWords, {}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The failure path of a row cannot be reached through `compress` (the entry rejects invalid JSON and
// redaction always yields UTF-8), so the runner is driven directly.
TEST(RunTransformEntry, FailingTransformIsSkippedAsNotApplicable) {
  // Each work text is one the named row's transform cannot process.
  struct Case {
    TransformKind kind;
    std::string work;
  };
  const Case cases[] = {
      {TransformKind::kJsonMinify, "{\"a\":"},
      {TransformKind::kJsonFieldFold, "[1,"},
      {TransformKind::kJsonValueDict, "nope"},
      {TransformKind::kSchemaCompaction, ""},
      {TransformKind::kLogFieldFold, "a 1\nb 2\n\xff 3\n"},
      {TransformKind::kLogCompaction, "x\nx\nx\n\xc3"},
      {TransformKind::kDiffCompaction, "@@ \xed\xa0\x80\n"},
  };
  CompressionPolicy policy;
  // Change summary is in the scopes of both log_compaction and diff_compaction, so every listed
  // row is in scope.
  policy.task_scope = TaskScope::kChangeSummary;
  const std::vector<std::string> segments;
  // An empty segment list, so no text is protected.
  const RunContext ctx{policy, InputFormat::kPlainText, kBytes, segments, std::nullopt};
  for (const Case& c : cases) {
    SCOPED_TRACE(name(c.kind));
    // Holds the work text and its byte count. The remaining members, transforms and warnings among
    // them, start empty.
    WorkState state{c.work, kBytes.count_bytes(c.work), {}, {}, {}, {}};
    // Rows are looked up by kind index, relying on the rule, checked in the registry test, that a
    // kind equals its row's position.
    run_transform_entry(kModeTable[static_cast<size_t>(c.kind)], ctx, state);
    ASSERT_EQ(state.transforms.size(), 1u);
    EXPECT_EQ(state.transforms[0].status, TransformStatus::kSkipped);
    // A failing transform is recorded as skipped and not applicable to the format, with the text
    // unchanged and no warning.
    EXPECT_EQ(state.transforms[0].skipped_reason, SkippedReason::kNotApplicableToFormat);
    EXPECT_EQ(state.transforms[0].tokens_before, c.work.size());
    EXPECT_EQ(state.work, c.work);
    EXPECT_TRUE(state.warnings.empty());
  }
}

TEST(SettleCandidate, CeilingIsStrictAndChecksRunOnlyBelowIt) {
  // log_compaction allows 65 % under balanced: 35 of 100 tokens left passes, 34 does not.
  CompressionPolicy policy;
  const std::vector<std::string> segments = {"KEEP"};
  const RunContext ctx{policy, InputFormat::kPlainText, kBytes, segments, std::nullopt};
  const ModeEntry& row = kModeTable[static_cast<size_t>(TransformKind::kLogCompaction)];
  // 100 bytes under kBytes, starting with the protected segment KEEP.
  const std::string work = "KEEP" + std::string(96, 'x');

  struct Case {
    std::string candidate;
    const char* outcome;
  };
  // Against 100 tokens, 35 left saves 65 %, exactly the 0.65 ceiling, and is applied, while 34
  // left saves 66 % and is refused. 35 bytes of y pass the ceiling but drop KEEP, so they are
  // rolled back with one warning. An equal size is no_op, and one byte more is refused as growing
  // the count.
  const Case cases[] = {
      {"KEEP" + std::string(31, 'y'), "applied"},
      {"KEEP" + std::string(30, 'y'), "skipped/not_enabled_in_mode"},
      {std::string(35, 'y'), "rolled_back"},  // loses the protected segment
      {"KEEP" + std::string(96, 'y'), "no_op"},
      {"KEEP" + std::string(97, 'y'), "skipped/would_increase_tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    // current is 100, matching work's byte count.
    WorkState state{work, 100, {}, {}, {}, {}};
    settle_candidate(row, ctx, c.candidate, state);
    ASSERT_EQ(state.transforms.size(), 1u);
    CompressionReport r;
    r.transforms = state.transforms;
    // outcomes renders each row as id:status, or id:skipped/reason for skipped rows.
    std::string got = outcomes(r)[0];
    EXPECT_EQ(got, std::string("log_compaction:") + c.outcome);
    const bool applied = std::string(c.outcome) == "applied";
    // Only an applied candidate replaces the work text and its count.
    EXPECT_EQ(state.work, applied ? c.candidate : work);
    EXPECT_EQ(state.current, applied ? c.candidate.size() : 100u);
    EXPECT_EQ(state.warnings.size(), std::string(c.outcome) == "rolled_back" ? 1u : 0u);
  }
}

TEST(SafetyDowngradeWarning, NamesTheTransform) {
  Warning w = safety_downgrade_warning("json_field_fold");
  EXPECT_EQ(w.code, WarningCode::kSafetyDowngrade);
  EXPECT_EQ(w.severity, Severity::kWarn);
  EXPECT_EQ(w.transform, "json_field_fold");
  EXPECT_EQ(w.message,
            "json_field_fold was rolled back: a safety invariant would have been violated");
}

TEST(Runner, RollbackKeepsInputWhitespaceAndWarnsOnce) {
  // Rolling back returns the payload byte for byte, indentation included. Warnings are the
  // redaction notice at index 0 and one safety downgrade at index 1.
  auto out = run_ok(kSystemLineBreak, InputFormat::kOpenaiJson);
  EXPECT_EQ(out.output, kSystemLineBreak);
  ASSERT_EQ(out.report.warnings.size(), 2u);
  EXPECT_EQ(out.report.warnings[1].message,
            "json_minify was rolled back: a safety invariant would have been violated");
  EXPECT_EQ(out.report.warnings[1].transform, "json_minify");
  // Without protecting the latest user turn the system text still blocks the rewrite; once the
  // escaped text is no longer protected at all, minify goes through.
  CompressionPolicy policy;
  // Index 1 below is the first mode row, because index 0 is the redaction row.
  policy.protect_last_user_message = false;
  EXPECT_EQ(outcomes(run_ok(kSystemLineBreak, InputFormat::kOpenaiJson, policy).report)[1],
            "json_minify:rolled_back");
  const std::string user_line_break =
      "{ \"messages\": [ {\"role\": \"user\", \"content\": \"a\\tb\"} ] }";
  // This is a lone user turn with an escaped tab. It is protected by default as the latest user
  // message, so minify is rolled back, and with that protection off minify is applied.
  EXPECT_EQ(outcomes(run_ok(user_line_break, InputFormat::kOpenaiJson).report)[1],
            "json_minify:rolled_back");
  EXPECT_EQ(outcomes(run_ok(user_line_break, InputFormat::kOpenaiJson, policy).report)[1],
            "json_minify:applied");
}

// ---- Warnings, redaction and status ----------------------------------------------------------------

TEST(Runner, HeuristicWarningComesFirstThenRedaction) {
  // The heuristic notice comes first and names no transform. The redaction notice names
  // secret_redaction.
  auto heuristic = run_ok("plain", InputFormat::kPlainText, {}, kHeuristic);
  EXPECT_EQ(warning_codes(heuristic.report.warnings),
            (Strings{"heuristic_budget_used", "unredacted_content_possible"}));
  const Warning& h = heuristic.report.warnings[0];
  EXPECT_EQ(h.severity, Severity::kInfo);
  EXPECT_FALSE(h.transform.has_value());
  EXPECT_EQ(h.message, "token counts are heuristic estimates (~bytes/4), not exact");
  const Warning& r = heuristic.report.warnings[1];
  EXPECT_EQ(r.severity, Severity::kInfo);
  EXPECT_EQ(r.transform, "secret_redaction");
  EXPECT_EQ(r.message, "redaction is best-effort; it is not a guarantee that no secret survives");
  EXPECT_EQ(heuristic.report.estimator.backend, "heuristic");

  // With the default word estimator, no heuristic notice appears.
  auto exact = run_ok("plain", InputFormat::kPlainText);
  EXPECT_EQ(warning_codes(exact.report.warnings), (Strings{"unredacted_content_possible"}));

  // The rollback warning is appended after both notices.
  auto rolled_back = run_ok(kSystemLineBreak, InputFormat::kOpenaiJson, {}, kHeuristic);
  EXPECT_EQ(warning_codes(rolled_back.report.warnings),
            (Strings{"heuristic_budget_used", "unredacted_content_possible", "safety_downgrade"}));
}

TEST(Runner, RedactionReportAndStatus) {
  struct Case {
    InputFormat format;
    std::string payload;
    const char* redaction_status;
    Status status;
  };
  // Under conservative with kBytes, text holding a bearer token is redacted and so compressed, and
  // generic JSON holding one is redacted too. Auto JSON needs no change and passes through, as
  // does empty diff input.
  const Case cases[] = {
      {InputFormat::kPlainText, "nothing secret here", "no_op", Status::kPassthrough},
      {InputFormat::kPlainText, "auth: Bearer abc.def-ghi==", "applied", Status::kCompressed},
      {InputFormat::kJson, R"({"k":"Bearer abc.def"})", "applied", Status::kCompressed},
      // Invalid UTF-8 is replaced even when nothing is redacted: the output differs.
      {InputFormat::kAuto, "caf\xe9", "no_op", Status::kCompressed},
      {InputFormat::kAuto, "{\"a\": 1}", "no_op", Status::kPassthrough},
      {InputFormat::kGitDiff, "", "no_op", Status::kPassthrough},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto out = run_ok(c.payload, c.format, with_preset(P::kConservative), kBytes);
    const TransformReport& r = out.report.transforms.front();
    EXPECT_EQ(r.id, "secret_redaction");
    EXPECT_EQ(name(r.status), std::string(c.redaction_status));
    // tokens_before is the raw payload size, so original_tokens is counted before redaction.
    EXPECT_EQ(r.tokens_before, c.payload.size());
    EXPECT_EQ(r.tokens_before, out.report.original_tokens);
    // saved_tokens is clamped at zero when redaction grows the text.
    EXPECT_EQ(r.saved_tokens, r.tokens_before > r.tokens_after ? r.tokens_before - r.tokens_after : 0);
    EXPECT_EQ(out.report.status, c.status);
  }
  auto redacted = run_ok("auth: Bearer abc.def-ghi==", InputFormat::kPlainText, {}, kBytes);
  EXPECT_EQ(redacted.output, "auth: Bearer [REDACTED:bearer_token]");
  // The placeholder is longer than the token: the redaction row grows and saves nothing.
  const TransformReport& r = redacted.report.transforms.front();
  EXPECT_GT(r.tokens_after, r.tokens_before);
  EXPECT_EQ(r.saved_tokens, 0u);
  EXPECT_EQ(r.savings_ratio, 0.0);
  EXPECT_EQ(redacted.report.saved_tokens, 0u);
}

TEST(Runner, AutoPayloadOnlyRedacted) {
  const std::string payload = "{\n  \"token\": \"Bearer xyz\",\n  \"list\": [1, 2, 3]\n}";
  // Even under aggressive, no mode row runs for auto, so the only change is the redacted token and
  // the original whitespace stays.
  auto out = run_ok(payload, InputFormat::kAuto, with_preset(P::kAggressive));
  EXPECT_EQ(outcomes(out.report), (Strings{"secret_redaction:applied"}));
  EXPECT_EQ(out.output, "{\n  \"token\": \"Bearer [REDACTED:bearer_token]\",\n  \"list\": [1, 2, 3]\n}");
  EXPECT_EQ(out.report.output_encoding, "native");
}

// ---- Budget -----------------------------------------------------------------------------------------

std::string words(int n, const char* stem) {
  // words(3, "s") gives "s0 s1 s2".
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string(stem) + std::to_string(i);
  return s;
}

TEST(Budget, FloorCheckReturnsTheRedactedPayload) {
  // 80 protected words: the system text (50) and the last user turn (30), joined without separator
  // into 79 words... so the user turn starts with a space to keep them apart.
  const std::string payload = "{\n \"messages\": [\n  {\"role\": \"system\", \"content\": \"" +
                              words(50, "s") + "\"},\n  {\"role\": \"user\", \"content\": \" " +
                              words(30, "u") + "\"},\n  {\"role\": \"tool\", \"content\": \"Bearer k1\"}\n ]\n}";
  CompressionPolicy policy;
  // 50 is below the floor, so no mode row runs and the redacted payload comes back unminified.
  // Redaction changed the text, which makes the status compressed rather than passthrough.
  policy.target_tokens = 50;
  auto out = run_ok(payload, InputFormat::kOpenaiJson, policy, kHeuristic);
  // The heuristic counts bytes; recompute the floor the same way.
  const uint64_t floor = kHeuristic.count_bytes(words(50, "s") + " " + words(30, "u"));
  EXPECT_EQ(outcomes(out.report), (Strings{"secret_redaction:applied"}));
  EXPECT_EQ(warning_codes(out.report.warnings),
            (Strings{"heuristic_budget_used", "unredacted_content_possible", "unreachable_target"}));
  const Warning& w = out.report.warnings.back();
  EXPECT_EQ(w.severity, Severity::kWarn);
  EXPECT_FALSE(w.transform.has_value());
  EXPECT_EQ(w.message, "target 50 tokens is below the protected floor of " + std::to_string(floor) +
                           " tokens");
  // The tool turn's secret is redacted even though the budget check ends the run before any mode
  // row.
  EXPECT_NE(out.output.find("Bearer [REDACTED:bearer_token]"), std::string::npos);
  EXPECT_EQ(out.output.find("Bearer k1"), std::string::npos);
  EXPECT_EQ(out.output.find("\n"), payload.find("\n"));  // not minified
  EXPECT_EQ(out.report.status, Status::kCompressed);
  ASSERT_TRUE(out.report.budget.has_value());
  EXPECT_EQ(out.report.budget->status, BudgetStatus::kUnreachable);
  EXPECT_EQ(out.report.budget->target_tokens, 50u);
  EXPECT_EQ(out.report.budget->protected_floor, floor);
  EXPECT_EQ(out.report.budget->achieved_tokens, kHeuristic.count_bytes(out.output));
  EXPECT_EQ(out.report.compressed_tokens, out.report.budget->achieved_tokens);
  // This early path produces no pruning or quality record.
  EXPECT_FALSE(out.report.pruning.has_value());
  EXPECT_FALSE(out.report.quality.has_value());
}

TEST(Budget, FloorWithWordsMatchesTheExample) {
  // 80 protected words in total, target 50: unreachable, with exactly the example's message.
  const std::string payload = R"({"messages":[{"role":"system","content":")" + words(50, "s") +
                              R"("},{"role":"user","content":" )" + words(30, "u") + R"("}]})";
  // With kWords the compact payload counts exactly 80 words, since the first and last words of
  // each group absorb the JSON around them.
  CompressionPolicy policy;
  policy.target_tokens = 50;
  auto out = run_ok(payload, InputFormat::kOpenaiJson, policy);
  EXPECT_EQ(out.report.warnings.back().message,
            "target 50 tokens is below the protected floor of 80 tokens");
  EXPECT_EQ(out.report.budget->status, BudgetStatus::kUnreachable);
  // Nothing here needs redaction, so an unreachable target returns the payload untouched, and the
  // status is passthrough.
  EXPECT_EQ(out.output, payload);
  EXPECT_EQ(out.report.status, Status::kPassthrough);

  // A target equal to the floor is reachable in principle: the rows run.
  policy.target_tokens = 80;
  out = run_ok(payload, InputFormat::kOpenaiJson, policy);
  // The payload already counts 80 words, equal to the target, so minify is skipped and the budget
  // is met.
  EXPECT_EQ(outcomes(out.report),
            (Strings{"secret_redaction:no_op", "json_minify:skipped/target_already_met"}));
  EXPECT_EQ(out.report.budget->status, BudgetStatus::kMet);
  EXPECT_EQ(out.report.budget->protected_floor, 80u);
}

TEST(Budget, RecordInEveryReport) {
  struct Case {
    std::optional<uint64_t> target;
    BudgetStatus status;
  };
  // 5 words, 4 once minified; the protected system text "a b c" counts 3.
  const std::string payload = R"({"messages":[{"role":"system","content":"a b c"}],"x": "p q"})";
  // 2 is below the floor of 3, so it is unreachable. 3 is reachable in principle, but minify only
  // reaches 4, so it is best effort. 4 and 100 are met. With no target, the record still exists as
  // not requested.
  const Case cases[] = {
      {std::nullopt, BudgetStatus::kNotRequested},
      {2, BudgetStatus::kUnreachable},
      {3, BudgetStatus::kBestEffort},
      {4, BudgetStatus::kMet},
      {100, BudgetStatus::kMet},
  };
  for (const Case& c : cases) {
    CompressionPolicy policy;
    policy.target_tokens = c.target;
    auto out = run_ok(payload, InputFormat::kOpenaiJson, policy);
    ASSERT_TRUE(out.report.budget.has_value());
    const BudgetReport& b = *out.report.budget;
    EXPECT_EQ(b.status, c.status) << (c.target ? *c.target : 0);
    EXPECT_EQ(b.target_tokens, c.target);
    EXPECT_EQ(b.protected_floor, 3u);
    EXPECT_EQ(b.achieved_tokens, out.report.compressed_tokens);
  }
}

TEST(BudgetRecord, StatusRules) {
  struct Case {
    std::optional<uint64_t> target;
    uint64_t floor, achieved;
    BudgetStatus status;
  };
  // No target gives not requested. A target below the floor is unreachable even when achieved is
  // lower still, as 5 against 9 shows. Otherwise, achieved at or under the target is met and above
  // it best effort. All zeros count as met.
  const Case cases[] = {
      {std::nullopt, 10, 500, BudgetStatus::kNotRequested},
      {9, 10, 5, BudgetStatus::kUnreachable},
      {10, 10, 10, BudgetStatus::kMet},
      {10, 10, 11, BudgetStatus::kBestEffort},
      {0, 0, 0, BudgetStatus::kMet},
  };
  for (const Case& c : cases) {
    BudgetReport b = budget_record(c.target, c.floor, c.achieved);
    EXPECT_EQ(b.status, c.status);
    EXPECT_EQ(b.target_tokens, c.target);
    EXPECT_EQ(b.protected_floor, c.floor);
    EXPECT_EQ(b.achieved_tokens, c.achieved);
  }
}

// ---- Report figures -------------------------------------------------------------------------------

TEST(Report, TokenFiguresAndNames) {
  CompressionPolicy policy;
  policy.preset = Preset::kAggressive;
  policy.task_scope = TaskScope::kDebugging;
  // 9 words become 1 once minified: saved 8, ratio 8/9, and savings_pct is that ratio times 100.
  auto out = run_ok("{ \"a\" : 1 , \"b\" : 2 }", InputFormat::kJson, policy);
  const CompressionReport& r = out.report;
  EXPECT_EQ(r.original_tokens, 9u);
  EXPECT_EQ(r.compressed_tokens, 1u);
  EXPECT_EQ(r.saved_tokens, 8u);
  EXPECT_DOUBLE_EQ(r.savings_ratio, 8.0 / 9.0);
  EXPECT_DOUBLE_EQ(r.savings_pct, 800.0 / 9.0);
  EXPECT_EQ(r.preset, "aggressive");
  EXPECT_EQ(r.task_scope, "debugging");
  EXPECT_EQ(r.format, "json");
  EXPECT_EQ(r.estimator.backend, "words");
  EXPECT_EQ(out.output, "{\"a\":1,\"b\":2}");

  // Empty input counts zero tokens, so ratio and percentage are 0 rather than a division by zero,
  // and the status is passthrough.
  auto empty = run_ok("", InputFormat::kPlainText);
  EXPECT_EQ(empty.report.original_tokens, 0u);
  EXPECT_EQ(empty.report.savings_ratio, 0.0);
  EXPECT_EQ(empty.report.savings_pct, 0.0);
  EXPECT_EQ(empty.report.status, Status::kPassthrough);
}

}  // namespace
}  // namespace nimbrel
