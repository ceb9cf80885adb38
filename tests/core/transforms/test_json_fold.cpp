#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "../../tools/random_json.h"
#include "json/reader.h"
#include "json/writer.h"
#include "transforms/json_fold.h"

using namespace nimbrel::json_fold;
using nimbrel::json::parse;
using nimbrel::json::to_compact;

namespace {

std::string fold(std::string_view text) {
  auto r = fold_json(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : std::string();
}

std::string unfold(std::string_view text) {
  auto r = unfold_json(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : std::string();
}

}  // namespace

TEST(JsonFold, FoldsUniformArrays) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {R"([{"a":1},{"a":2}])", R"({"__nb_cols__":["a"],"__nb_rows__":[[1],[2]]})"},
      {R"([{"id":1,"name":"a"},{"name":"b","id":2}])",
       R"({"__nb_cols__":["id","name"],"__nb_rows__":[[1,"a"],[2,"b"]]})"},
      {R"([{"b":1,"a":2},{"a":3,"b":4}])", R"({"__nb_cols__":["b","a"],"__nb_rows__":[[1,2],[4,3]]})"},
      {R"([{"k":{"x":1}},{"k":[1,2]}])", R"({"__nb_cols__":["k"],"__nb_rows__":[[{"x":1}],[[1,2]]]})"},
      // Inner arrays fold first, and the outer rows carry the inner frames.
      {R"([{"r":[{"x":1},{"x":2}]},{"r":[{"x":3},{"x":4}]}])",
       R"({"__nb_cols__":["r"],"__nb_rows__":[[{"__nb_cols__":["x"],"__nb_rows__":[[1],[2]]}],)"
       R"([{"__nb_cols__":["x"],"__nb_rows__":[[3],[4]]}]]})"},
      // Folding works anywhere in the document, not only at the root.
      {R"({"data": {"items": [{"a": null}, {"a": true}]}})",
       R"({"data":{"items":{"__nb_cols__":["a"],"__nb_rows__":[[null],[true]]}}})"},
  };
  for (const auto& c : cases) {
    std::string folded = fold(c.in);
    EXPECT_EQ(folded, c.out) << c.in;
    EXPECT_TRUE(round_trips(c.in, folded)) << c.in;
  }
}

TEST(JsonFold, LeavesNonUniformArraysAlone) {
  const char* cases[] = {
      R"([{"a":1}])",                // single item
      R"([{},{}])",                  // empty first object
      R"([{"a":1,"b":2},{"a":3}])",  // member counts differ
      R"([{"a":1},{"b":1}])",        // key missing
      R"([{"a":1},2])",              // not all objects
      R"([1,{"a":1},{"a":1}])",      // first item not an object
      R"([{"__nb_cols__":1},{"__nb_cols__":2}])",  // reserved key in the first item
      R"([{"__nb_rows__":1},{"__nb_rows__":2}])",
      R"([])",
  };
  for (const char* c : cases) EXPECT_EQ(fold(c), to_compact(*parse(c))) << c;
}

TEST(JsonFold, OutputIsCanonicalCompactJson) {
  EXPECT_EQ(fold("{ \"x\" : 1.50e+02 , \"y\" : [ 1 , 2 ] }"), R"({"x":150.0,"y":[1,2]})");
  EXPECT_EQ(fold(""), "");
  EXPECT_EQ(unfold(""), "");
}

TEST(JsonFold, InvalidJsonIsAnError) {
  for (const char* bad : {"{", "[1,]", "nul"}) {
    auto f = fold_json(bad);
    ASSERT_FALSE(f.has_value()) << bad;
    EXPECT_EQ(f.error().message, "invalid json: " + parse(bad).error().message());
    auto u = unfold_json(bad);
    ASSERT_FALSE(u.has_value()) << bad;
    EXPECT_EQ(u.error().message, f.error().message);
  }
}

TEST(JsonFold, UnfoldRecognisesOnlyWellFormedFrames) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {R"({"__nb_cols__":["b","a"],"__nb_rows__":[[1,2],[4,3]]})", R"([{"b":1,"a":2},{"b":4,"a":3}])"},
      {R"({"__nb_rows__":[[1]],"__nb_cols__":["a"]})", R"([{"a":1}])"},  // member order is free
      {R"({"__nb_cols__":[],"__nb_rows__":[]})", "[]"},
      {R"({"__nb_cols__":[],"__nb_rows__":[[],[]]})", "[{},{}]"},
      // A repeated column keeps its first position and takes the later value.
      {R"({"__nb_cols__":["a","b","a"],"__nb_rows__":[[1,2,3]]})", R"([{"a":3,"b":2}])"},
      // Not frames: wrong row length, non-string column, extra member, non-array members.
      {R"({"__nb_cols__":["a"],"__nb_rows__":[[1],[2,3]]})", R"({"__nb_cols__":["a"],"__nb_rows__":[[1],[2,3]]})"},
      {R"({"__nb_cols__":[1],"__nb_rows__":[]})", R"({"__nb_cols__":[1],"__nb_rows__":[]})"},
      {R"({"__nb_cols__":["a"],"__nb_rows__":[[1]],"x":0})", R"({"__nb_cols__":["a"],"__nb_rows__":[[1]],"x":0})"},
      {R"({"__nb_cols__":"a","__nb_rows__":[]})", R"({"__nb_cols__":"a","__nb_rows__":[]})"},
      {R"({"__nb_cols__":["a"],"__nb_rows__":[1]})", R"({"__nb_cols__":["a"],"__nb_rows__":[1]})"},
      // Frames inside a non-frame are still expanded, and so are frames in cells.
      {R"({"__nb_cols__":["a"],"__nb_rows__":[[{"__nb_cols__":["x"],"__nb_rows__":[[1]]}],[2,3]]})",
       R"({"__nb_cols__":["a"],"__nb_rows__":[[[{"x":1}]],[2,3]]})"},
      {R"({"__nb_cols__":["a"],"__nb_rows__":[[{"__nb_cols__":["x"],"__nb_rows__":[[1]]}]]})",
       R"([{"a":[{"x":1}]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(unfold(c.in), c.out) << c.in;
}

