#include "transforms/json_prune.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "json/pointer.h"
#include "json/reader.h"
#include "json/writer.h"
#include "sha256/sha256.h"

namespace nimbrel::json_prune {
namespace {

using json::Value;

Value parse_ok(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

// An estimator whose counts the test scripts: whole arrays (text starting with '['), markers and
// single items each get their own rule. Counts the whole-array measurements it is asked for.
class ScriptedEstimator final : public TokenEstimator {
 public:
  std::function<uint64_t(std::string_view)> array_tokens = [](std::string_view b) { return b.size(); };
  std::function<uint64_t(std::string_view)> marker_tokens = [](std::string_view) { return 40; };
  std::function<uint64_t(std::string_view)> item_tokens = [](std::string_view b) { return b.size(); };
  mutable int array_counts = 0;

  EstimatorInfo info() const override { return {"scripted", std::nullopt, false}; }
  uint64_t count_bytes(std::string_view bytes) const override {
    if (!bytes.empty() && bytes.front() == '[') {
      ++array_counts;
      return array_tokens(bytes);
    }
    if (bytes.find("$nb_ref") != std::string_view::npos) return marker_tokens(bytes);
    return item_tokens(bytes);
  }
};

// A context-sensitive stand-in for a BPE count: runs of letters or digits and single punctuation
// bytes count one each, so a whole array costs less than the sum of its parts would suggest.
class PieceEstimator final : public TokenEstimator {
 public:
  EstimatorInfo info() const override { return {"pieces", std::nullopt, false}; }
  uint64_t count_bytes(std::string_view bytes) const override {
    uint64_t n = 0;
    bool in_word = false;
    for (unsigned char c : bytes) {
      const bool word = std::isalnum(c) != 0;
      if (word && !in_word) ++n;
      if (!word && c != ' ') ++n;
      in_word = word;
    }
    return n;
  }
};

// ---- collect_eligible_arrays / is_preserved ------------------------------------------------------

struct Eligible {
  std::string path;
  std::string pointer;
  size_t size;
};

TEST(CollectEligibleArrays, FindsArraysInDocumentOrder) {
  const struct {
    std::string doc;
    std::vector<Eligible> expected;
  } cases[] = {
      {"[1]", {}},
      {"[]", {}},
      {R"({"a": []})", {}},
      {"42", {}},
      {"[1, 2]", {{"", "", 2}}},
      {R"({"a": [{"b": [1, 2]}]})", {{"a.b", "/a/0/b", 2}}},
      {R"({"a": [[1, 2], [3, 4]]})", {{"a", "/a", 2}}},
      {R"({"data": {"rows": [1, 2]}})", {{"data.rows", "/data/rows", 2}}},
      {R"({"a/b": [{"x~y": [1, 2]}]})", {{"a/b.x~y", "/a~1b/0/x~0y", 2}}},
      {R"([[[5, 6, 7]]])", {{"", "/0/0", 3}}},
      {R"({"x": [1, 2, 3], "y": {"z": [true, false]}, "w": [[{"v": ["a", "b"]}]]})",
       {{"x", "/x", 3}, {"y.z", "/y/z", 2}, {"w.v", "/w/0/0/v", 2}}},
  };
  for (const auto& c : cases) {
    const Value doc = parse_ok(c.doc);
    std::vector<EligibleArray> out;
    collect_eligible_arrays(doc, "", "", out);
    ASSERT_EQ(out.size(), c.expected.size()) << c.doc;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].path, c.expected[i].path) << c.doc;
      EXPECT_EQ(out[i].pointer, c.expected[i].pointer) << c.doc;
      EXPECT_EQ(out[i].items.size(), c.expected[i].size) << c.doc;
    }
  }
}

