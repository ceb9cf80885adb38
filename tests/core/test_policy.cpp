/*
 * Tests how CompressionPolicy validates itself, how CompressionPolicyBuilder fills one in, and the
 * JSON shape of the compression report. The parameterised suite changes fields on a default policy
 * through a lambda and calls validate directly. It then runs compress_with_estimator on a payload
 * that is not valid JSON. A policy that passes therefore fails later with kInvalidInput from the
 * payload, while a policy that breaks a rule fails with the same kConfig message from both paths.
 * Builder tests cover build-time validation, the fields a pruning request sets, and the defaults
 * of unset fields. Report tests compress small inputs with the word estimator and compare key
 * order, null members and value kinds in the to_json output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "budget.h"
#include "pipeline.h"
#include "pipeline_test_support.h"
#include "report.h"

namespace nimbrel {
namespace {

// ---- Policy validation ----------------------------------------------------------------------------

struct PolicyCase {
  // Becomes the test-name suffix through the instantiation's name generator, so each value must be
  // unique and made only of letters, digits and underscores.
  const char* name;
  // Applied to a default-constructed policy; an empty lambda leaves every default in place.
  std::function<void(CompressionPolicy&)> set;
  // Compared as exact text against both validate and compress, so any change to a validator
  // message must be mirrored here.
  const char* error;  // nullptr: valid
};

// Holds no state of its own; it exists so that TEST_P can read a PolicyCase through GetParam.
class PolicyValidation : public ::testing::TestWithParam<PolicyCase> {};

// Checks that validate and compress agree on a case. Both must pass it, or both must fail it with
// the identical kConfig message.
TEST_P(PolicyValidation, FirstFailingRuleIsReported) {
  const PolicyCase& c = GetParam();
  CompressionPolicy policy;
  c.set(policy);
  // Computed before compress runs and checked on its own, so a rule enforced in only one of the
  // two paths shows up as a failure.
  auto valid = policy.validate();
  // `compress` validates again (fields stay writable after `build`), before looking at the payload.
  testing::WordEstimator words;
  // With a valid policy, the only fault left is the unparsable payload. A kInvalidInput result
  // therefore shows that the policy check inside compress also passed.
  auto out = compress_with_estimator({"not json", InputFormat::kJson}, policy, words);
  if (c.error == nullptr) {
    // The streamed message is built only when the expectation fails, so error() is read only when
    // valid actually holds an error.
    EXPECT_TRUE(valid.has_value()) << valid.error().message;
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ErrorKind::kInvalidInput);
    return;
  }
  // Stops the test before error() could be read from a value.
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().kind, ErrorKind::kConfig);
  EXPECT_EQ(valid.error().message, c.error);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, ErrorKind::kConfig);
  EXPECT_EQ(out.error().message, c.error);
}

// The "got 86399" text is part of the message, so this constant matches only cases that set the
// TTL to exactly 86399.
const char* kTtlMessage =
    "lossy pruning requires retrieval_ttl_seconds >= 86400 (got 86399); a near-immediate expiry "
    "has no real recoverability";
// The backend name is echoed in quotes. The "Filesystem" and escaped cases below show the
// comparison is case-sensitive and the echoed name is escaped.
const char* kMemoryMessage =
    "lossy pruning requires a durable retrieval backend (\"filesystem\"); \"memory\" would make "
    "dropped items unrecoverable";

// Builds a request with only keep_ratio set. With nullopt, the pruning rule can be met only
// through target_tokens.
PruningPolicy keep(std::optional<double> ratio) {
  PruningPolicy p;
  p.keep_ratio = ratio;
  return p;
}

// Boundaries covered: a TTL of 86399 is refused and 86400 accepted. lossy_ratio must lie in the
// closed range [0, 1], so -0.0 passes and NaN and inf fail. The message prints 2.0 as "2" and
// keeps 1.0000001 in full. keep_ratio must lie in (0, 1], and NaN is refused. The disabled check
// is case-sensitive, so "SECRET_REDACTION" passes. Naming secret_redaction in enabled is allowed.
// Without lossy, the backend and TTL are not checked.
INSTANTIATE_TEST_SUITE_P(
    Rules, PolicyValidation,
    ::testing::Values(
        PolicyCase{"defaults", [](auto&) {}, nullptr},
        PolicyCase{"pruning_lossy_ratio_0_target",
                   [](auto& p) {
                     // No keep_ratio is given, so the pruning rule is satisfied only by the target
                     // of 10 on the next line.
                     p.pruning = keep(std::nullopt);
                     p.target_tokens = 10;
                     p.lossy = true;
                     // Zero is the inclusive lower bound of lossy_ratio, so this lossy policy
                     // still passes.
                     p.lossy_ratio = 0.0;
                   },
                   nullptr},
        PolicyCase{"lossy_default_backend", [](auto& p) { p.lossy = true; }, nullptr},
        PolicyCase{"lossy_ttl_86399", [](auto& p) { p.lossy = true; p.retrieval_ttl_seconds = 86399; },
                   kTtlMessage},
        PolicyCase{"lossy_ttl_86400", [](auto& p) { p.lossy = true; p.retrieval_ttl_seconds = 86400; },
                   nullptr},
        PolicyCase{"lossy_memory", [](auto& p) { p.lossy = true; p.retrieval_backend = "memory"; },
                   kMemoryMessage},
        PolicyCase{"lossy_capital_filesystem",
                   [](auto& p) { p.lossy = true; p.retrieval_backend = "Filesystem"; },
                   "lossy pruning requires a durable retrieval backend (\"filesystem\"); "
                   "\"Filesystem\" would make dropped items unrecoverable"},
        PolicyCase{"lossy_backend_escaped",
                   [](auto& p) { p.lossy = true; p.retrieval_backend = "a\"b\\c\n"; },
                   "lossy pruning requires a durable retrieval backend (\"filesystem\"); "
                   "\"a\\\"b\\\\c\\n\" would make dropped items unrecoverable"},
        PolicyCase{"not_lossy_memory_ttl_0",
                   [](auto& p) { p.retrieval_backend = "memory"; p.retrieval_ttl_seconds = 0; }, nullptr},
        PolicyCase{"disabled_upper_case", [](auto& p) { p.disabled = {"SECRET_REDACTION"}; },
                   nullptr},
        PolicyCase{"disabled_redaction",
                   [](auto& p) { p.disabled = {"json_minify", "secret_redaction"}; },
                   "secret_redaction cannot be disabled via CompressionPolicy.disabled"},
        PolicyCase{"enabled_redaction_is_fine", [](auto& p) { p.enabled = {"secret_redaction"}; },
                   nullptr},
        PolicyCase{"ratio_0", [](auto& p) { p.lossy_ratio = 0.0; }, nullptr},
        PolicyCase{"ratio_1", [](auto& p) { p.lossy_ratio = 1.0; }, nullptr},
        PolicyCase{"ratio_minus_0", [](auto& p) { p.lossy_ratio = -0.0; }, nullptr},
        PolicyCase{"ratio_above_1", [](auto& p) { p.lossy_ratio = 1.0000001; },
                   "lossy_ratio must be between 0.0 and 1.0, got 1.0000001"},
        PolicyCase{"ratio_1_5", [](auto& p) { p.lossy_ratio = 1.5; },
                   "lossy_ratio must be between 0.0 and 1.0, got 1.5"},
        PolicyCase{"ratio_2", [](auto& p) { p.lossy_ratio = 2.0; },
                   "lossy_ratio must be between 0.0 and 1.0, got 2"},
        PolicyCase{"ratio_nan",
                   [](auto& p) { p.lossy_ratio = std::numeric_limits<double>::quiet_NaN(); },
                   "lossy_ratio must be between 0.0 and 1.0, got NaN"},
        PolicyCase{"ratio_inf",
                   [](auto& p) { p.lossy_ratio = std::numeric_limits<double>::infinity(); },
                   "lossy_ratio must be between 0.0 and 1.0, got inf"},
        PolicyCase{"keep_ratio_1", [](auto& p) { p.pruning = keep(1.0); }, nullptr},
        PolicyCase{"keep_ratio_0", [](auto& p) { p.pruning = keep(0.0); },
                   "keep_ratio must be greater than 0 and at most 1"},
        PolicyCase{"keep_ratio_nan",
                   [](auto& p) { p.pruning = keep(std::numeric_limits<double>::quiet_NaN()); },
                   "keep_ratio must be greater than 0 and at most 1"},
        PolicyCase{"pruning_needs_target_or_ratio", [](auto& p) { p.pruning = keep(std::nullopt); },
                   "pruning requires target_tokens or keep_ratio"},
        PolicyCase{"pruning_with_target", [](auto& p) { p.pruning = keep(std::nullopt); p.target_tokens = 5; },
                   nullptr},
        // Several failures: only the first rule in order is reported.
        PolicyCase{"first_rule_wins",
                   [](auto& p) {
                     // Every rule checked here is broken at once. Only keep_ratio, which is
                     // checked first, is reported.
                     p.pruning = keep(0.0);
                     p.disabled = {"secret_redaction"};
                     // Out of range, but hidden until the two earlier rules pass. The
                     // third_rule_wins case shows 7.0 printed as "7".
                     p.lossy_ratio = 7.0;
                     p.lossy = true;
                     // A lossy "memory" backend breaks a rule that comes after the lossy_ratio
                     // range check, so it is never the reported error in these three cases.
                     p.retrieval_backend = "memory";
                   },
                   "keep_ratio must be greater than 0 and at most 1"},
        PolicyCase{"second_rule_wins",
                   [](auto& p) {
                     // Once the pruning problem is removed, the disabled secret_redaction entry is
                     // the first failure.
                     p.disabled = {"secret_redaction"};
                     p.lossy_ratio = 7.0;
                     p.lossy = true;
                     p.retrieval_backend = "memory";
                   },
                   "secret_redaction cannot be disabled via CompressionPolicy.disabled"},
        PolicyCase{"third_rule_wins",
                   [](auto& p) { p.lossy_ratio = 7.0; p.lossy = true; p.retrieval_backend = "memory"; },
                   "lossy_ratio must be between 0.0 and 1.0, got 7"}),
    [](const auto& info) { return std::string(info.param.name); });

// Shows that build runs the same validation and returns the same message as validate. A valid
// chain keeps its TTL and preset.
TEST(PolicyBuilder, BuildValidates) {
  CompressionPolicyBuilder bad_builder;
  bad_builder.lossy(true).retrieval_ttl_seconds(86399);
  // build is called on an rvalue, so each builder is moved from and used once.
  auto bad = std::move(bad_builder).build();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, kTtlMessage);
  CompressionPolicyBuilder good_builder;
  good_builder.lossy(true).retrieval_ttl_seconds(86400).lossy_ratio(0.0).preset(Preset::kAggressive);
  auto good = std::move(good_builder).build();
  ASSERT_TRUE(good.has_value());
  // retrieval_ttl_seconds is optional, so the comparison goes through its held value.
  EXPECT_EQ(good->retrieval_ttl_seconds, 86400u);
  EXPECT_EQ(good->preset, Preset::kAggressive);
}

// A pruning request is stated once: the builder records it and sets the lossy stage from it.
TEST(PolicyBuilder, PruningRequestSetsTheLossyStage) {
  // Positional fields are keep_ratio, preserve_paths, retrieval_path and retrieval_namespace, as
  // the expectations below confirm.
  PruningPolicy request{0.5, {"items", "a.b"}, "/stores/x", "ns"};
  CompressionPolicyBuilder builder;
  // The request is stored in pruning. Its ratio, paths and namespace are also copied into the
  // policy's lossy fields, and lossy is switched on.
  builder.pruning(request);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(built->lossy);
  EXPECT_EQ(built->lossy_ratio, 0.5);
  EXPECT_EQ(built->preserve_paths, request.preserve_paths);
  EXPECT_EQ(built->retrieval_path, "/stores/x");
  EXPECT_EQ(built->retrieval_namespace, "ns");
  ASSERT_TRUE(built->pruning.has_value());
  EXPECT_EQ(built->pruning->keep_ratio, 0.5);
  EXPECT_EQ(built->pruning->retrieval_namespace, "ns");

  // A target-only request starts the keep-ratio search from nothing, with the default store.
  CompressionPolicyBuilder target_only;
  // Without keep_ratio, lossy_ratio becomes 0.0 rather than the 0.3 default. The target of 100 is
  // what lets this request pass validation.
  target_only.target_tokens(100).pruning(PruningPolicy{});
  built = std::move(target_only).build();
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(built->lossy);
  EXPECT_EQ(built->lossy_ratio, 0.0);
  EXPECT_FALSE(built->retrieval_path.has_value());
  EXPECT_EQ(built->retrieval_namespace, "default");

  // The request's own rules are the policy's first rules.
  CompressionPolicyBuilder neither;
  // Neither target_tokens nor keep_ratio is set, so build refuses with the request's own pruning
  // message.
  neither.pruning(PruningPolicy{});
  auto refused = std::move(neither).build();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "pruning requires target_tokens or keep_ratio");
  // The argument stands in for target_tokens, so an empty request with a target of 7 is valid.
  EXPECT_TRUE(PruningPolicy{}.validate(7).has_value());
  EXPECT_EQ(PruningPolicy::validate_keep_ratio(0.0).error().message,
            "keep_ratio must be greater than 0 and at most 1");
  // An absent ratio passes; only a present ratio is range-checked.
  EXPECT_TRUE(PruningPolicy::validate_keep_ratio(std::nullopt).has_value());
}

// A builder with nothing set still builds successfully, and this lists every default it yields.
TEST(PolicyBuilder, UnsetFieldsTakeTheirDefaults) {
  auto built = CompressionPolicyBuilder().build();
  ASSERT_TRUE(built.has_value());
  const CompressionPolicy& p = *built;
  EXPECT_FALSE(p.target_tokens.has_value());
  EXPECT_FALSE(p.retrieval_ttl_seconds.has_value());
  // The TTL stays unset, but the effective value is 604800, which is 7 × 86400. That is above the
  // 86400 floor, so turning on lossy without a TTL passes.
  EXPECT_EQ(p.effective_ttl_seconds(), 604800u);
  EXPECT_FALSE(p.pruning.has_value());
  EXPECT_TRUE(p.disabled.empty());
  EXPECT_TRUE(p.enabled.empty());
  EXPECT_EQ(p.retrieval_namespace, "default");
  EXPECT_EQ(p.retrieval_backend, "filesystem");
  EXPECT_TRUE(p.preserve_paths.empty());
  EXPECT_FALSE(p.retrieval_path.has_value());
  // The ratio lossy pruning uses unless a pruning request replaces it.
  EXPECT_EQ(p.lossy_ratio, 0.3);
  EXPECT_EQ(p.encoding, Encoding::kJson);
  EXPECT_TRUE(p.protect_last_user_message);
  EXPECT_FALSE(p.experimental);
  EXPECT_FALSE(p.capture_raw);
  EXPECT_FALSE(p.lossy);
  EXPECT_FALSE(p.inspect_only);
  EXPECT_EQ(p.preset, Preset::kBalanced);
  EXPECT_EQ(p.task_scope, TaskScope::kAll);
}

// ---- Report shape -----------------------------------------------------------------------------------

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

TEST(ReportShape, TwentySixKeysInOrderWithNulls) {
  testing::WordEstimator words;
  // The braces give a default CompressionPolicy, so no target, pruning or TOON encoding is
  // requested.
  auto out = compress_with_estimator({"plain words", InputFormat::kPlainText}, {}, words);
  ASSERT_TRUE(out.has_value());
  const json::Value v = to_json(out->report);
  ASSERT_TRUE(v.is_object());
  // The full key list in serialisation order; adding, removing or moving a key breaks this test.
  EXPECT_EQ(keys_of(v),
            (std::vector<std::string>{
                "schema_version", "original_tokens", "compressed_tokens", "saved_tokens",
                "savings_ratio", "savings_pct", "estimator", "status", "preset", "format",
                "output_encoding", "task_scope", "request_id", "pipeline", "quality", "budget",
                "encoding", "pruning", "cache", "retrieval", "output_savings", "bypass", "command",
                "ledger", "transforms", "warnings"}));
  // The schema version is a string, not a number.
  EXPECT_EQ(v.get("schema_version")->as_string(), "2.0");
  // Seven members that the loop variable treats as null in every report; each is checked null
  // here.
  for (const char* always_null :
       {"request_id", "pipeline", "cache", "output_savings", "bypass", "command", "ledger"})
    EXPECT_TRUE(v.get(always_null)->is_null()) << always_null;
  // Without TOON, lossy pruning or raw capture these are null too; budget is always present.
  for (const char* absent : {"quality", "encoding", "pruning", "retrieval"})
    EXPECT_TRUE(v.get(absent)->is_null()) << absent;
  // Present even without a target. Its four keys keep a fixed order, and the status reads
  // not_requested.
  const json::Value& budget = *v.get("budget");
  EXPECT_EQ(keys_of(budget), (std::vector<std::string>{"status", "target_tokens",
                                                       "protected_floor", "achieved_tokens"}));
  EXPECT_EQ(budget.get("status")->as_string(), "not_requested");
  EXPECT_TRUE(budget.get("target_tokens")->is_null());

  // An empty payload: the ratios are doubles, not integers.
  auto empty = compress_with_estimator({"", InputFormat::kPlainText}, {}, words);
  ASSERT_TRUE(empty.has_value());
  const json::Value e = to_json(empty->report);
  EXPECT_EQ(e.get("savings_ratio")->kind(), json::Kind::kDouble);
  EXPECT_EQ(e.get("savings_pct")->kind(), json::Kind::kDouble);
  EXPECT_EQ(e.get("savings_ratio")->as_double(), 0.0);
}

// With a one-token target on a small JSON object, the report lists four transform rows. The second
// row applies, and the third is skipped because the target is already met. The first warning comes
// from secret_redaction, and the budget reports met.
TEST(ReportShape, TransformRowsAndWarnings) {
  testing::WordEstimator words;
  CompressionPolicy policy;
  // A target this small is reached once the second row has run, which is why the third row reports
  // target_already_met.
  policy.target_tokens = 1;
  auto out = compress_with_estimator({"{\"a\": 1}", InputFormat::kJson}, policy, words);
  ASSERT_TRUE(out.has_value());
  const json::Value v = to_json(out->report);
  const json::Array& rows = v.get("transforms")->as_array();
  ASSERT_EQ(rows.size(), 4u);
  const std::vector<std::string> row_keys = {"id", "version", "tokens_before", "tokens_after",
                                             "saved_tokens", "savings_ratio", "elapsed_micros",
                                             "status", "skipped_reason", "warnings"};
  for (const auto& row : rows) {
    EXPECT_EQ(keys_of(row), row_keys);
    // Null in every row of this run, while savings_ratio is always a double.
    EXPECT_TRUE(row.get("elapsed_micros")->is_null());
    EXPECT_EQ(row.get("savings_ratio")->kind(), json::Kind::kDouble);
  }
  EXPECT_EQ(rows[1].get("status")->as_string(), "applied");
  EXPECT_TRUE(rows[1].get("skipped_reason")->is_null());
  EXPECT_EQ(rows[2].get("status")->as_string(), "skipped");
  EXPECT_EQ(rows[2].get("skipped_reason")->as_string(), "target_already_met");
  // The warning carries four keys in a fixed order, with an info-level severity.
  const json::Value& warning = v.get("warnings")->as_array().at(0);
  EXPECT_EQ(keys_of(warning), (std::vector<std::string>{"code", "severity", "transform", "message"}));
  EXPECT_EQ(warning.get("code")->as_string(), "unredacted_content_possible");
  EXPECT_EQ(warning.get("severity")->as_string(), "info");
  EXPECT_EQ(warning.get("transform")->as_string(), "secret_redaction");
  EXPECT_EQ(v.get("budget")->get("status")->as_string(), "met");
  // The requested target is echoed back as an unsigned integer.
  EXPECT_EQ(v.get("budget")->get("target_tokens")->as_unsigned(), 1u);
}

}  // namespace
}  // namespace nimbrel
