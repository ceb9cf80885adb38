#include "transforms/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace nimbrel::json {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(MinifyJson, RemovesOnlyWhiteSpaceBetweenTokens) {
  const Case cases[] = {
      {"", ""},
      {"  {\"a\" : [1, 2],  \"b\" : \"x y\" }\n", "{\"a\":[1,2],\"b\":\"x y\"}"},
      {"{\"k\": \"say \\\"hi\\\"  there\"}", "{\"k\":\"say \\\"hi\\\"  there\"}"},
      {"{\"p\": \"C:\\\\\", \"q\": 1}", "{\"p\":\"C:\\\\\",\"q\":1}"},
      {"[1.50e+02, \"\\u00e9\"]", "[1.50e+02,\"\\u00e9\"]"},
      {"{\"b\":1, \"a\":2, \"b\":3}", "{\"b\":1,\"a\":2,\"b\":3}"},
      {" 42 \n", "42"},
      {"\t\r\n[ true ,\tfalse , null ]\r\n", "[true,false,null]"},
      {"{\"a\":1}", "{\"a\":1}"},
      // Non-ASCII text and Unicode white space inside strings pass through untouched.
      {"{ \"k\" : \"caf\xc3\xa9\xc2\xa0 \xe2\x80\x83x\" }", "{\"k\":\"caf\xc3\xa9\xc2\xa0 \xe2\x80\x83x\"}"},
      // A backslash pair followed by a quote: the quote closes the string.
      {"[\"\\\\\" , \"a\\\\\\\"b\" ]", "[\"\\\\\",\"a\\\\\\\"b\"]"},
      {"\"  only a string  \"", "\"  only a string  \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto out = minify_json(c.input);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.expected);
  }
}

TEST(MinifyJson, RejectsWhatIsNotOneJsonValue) {
  for (const char* input : {"{\"a\":1} x", "{\"a\":1,}", "{} {}", "[1,", "   ", "// c\n1", "'a'"}) {
    SCOPED_TRACE(input);
    auto out = minify_json(input);
    ASSERT_FALSE(out.has_value());
    auto reader = validate(input);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(out.error().message(), reader.error().message());
  }
}

// The unchecked form reads only its input and never grows it, whatever it is given.
TEST(MinifyValidJson, StaysInsideInputThatIsNotJson) {
  for (const char* input : {"\"", "\"\\", "\"abc", " \" a \\\" b", "{ \"a\" : \"\\", "\\\"  \"", "x y z"}) {
    SCOPED_TRACE(input);
    const std::string in(input);  // exactly the bytes, so that a read past them shows under ASan
    EXPECT_LE(minify_valid_json(in).size(), in.size());
  }
  EXPECT_EQ(minify_valid_json("\"a b"), "\"a b");  // an open string keeps its spaces
  EXPECT_EQ(minify_valid_json(" a b "), "ab");
}

TEST(IsMinifiedForm, OnlyTheWhiteSpaceOutsideStringsMayGo) {
  const std::string work = "{ \"a b\" : [1, 2],\n  \"q\\\"\" : \"x y\" }";
  EXPECT_TRUE(is_minified_form(work, "{\"a b\":[1,2],\"q\\\"\":\"x y\"}"));
  for (const char* other : {"{\"a b\" :[1,2],\"q\\\"\":\"x y\"}",    // a space kept
                            "{\"ab\":[1,2],\"q\\\"\":\"x y\"}",     // space dropped inside a string
                            "{\"a b\":[12],\"q\\\"\":\"x y\"}",      // a comma dropped
                            "{\"a b\":[1,2],\"q\\\"\":\"x y\"}}",    // a byte more
                            "{\"a b\":[1,2],\"q\\\"\":\"x y\"",      // a byte less
                            "{\"q\\\"\":\"x y\",\"a b\":[1,2]}", ""})  // members swapped
    EXPECT_FALSE(is_minified_form(work, other)) << other;
  EXPECT_TRUE(is_minified_form(" 3 ", "3"));
  EXPECT_TRUE(is_minified_form("\"\\\\\"", "\"\\\\\""));
}

// Random documents: the writer's pretty text, minified, must be exactly its compact text.
Value random_value(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> pick(0, depth > 3 ? 4 : 6);
  static const char* kStrings[] = {"", " ", "a b", "q\"uote", "back\\slash", "tab\there",
                                   "new\nline", "caf\xc3\xa9", "\xe2\x80\x83", "}{][,:"};
  switch (pick(rng)) {
    case 0: return Value();
    case 1: return Value(rng() % 2 == 0);
    case 2: return Value::from_int(static_cast<int64_t>(rng() % 2000) - 1000);
    case 3: return Value::from_double(static_cast<double>(rng() % 100000) / 64.0);
    case 4: return Value::string(kStrings[rng() % std::size(kStrings)]);
    case 5: {
      Array a;
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
        a.push_back(random_value(rng, depth + 1));
      return Value(std::move(a));
    }
    default: {
      Object o;
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
        o.insert_or_assign(std::string(kStrings[rng() % std::size(kStrings)]) + std::to_string(i),
                           random_value(rng, depth + 1));
      return Value(std::move(o));
    }
  }
}

TEST(MinifyJson, PrettyTextMinifiesToCompactText) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 500; ++i) {
    Value v = random_value(rng, 0);
    const std::string pretty = to_pretty(v);
    auto out = minify_json(pretty);
    ASSERT_TRUE(out.has_value()) << pretty;
    EXPECT_EQ(*out, to_compact(v)) << pretty;
    EXPECT_LE(out->size(), pretty.size());
    EXPECT_TRUE(is_minified_form(pretty, *out)) << pretty;
  }
}

}  // namespace
}  // namespace nimbrel::json