TEST(IsPreserved, MatchesNamedArrayAndArraysContainingIt) {
  const struct {
    std::string path;
    std::vector<std::string> preserve;
    bool expected;
  } cases[] = {
      {"data.rows", {"data.rows"}, true},
      {"data.rows", {"data.rows.id"}, true},
      {"data.rows", {"data"}, false},
      {"data.rows", {"data.row"}, false},
      {"data.rows", {"data.rowsx"}, false},
      {"data.rows", {"Data.rows"}, false},
      {"data.rows", {"data.rows."}, false},  // no longer than the prefix "data.rows."
      {"data.rows", {"data.rows.x"}, true},
      {"rows", {"rows.id"}, true},
      {"rows", {"row"}, false},
      {"rows", {""}, false},
      {"", {""}, true},
      {"", {"anything"}, true},
      {"", {}, false},
      {"rows", {}, false},
      {"rows", {"other", "rows"}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_preserved(c.path, c.preserve), c.expected) << c.path << " / " << c.preserve.size();
}

// ---- statistics, scores, signals, fingerprints ----------------------------------------------------

TEST(ExactMedian, OddEvenAndUnsorted) {
  EXPECT_DOUBLE_EQ(exact_median({3.0}), 3.0);
  EXPECT_DOUBLE_EQ(exact_median({9.0, 1.0, 5.0}), 5.0);
  EXPECT_DOUBLE_EQ(exact_median({4.0, 1.0, 3.0, 2.0}), 2.5);
  EXPECT_DOUBLE_EQ(exact_median({5.0, 5.0, 5.0, 9.0}), 5.0);
  // (a + b) * 0.5 overflows for two huge values of the same sign: the score then ignores it.
  EXPECT_TRUE(std::isinf(exact_median({1.7e308, 1.7e308})));
}

TEST(NumericFieldStats, WorkedExampleAndScores) {
  const Value doc = parse_ok(
      R"([{"id": 1, "ms": 10}, {"id": 2, "ms": 12}, {"id": 3, "ms": 11}, {"id": 4, "ms": 400}])");
  const auto stats = numeric_field_stats(doc.as_array());
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_DOUBLE_EQ(stats.at("id").median, 2.5);
  EXPECT_DOUBLE_EQ(stats.at("id").mad, 1.0);
  EXPECT_DOUBLE_EQ(stats.at("ms").median, 11.5);
  EXPECT_DOUBLE_EQ(stats.at("ms").mad, 1.0);
  const double expected[] = {1.5 / 1.4826, 0.5 / 1.4826, 0.5 / 1.4826, 388.5 / 1.4826};
  for (size_t i = 0; i < 4; ++i)
    EXPECT_DOUBLE_EQ(outlier_score(doc.as_array()[i], stats), expected[i]) << i;
  EXPECT_NEAR(outlier_score(doc.as_array()[3], stats), 262.04, 0.01);
  EXPECT_NEAR(outlier_score(doc.as_array()[0], stats), 1.0117, 0.0001);
  EXPECT_NEAR(outlier_score(doc.as_array()[1], stats), 0.3372, 0.0001);
}

TEST(NumericFieldStats, ZeroMadSelfAndMixedFields) {
  const Value bare = parse_ok("[5, 5, 5, 9]");
  const auto self = numeric_field_stats(bare.as_array());
  ASSERT_EQ(self.size(), 1u);
  EXPECT_DOUBLE_EQ(self.at("$self").median, 5.0);
  EXPECT_DOUBLE_EQ(self.at("$self").mad, 0.0);
  EXPECT_EQ(outlier_score(bare.as_array()[0], self), 0.0);
  EXPECT_EQ(outlier_score(bare.as_array()[3], self), 1000.0);

  // once: a number in one item only; mixed: numeric in two items, a string in another; flag: a
  // boolean is never a number; "$self" as a member name shares the bare-number list.
  const Value mixed = parse_ok(
      R"([{"once": 7, "mixed": 1, "flag": true}, {"mixed": "x", "flag": false},
          {"mixed": 3, "$self": 10}, 20, -4, 1.5])");
  const auto stats = numeric_field_stats(mixed.as_array());
  EXPECT_FALSE(stats.contains("once"));
  EXPECT_FALSE(stats.contains("flag"));
  ASSERT_TRUE(stats.contains("mixed"));
  EXPECT_DOUBLE_EQ(stats.at("mixed").median, 2.0);
  ASSERT_TRUE(stats.contains("$self"));
  EXPECT_DOUBLE_EQ(stats.at("$self").median, 5.75);  // 10, 20, -4, 1.5
  EXPECT_EQ(outlier_score(parse_ok(R"("text")"), stats), 0.0);
  EXPECT_EQ(outlier_score(parse_ok(R"({"once": 1e9})"), stats), 0.0);
}

