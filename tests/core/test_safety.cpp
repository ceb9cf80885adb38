#include "safety.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tools/random_json.h"
#include "json/reader.h"
#include "json/writer.h"

namespace nimbrel {
namespace {

TEST(JsonStillValid, ExactlyOneDocument) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"  {}  ", true}, {"{} {}", false}, {"", false},     {"  ", false},
      {"3", true},      {"[1,]", false},  {"\"x\"\n", true}, {"{\"a\":1}x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(json_still_valid(c.bytes), c.valid) << c.bytes;
}

TEST(CollectKeyOrder, DepthFirstParentsBeforeChildren) {
  auto doc = json::parse(R"({"a":{"b":1,"c":[{"d":1},{"d":2,"a":3}]},"e":null,"a2":[[{"f":0}]]})");
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string_view> keys;
  collect_key_order(*doc, keys);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"a", "b", "c", "d", "d", "a", "e", "a2", "f"}));
}

TEST(JsonKeyOrderPreserved, ComparesNamesNotValues) {
  struct Case {
    std::string_view before, after;
    bool preserved;
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"c":2}})", R"({"a":5,"b":{"c":"x"}})", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
      {R"([{"a":1},{"a":1}])", R"([{"a":1}])", false},
      {"[1,2]", "3", true},
      {R"({"a":1})", R"({"A":1})", false},
      {R"({"a":{"b":1}})", R"({"a":1,"b":1})", true},  // flat names in the same order
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1})", "{", false},
      {"{", R"({"a":1})", false},
      {R"( { "a" : [ {"x" :1} ] } )", R"({"a":[{"x":1}]})", true},
      {R"({"a\u0062":1})", R"({"ab":1})", true},  // names compare decoded
      // A repeated name keeps its first position and takes the last value, in either document;
      // the names inside the value it replaces are gone.
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})", true},
      {R"({"a":1,"b":2})", R"({"a":1,"a":1,"b":2})", true},
      {R"({"a":{"x":1},"a":{"y":1}})", R"({"a":{"y":1}})", true},
      {R"({"a":{"x":1},"a":{"y":1}})", R"({"a":{"x":1}})", false},
      {R"({"a":1,"b":2})", R"({"b":1,"a":1,"b":2})", false},
      {R"({"a":1,"b":2})", R"({"a":1,"b":2,"a":[{"c":1}]})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_key_order_preserved(c.before, c.after), c.preserved)
        << c.before << " vs " << c.after;
    // The answer of the parse trees' name lists.
    auto a = json::parse(c.before);
    auto b = json::parse(c.after);
    std::vector<std::string_view> names_a, names_b;
    if (a) collect_key_order(*a, names_a);
    if (b) collect_key_order(*b, names_b);
    EXPECT_EQ(c.preserved, a && b && names_a == names_b) << c.before << " vs " << c.after;
  }
}

// Texts whose key lists agree or not only once names are decoded and repeated names resolved:
// the answer must be the parsed documents' answer, whatever their spelling.
TEST(JsonKeyOrderPreserved, DecodedNamesAndRepeatedNames) {
  struct Case {
    std::string_view before, after;
    bool preserved;
  };
  const Case cases[] = {
      {R"({"\u0061":1})", R"({"a":1})", true},
      {R"({"a\/b":1})", R"({"a/b":1})", true},
      {R"({"a":{"x":1},"a":2})", R"({"a":2})", true},  // a repeated name keeps its last value
      {R"({"a":1,"b":2,"a":{"x":1}})", R"({"a":{"x":1},"b":2})", true},
      {R"({"a":1,"a":2})", R"({"a":1,"b":2})", false},
      {R"({"":1})", "{}", false},
      {R"({"":1,"":2})", R"({"":3})", true},
      {R"({"":{}})", R"({"":1})", true},
      {R"({"a":"x]\"{","b":1})", R"({"a":"}","b":[]})", true},
      {R"({"a\\":1})", R"({"a\\":[{"b":"\\"}]})", false},
      {R"(["{\"a\":1}"])", R"([{"a":1}])", false},  // a name spelled inside a string is no name
  };
  for (const Case& c : cases)
    EXPECT_EQ(json_key_order_preserved(c.before, c.after), c.preserved)
        << c.before << " vs " << c.after;
}

std::vector<std::string> key_list(std::string_view text) {
  std::vector<std::string> out;
  auto doc = json::parse(text);
  if (!doc) return out;
  std::vector<std::string_view> keys;
  collect_key_order(*doc, keys);
  return {keys.begin(), keys.end()};
}

// Against the definition on parsed documents, over random documents and their respellings: the
// pretty form, a document written again after parsing, and an unrelated document.
TEST(JsonKeyOrderPreserved, AgreesWithTheParsedKeyLists) {
  testing::RandomJson gen(17);
  for (int i = 0; i < 400; ++i) {
    const std::string a = gen.text(4);
    const std::string b = gen.text(4);
    auto parsed = json::parse(a);
    ASSERT_TRUE(parsed.has_value()) << a;
    std::string spaced = a, wrapped = "[";
    spaced += ' ';
    wrapped += a;
    wrapped += ']';
    for (const std::string& other : {json::to_pretty(*parsed), a, b, spaced, wrapped}) {
      auto other_doc = json::parse(other);
      const bool expected = other_doc.has_value() && key_list(a) == key_list(other);
      EXPECT_EQ(json_key_order_preserved(a, other), expected) << a << " vs " << other;
      EXPECT_EQ(json_key_order_preserved(other, a), expected) << other << " vs " << a;
    }
  }
}

TEST(ProtectedSegmentsPresent, EverySegmentVerbatim) {
  using Segs = std::vector<std::string>;
  struct Case {
    Segs segments;
    std::string_view bytes;
    bool present;
  };
  const Case cases[] = {
      {{}, "", true},
      {{}, "anything", true},
      {{"", "abc"}, "xxabcxx", true},
      {{"abcd"}, "abc", false},
      {{"abc", "xx"}, "xxabcxx", true},
      {{"abc", "zz"}, "xxabcxx", false},
      {{"xxabcxx"}, "xxabcxx", true},
      {{""}, "", true},
      {{std::string("a\0b", 3)}, std::string_view("xa\0bx", 5), true},
      {{"aab"}, "aaab", true},  // overlapping prefix restarts correctly
  };
  for (const Case& c : cases) EXPECT_EQ(protected_segments_present(c.segments, c.bytes), c.present);
}

}  // namespace
}  // namespace nimbrel
