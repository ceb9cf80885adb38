#include <gtest/gtest.h>

#include "../../tools/json_dict_reference.h"
#include "../../tools/random_json.h"
#include "json/reader.h"
#include "json/writer.h"
#include "transforms/json_dict.h"
#include "transforms/json_fold.h"

using namespace nimbrel::json_dict;
using nimbrel::json::parse;

namespace {

const std::string L = "\"abcdefghijklmnopqrstuvwxyz\"";

std::string dict(std::string_view text) {
  auto r = dict_json(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : std::string();
}

std::string undict(std::string_view text) {
  auto r = undict_json(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : std::string();
}

std::string ref(int p) { return "{\"__nb_ref__\":" + std::to_string(p) + "}"; }

}  // namespace

TEST(JsonDict, ReplacesRepeatedLongValues) {
  const std::string X = R"({"id":1,"tag":"some-long-tag-value"})";
  const std::string Y = R"(["a long array of strings","x"])";
  const std::string S22 = "\"abcdefghijklmnopqrstuv\"";  // 24 bytes with quotes
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"{\"a\":" + L + ",\"b\":[" + L + ",\"x\"]}",
       "{\"__nb_dict__\":[" + L + "],\"__nb_data__\":{\"a\":" + ref(0) + ",\"b\":[" + ref(0) + ",\"x\"]}}"},
      // The inner string of a repeated object gets no entry of its own.
      {"[" + X + "," + X + "]", "{\"__nb_dict__\":[" + X + "],\"__nb_data__\":[" + ref(0) + "," + ref(0) + "]}"},
      // Positions follow first appearance.
      {"[" + X + "," + Y + "," + X + "," + Y + "]",
       "{\"__nb_dict__\":[" + X + "," + Y + "],\"__nb_data__\":[" + ref(0) + "," + ref(1) + "," + ref(0) + "," + ref(1) + "]}"},
      {"[" + S22 + "," + S22 + "]", "{\"__nb_dict__\":[" + S22 + "],\"__nb_data__\":[" + ref(0) + "," + ref(0) + "]}"},
      // A value repeated inside a repeated subtree and once outside is still replaced outside.
      {"[[" + L + ",1],[" + L + ",1]," + L + "]",
       "{\"__nb_dict__\":[[" + L + ",1]," + L + "],\"__nb_data__\":[" + ref(0) + "," + ref(0) + "," + ref(1) + "]}"},
      // A repeated whole document: the root itself is counted once, its children twice.
      {"[[" + L + "],[" + L + "]]", "{\"__nb_dict__\":[[" + L + "]],\"__nb_data__\":[" + ref(0) + "," + ref(0) + "]}"},
      // Escapes count in the text length: 20 letters plus a tab is 24 bytes with quotes.
      {"[\"abcdefghijklmnopqrst\\t\",\"abcdefghijklmnopqrst\\t\"]",
       "{\"__nb_dict__\":[\"abcdefghijklmnopqrst\\t\"],\"__nb_data__\":[" + ref(0) + "," + ref(0) + "]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dict(c.in), c.out) << c.in;
    EXPECT_TRUE(round_trips(c.in, c.out)) << c.in;
    EXPECT_TRUE(nimbrel::json::equals(*parse(undict(c.out)), *parse(c.in))) << c.in;
  }
}

TEST(JsonDict, WithoutRepeatsReturnsTheInputByteForByte) {
  const std::string S21 = "\"abcdefghijklmnopqrstu\"";  // 23 bytes with quotes
  const std::string cases[] = {
      "[ " + S21 + " , " + S21 + " ]",
      "{ \"a\" : " + L + " , \"n\" : 1.50e+02 }",
      // Same members in another order are a different text.
      R"([{"a":"some long value here","b":1},{"b":1,"a":"some long value here"}])",
      // Keys are never counted.
      R"({"k":{"abcdefghijklmnopqrstuvwxyz":1},"j":{"abcdefghijklmnopqrstuvwxyz":2}})",
      "[1.0, 1, 1.0, 1, 123456789012345678901234567890]",
  };
  for (const auto& c : cases) EXPECT_EQ(dict(c), c);
  EXPECT_EQ(dict(""), "");
  EXPECT_EQ(undict(""), "");
}

TEST(JsonDict, Errors) {
  auto d = dict_json("{");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, parse("{").error().message());
  auto u = undict_json("[1,");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, "invalid json: " + parse("[1,").error().message());
}