TEST(HasSignal, NamesValuesAndScanOrder) {
  const struct {
    std::string item;
    bool expected;
  } cases[] = {
      {R"({"Status": 503})", true},
      {R"({"STATUS_CODE": 404})", true},
      {R"({"http_status": 400})", true},
      {R"({"code": 599})", true},
      {R"({"code": 600})", false},
      {R"({"status": 399})", false},
      {R"({"status": 200})", false},
      {R"({"status": 503.0})", false},
      {R"({"status": "503"})", false},
      {R"({"status": -500})", false},
      {R"({"ok": false})", true},
      {R"({"Healthy": false})", true},
      {R"({"ok": 0})", false},
      {R"({"ok": true})", false},
      {R"({"errors": 0})", false},
      {R"({"errors": 0.5})", true},
      {R"({"retries": -1})", false},
      {R"({"Failure_Count": 2})", true},
      {R"({"errors": [1]})", false},
      {R"({"ok": true, "errors": [1], "status": "500", "code": 503.0, "valid": false})", true},
      {R"({"error": 5, "fail": true})", false},
      {R"([{"ok": false}])", false},
      {R"(false)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_signal(parse_ok(c.item)), c.expected) << c.item;
}

TEST(StructuralFingerprint, ShapesAndSortedNames) {
  const struct {
    std::string item;
    std::string expected;
  } cases[] = {
      {R"({"b": 1, "a": 2})", "a,b"},
      {R"({"a": 3, "b": {"z": 1}})", "a,b"},
      {R"({"b": 1, "B": 2, "_": 3})", "B,_,b"},
      {"{}", ""},
      {"1", "number"},
      {"-1", "number"},
      {"1.5", "number"},
      {R"("x")", "string"},
      {"null", "null"},
      {"true", "bool"},
      {"[]", "array"},
  };
  for (const auto& c : cases) EXPECT_EQ(structural_fingerprint(parse_ok(c.item)), c.expected) << c.item;
}

TEST(BuildCandidates, EdgesProtectedArraysAndIndices) {
  const Value doc = parse_ok(R"({"keep": [1, 2, 3], "rows": [{"a": 1}, {"a": 2}, {"a": 30}], "two": [7, 8]})");
  std::vector<EligibleArray> arrays;
  collect_eligible_arrays(doc, "", "", arrays);
  ASSERT_EQ(arrays.size(), 3u);
  const std::vector<bool> preserved = {true, false, false};
  std::vector<FieldStatsMap> stats;
  for (const auto& a : arrays) stats.push_back(numeric_field_stats(a.items));
  const auto candidates = build_candidates(arrays, preserved, stats);
  ASSERT_EQ(candidates.size(), 5u);
  EXPECT_EQ(candidates[0].array, 1u);
  EXPECT_EQ(candidates[0].item, 0u);
  EXPECT_EQ(candidates[0].bytes, R"({"a":1})");
  EXPECT_EQ(candidates[0].fingerprint, "a");
  EXPECT_TRUE(candidates[0].edge);
  EXPECT_FALSE(candidates[1].edge);
  EXPECT_TRUE(candidates[2].edge);
  EXPECT_DOUBLE_EQ(candidates[2].score, 28.0 / 1.4826);
  EXPECT_EQ(candidates[3].array, 2u);
  EXPECT_TRUE(candidates[3].edge);  // both elements of a two-element array are edges
  EXPECT_TRUE(candidates[4].edge);
  EXPECT_EQ(candidates[4].bytes, "8");
}

// ---- retention order -------------------------------------------------------------------------------

Candidate make(std::string fingerprint, double score, bool signal, bool edge) {
  Candidate c;
  c.fingerprint = std::move(fingerprint);
  c.score = score;
  c.signal = signal;
  c.edge = edge;
  return c;
}

TEST(DiversityWalkOrder, RotatesOverOrderedGroups) {
  const struct {
    std::string name;
    std::vector<Candidate> candidates;
    std::vector<size_t> droppable;
    std::vector<size_t> expected;
  } cases[] = {
      // x1 x2 x3 and y1 y2 with equal heads: x before y by bytes.
      {"rotation",
       {make("y", 0, false, false), make("x", 0, false, false), make("y", 0, false, false),
        make("x", 0, false, false), make("x", 0, false, false)},
       {0, 1, 2, 3, 4},
       {1, 0, 3, 2, 4}},
      // c0 edge, c1 0.3, c2 5.0, c3 edge in one group; c4 signal in another.
      {"signal score edge",
       {make("a", 0, false, true), make("a", 0.3, false, false), make("a", 5.0, false, false),
        make("a", 0, false, true), make("b", 0, true, false)},
       {0, 1, 2, 3, 4},
       {4, 2, 1, 0, 3}},
      // Only droppable candidates take part; groups of different arrays share a fingerprint.
      {"droppable subset",
       {make("a", 9, false, false), make("a", 1, false, false), make("b", 2, false, false),
        make("a", 3, false, false)},
       {1, 2, 3},
       {3, 2, 1}},
      // Group order by head: the group whose best has the higher score goes first.
      {"heads",
       {make("a", 1, false, false), make("b", 7, false, false), make("b", 0, false, true),
        make("a", 0, false, true)},
       {0, 1, 2, 3},
       {1, 0, 2, 3}},
      {"empty", {make("a", 0, false, false)}, {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(diversity_walk_order(c.candidates, c.droppable), c.expected) << c.name;
}

TEST(Allowance, RoundingClampingSaturationNan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int64_t max = std::numeric_limits<int64_t>::max();
  const struct {
    uint64_t items, markers;
    double ratio;
    int64_t expected;
  } cases[] = {
      {500, 300, 0.25, 50},
      {500, 300, 0.0025, 1},   // 0.5 rounds away from zero
      {500, 300, 0.0024, 0},   // 0.48
      {500, 300, 0.0075, 2},   // 1.5
      {3, 2, 0.5, 1},          // exactly 0.5
      {5, 0, 0.5, 3},          // exactly 2.5: away from zero, not to even
      {7, 4, 0.5, 2},          // exactly 1.5
      {500, 300, -0.5, 0},
      {500, 300, -0.0, 0},
      {500, 300, 1.0, 200},
      {500, 300, 7.0, 200},
      {500, 300, nan, 0},
      {500, 300, std::numeric_limits<double>::infinity(), 200},
      {std::numeric_limits<uint64_t>::max(), 0, 1.0, max},
      {std::numeric_limits<uint64_t>::max(), 0, 0.75, max},
      {std::numeric_limits<uint64_t>::max(), 0, 0.25, int64_t(4611686018427387904)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allowance_tokens(c.items, c.markers, c.ratio), c.expected) << c.ratio;
  EXPECT_EQ(budget_tokens(50, 300), 350);
  EXPECT_EQ(budget_tokens(max, 300), max);
  EXPECT_EQ(budget_tokens(0, std::numeric_limits<uint64_t>::max()), max);
  EXPECT_EQ(estimate_slack(0), 32);
  EXPECT_EQ(estimate_slack(10), 37);
  EXPECT_EQ(estimate_slack(11), 37);
  EXPECT_EQ(estimate_slack(12), 38);
}

// ---- markers, assemble, rewrite, revert -----------------------------------------------------------

TEST(Marker, BytesAndEscaping) {
  const std::string hash(64, 'a');
  const std::string expected =
      R"({"$nb_ref":{"hash":")" + hash + R"(","alg":"sha256","namespace":"default"}})";
  EXPECT_EQ(json::to_compact(marker_json(hash, "default")), expected);
  EXPECT_EQ(marker_bytes(hash, "default"), expected);
  EXPECT_EQ(expected.size(), 124u);
  for (std::string ns : {"", "a\"b", "back\\slash", "tab\there", "ünï"}) {
    const std::string bytes = marker_bytes(hash, ns);
    EXPECT_EQ(bytes, json::to_compact(marker_json(hash, ns))) << ns;
    EXPECT_EQ(json::to_compact(*json::parse(bytes)), bytes) << ns;
  }
  EXPECT_EQ(marker_bytes(hash, "a\"b").size(), 117u + 4u);  // the quote costs a backslash
}

TEST(Assemble, KeptItemsAndMarkers) {
  const Value items = parse_ok(R"([{"a":1}, 2, "x"])");
  const Value m = marker_json(std::string(64, 'f'), "ns");
  const std::vector<Value> markers = {m, m, m};
  EXPECT_EQ(assemble(items.as_array(), {true, false, true}, markers),
            "[{\"a\":1}," + json::to_compact(m) + ",\"x\"]");
  EXPECT_EQ(assemble(items.as_array(), {true, true, true}, markers), R"([{"a":1},2,"x"])");
  EXPECT_EQ(assemble(items.as_array(), {true}, markers), R"([{"a":1}])");  // shortest list bounds
}

TEST(RewriteTree, ReplacesDroppedElementsAndSkipsProtectedArrays) {
  const Value doc = parse_ok(R"({"p": [1, 2], "q": [{"r": [3, 4, 5]}], "s": "t"})");
  const Value m = marker_json(std::string(64, '0'), "default");
  size_t position = 0;
  const Value out = rewrite_tree(doc, position, {true, false}, {{false, false}, {true, false, true}},
                                 {{m, m}, {m, m, m}});
  EXPECT_EQ(position, 2u);
  EXPECT_EQ(json::to_compact(out),
            R"({"p":[1,2],"q":[{"r":[3,)" + json::to_compact(m) + R"(,5]}],"s":"t"})");
}

TEST(RevertMarkers, PutsValuesBackAndIgnoresMissingPointers) {
  const Value doc = parse_ok(R"({"a": [{"rows": [1, {"$nb_ref": {}}, 3]}], "k~/": [0, 0]})");
  const Replacements replacements = {{"/a/0/rows/1", parse_ok(R"({"v": 2})")},
                                     {"/k~0~1/1", parse_ok("9")},
                                     {"/missing", parse_ok("1")},
                                     {"/a/0/rows/9", parse_ok("1")},
                                     {"/a/01", parse_ok("1")}};
  const Value out = revert_markers(doc, replacements);
  EXPECT_EQ(json::to_compact(out), R"({"a":[{"rows":[1,{"v":2},3]}],"k~/":[0,9]})");
  EXPECT_EQ(json::to_compact(revert_markers(doc, {{"/9", Value()}})), json::to_compact(doc));
  Value moved = doc;
  EXPECT_TRUE(json::equals(revert_markers(std::move(moved), replacements), out));
}

// ---- prune ---------------------------------------------------------------------------------------

TEST(Prune, NothingToDoAndErrors) {
  ByteHeuristicEstimator heuristic;
  LossyOptions options;
  for (double ratio : {1.0, 1.5, std::numeric_limits<double>::infinity()}) {
    options.keep_ratio = ratio;
    auto r = prune("{not json", options, heuristic);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
  options.keep_ratio = 0.9;
  auto bad = prune("{not json", options, heuristic);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), json::parse("{not json").error().message());
  options.keep_ratio = std::numeric_limits<double>::quiet_NaN();  // NaN is below nothing: it parses
  EXPECT_FALSE(prune("[", options, heuristic).has_value());

  options.keep_ratio = 0.0;
  const std::string long_text(400, 'z');
  const std::string rows = R"({"rows": [")" + long_text + R"(", ")" + long_text + R"("]})";
  const struct {
    std::string input;
    std::vector<std::string> preserve;
  } nothing[] = {
      {"", {}},
      {R"({"a": [1], "b": [], "c": "x"})", {}},
      {rows, {"rows"}},
      {rows, {"rows.x"}},
      {"[1, 2, 3, true, null, 4.5]", {}},  // markers would not be smaller than these items
  };
  for (const auto& c : nothing) {
    options.preserve_paths = c.preserve;
    auto r = prune(c.input, options, heuristic);
    ASSERT_TRUE(r.has_value()) << c.input;
    EXPECT_FALSE(r->has_value()) << c.input;
  }
  options.preserve_paths = {};
  auto r = prune(rows, options, heuristic);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->pruned_items, 2u);
}

TEST(Prune, WorkedExampleMarkerBytesAndPointer) {
  // Markers cost 10 and items 12, so the allowance at 0.9 is round(3.6) = 4; a whole array costs
  // 1000 - 4 per marker, so the first exact check re-admits element 0 and leaves no room for 1.
  ScriptedEstimator est;
  est.marker_tokens = [](std::string_view) { return 10; };
  est.item_tokens = [](std::string_view) { return 12; };
  est.array_tokens = [](std::string_view b) {
    uint64_t markers = 0;
    for (size_t at = b.find("$nb_ref"); at != std::string_view::npos; at = b.find("$nb_ref", at + 1))
      ++markers;
    return 1000 - 4 * markers;
  };
  LossyOptions options;
  options.keep_ratio = 0.9;
  auto r = prune(R"([{"id": 4, "ms": 400}, {"id": 5, "ms": 9}])", options, est);
  ASSERT_TRUE(r.has_value() && r->has_value());
  const PruneOutcome& out = **r;
  const std::string hash = "2e2bfe5abfeb851156e8cfc2d940e382b8aa2dff196e8a2d8c24039108973d7f";
  EXPECT_EQ(json::to_compact(out.value),
            R"([{"id":4,"ms":400},{"$nb_ref":{"hash":")" + hash +
                R"(","alg":"sha256","namespace":"default"}}])");
  ASSERT_EQ(out.dropped.size(), 1u);
  EXPECT_EQ(out.dropped[0].hash, hash);
  EXPECT_EQ(out.dropped[0].bytes, R"({"id":5,"ms":9})");
  EXPECT_EQ(out.dropped[0].pointer, "/1");
  EXPECT_EQ(out.eligible_arrays, 1u);
  EXPECT_EQ(out.candidate_items, 2u);
  EXPECT_EQ(out.preserved_items, 0u);
  EXPECT_EQ(out.retained_items, 1u);
  EXPECT_EQ(out.pruned_items, 1u);
}

