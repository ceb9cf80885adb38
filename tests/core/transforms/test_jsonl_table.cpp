#include "transforms/jsonl_table.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../../tools/random_json.h"

using namespace nimbrel;

namespace {

std::string lines(std::initializer_list<std::string_view> ls) {
  std::string s;
  for (std::string_view l : ls) {
    s += l;
    s += '\n';
  }
  return s;
}

void expect_round_trip(const std::string& text, const std::string& table) {
  auto back = jsonl_table::decode(table);
  ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << table;
  EXPECT_EQ(*back, text) << table;
  EXPECT_TRUE(jsonl_table::round_trips(text, table));
}

}  // namespace

TEST(JsonLinesTable, WritesRecordsAsRows) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // Union of keys in first-seen order; missing cells empty, null written; trailing missing
      // cells left out; strings bare unless they would read as something else.
      {lines({R"({"t":1,"act":"run","test":"A"})", R"({"t":2,"act":"out","out":null})",
              R"({"t":3,"act":"pass","test":"A","out":"1,5"})"}),
       "#jsonl-table: t,act,test,out\n1,run,A\n2,out,,null\n3,pass,A,\"1,5\"\n"},
      // Strings that would read as numbers, literals or containers keep their quotes; number
      // spelling is kept.
      {lines({R"({"v":"12","w":1.50})", R"({"v":"true","w":-0})", R"({"v":"[x","w":1E5})"}),
       "#jsonl-table: v,w\n\"12\",1.50\n\"true\",-0\n\"[x\",1E5\n"},
      // A common start and end of a string column is written once in the header.
      {lines({R"({"ts":"2024-05-01T10:00:01Z","msg":"ok\n"})",
              R"({"ts":"2024-05-01T10:00:02Z","msg":"retry, later\n"})"}),
       "#jsonl-table: ts=\"2024-05-01T10:00:…\",msg=\"…\\n\"\n01Z,ok\n02Z,\"retry, later\"\n"},
      // Nested objects become dotted columns; a key that is not plain is quoted as written.
      {lines({R"({"id":1,"req":{"path":"/a","ms":3},"a.b":true})",
              R"({"id":2,"req":{"path":"/b","ms":4},"a.b":false})"}),
       "#jsonl-table: id,req.path,req.ms,\"a.b\"\n1,/a,3,true\n2,/b,4,false\n"},
      // Python's spacing; lines in another spacing, or not records, are kept verbatim.
      {lines({R"({"a": 1, "b": [1, 2]})", R"({"a": 2, "b": []})", R"({"a":3})", "plain text", "",
              "{}"}),
       "#jsonl-table spaced: a,b\n1,[1, 2]\n2,[]\n> {\"a\":3}\n> plain text\n\n> {}\n"},
  };
  for (const Case& c : cases) {
    auto table = jsonl_table::encode(c.in);
    ASSERT_TRUE(table.has_value()) << c.in;
    EXPECT_EQ(*table, c.out);
    expect_round_trip(c.in, *table);
  }
}

TEST(JsonLinesTable, WritesWideRepetitiveRecordsByColumn) {
  std::string text;
  for (int i = 0; i < 20; ++i)
    text += R"({"version":6,"host":"web-1","conn":{"active":)" + std::to_string(i % 3) +
            R"(,"idle":29},"peers":[{"id":0,"up":true},{"id":1,"up":false}]})" + "\n";
  auto table = jsonl_table::encode(text);
  ASSERT_TRUE(table.has_value());
  // Nested names as a tree: a parent's line, then its fields indented one space further.
  EXPECT_TRUE(table->starts_with(
      "#jsonl-columns: 20 records\nversion = 6\nhost = web-1\nconn\n active: 0,1,2,0,"))
      << *table;
  EXPECT_NE(table->find("\n idle = 29\npeers[0]\n id = 0\n up = true\npeers[1]\n id = 1\n"),
            std::string::npos)
      << *table;
  expect_round_trip(text, *table);
  text.pop_back();  // without the final line feed
  expect_round_trip(text, *jsonl_table::encode(text));
}