TEST(JsonDict, UndictExpandsOnlyRootFramesAndValidReferences) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {R"({"__nb_dict__":["v"],"__nb_data__":[{"__nb_ref__":0},{"__nb_ref__":5}]})", R"(["v",{"__nb_ref__":5}])"},
      {R"({"__nb_data__":{"__nb_ref__":0},"__nb_dict__":[[1]]})", "[1]"},
      {R"({"__nb_dict__":[1],"__nb_data__":[{"__nb_ref__":-1},{"__nb_ref__":0.0},{"__nb_ref__":"0"},{"__nb_ref__":0,"x":1}]})",
       R"([{"__nb_ref__":-1},{"__nb_ref__":0.0},{"__nb_ref__":"0"},{"__nb_ref__":0,"x":1}])"},
      // Entries are taken as they are: references inside them are not followed.
      {R"({"__nb_dict__":[{"__nb_ref__":1},"x"],"__nb_data__":{"__nb_ref__":0}})", R"({"__nb_ref__":1})"},
      // Not frames: nested, three members, dictionary not an array.
      {R"([{"__nb_dict__":["v"],"__nb_data__":{"__nb_ref__":0}}])", R"([{"__nb_dict__":["v"],"__nb_data__":{"__nb_ref__":0}}])"},
      {R"({"__nb_dict__":["v"],"__nb_data__":1,"x":2})", R"({"__nb_dict__":["v"],"__nb_data__":1,"x":2})"},
      {R"({"__nb_dict__":{},"__nb_data__":1})", R"({"__nb_dict__":{},"__nb_data__":1})"},
      {"{ \"a\" : 1 }", R"({"a":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(undict(c.in), c.out) << c.in;
}

TEST(JsonDict, RoundTripsRejectsReferenceShapedSources) {
  const std::string src = "[{\"__nb_ref__\":0}," + L + "," + L + "]";
  std::string out = dict(src);
  EXPECT_NE(out, src);
  EXPECT_FALSE(round_trips(src, out));
  // A source that is itself a frame, with nothing to replace, comes back unchanged and restores
  // into something else.
  const std::string frame = "{\"__nb_dict__\":[" + L + "],\"__nb_data__\":{\"__nb_ref__\":0}}";
  EXPECT_EQ(dict(frame), frame);
  EXPECT_FALSE(round_trips(frame, frame));
  EXPECT_FALSE(round_trips("[", "[]"));
}

// Integer literals beyond 64 bits that read as the same double are different texts: subtrees
// holding them get entries of their own, and every digit comes back.
TEST(JsonDict, IntegerLiteralsKeepTheirDigits) {
  const std::string a = R"({"n":123456789012345678901234567890,"t":"x"})";
  const std::string b = R"({"n":123456789012345678901234567891,"t":"x"})";
  const std::string src = "[" + a + "," + b + "," + a + "," + b + "]";
  const std::string out = dict(src);
  EXPECT_EQ(out, R"({"__nb_dict__":[)" + a + "," + b + R"(],"__nb_data__":[)" + ref(0) + "," +
                     ref(1) + "," + ref(0) + "," + ref(1) + "]}");
  EXPECT_EQ(out, nimbrel::testing::reference_dict_json(src));
  EXPECT_EQ(undict(out), src);
}

// Differential: the linear-time rewrite gives byte-identical output to the literal one that
// serialises every subtree, and every output restores the source.
TEST(JsonDict, RandomDocumentsMatchTheLiteralRewriteAndRoundTrip) {
  size_t changed = 0;
  for (uint64_t seed = 0; seed < 3000; ++seed) {
    nimbrel::testing::RandomJson gen(seed);
    std::string src = gen.text(1 + seed % 6);
    std::string out = dict(src);
    ASSERT_EQ(out, nimbrel::testing::reference_dict_json(src)) << "seed " << seed << ": " << src;
    ASSERT_TRUE(round_trips(src, out)) << "seed " << seed << ": " << src;
    if (out != src) ++changed;
  }
  EXPECT_GT(changed, 300u);
}

// The runner hands the field fold's tree to the dictionary instead of parsing the fold's text
// again: the two must give the same bytes (the writer's text reads back as the same tree, numbers
// of every kind and integer literals included).
TEST(JsonDict, ParsedTreeOfTheFoldGivesTheSameOutput) {
  for (uint64_t seed = 0; seed < 1500; ++seed) {
    nimbrel::testing::RandomJson gen(seed);
    const nimbrel::json::Value doc = gen.document(1 + seed % 6);
    for (const std::string& src : {nimbrel::json::to_compact(doc), nimbrel::json::to_pretty(doc)}) {
      nimbrel::json::Value folded;
      auto fold_text = nimbrel::json_fold::fold_json(src, &folded);
      ASSERT_TRUE(fold_text.has_value()) << src;
      ASSERT_EQ(*fold_text, *nimbrel::json_fold::fold_json(src)) << src;
      ASSERT_EQ(dict_json_parsed(*fold_text, std::move(folded)), dict(*fold_text))
          << "seed " << seed << ": " << src;
    }
  }
}

// The frame adds a level above the document; at the reader's nesting limit the output cannot be
// read back, and the acceptance test refuses it.
TEST(JsonDict, OutputPastTheNestingLimitFailsRoundTrips) {
  const std::string src = std::string(126, '[') + "[" + L + "," + L + "]" + std::string(126, ']');
  ASSERT_TRUE(parse(src));
  std::string out = dict(src);
  EXPECT_FALSE(parse(out));
  EXPECT_FALSE(round_trips(src, out));
}