TEST(Prune, SlackTestBoundary) {
  // Markers cost 40 and items 100 (I_tok 200, M_tok 80); the items are long, so the byte test never
  // passes, and exact checks never accept (a whole array costs 10 per byte). The first candidate
  // passes the estimate test iff 100 - 40 + 80 + 32 <= 80 + allowance, i.e. allowance >= 92: at
  // 0.765625 (120 x 49/64 = 91.875) but not at 0.7578125 (90.9375); the second would need 152.
  ScriptedEstimator est;
  est.item_tokens = [](std::string_view) { return 100; };
  est.array_tokens = [](std::string_view b) { return 1000000 + 10 * b.size(); };
  const std::string pad(300, 'p');
  const std::string input = R"([{"v": ")" + pad + R"("}, {"v": ")" + pad + R"("}])";
  const struct {
    double ratio;
    size_t pruned;
  } cases[] = {{0.7578125, 2}, {0.765625, 1}, {0.9, 1}, {0.99, 1}, {0.0, 2}};
  for (const auto& c : cases) {
    auto r = prune(input, LossyOptions{{}, "default", c.ratio}, est);
    ASSERT_TRUE(r.has_value() && r->has_value()) << c.ratio;
    EXPECT_EQ((*r)->pruned_items, c.pruned) << c.ratio;
    if (c.pruned == 1) {
      EXPECT_EQ((*r)->dropped[0].pointer, "/1");
    }
  }
}

