#include "transforms/keyed_fold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "transforms/toon_tables.h"

using namespace nimbrel;

namespace {

std::string compact(std::string_view json_text) {
  auto v = json::parse(json_text);
  EXPECT_TRUE(v.has_value()) << json_text;
  return v ? json::to_compact(*v) : std::string();
}

// The two TOON forms, called alike.
struct ToonForm {
  std::optional<std::string> (*encode)(std::string_view json_text);
  bool (*round_trips)(std::string_view json_text, std::string_view toon_text);
  Result<std::string> (*decode)(std::string_view toon_text);
};
constexpr ToonForm kToonForms[] = {
    {keyed_fold::encode, keyed_fold::round_trips, keyed_fold::decode},
    {toon_tables::encode, toon_tables::round_trips, toon_tables::decode},
};

}  // namespace

TEST(KeyedFold, WritesKeyedRecordsAsOneTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // An id repeated as the first field is written once, in the key column; nested records
      // become dotted columns.
      {R"({"variants":{"961":{"item_id":"961","options":{"color":"blue","size":"M"},"price":50.88},)"
       R"("812":{"item_id":"812","options":{"color":"red","size":"XL"},"price":49.5}}})",
       "variants[2]{\"@key=item_id\",options.color,options.size,price}:\n"
       " \"961\",blue,M,50.88\n \"812\",red,XL,49.5"},
      // Without such a field the key column stands alone; the root may be keyed too.
      {R"({"alice":{"age":31,"admin":true},"bob":{"age":27,"admin":null}})",
       "[2]{\"@key\",age,admin}:\n alice,31,true\n bob,27,null"},
      // A column of doubles drops the ".0" of its whole values, named as a float column.
      {R"({"ps":[{"pid":1,"cpu":0.0,"mem":0.5},{"pid":2,"cpu":1.0,"mem":1.0},{"pid":3,"cpu":2.5,"mem":2}]})",
       "ps[3]{pid,\"cpu:float\",mem}:\n 1,0,0.5\n 2,1,1.0\n 3,2.5,2"},
      // Only where every member is a record of the same shape: the root here is not, "c" is.
      {R"({"a":{"x":1},"b":{"x":2},"c":{"k":{"p":1,"q":"1"},"r":{"p":3,"q":"x y"}}})",
       "a:\n x: 1\nb:\n x: 2\nc[2]{\"@key\",p,q}:\n k,1,\"1\"\n r,3,x y"},
  };
  for (const Case& c : cases) {
    auto out = keyed_fold::encode(c.in);
    ASSERT_TRUE(out.has_value()) << c.in;
    EXPECT_EQ(*out, c.out);
    EXPECT_TRUE(keyed_fold::is_form(*out) || out->find('\n') == std::string::npos);
    EXPECT_TRUE(keyed_fold::round_trips(c.in, *out)) << *out;
    auto back = keyed_fold::decode(*out);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, compact(c.in));
  }
}

// What does not fold is written as plain TOON (one space per level) and still comes back.
TEST(KeyedFold, LeavesWhatItCannotFoldAsPlainToon) {
  const char* cases[] = {
      R"({"a":{"x":1}})",                                  // one member
      R"({"a":{"x":1},"b":{"y":1}})",                      // other keys
      R"({"a":{"x":1,"y":2},"b":{"y":2,"x":1}})",          // another order
      R"({"a":{"x":[1]},"b":{"x":[2]}})",                  // an array inside
      R"({"a":{"x":{}},"b":{"x":{}}})",                    // an empty record inside
      R"({"a":{"x.y":1},"b":{"x.y":2}})",                  // a dotted key
      R"({"a":{"@id":1},"b":{"@id":2}})",                  // a key like the key column
      R"({"a":{"v:float":"1"},"b":{"v:float":-1}})",        // a key with the float mark
      R"({"a":{"r":{"v:float":1}},"b":{"r":{"v:float":2}}})",  // also in a nested record
      R"({"@key":"a","n":[{"x":1,"@key":2},{"x":3}]})",    // "@key" that is no key column
      R"({"x:float":1,"y":"a:float"})",                    // ":float" outside arrays of objects
      R"([{"t":0.0},{"t":1}])",                            // an integer among the doubles
      R"({"a":{"x":1},"b":{"y":2},"__nb_dict__":[]})",     // a frame key stays as it is
      R"([1,2,{"a":1}])",
  };
  for (const char* c : cases) {
    auto out = keyed_fold::encode(c);
    ASSERT_TRUE(out.has_value()) << c;
    EXPECT_EQ(out->find("{\"@key"), std::string::npos) << *out;  // no key column
    EXPECT_TRUE(keyed_fold::round_trips(c, *out)) << *out;
    auto back = keyed_fold::decode(*out);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, compact(c));
  }
}