// Items whose keys come in other orders than the first item's are matched through an index of the
// columns; each row still takes the first item's column order.
TEST(JsonFold, ItemsInAnyKeyOrder) {
  std::mt19937 rng(3);
  std::vector<std::string> keys;
  for (int k = 0; k < 300; ++k) keys.push_back("key" + std::to_string(k));
  std::string doc = "[";
  std::string rows;
  for (int i = 0; i < 40; ++i) {
    std::vector<int> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    if (i > 0) std::shuffle(order.begin(), order.end(), rng);
    doc += i ? ",{" : "{";
    for (size_t j = 0; j < order.size(); ++j)
      doc += (j ? ",\"" : "\"") + keys[order[j]] + "\":" + std::to_string(i * 1000 + order[j]);
    doc += "}";
    rows += i ? ",[" : "[";
    for (size_t k = 0; k < keys.size(); ++k) rows += (k ? "," : "") + std::to_string(i * 1000 + k);
    rows += "]";
  }
  doc += "]";
  std::string cols;
  for (size_t k = 0; k < keys.size(); ++k) cols += (k ? ",\"" : "\"") + keys[k] + "\"";
  const std::string folded = fold(doc);
  EXPECT_EQ(folded, R"({"__nb_cols__":[)" + cols + R"(],"__nb_rows__":[)" + rows + "]}");
  EXPECT_TRUE(round_trips(doc, folded));

  // Same member count, reordered, but one key that is not a column: no fold.
  for (const char* c : {R"([{"a":1,"b":2,"c":3},{"c":1,"b":2,"x":3}])",
                        R"([{"a":1,"b":2},{"b":1,"c":2},{"a":1,"b":2}])"})
    EXPECT_EQ(fold(c), to_compact(*parse(c))) << c;
}

TEST(JsonFold, RepeatedColumnNamesKeepFirstPositionAndLastValue) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {R"({"__nb_cols__":["a","b","a","c","b","a"],"__nb_rows__":[[1,2,3,4,5,6],)"
       R"([7,8,9,10,11,{"__nb_cols__":["x"],"__nb_rows__":[[1]]}]]})",
       R"([{"a":6,"b":5,"c":4},{"a":[{"x":1}],"b":11,"c":10}])"},
      {R"({"__nb_cols__":["a","a","a"],"__nb_rows__":[[1,2,3],[4,5,6]]})", R"([{"a":3},{"a":6}])"},
      {R"({"__nb_cols__":["b","a","a"],"__nb_rows__":[[1,2,3]]})", R"([{"b":1,"a":3}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(unfold(c.in), c.out) << c.in;
}

TEST(JsonFold, RoundTripsRejectsWhatItCannotRestore) {
  // A source that already holds a frame-shaped object unfolds into something else.
  const char* frame_like = R"({"__nb_cols__":["a"],"__nb_rows__":[[1]]})";
  EXPECT_FALSE(round_trips(frame_like, fold(frame_like)));
  EXPECT_FALSE(round_trips("{", "{}"));
  EXPECT_FALSE(round_trips("{}", "{"));
  EXPECT_FALSE(round_trips(R"([{"a":1},{"a":2}])", R"({"__nb_cols__":["a"],"__nb_rows__":[[1],[3]]})"));
  // Numbers compare by kind: 1 and 1.0 differ.
  EXPECT_FALSE(round_trips("[1]", "[1.0]"));
}

// Property: every generated document without reserved keys folds and comes back equal, and
// unfolding is idempotent on the result.
TEST(JsonFold, RandomDocumentsRoundTrip) {
  size_t folded_count = 0;
  for (uint64_t seed = 0; seed < 3000; ++seed) {
    nimbrel::testing::RandomJson gen(seed);
    std::string src = gen.text(1 + seed % 6);
    std::string folded = fold(src);
    ASSERT_TRUE(round_trips(src, folded)) << "seed " << seed << ": " << src << "\n" << folded;
    auto back = parse(unfold(folded));
    ASSERT_TRUE(back);
    ASSERT_TRUE(nimbrel::json::equals(*back, *parse(src))) << "seed " << seed;
    if (folded.find("__nb_cols__") != std::string::npos) ++folded_count;
  }
  EXPECT_GT(folded_count, 300u);  // the generator really exercises folding
}

// A frame is one level deeper than the array it replaces; at the reader's nesting limit the folded
// text cannot be read back, and the acceptance test refuses it instead of letting it through.
TEST(JsonFold, FoldPastTheNestingLimitFailsRoundTrips) {
  const std::string src = std::string(125, '[') + R"([{"a":[1]},{"a":[2]}])" + std::string(125, ']');
  ASSERT_TRUE(parse(src));
  std::string folded = fold(src);
  EXPECT_FALSE(parse(folded));
  EXPECT_FALSE(round_trips(src, folded));
}
