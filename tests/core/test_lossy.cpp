/*
 * Tests for the lossy pruning stage of the compression pipeline. Each LossyStage test builds a
 * policy with lossy_policy, runs the input through compress_with_estimator with a byte-counting
 * estimator, then checks the per-transform outcome rows, the pruning, retrieval and quality
 * sections of the report, and the files left in a private retrieval-store directory. markers_in
 * finds the $nb_ref markers that pruning leaves in the output, so their count and hashes can be
 * matched against stored entries and the original records. One test drives apply_lossy_reduction
 * directly, and the last one checks the counting helpers the report is built from.
 */
#include "lossy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "modes.h"
#include "pipeline.h"
#include "pipeline_test_support.h"
#include "retrieval_store.h"
#include "transforms/json.h"
#include "transforms/json_prune.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::ByteEstimator;
using testing::outcomes;
using testing::warning_codes;
using Strings = std::vector<std::string>;

// The tests compare token counts directly with byte sizes, for example compressed_tokens against
// output.size(), so they rely on this estimator counting one token per byte.
const ByteEstimator kBytes;

// A log-like document: one array of records, each well over a marker's size, so that pruning has
// something to drop; every seventh record carries a failure signal.
std::string events_document(int n, bool pretty = true) {
  // One record per index, and each id equals its position in the array;
  // AdoptedResultIsPersistedAndReported relies on that to look up the original of each stored
  // item.
  json::Array events;
  for (int i = 0; i < n; ++i) {
    json::Object e;
    e.push_back_unchecked("id", json::Value::from_unsigned(static_cast<uint64_t>(i)));
    // Ids 0, 7, 14 and so on are errors, so 40 records hold 6 of them (0 through 35).
    e.push_back_unchecked("level", json::Value::string(i % 7 == 0 ? "error" : "info"));
    e.push_back_unchecked("ms", json::Value::from_unsigned(static_cast<uint64_t>(100 + i % 13)));
    // The message ends in 60 to 64 'x' characters depending on i % 5, so records are not all the
    // same size.
    e.push_back_unchecked(
        "message", json::Value::string("request " + std::to_string(i) +
                                       " handled by worker pool alpha with the usual amount of "
                                       "logging detail attached to it for the sake of size " +
                                       std::string(static_cast<size_t>(60 + i % 5), 'x')));
    events.push_back(json::Value(std::move(e)));
  }
  json::Object root;
  root.push_back_unchecked("service", json::Value::string("gateway"));
  root.push_back_unchecked("events", json::Value(std::move(events)));
  json::Value doc(std::move(root));
  // Pretty output by default gives json_minify something to remove; the compact form is what the
  // tests use as the size after minifying.
  return pretty ? json::to_pretty(doc) : json::to_compact(doc);
}

// Each test gets its own store directory, named from the process id and the test name, so
// stored_entries never counts files left by another test or another run.
class LossyStage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("nimbrel_lossy_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Also cleared before the test, because a run that crashed may have left the directory behind;
    // some tests check that it does not exist afterwards.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every policy sends the retrieval store into dir_; with no target the budget is reported as not
  // requested.
  CompressionPolicy lossy_policy(double ratio, std::optional<uint64_t> target = std::nullopt) {
    CompressionPolicy p;
    p.lossy = true;
    p.lossy_ratio = ratio;
    p.target_tokens = target;
    p.retrieval_path = dir_.string();
    return p;
  }

  // A failed compression is recorded as a test failure but still returns an empty output, so the
  // calling test keeps running and reports its own mismatches.
  CompressionOutput run(const std::string& payload, const CompressionPolicy& policy,
                        InputFormat format = InputFormat::kJson) {
    auto out = compress_with_estimator({payload, format}, policy, kBytes);
    EXPECT_TRUE(out.has_value()) << out.error().message;
    return out ? std::move(*out) : CompressionOutput{};
  }

  // Entry files written under the namespace directory.
  size_t stored_entries(std::string_view ns = "default") const {
    size_t n = 0;
    // Returns 0 when nothing was ever written to that namespace, for example when an inspection or
    // a refused store left the directory absent.
    if (!fs::exists(dir_ / ns)) return 0;
    // Only .bin files count as entries, so the store's lock file is never counted.
    for (const auto& e : fs::directory_iterator(dir_ / ns))
      if (e.path().extension() == ".bin") ++n;
    return n;
  }

  fs::path dir_;
};