// A document holding what decoding would take for the form's marks is declined.
TEST(KeyedFold, DeclinesDocumentsThatHoldItsMarks) {
  const char* cases[] = {
      R"({"a":{"x":1},"b":{"x":2},"n":[{"@key":1}]})",
      R"({"a":{"x":1},"b":{"x":2},"n":[{"\u0040key":1},{"@key":2}]})",
      R"([{"@key=id":1}])",
      R"([{"t:float":0.0},{"t:float":1.0}])",
      R"([{"x:float":1},{"y":2}])",
      R"({})",  // and an empty object, whose TOON is empty
  };
  for (const char* c : cases) EXPECT_FALSE(keyed_fold::encode(c).has_value()) << c;
}

TEST(KeyedFold, RefusesTablesThatMakeNoObject) {
  const char* cases[] = {
      "[2]{\"@key\",x}:\n  1,1\n  b,2",            // a member name that is no string
      "[2]{\"@key\",x}:\n  a,1\n  a,2",            // the same name twice
      "[2]{\"@key=id\",id.x}:\n  a,1\n  b,2",      // a column inside the elided field
      "[1]{\"@key\",x,x.y}:\n  a,1,2",             // a scalar and a record at one path
      "[3]: 1,2",                                   // not TOON
      "a:\n  b: 1",                                  // TOON, but not as the form writes it
  };
  for (const char* c : cases) EXPECT_FALSE(keyed_fold::decode(c).has_value()) << c;
}

TEST(ToonTables, WritesTheDataItselfAsToon) {
  const std::string in = R"([{"user":"root","pid":1,"cpu":0.0,"tty":null},)"
                         R"({"user":"www","pid":22,"cpu":1.5,"tty":"pts/0"}])";
  auto out = toon_tables::encode(in);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "[2]{user,pid,cpu,tty}:\n  root,1,0.0,null\n  www,22,1.5,pts/0");
  EXPECT_TRUE(toon_tables::round_trips(in, *out));
  EXPECT_FALSE(toon_tables::round_trips(R"([{"pid":1,"user":"root"}])", "[1]{user,pid}:\n  root,1"));
  // Frame keys would be expanded by decoding; an empty object gives empty text.
  EXPECT_FALSE(toon_tables::encode(R"({"__nb_cols__":["a"],"__nb_rows__":[[1]]})").has_value());
  EXPECT_FALSE(toon_tables::encode("{}").has_value());
}

// Records that list the same keys in different orders are no table (a header has one order): both
// forms write them as a list, so every object reads back in its own order.
TEST(KeyedFold, KeepsTheKeyOrderOfEveryRecord) {
  const char* cases[] = {
      R"([{"a":1,"b":2.5},{"b":1.5,"a":2}])",
      R"({"ps":[{"a":1.0,"b":2.5},{"b":1.5,"a":2.0}]})",  // a float column in both orders
  };
  for (const char* c : cases) {
    for (const ToonForm& form : kToonForms) {
      auto out = form.encode(c);
      ASSERT_TRUE(out.has_value()) << c;
      EXPECT_EQ(out->find("]{"), std::string::npos) << *out;  // no table header
      EXPECT_TRUE(form.round_trips(c, *out)) << *out;
      auto back = form.decode(*out);
      ASSERT_TRUE(back.has_value()) << back.error().message;
      EXPECT_EQ(*back, compact(c));
    }
  }
}