TEST(Prune, StoresReserializedBytesAndNestedPointers) {
  ByteHeuristicEstimator heuristic;
  LossyOptions options;
  options.retrieval_namespace = "team\"x";
  const std::string pad(300, 'p');
  const std::string input = R"({"a": [{"rows": [{ "v" : 1.50, "pad": ")" + pad + R"(" }, {"v": 2, "pad": ")" +
                            pad + R"("}]}], "keep": [")" + pad + R"(", ")" + pad + R"("]})";
  options.preserve_paths = {"keep"};
  auto r = prune(input, options, heuristic);
  ASSERT_TRUE(r.has_value() && r->has_value());
  const PruneOutcome& out = **r;
  ASSERT_EQ(out.dropped.size(), 2u);
  EXPECT_EQ(out.dropped[0].pointer, "/a/0/rows/0");
  EXPECT_EQ(out.dropped[1].pointer, "/a/0/rows/1");
  EXPECT_EQ(out.dropped[0].bytes, R"({"v":1.5,"pad":")" + pad + R"("})");
  EXPECT_EQ(out.dropped[0].hash, sha256::hex_digest(out.dropped[0].bytes));
  EXPECT_EQ(out.preserved_items, 2u);
  EXPECT_EQ(out.candidate_items, 4u);
  EXPECT_EQ(out.retained_items, 0u);
  // The protected array comes out unchanged; markers carry the escaped namespace.
  const Value doc = parse_ok(input);
  EXPECT_TRUE(json::equals(*out.value.get("keep"), *doc.get("keep")));
  const Value* marker = json::resolve_pointer(out.value, "/a/0/rows/1/$nb_ref/namespace");
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->as_string(), "team\"x");
}