TEST(JsonLinesTable, KeepsLinesThatATableCannotHoldVerbatim) {
  const std::string cases[] = {
      lines({R"({"a":1,"b":2})", R"({"b":3,"a":4})", R"({"a":5,"b":6})"}),  // keys out of order
      lines({R"({"a":1,"b":2})", R"({"a":1,"a":2})", R"({"a":5,"b":6})"}),  // a repeated key
      // a repeated key whose values are objects with different keys
      lines({R"({"a": 1, "b": {"c": [1, 2]}})", R"({"a": 2, "b": {"c(": []}, "b": {"c": [1, 2]}})",
             R"({"a": 3, "b": {"c(": []}})"}),
      lines({R"({"a":{"x":1},"b":{"x":2}})", R"({"a":{"x":3},"b":{"x":4}})"}),  // same key, two objects
      lines({R"({"a":1,"b":2})", R"({"a":01})", R"({"a":"\x"})", R"({"a":1} )", R"({"a":5})"}),
      lines({R"({"a":1})", "> quoted", "#jsonl-table: a", R"({"a":"> b","c":"…"})", R"({"a":2})"}),
      lines({R"({"k":"\u00e9\/\"","n":1})", R"({"k":"\\n","n":2})", R"({"":0,"n":3})"}),
  };
  for (const std::string& text : cases) {
    auto table = jsonl_table::encode(text);
    ASSERT_TRUE(table.has_value()) << text;
    expect_round_trip(text, *table);
  }
}

TEST(JsonLinesTable, DeclinesTextThatIsNotJsonLines) {
  const std::string cases[] = {
      "",
      lines({R"({"a":1})"}),                                         // one record
      lines({"2024-05-01 INFO start", "2024-05-01 INFO stop", R"({"a":1})", R"({"a":2})"}),
      lines({"[1,2]", "[3,4]", "[5,6]"}),                            // arrays, not records
  };
  for (const std::string& text : cases) EXPECT_FALSE(jsonl_table::encode(text).has_value()) << text;
}

TEST(JsonLinesTable, RefusesMalformedTables) {
  const std::string cases[] = {
      "#jsonl-table: a",                        // no body line
      "#jsonl-table: \n1",                      // no columns
      "#jsonl-table: a\n1,2",                   // more cells than columns
      "#jsonl-table: a,b\n,",                   // a row without cells
      "#jsonl-table: a[0],a.b\n1,2",            // an array and an object at one path
      "#jsonl-table: a[1]\n1",                  // an array starting at 1
      "#jsonl-table: a=\"x\"\n1",               // a template without its place
      "#jsonl-table: a\n\"open",                // an unterminated string
      "#jsonl-columns: 2 records\na: 1",        // fewer cells than records
      "#jsonl-columns: 1 records\na: 1,2",      // more cells than records
      "#jsonl-columns: 1 records\n a = 1",      // indented below no parent
      "#jsonl-columns: 1 records\na\n  b = 1",  // indented two levels below its parent
      "#jsonl-columns: 99999999 records\na = \"a long constant value\"",  // expands too far
      "#jsonl-other: a\n1",
  };
  for (const std::string& table : cases)
    EXPECT_FALSE(jsonl_table::decode(table).has_value()) << table;
}

// Random records in both spellings, mixed with lines of other kinds: whatever the encoder writes
// decodes to the text exactly.
TEST(JsonLinesTable, RandomLinesRoundTrip) {
  std::mt19937_64 rng(7);
  const char* const extras[] = {"", "not json", "{}", "{\"a\":1", "> x", "[1]", "{\"a\": 1,\"b\":2}"};
  for (uint64_t seed = 0; seed < 300; ++seed) {
    nimbrel::testing::RandomJson gen(seed);
    std::string text;
    const int n = 2 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      if (rng() % 8 == 0) {
        text += extras[rng() % std::size(extras)];
      } else {
        std::string value = gen.text(3);
        text += R"({"seq":)" + std::to_string(i) + R"(,"v":)" + value;
        if (rng() % 2) text += R"(,"when":"2024-01-0)" + std::to_string(rng() % 9) + "T\"";
        text += "}";
      }
      if (i + 1 < n || rng() % 2) text += '\n';
    }
    auto table = jsonl_table::encode(text);
    if (!table) continue;
    expect_round_trip(text, *table);
  }
}