// Collects pointers to the value stored under each "$nb_ref" key, at any depth, not to the object
// that holds it; the pointers point into v, so v must outlive the result.
std::vector<const json::Value*> markers_in(const json::Value& v) {
  std::vector<const json::Value*> out;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      auto inner = markers_in(e);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  } else if (v.is_object()) {
    // After recording a marker the loop still descends into every member, the marker's own value
    // included.
    if (const json::Value* ref = v.get("$nb_ref")) out.push_back(ref);
    for (const auto& [k, m] : v.as_object()) {
      auto inner = markers_in(m);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

TEST_F(LossyStage, AdoptedResultIsPersistedAndReported) {
  const std::string payload = events_document(40);
  auto out = run(payload, lossy_policy(0.3));
  const CompressionReport& r = out.report;
  EXPECT_EQ(outcomes(r), (Strings{"secret_redaction:no_op", "json_minify:applied",
                                  "json_prune:applied",
                                  "json_field_fold:skipped/incompatible_with_lossy",
                                  "json_value_dict:skipped/incompatible_with_lossy"}));
  // Row 2 is json_prune, because secret_redaction and json_minify always run first.
  const TransformReport& prune = r.transforms[2];
  EXPECT_EQ(prune.tokens_before, r.transforms[1].tokens_after);
  // The two rows after the prune were skipped, so the prune's result is the final output and its
  // token count is the output size.
  EXPECT_EQ(prune.tokens_after, out.output.size());
  EXPECT_EQ(prune.saved_tokens, prune.tokens_before - prune.tokens_after);
  EXPECT_FALSE(prune.elapsed_micros.has_value());
  // Rows 3 and 4 were skipped as incompatible with lossy mode, so each reports the size unchanged.
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(r.transforms[i].tokens_before, out.output.size());
    EXPECT_EQ(r.transforms[i].tokens_after, out.output.size());
  }
  EXPECT_EQ(r.compressed_tokens, out.output.size());
  EXPECT_EQ(r.status, Status::kCompressed);

  auto doc = json::parse(out.output);
  ASSERT_TRUE(doc.has_value());
  const auto markers = markers_in(*doc);
  ASSERT_FALSE(markers.empty());

  // A lossy result carries a quality record that is marked unvalidated and that did not pass the
  // gate.
  ASSERT_TRUE(r.quality.has_value());
  EXPECT_EQ(r.quality->eval_profile_id, "unvalidated");
  EXPECT_EQ(r.quality->task_scope, "all");
  EXPECT_FALSE(r.quality->gate_passed);
  EXPECT_FALSE(r.quality->quality_retention.has_value());

  ASSERT_TRUE(r.pruning.has_value());
  EXPECT_TRUE(r.pruning->requested);
  EXPECT_TRUE(r.pruning->applied);
  EXPECT_FALSE(r.pruning->preview);
  EXPECT_EQ(r.pruning->pruned_items, markers.size());
  // The candidates are the 40 records of the "events" array; each dropped record becomes one
  // marker.
  EXPECT_EQ(r.pruning->candidate_items, 40u);
  EXPECT_EQ(r.pruning->retained_items, 40u - markers.size());
  EXPECT_EQ(r.pruning->evidence_refs, markers.size());

  // Raw capture (one entry) plus every dropped item.
  ASSERT_TRUE(r.retrieval.has_value());
  // One entry is the raw capture of the whole input, and there is one more for each dropped
  // record.
  EXPECT_EQ(r.retrieval->marker_count, 1 + markers.size());
  // 604800 seconds is seven days.
  EXPECT_EQ(r.retrieval->ttl_seconds, 604800u);
  EXPECT_EQ(r.retrieval->store_namespace, "default");
  EXPECT_EQ(r.retrieval->hash_algorithm, "sha256");
  EXPECT_EQ(r.retrieval->skipped_original_bytes, 0u);
  EXPECT_EQ(stored_entries(), 1 + markers.size());

  // Every marker names a stored item that parses back to an element of the input.
  auto input = json::parse(payload);
  ASSERT_TRUE(input.has_value());
  const json::Array& events = input->get("events")->as_array();
  RetrievalStore store = RetrievalStore::filesystem(dir_);
  // The raw capture stores the full input, so the persisted byte count starts at the payload size;
  // then the bytes of every dropped item are added.
  uint64_t persisted = payload.size();
  for (const json::Value* m : markers) {
    Retrieved got = store.retrieve(m->get("hash")->as_string(), "default").value();
    ASSERT_EQ(got.status, RetrievalStatus::kFound);
    persisted += got.bytes.size();
    auto item = json::parse(got.bytes);
    ASSERT_TRUE(item.has_value());
    const json::Value& original = events.at(item->get("id")->as_unsigned());
    EXPECT_TRUE(json::equals(*item, original));
  }
  EXPECT_EQ(r.retrieval->persisted_original_bytes, persisted);
}

TEST_F(LossyStage, PlainTextIsNotApplicable) {
  const std::string payload = "line 1\nline 2\nline 3\n";
  auto out = run(payload, lossy_policy(0.3), InputFormat::kPlainText);
  Strings rows = outcomes(out.report);
  EXPECT_EQ(rows.back(), "json_prune:skipped/not_applicable_to_format");
  // SetUp removed dir_, so its absence shows that no store was opened and no raw capture was
  // taken.
  EXPECT_FALSE(fs::exists(dir_));  // no raw capture, no store opened
  EXPECT_FALSE(out.report.retrieval.has_value());
  ASSERT_TRUE(out.report.pruning.has_value());
  EXPECT_TRUE(out.report.pruning->requested);
  EXPECT_FALSE(out.report.pruning->applied);
  EXPECT_EQ(out.report.pruning->candidate_items, 0u);
  EXPECT_FALSE(out.report.quality.has_value());
  EXPECT_EQ(out.output, payload);
  // Chat formats are not pruned either.
  auto chat = run(R"({"messages":[{"role":"user","content":"hi"},{"role":"user","content":"yo"}]})",
                  lossy_policy(0.3), InputFormat::kOpenaiJson);
  // The chat input still goes through the pipeline, but json_prune refuses that format as well.
  EXPECT_EQ(outcomes(chat.report).back(), "json_prune:skipped/not_applicable_to_format");
}

TEST_F(LossyStage, TargetMetByLosslessAlternative) {
  const std::string payload = events_document(10);
  // A target far above the input size is met before any transform runs, so every later row is
  // skipped.
  auto out = run(payload, lossy_policy(0.3, 1'000'000));
  EXPECT_EQ(outcomes(out.report),
            (Strings{"secret_redaction:no_op", "json_minify:skipped/target_already_met",
                     "json_prune:skipped/target_already_met",
                     "json_field_fold:skipped/target_already_met",
                     "json_value_dict:skipped/target_already_met"}));
  EXPECT_EQ(out.report.budget->status, BudgetStatus::kMet);
  EXPECT_FALSE(out.report.pruning->applied);

  // Met only after folding: the shadow rows ran and their reports follow json_prune.
  const std::string compact = events_document(10, false);
  const uint64_t minified = compact.size();
  // One byte below the minified size: minifying alone misses the target, so the field fold has to
  // run.
  auto folded = run(payload, lossy_policy(0.3, minified - 1));
  EXPECT_EQ(outcomes(folded.report),
            (Strings{"secret_redaction:no_op", "json_minify:applied",
                     "json_prune:skipped/target_already_met", "json_field_fold:applied",
                     "json_value_dict:skipped/target_already_met"}));
  EXPECT_LE(folded.output.size(), minified - 1);
  EXPECT_EQ(folded.report.compressed_tokens, folded.output.size());
}

TEST_F(LossyStage, WithoutTargetOnePruneAtTheRatio) {
  const std::string payload = events_document(30);
  const std::string work = *json::minify_json(payload);
  // The expected output comes from pruning the minified text once at keep ratio 0.2; both the
  // outer and the inner result must hold a value.
  auto expected = json_prune::prune(work, {{}, "default", 0.2}, kBytes);
  ASSERT_TRUE(expected && expected->has_value());
  auto out = run(payload, lossy_policy(0.2));
  EXPECT_EQ(out.output, json::to_compact((*expected)->value));
  EXPECT_EQ(out.report.budget->status, BudgetStatus::kNotRequested);
}

TEST_F(LossyStage, KeepRatioSearchClimbsFromZero) {
  const std::string payload = events_document(40);
  const std::string work = *json::minify_json(payload);
  // Pruning at keep ratio 0 gives the smallest result that pruning can reach.
  auto at_zero = json_prune::prune(work, {{}, "default", 0.0}, kBytes);
  ASSERT_TRUE(at_zero && at_zero->has_value());
  const uint64_t zero_tokens = json::to_compact((*at_zero)->value).size();
  // A target well above the smallest pruning but below the lossless result.
  const uint64_t target = zero_tokens + (work.size() - zero_tokens) / 3;
  auto out = run(payload, lossy_policy(0.0, target));
  EXPECT_EQ(outcomes(out.report)[2], "json_prune:applied");
  EXPECT_LE(out.report.compressed_tokens, target);
  EXPECT_EQ(out.report.budget->status, BudgetStatus::kMet);
  // The search climbed from keep ratio 0: the result keeps more items than the ratio-0 pruning.
  EXPECT_LT(out.report.pruning->pruned_items, (*at_zero)->pruned_items);
  EXPECT_GT(out.report.compressed_tokens, zero_tokens);
}

TEST_F(LossyStage, TargetBelowEveryPruningIsBestEffort) {
  const std::string payload = events_document(30);
  const std::string work = *json::minify_json(payload);
  auto first = json_prune::prune(work, {{}, "default", 0.3}, kBytes);
  ASSERT_TRUE(first && first->has_value());
  // A target of 50 is below any pruning of 30 records, so the first pruning at the given ratio is
  // kept and the budget is reported as best effort.
  auto out = run(payload, lossy_policy(0.3, 50));
  EXPECT_EQ(out.output, json::to_compact((*first)->value));  // the first outcome, no search
  EXPECT_EQ(out.report.budget->status, BudgetStatus::kBestEffort);
}

TEST_F(LossyStage, InspectionWritesNothing) {
  const std::string payload = events_document(40);
  CompressionPolicy policy = lossy_policy(0.3);
  policy.inspect_only = true;
  auto out = run(payload, policy);
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(outcomes(out.report)[2], "json_prune:applied");
  EXPECT_FALSE(out.report.retrieval.has_value());
  ASSERT_TRUE(out.report.pruning.has_value());
  EXPECT_TRUE(out.report.pruning->preview);
  // An inspection stores nothing, so there are no evidence references, even though items were
  // pruned.
  EXPECT_EQ(out.report.pruning->evidence_refs, 0u);
  EXPECT_GT(out.report.pruning->pruned_items, 0u);
  // The same markers as a persisted call.
  auto persisted = run(payload, lossy_policy(0.3));
  // The markers do not depend on the items being stored: the inspected output equals the persisted
  // one.
  EXPECT_EQ(out.output, persisted.output);
}

TEST_F(LossyStage, UnusableStoreRevertsEveryItem) {
  // The store root is a regular file: raw capture and the batch both fail.
  fs::create_directories(dir_);
  const fs::path file = dir_ / "not_a_directory";
  std::ofstream(file) << "x";
  CompressionPolicy policy = lossy_policy(0.0);
  policy.retrieval_path = file.string();
  const std::string payload = events_document(20, false);
  // events_document(20, false) is already compact, so the pruning computed here matches what the
  // pipeline prunes.
  const std::string work = payload;  // already compact: minify changes nothing
  auto pruned = json_prune::prune(work, {{}, "default", 0.0}, kBytes);
  ASSERT_TRUE(pruned && pruned->has_value());
  uint64_t dropped_bytes = 0;
  for (const auto& item : (*pruned)->dropped) dropped_bytes += item.bytes.size();

  auto out = run(payload, policy);
  EXPECT_EQ(outcomes(out.report)[2], "json_prune:no_op");  // everything put back: the input itself
  EXPECT_EQ(out.output.find("$nb_ref"), std::string::npos);
  ASSERT_TRUE(out.report.retrieval.has_value());
  EXPECT_EQ(out.report.retrieval->marker_count, 0u);
  EXPECT_EQ(out.report.retrieval->persisted_original_bytes, 0u);
  // Nothing could be stored: the raw capture of the payload and every dropped item are all counted
  // as skipped.
  EXPECT_EQ(out.report.retrieval->skipped_original_bytes, payload.size() + dropped_bytes);
  // With nothing persisted, no TTL is reported.
  EXPECT_FALSE(out.report.retrieval->ttl_seconds.has_value());
  EXPECT_FALSE(out.report.pruning->applied);
  EXPECT_EQ(out.report.pruning->pruned_items, 0u);
  // The report says why nothing was dropped.
  EXPECT_EQ(warning_codes(out.report.warnings),
            (Strings{"unredacted_content_possible", "safety_downgrade"}));
  EXPECT_EQ(out.report.warnings[1].transform, "json_prune");
  EXPECT_TRUE(out.report.warnings[1].message.starts_with(
      "json_prune kept " + std::to_string((*pruned)->dropped.size()) +
      " items it would have dropped: the retrieval store could not take them ("))
      << out.report.warnings[1].message;
  // The message names the store path that failed.
  EXPECT_NE(out.report.warnings[1].message.find(file.string()), std::string::npos)
      << out.report.warnings[1].message;
}

TEST_F(LossyStage, RefusedNamespaceKeepsEveryItemWithAWarningThatSaysWhy) {
  // Not a plain directory name (the store refuses it), or a name the file system refuses. The
  // records are large enough that a marker naming a long namespace still saves.
  json::Array records;
  for (int i = 0; i < 20; ++i)
    records.push_back(json::Value::string(std::to_string(i) + std::string(2000, 'r')));
  const std::string payload = json::to_compact(json::Value(std::move(records)));
  struct Case {
    std::string ns;
    bool inspect;
    std::string reason;
  };
  // A 256-character namespace passes the store's own name check but fails at the file system, so
  // the expected reason is only that the name appears somewhere in the message.
  const std::string too_long(256, 'n');
  const Case cases[] = {
      {"a/b", false, R"(invalid retrieval namespace: "a/b")"},
      {"..", false, R"(invalid retrieval namespace: "..")"},
      {"", false, R"(invalid retrieval namespace: "")"},
      {"a/b", true, R"(invalid retrieval namespace: "a/b")"},
      {too_long, false, too_long},
  };
  for (const Case& c : cases) {
    CompressionPolicy policy = lossy_policy(0.3);
    policy.retrieval_namespace = c.ns;
    policy.inspect_only = c.inspect;
    auto out = run(payload, policy);
    EXPECT_EQ(outcomes(out.report)[2], "json_prune:no_op") << c.ns;
    EXPECT_EQ(out.output.find("$nb_ref"), std::string::npos);
    ASSERT_EQ(warning_codes(out.report.warnings),
              (Strings{"unredacted_content_possible", "safety_downgrade"}))
        << c.ns;
    const Warning& w = out.report.warnings[1];
    EXPECT_EQ(w.severity, Severity::kWarn);
    EXPECT_NE(w.message.find("the retrieval store could not take them"), std::string::npos);
    EXPECT_NE(w.message.find(c.reason), std::string::npos) << w.message;
  }
  // No entry was written (the store's lock file may be there).
  if (fs::exists(dir_)) {
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      EXPECT_TRUE(!e.is_regular_file() || e.path().filename() == ".nimbrel.lock") << e.path();
  }
}

TEST_F(LossyStage, LossyNotSmallerThanLosslessIsRolledBack) {
  // Keeping 99 % of the achievable savings drops almost nothing, while folding saves a lot.
  const std::string payload = events_document(40);
  // Ratio 0.99 keeps nearly everything, so the pruned result is no smaller than the lossless
  // route; the prune is rolled back and the field fold runs instead.
  auto out = run(payload, lossy_policy(0.99));
  Strings rows = outcomes(out.report);
  ASSERT_GE(rows.size(), 5u);
  EXPECT_EQ(rows[2], "json_prune:rolled_back");
  EXPECT_EQ(rows[3], "json_field_fold:applied");
  // A rollback of this kind adds no warning to the prune row, and only the redaction warning
  // appears at the top level.
  EXPECT_TRUE(out.report.transforms[2].warnings.empty());
  EXPECT_EQ(warning_codes(out.report.warnings), (Strings{"unredacted_content_possible"}));
  EXPECT_EQ(stored_entries(), 1u);  // the raw capture only: nothing of the pruning was stored
  EXPECT_FALSE(out.report.quality.has_value());
  EXPECT_EQ(out.report.retrieval->marker_count, 1u);
}

TEST_F(LossyStage, RatioOneDropsNothing) {
  auto out = run(events_document(10), lossy_policy(1.0));
  EXPECT_EQ(outcomes(out.report)[2], "json_prune:no_op");
  // Ratio 1.0 drops nothing, so the prune is a no-op and the lossless fold follows it.
  EXPECT_EQ(outcomes(out.report)[3], "json_field_fold:applied");
}

TEST_F(LossyStage, SecretPayloadIsNotCaptured) {
  CompressionPolicy policy;
  // Raw capture without lossy mode: the store is used only for the original input, and no pruning
  // record is made.
  policy.capture_raw = true;
  policy.retrieval_path = dir_.string();
  // The bearer token makes the payload count as secret, so it is skipped rather than captured.
  const std::string payload = "Authorization: Bearer abcdef.ghijkl";
  auto out = run(payload, policy, InputFormat::kPlainText);
  ASSERT_TRUE(out.report.retrieval.has_value());
  EXPECT_EQ(out.report.retrieval->marker_count, 0u);
  EXPECT_EQ(out.report.retrieval->persisted_original_bytes, 0u);
  EXPECT_EQ(out.report.retrieval->skipped_original_bytes, payload.size());
  EXPECT_FALSE(out.report.retrieval->ttl_seconds.has_value());
  EXPECT_EQ(stored_entries(), 0u);
  EXPECT_FALSE(out.report.pruning.has_value());

  // A harmless payload is captured with its TTL; an inspection never captures.
  policy.retrieval_ttl_seconds = 60;
  auto captured = run("plain log line", policy, InputFormat::kPlainText);
  ASSERT_TRUE(captured.report.retrieval.has_value());
  EXPECT_EQ(captured.report.retrieval->marker_count, 1u);
  EXPECT_EQ(captured.report.retrieval->ttl_seconds, 60u);
  // 14 is the byte length of "plain log line".
  EXPECT_EQ(captured.report.retrieval->persisted_original_bytes, 14u);
  EXPECT_EQ(stored_entries(), 1u);
  policy.inspect_only = true;
  // An inspection produces no retrieval report, and the entry count stays at 1.
  EXPECT_FALSE(run("another line", policy, InputFormat::kPlainText).report.retrieval.has_value());
  EXPECT_EQ(stored_entries(), 1u);
}

TEST_F(LossyStage, LostProtectedSegmentRollsBackWithWarningInItsReport) {
  // Generic JSON has no protected segments, so the stage is driven directly with one that only a
  // dropped item holds.
  const std::string work = events_document(30, false);
  CompressionPolicy policy = lossy_policy(0.0);
  policy.inspect_only = true;
  const std::vector<std::string> segments = {"request 5 handled"};
  // The only protected segment is text from record 5, so any pruning that drops that record loses
  // the segment.
  const RunContext ctx{policy, InputFormat::kJson, kBytes, segments, std::nullopt};
  // Deferred rows run after the stage decides; here the field fold follows the rolled-back prune.
  const std::vector<const ModeEntry*> deferred = {
      &kModeTable[static_cast<size_t>(TransformKind::kJsonFieldFold)]};
  // Work starts from the compact text, with its size as the current token count.
  WorkState state{work, work.size(), {}, {}, {}, {}};
  std::optional<RetrievalReport> retrieval;
  auto adopted = apply_lossy_reduction(deferred, ctx, state, retrieval);
  ASSERT_TRUE(adopted.has_value());
  // The call succeeds but reports that the lossy result was not adopted.
  EXPECT_FALSE(*adopted);
  // The rolled-back prune row comes first, then one row for the deferred fold.
  ASSERT_EQ(state.transforms.size(), 2u);
  const TransformReport& prune = state.transforms[0];
  EXPECT_EQ(prune.id, "json_prune");
  EXPECT_EQ(prune.status, TransformStatus::kRolledBack);
  EXPECT_EQ(prune.tokens_before, work.size());
  EXPECT_EQ(prune.tokens_after, work.size());
  ASSERT_EQ(prune.warnings.size(), 1u);
  EXPECT_EQ(prune.warnings[0].message,
            "json_prune was rolled back: a safety invariant would have been violated");
  // The safety warning stays inside the prune's own report and is not copied to the top-level
  // warnings.
  EXPECT_TRUE(state.warnings.empty());
  EXPECT_EQ(state.transforms[1].id, "json_field_fold");
  // The current count follows the deferred fold's result, not the input's size.
  EXPECT_EQ(state.current, state.transforms[1].tokens_after);
  // An inspection opens no store, so no retrieval report is set.
  EXPECT_FALSE(retrieval.has_value());
}

TEST(PruningCounts, ArraysAndMarkers) {
  struct Case {
    const char* doc;
    uint64_t items, markers;
  };
  // Array items count at every depth: "[1,[2,3],{\"a\":[4]}]" has 3 outer items, 2 in [2,3] and 1
  // in [4], which makes 6. A marker counts by the presence of the "$nb_ref" key, whatever its
  // value, null included.
  const Case cases[] = {
      {"1", 0, 0},
      {"[]", 0, 0},
      {"[1,[2,3],{\"a\":[4]}]", 6, 0},
      {R"({"$nb_ref":{"hash":"h"},"x":[{"$nb_ref":1},{"$nb_ref":2},3]})", 3, 3},
      {R"({"a":{"b":{"$nb_ref":null}}})", 0, 1},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.doc);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(count_array_items(*v), c.items) << c.doc;
    EXPECT_EQ(count_retrieval_markers(*v), c.markers) << c.doc;
  }
  CompressionPolicy policy;
  policy.preserve_paths = {"a.b"};
  // Text that is not JSON yields no candidates, while preserve_paths is still copied from the
  // policy.
  PruningReport r = pruning_record("not json", policy, false);
  EXPECT_EQ(r.candidate_items, 0u);
  EXPECT_EQ(r.preserve_paths, (Strings{"a.b"}));
}

}  // namespace
}  // namespace nimbrel