namespace {

// Documents built the way keyed records go wrong: a few keys (among them the forms' own marks and
// characters), records that share them in shuffled orders or miss one, names that repeat, nested
// records and arrays, doubles with and without a fraction.
class DocumentMaker {
 public:
  explicit DocumentMaker(unsigned seed) : random_(seed) {}

  std::string document() {
    std::vector<std::string> keys;
    for (int n = pick(4) + 1; n > 0; --n) keys.push_back(pick_of(kKeys));
    std::vector<std::string> records;
    for (int n = pick(5) + 1; n > 0; --n) records.push_back(record(keys, 0));
    std::string doc;
    if (pick(2) == 0) {
      doc = "[" + join(records) + "]";
    } else {
      std::vector<std::string> members;
      for (const std::string& r : records) members.push_back(quoted(pick_of(kNames)) + ":" + r);
      doc = "{" + join(members) + "}";
    }
    return pick(3) == 0 ? R"({"w":)" + doc + R"(,"z":[)" + doc + "]}" : doc;
  }

 private:
  static constexpr const char* kKeys[] = {"a", "b", "c", "d.e", "", "@x", "id", "v:float", "@key"};
  static constexpr const char* kNames[] = {"k0", "k1", "a", "1", "", "x y", "k0"};
  static constexpr const char* kScalars[] = {"0",    "1",     "-1",   "1.0", "2.5", "-0.0",
                                             "1e300", "6.02e23", "null", "true", R"("")", R"("x")",
                                             R"("a,b")", R"("null")", R"("1")", R"(" s ")", R"("-")",
                                             R"("\\")", R"("\"")", R"("@1")", R"("k0")"};

  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  template <size_t N>
  std::string pick_of(const char* const (&items)[N]) {
    return items[pick(static_cast<int>(N))];
  }
  static std::string quoted(const std::string& s) { return "\"" + s + "\""; }
  static std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
    return out;
  }

  std::string value(int depth) {
    const int r = pick(10);
    if (depth < 3 && r < 2) {
      std::vector<std::string> keys;
      for (int n = pick(4); n > 0; --n) keys.push_back(pick_of(kKeys));
      return record(keys, depth + 1);
    }
    if (depth < 3 && r < 3) {
      std::vector<std::string> items;
      for (int n = pick(4); n > 0; --n) items.push_back(value(depth + 1));
      return "[" + join(items) + "]";
    }
    return pick_of(kScalars);
  }

  std::string record(std::vector<std::string> keys, int depth) {
    if (pick(3) == 0) std::shuffle(keys.begin(), keys.end(), random_);
    if (pick(10) == 0 && !keys.empty()) keys.pop_back();
    std::vector<std::string> members;
    for (const std::string& k : keys) members.push_back(quoted(k) + ":" + value(depth));
    return "{" + join(members) + "}";
  }

  std::mt19937 random_;
};

}  // namespace

// Whatever either TOON form writes for a document decodes to its data with every key in order.
TEST(KeyedFold, RandomKeyedDocumentsComeBackExactly) {
  DocumentMaker maker(20261213);
  for (int i = 0; i < 5000; ++i) {
    const std::string doc = maker.document();
    auto parsed = json::parse(doc);
    ASSERT_TRUE(parsed.has_value()) << doc;
    for (const ToonForm& form : kToonForms) {
      auto out = form.encode(doc);
      if (!out) continue;
      ASSERT_TRUE(form.round_trips(doc, *out)) << doc << "\n" << *out;
      auto back = form.decode(*out);
      ASSERT_TRUE(back.has_value()) << doc << "\n" << *out;
      auto value = json::parse(*back);
      ASSERT_TRUE(value && toon_tables::same_in_order(*parsed, *value)) << doc << "\n" << *out;
    }
  }
}
