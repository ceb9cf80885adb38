/*
 * Checks that compact_schema cuts every array under a key spelled exactly "examples" to at most
 * the given length at any depth, keeps other values and member order, and returns compact text.
 * Input that does not parse yields an error carrying the JSON reader's own message.
 */
#include <gtest/gtest.h>

#include "json/reader.h"
#include "transforms/schema.h"

using nimbrel::schema::compact_schema;

TEST(SchemaCompaction, ShortensEveryExamplesList) {
  // Each case gives the input text, the cap on each examples list, and the exact expected output.
  struct Case { const char* in; size_t max; const char* out; };
  const Case cases[] = {
      {R"({"type":"string","examples":["a","b","c"]})", 1, R"({"type":"string","examples":["a"]})"},
      {R"({"examples":[]})", 1, R"({"examples":[]})"},
      {R"({ "examples" : [ "only" ] })", 1, R"({"examples":["only"]})"},
      {R"({"examples":"not a list"})", 1, R"({"examples":"not a list"})"},
      {R"({"Examples":[1,2]})", 1, R"({"Examples":[1,2]})"},
      {R"({"properties":{"a":{"examples":[1,2]},"b":[{"examples":[3,4]}]}})", 1,
       R"({"properties":{"a":{"examples":[1]},"b":[{"examples":[3]}]}})"},
      // Lists inside kept examples are shortened too; dropped examples are never looked at.
      {R"({"examples":[{"examples":[1,2]},{"x":1}]})", 1, R"({"examples":[{"examples":[1]}]})"},
      {R"({"examples":[1,2,3],"z":{"examples":[4,5,6]}})", 2, R"({"examples":[1,2],"z":{"examples":[4,5]}})"},
      {R"({"examples":[1,2,3]})", 0, R"({"examples":[]})"},
      // Member order and other members stay; the output is compact and canonical.
      {R"({"z":1.50e+02,"examples":[1,2],"a":[{"examples":{"k":[1,2]}}]})", 1,
       R"({"z":150.0,"examples":[1],"a":[{"examples":{"k":[1,2]}}]})"},
      {"[1, 2, 3]", 1, "[1,2,3]"},
  };
  for (const auto& c : cases) {
    auto r = compact_schema(c.in, c.max);
    // ASSERT stops the case here, so a failed result is never dereferenced below.
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(SchemaCompaction, InvalidJsonIsAnError) {
  // Empty input, an unclosed object and a trailing comma.
  for (const char* bad : {"", "{", "[1,]"}) {
    auto r = compact_schema(bad, 1);
    ASSERT_FALSE(r) << bad;
    // The expected text reuses parse's error for the same input, so the check follows the reader's
    // wording.
    EXPECT_EQ(r.error().message, "invalid json: " + nimbrel::json::parse(bad).error().message());
  }
}