TEST(Prune, ByteTestAcceptsWhenTokensOutnumberBytes) {
  // Items count 10 tokens per byte and markers 1000, so the byte total always fits the budget and
  // every candidate comes back even at keep ratio 0, without any exact measurement.
  ScriptedEstimator est;
  est.marker_tokens = [](std::string_view) { return 1000; };
  est.item_tokens = [](std::string_view b) { return 10 * b.size(); };
  est.array_tokens = [](std::string_view) { return 1u << 30; };
  const std::string item = R"({"k": ")" + std::string(150, 'k') + R"("})";
  auto r = prune("[" + item + "," + item + "," + item + "]", LossyOptions{}, est);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(est.array_counts, 0);
}

// Array "a" of `a_items` and array "b" of `b_items` large objects whose whole-array measurement
// makes every kept item free; at ratio 0 only exact checks can re-admit them.
std::string exact_check_doc(int a_items, int b_items) {
  auto array = [](int n, std::string_view key) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += ",";
      s += R"({")" + std::string(key) + R"(": ")" + std::string(5000, 'v') + std::to_string(i) + R"("})";
    }
    return s + "]";
  };
  return R"({"a": )" + array(a_items, "x") + R"(, "b": )" + array(b_items, "y") + "}";
}

TEST(Prune, ExactChecksAreCappedPerArray) {
  ScriptedEstimator est;
  est.array_tokens = [](std::string_view b) {
    uint64_t markers = 0;
    for (size_t at = b.find("$nb_ref"); at != std::string_view::npos; at = b.find("$nb_ref", at + 1))
      ++markers;
    return 40 * markers + 1;
  };
  LossyOptions options;  // keep ratio 0
  auto r = prune(exact_check_doc(20, 3), options, est);
  ASSERT_TRUE(r.has_value() && r->has_value());
  const PruneOutcome& out = **r;
  // 16 of "a" come back by exact measurement (the edges 0 and 19 first, then 1 to 14); 15 to 18
  // would fit as well but are over the cap. All of "b" come back on its own counter.
  ASSERT_EQ(out.dropped.size(), 4u);
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(out.dropped[k].pointer, "/a/" + std::to_string(15 + k));
  EXPECT_EQ(out.retained_items, 19u);
  EXPECT_LE(est.array_counts, 2 * 16 + 2 * 3);  // at most two whole-array counts per exact check
}

// The acceptance walk written as plainly as possible from the public pieces: values, `assemble`,
// two whole-array counts per exact check. `prune` and `PrunePlan` must agree with it exactly.
//
// What this checks: the walk itself (the byte test, the estimate test, the cap of 16 exact checks
// per array, the whole-array deltas and the running totals), markers hashed and serialised afresh,
// which elements end up dropped, and that the plan's precomputed costs (marker bytes written
// directly, counts cached once) lead to the same output as counting everything anew. What it does
// not check: candidates, field statistics, scores, signals, the retention order, the allowance, the
// budget and the slack come from the production helpers, so a fault in those would be shared. The
// independent oracle for them is the Python model in tests/python/test_end_to_end.py, written from
// the definitions with no engine code.
std::optional<std::string> reference_prune(std::string_view input, const LossyOptions& options,
                                           const TokenEstimator& est) {
  if (input.empty() || options.keep_ratio >= 1.0) return std::nullopt;
  const Value doc = parse_ok(input);
  std::vector<EligibleArray> arrays;
  collect_eligible_arrays(doc, "", "", arrays);
  std::vector<bool> preserved;
  std::vector<FieldStatsMap> stats;
  std::vector<std::vector<Value>> markers;
  std::vector<std::vector<bool>> keeps;
  for (const auto& a : arrays) {
    preserved.push_back(is_preserved(a.path, options.preserve_paths));
    stats.push_back(numeric_field_stats(a.items));
    markers.emplace_back();
    for (const auto& item : a.items)
      markers.back().push_back(
          marker_json(sha256::hex_digest(json::to_compact(item)), options.retrieval_namespace));
    keeps.emplace_back(a.items.size(), false);
  }
  const auto candidates = build_candidates(arrays, preserved, stats);
  std::vector<size_t> droppable;
  uint64_t m_tok = 0, m_bytes = 0, i_tok = 0;
  for (size_t k = 0; k < candidates.size(); ++k) {
    const auto& c = candidates[k];
    const std::string mb = json::to_compact(markers[c.array][c.item]);
    const uint64_t mt = est.count_bytes(mb), ct = est.count_bytes(c.bytes);
    if (ct > mt) {
      droppable.push_back(k);
      m_tok += mt;
      m_bytes += mb.size();
      i_tok += ct;
    } else {
      keeps[c.array][c.item] = true;
    }
  }
  const int64_t budget = budget_tokens(allowance_tokens(i_tok, m_tok, options.keep_ratio), m_tok);
  int64_t tokens = int64_t(m_tok), bytes = int64_t(m_bytes), kept = 0;
  std::vector<int> checks(arrays.size(), 0);
  for (size_t k : diversity_walk_order(candidates, droppable)) {
    const auto& c = candidates[k];
    const std::string mb = json::to_compact(markers[c.array][c.item]);
    const int64_t mt = int64_t(est.count_bytes(mb)), ct = int64_t(est.count_bytes(c.bytes));
    const int64_t new_bytes = bytes - int64_t(mb.size()) + int64_t(c.bytes.size());
    const int64_t estimate = tokens - mt + ct;
    bool accept = false;
    if (new_bytes <= budget || estimate + estimate_slack(kept) <= budget) {
      accept = true;
      tokens = estimate;
    } else if (checks[c.array] < 16) {
      ++checks[c.array];
      keeps[c.array][c.item] = true;
      const int64_t with = int64_t(est.count_bytes(assemble(arrays[c.array].items, keeps[c.array], markers[c.array])));
      keeps[c.array][c.item] = false;
      const int64_t without = int64_t(est.count_bytes(assemble(arrays[c.array].items, keeps[c.array], markers[c.array])));
      if (tokens + (with - without) <= budget) {
        accept = true;
        tokens += with - without;
      }
    }
    if (accept) {
      keeps[c.array][c.item] = true;
      bytes = new_bytes;
      ++kept;
    }
  }
  size_t dropped = 0;
  for (size_t n = 0; n < arrays.size(); ++n)
    if (!preserved[n])
      for (bool keep : keeps[n]) dropped += !keep;
  if (dropped == 0) return std::nullopt;
  size_t position = 0;
  return json::to_compact(rewrite_tree(doc, position, preserved, keeps, markers));
}

// A document shaped like real API output: several record shapes, failures, outliers, nested
// arrays, a protected list and strings of varied length.
std::string realistic_document(int records) {
  std::string s = R"({"service": "checkout", "events": [)";
  for (int i = 0; i < records; ++i) {
    if (i > 0) s += ",";
    const std::string id = std::to_string(i);
    switch (i % 5) {
      case 0:
        s += R"({"id": )" + id + R"(, "status": )" + (i % 35 == 0 ? "503" : "200") +
             R"(, "latency_ms": )" + std::to_string(i == 40 ? 9000 : 20 + i % 7) +
             R"(, "path": "/api/v1/orders/)" + id + R"("})";
        break;
      case 1:
        s += R"({"id": )" + id + R"(, "ok": )" + (i % 3 == 0 ? "false" : "true") +
             R"(, "message": "request handled by worker )" + std::to_string(i % 4) + R"("})";
        break;
      case 2:
        s += R"({"latency_ms": )" + std::to_string(25 + i % 3) + R"(, "id": )" + id +
             R"(, "tags": ["a", "b"], "status": 201, "path": "/api/v1/carts/)" + id + R"("})";
        break;
      case 3:
        s += R"("log line )" + id + R"(: cache miss for key user:)" + id + R"(:profile")";
        break;
      default:
        s += R"({"id": )" + id + R"(, "retries": )" + std::to_string(i % 9 == 0 ? 2 : 0) +
             R"(, "items": [{"sku": "X)" + id + R"(", "qty": 1}], "note": ")" +
             std::string(size_t(10 + i % 40), 'n') + R"("})";
    }
  }
  s += R"(], "regions": [{"name": "eu", "hosts": ["h1", "h2", "h3"]}], "audit": [)";
  for (int i = 0; i < 30; ++i) s += (i ? "," : "") + std::string(R"({"who": "admin", "seq": )") + std::to_string(i) + "}";
  s += R"(], "matrix": [[1, 2], [3, 4], [5, 6]]})";
  return s;
}

TEST(Prune, AgreesWithPlainReferenceAndPlanAtEveryRatio) {
  const std::string input = realistic_document(150);
  const double ratios[] = {0.0,  0.001, 0.05, 0.1, 0.25, 0.3,  0.5, 0.65,
                           0.75, 0.9,   0.99, 1.0, -1.0, std::numeric_limits<double>::quiet_NaN()};
  PieceEstimator pieces;
  ByteHeuristicEstimator heuristic;
  for (const TokenEstimator* est : {static_cast<const TokenEstimator*>(&pieces),
                                    static_cast<const TokenEstimator*>(&heuristic)}) {
    for (const std::vector<std::string>& preserve :
         {std::vector<std::string>{}, std::vector<std::string>{"audit.seq"}}) {
      const PrunePlan plan = PrunePlan::prepare(input, preserve, "default", *est);
      for (double ratio : ratios) {
        LossyOptions options{preserve, "default", ratio};
        const auto reference = reference_prune(input, options, *est);
        const PruneResult one_shot = prune(input, options, *est);
        const PruneResult planned = prune(plan, ratio);
        ASSERT_TRUE(one_shot.has_value() && planned.has_value());
        ASSERT_EQ(one_shot->has_value(), reference.has_value()) << est->info().backend << " " << ratio;
        ASSERT_EQ(planned->has_value(), reference.has_value()) << ratio;
        if (!reference) continue;
        const PruneOutcome& a = **one_shot;
        const PruneOutcome& b = **planned;
        EXPECT_EQ(json::to_compact(a.value), *reference) << est->info().backend << " " << ratio;
        EXPECT_EQ(json::to_compact(b.value), *reference) << ratio;
        ASSERT_EQ(a.dropped.size(), b.dropped.size());
        for (size_t k = 0; k < a.dropped.size(); ++k) {
          EXPECT_EQ(a.dropped[k].hash, b.dropped[k].hash);
          EXPECT_EQ(a.dropped[k].bytes, b.dropped[k].bytes);
          EXPECT_EQ(a.dropped[k].pointer, b.dropped[k].pointer);
        }
        EXPECT_EQ(a.retained_items + a.pruned_items + a.preserved_items, a.candidate_items);
        EXPECT_EQ(a.pruned_items, a.dropped.size());
        EXPECT_EQ(a.eligible_arrays, 4u);  // events, regions.hosts, audit, matrix
      }
    }
  }
}

TEST(Prune, KeepsSignalsAndOutliersFirstAndRevertRestoresEverything) {
  const std::string input = realistic_document(150);
  PieceEstimator est;
  LossyOptions options;
  options.keep_ratio = 0.3;
  auto r = prune(input, options, est);
  ASSERT_TRUE(r.has_value() && r->has_value());
  const PruneOutcome& out = **r;
  ASSERT_GT(out.pruned_items, 0u);
  const Value doc = parse_ok(input);
  // Failures (status 503, ok false, retries) and the latency outlier stay.
  for (int i : {0, 35, 70, 105, 140, 6, 21, 9, 54, 40})
    EXPECT_TRUE(json::equals(*json::resolve_pointer(out.value, "/events/" + std::to_string(i)),
                             *json::resolve_pointer(doc, "/events/" + std::to_string(i))))
        << i;
  // Every dropped item is the re-serialized element at its pointer, named by its marker.
  Replacements replacements;
  for (const auto& d : out.dropped) {
    const Value* original = json::resolve_pointer(doc, d.pointer);
    ASSERT_NE(original, nullptr) << d.pointer;
    EXPECT_EQ(json::to_compact(*original), d.bytes);
    EXPECT_EQ(sha256::hex_digest(d.bytes), d.hash);
    const Value* marker = json::resolve_pointer(out.value, d.pointer + "/$nb_ref/hash");
    ASSERT_NE(marker, nullptr) << d.pointer;
    EXPECT_EQ(marker->as_string(), d.hash);
    replacements.emplace(d.pointer, parse_ok(d.bytes));
  }
  EXPECT_TRUE(json::equals(revert_markers(out.value, replacements), doc));
  // Deterministic: a second run gives the same bytes.
  auto again = prune(input, options, est);
  EXPECT_EQ(json::to_compact((*again)->value), json::to_compact(out.value));
}

}  // namespace
}  // namespace nimbrel::json_prune
