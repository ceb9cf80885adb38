#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "json/pointer.h"
#include "json/quoted.h"
#include "json/reader.h"
#include "json/writer.h"
#include "../../../tools/random_json.h"

using namespace nimbrel::json;

namespace {

std::string roundtrip(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message());
  return v ? to_compact(*v) : std::string();
}

std::string error_of(std::string_view text) {
  auto v = parse(text);
  EXPECT_FALSE(v.has_value()) << text;
  EXPECT_FALSE(validate(text).has_value()) << text;
  return v ? std::string() : v.error().message();
}

}  // namespace

TEST(JsonReader, NumberKinds) {
  struct Case { const char* text; Kind kind; };
  const Case cases[] = {
      {"0", Kind::kUnsigned}, {"-0", Kind::kUnsigned}, {"18446744073709551615", Kind::kUnsigned},
      {"18446744073709551616", Kind::kDouble}, {"-1", Kind::kNegative},
      {"-9223372036854775808", Kind::kNegative}, {"-9223372036854775809", Kind::kDouble},
      {"1.0", Kind::kDouble}, {"1e2", Kind::kDouble}, {"1e-400", Kind::kDouble},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("-9223372036854775808")->as_negative(), std::numeric_limits<int64_t>::min());
}

// Digit runs are read 8 bytes at a time, the last few with one step where 8 bytes remain: every
// run length, ending the text or not, with what may follow a run (including the bytes just outside
// '0'..'9' and bytes whose high nibble is 3 or that carry when 6 is added).
TEST(JsonReader, DigitRunsOfEveryLength) {
  const std::string run = "9876543210123456789";
  for (size_t n = 1; n <= run.size(); ++n) {
    const std::string digits = run.substr(0, n);
    const uint64_t value = std::stoull(digits);
    for (const char* after : {"", "]", ",1]", " ]", "e1]", ".5]", "/", ":", "?", "\xFA"}) {
      for (const char* pad : {"", "        "}) {
        const std::string text = "[" + digits + after + pad;
        auto v = parse(text);
        const bool integer = std::string_view(after) == "]" || std::string_view(after) == ",1]" ||
                             std::string_view(after) == " ]";
        if (integer) {
          ASSERT_TRUE(v) << text;
          EXPECT_EQ(v->as_array()[0].as_unsigned(), value) << text;
          // Fractions of every length read as the correctly rounded double.
          const std::string fraction = "0." + digits;
          auto f = parse("[" + fraction + after + pad);
          ASSERT_TRUE(f) << fraction;
          EXPECT_EQ(f->as_array()[0].as_double(), std::strtod(fraction.c_str(), nullptr))
              << fraction;
        } else if (std::string_view(after) == "e1]" || std::string_view(after) == ".5]") {
          ASSERT_TRUE(v) << text;
          const std::string number = digits + std::string(after, 2);
          EXPECT_EQ(v->as_array()[0].as_double(), std::strtod(number.c_str(), nullptr)) << text;
        } else {
          ASSERT_FALSE(v) << text;
          // The error is reported just past the digits (at the end when the text ends there).
          const size_t column = *after ? n + 2 : text.size();
          EXPECT_TRUE(v.error().message().ends_with("column " + std::to_string(column)))
              << text << ": " << v.error().message();
        }
      }
    }
  }
}

// An integer literal beyond 64 bits reads as a double (for equality) but keeps its digits: both
// writers give it back as it was read, never in the double's shorter form.
TEST(JsonReader, IntegersBeyond64BitsKeepTheirDigits) {
  const char* literals[] = {"18446744073709551616", "-9223372036854775809",
                            "123456789012345678901234567890", "-111111111111111111111111111111",
                            "100000000000000000000000", "99999999999999999999999999999999999"};
  for (const char* literal : literals) {
    auto v = parse(literal);
    ASSERT_TRUE(v) << literal;
    ASSERT_EQ(v->kind(), Kind::kDouble) << literal;
    EXPECT_EQ(v->as_double(), std::strtod(literal, nullptr)) << literal;
    ASSERT_NE(v->integer_literal(), nullptr);
    EXPECT_EQ(*v->integer_literal(), literal);
    EXPECT_EQ(to_compact(*v), literal);
    EXPECT_EQ(to_pretty(*v), literal);
    // Equal to the double of the same value, whatever its text.
    EXPECT_TRUE(equals(*v, Value::from_double(v->as_double()))) << literal;
  }
  EXPECT_EQ(roundtrip("{\"n\": [ 123456789012345678901234567890 , 1.2345678901234568e29 ] }"),
            R"({"n":[123456789012345678901234567890,1.2345678901234568e+29]})");
  // Only integer literals: a fraction or an exponent gives the canonical double form.
  EXPECT_EQ(roundtrip("[123456789012345678901234567890.0,123456789012345678901234567890e0]"),
            "[1.2345678901234568e+29,1.2345678901234568e+29]");
  // Copies share the digits.
  Value copy = *parse("[18446744073709551616]");
  Value again = copy;
  EXPECT_EQ(to_compact(again), "[18446744073709551616]");
  EXPECT_EQ(parse("1")->integer_literal(), nullptr);
  EXPECT_EQ(parse("1.5")->integer_literal(), nullptr);
  EXPECT_EQ(parse("\"x\"")->integer_literal(), nullptr);
}

TEST(JsonReader, DuplicateKeyKeepsFirstPositionAndLastValue) {
  EXPECT_EQ(roundtrip(R"({"b":1,"a":2,"b":3})"), R"({"b":3,"a":2})");
  // Large objects use an index; same rule.
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k5\":\"last\"}";
  auto v = parse(big);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().size(), 100u);
  EXPECT_EQ(v->as_object()[5].second.as_string(), "last");
}

// Siblings usually share their names, which the reader uses to skip the duplicate look-up; a
// repeated name must still be found wherever the names leave the shared shape.
TEST(JsonReader, DuplicateKeyAmongSiblingsOfOneShape) {
  struct Case {
    const char* text;
    const char* compact;
  };
  const Case cases[] = {
      {R"([{"a":1,"b":2},{"a":3,"a":4}])", R"([{"a":1,"b":2},{"a":4}])"},
      {R"([{"a":1,"b":2},{"a":3,"b":4,"a":5}])", R"([{"a":1,"b":2},{"a":5,"b":4}])"},
      {R"([{"a":1,"b":2},{"b":1,"a":2,"b":3}])", R"([{"a":1,"b":2},{"b":3,"a":2}])"},
      {R"([{"a":1,"b":2},{"a":1},{"a":1,"b":2,"a":3}])",
       R"([{"a":1,"b":2},{"a":1},{"a":3,"b":2}])"},
      {R"([{"a":{"x":1}},{"a":{"x":1,"x":2}}])", R"([{"a":{"x":1}},{"a":{"x":2}}])"},
  };
  struct Names : KeyVisitor {
    void key(std::string_view) override {}
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roundtrip(c.text), c.compact) << c.text;
    // The passes that build nothing find the repeat as well.
    std::string out;
    EXPECT_EQ(rewrite_compact(c.text, out), KeyScan::kRepeatedKey) << c.text;
    Names names;
    EXPECT_EQ(visit_keys(c.text, names), KeyScan::kRepeatedKey) << c.text;
  }
  // Past the size where names are indexed: a sibling repeats a name after the shared ones.
  std::string names, shape_twice = "[{";
  for (int i = 0; i < 40; ++i) names += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  shape_twice += names + "},{" + names + ",\"k5\":1}]";
  auto v = parse(shape_twice);
  ASSERT_TRUE(v);
  const Object& second = v->as_array()[1].as_object();
  EXPECT_EQ(second.size(), 40u);
  EXPECT_EQ(second[5].second.as_unsigned(), 1u);
  std::string out;
  EXPECT_EQ(rewrite_compact(shape_twice, out), KeyScan::kRepeatedKey);
}

// A sibling's key is first compared in place with the name its shape has at that position. Keys
// that only begin like that name, spell it with an escape, or stop where the text ends read as
// themselves, as do shapes whose names hold escaped characters.
TEST(JsonReader, SiblingKeysThatOnlyResembleTheShape) {
  struct Case {
    const char* text;
    const char* compact;  // nullptr: an error, `error` below
    const char* error = nullptr;
  };
  const Case cases[] = {
      {R"([{"ab":1},{"a":2}])", R"([{"ab":1},{"a":2}])"},
      {R"([{"a":1},{"ab":2}])", R"([{"a":1},{"ab":2}])"},
      {R"([{"a":1},{"a\"":2}])", R"([{"a":1},{"a\"":2}])"},
      {R"([{"a":1},{"\u0061":2,"\u0061":3}])", R"([{"a":1},{"a":3}])"},
      {R"([{"a\"b":1},{"a\"b":2}])", R"([{"a\"b":1},{"a\"b":2}])"},
      {R"([{"a\\":1,"b":1},{"a\\":2,"b":2}])", R"([{"a\\":1,"b":1},{"a\\":2,"b":2}])"},
      {R"([{"a\nb":1},{"a\nb":2}])", R"([{"a\nb":1},{"a\nb":2}])"},
      {"[{\"\u65e5\u672c\":1},{\"\u65e5\u672c\":2}]", "[{\"\u65e5\u672c\":1},{\"\u65e5\u672c\":2}]"},
      {R"([{"ab":1},{"ab")", nullptr, "EOF while parsing an object at line 1 column 15"},
      {R"([{"ab":1},{"ab)", nullptr, "EOF while parsing a string at line 1 column 14"},
      {"[{\"ab\":1},{\"a\x01\":1}]", nullptr,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
  };
  for (const Case& c : cases) {
    if (c.compact) {
      EXPECT_EQ(roundtrip(c.text), c.compact) << c.text;
    } else {
      EXPECT_EQ(error_of(c.text), c.error) << c.text;
    }
  }
}

// The strict option refuses a repeated name in any object, small or indexed, nested or not, and
// also one spelled with an escape; names that repeat only across objects are fine.
TEST(JsonReader, RejectRepeatedKeysOption) {
  const ParseOptions strict{.reject_repeated_keys = true};
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string big_repeat = big + "\"k5\":0}";
  const std::string big_fine = big + "\"k100\":0}";
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted, and equal to the default reading
  };
  const Case cases[] = {
      {R"({"b":1,"a":2,"b":3})", "repeated object key at line 1 column 14"},
      {R"({"x":{"a":1,"\u0061":2}})", "repeated object key at line 1 column 13"},
      {R"([{"a":1},{"a":2}])", nullptr},
      {R"({"a":{"a":1},"b":{"a":2}})", nullptr},
      {big_repeat, "repeated object key"},
      {big_fine, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto strict_value = parse(c.text, strict);
    ASSERT_TRUE(parse(c.text));  // the default reading is unchanged
    if (!c.error) {
      ASSERT_TRUE(strict_value);
      EXPECT_TRUE(equals(*strict_value, *parse(c.text)));
      continue;
    }
    ASSERT_FALSE(strict_value);
    EXPECT_TRUE(strict_value.error().message().starts_with(c.error)) << strict_value.error().message();
  }
}

TEST(JsonReader, Errors) {
  EXPECT_EQ(error_of(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(error_of("{\"a\":1} x"), "trailing characters at line 1 column 9");
  EXPECT_EQ(error_of("[1,\n2,]"), "trailing comma at line 2 column 3");
  const char* bad[] = {"{}{}", "[01]", "[1.]", "[.5]", "[+1]", "NaN", "[Infinity]", "{'a':1}",
                       "\"\x01\"", "\"\\x\"", "\"\\ud800\"", "\"\\udc00x\"", "\"\xff\"",
                       "\"\xed\xa0\x80\"", "[1e400]", "1e400", "tru", "{\"a\" 1}", "[1 2]", "/*c*/1"};
  for (const char* b : bad) error_of(b);
  // Messages that name the fault: which half of a surrogate pair stands alone, and a byte-order
  // mark, which is invisible in most editors. The validator reports the same.
  struct Case {
    std::string text;
    const char* message;
  };
  const Case named[] = {
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 8"},
      {R"(["\uDFFF"])", "lone trailing surrogate in hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"({"a":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\xEF\xBB\xBF{}", "unexpected byte-order mark (U+FEFF) at line 1 column 1"},
      {"\xEF\xBB\xBF", "unexpected byte-order mark (U+FEFF) at line 1 column 1"},
      {" \xEF\xBB\xBF{}", "expected value at line 1 column 2"},  // only at the very start
  };
  for (const Case& c : named) {
    EXPECT_EQ(error_of(c.text), c.message) << c.text;
    auto checked = nimbrel::json::validate(c.text);
    ASSERT_FALSE(checked.has_value()) << c.text;
    EXPECT_EQ(checked.error().message(), c.message) << c.text;
  }
  // An integer too large even for a double is refused by both the reader and the validator.
  EXPECT_NE(error_of("1" + std::string(400, '0')).find("number out of range"), std::string::npos);
}

TEST(JsonReader, DepthLimit) {
  std::string ok(128, '['), too_deep(129, '[');
  ok += std::string(128, ']');
  too_deep += std::string(129, ']');
  EXPECT_TRUE(parse(ok));
  EXPECT_NE(error_of(too_deep).find("recursion limit exceeded"), std::string::npos);
  // Far deeper input fails the same way, without exhausting the stack.
  std::string huge(1000000, '[');
  EXPECT_FALSE(parse(huge));
}

TEST(JsonReader, VisitKeysInDocumentOrder) {
  struct Names : KeyVisitor {
    std::vector<std::string> seen;
    void key(std::string_view name) override { seen.emplace_back(name); }
  };
  struct Case {
    std::string text;
    KeyScan result;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {R"({"a":{"b":1,"c":[{"d":1},{"d":2}]},"e\u0041":null})", KeyScan::kDone,
       {"a", "b", "c", "d", "d", "eA"}},
      {"[1,2]", KeyScan::kDone, {}},
      // Names repeat across objects, not within one: no stop.
      {R"([{"a":1,"b":2},{"b":1,"a":2}])", KeyScan::kDone, {"a", "b", "b", "a"}},
      {R"({"a":{"x":1,"y":2,"x":3},"b":1})", KeyScan::kRepeatedKey, {"a", "x", "y"}},
      {R"({"a":1,"b":2)", KeyScan::kInvalid, {"a", "b"}},
  };
  for (const Case& c : cases) {
    Names names;
    EXPECT_EQ(visit_keys(c.text, names), c.result) << c.text;
    EXPECT_EQ(names.seen, c.names) << c.text;
  }
  // Objects large enough for the name index: a repeat is found, whatever its distance.
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":0,";
  Names names;
  EXPECT_EQ(visit_keys(big + "\"k99\":1}", names), KeyScan::kRepeatedKey);
  EXPECT_EQ(names.seen.size(), 100u);
  big.back() = '}';
  EXPECT_EQ(visit_keys(big, names), KeyScan::kDone);
}

// The compact form written while reading is the writer's form of the parsed value, byte for byte:
// numbers in their canonical form ("-0", exponents, trailing zeros), strings re-escaped.
TEST(JsonReader, RewriteCompactIsTheWritersForm) {
  const std::string texts[] = {
      R"( { "a" : [ 1 , -0 , -5 , 1.50 , 1e2 , 1E-7 , -0.0 , 2.5e+20 , true , false , null ] } )",
      R"({"s":"plain","e":"\u00e9\n\/\"\\\u001f\ud83d\ude00","k\u0041":{}})",
      "[123456789012345678901234567890,-18446744073709551616,18446744073709551615,"
      "-9223372036854775808,0.1,100000000000000000000.0]",
      "\"top\"", "  42  ", "[]", "{}", "[[[]],{\"a\":[{}]}]", "\n\t[\r\n1\n]\n",
  };
  for (const std::string& text : texts) {
    std::string out = "keep:";
    ASSERT_EQ(rewrite_compact(text, out), KeyScan::kDone) << text;
    EXPECT_EQ(out, "keep:" + to_compact(*parse(text))) << text;
  }
  for (uint64_t seed = 0; seed < 300; ++seed) {
    const Value v = nimbrel::testing::RandomJson(seed).document();
    for (const std::string& text : {to_compact(v), to_pretty(v)}) {
      std::string out;
      ASSERT_EQ(rewrite_compact(text, out), KeyScan::kDone) << text;
      ASSERT_EQ(out, to_compact(v)) << text;
    }
  }
  // A repeated name needs the parsed value; text that does not parse is refused.
  std::string out;
  EXPECT_EQ(rewrite_compact(R"([{"a":1},{"b":1,"b":2}])", out), KeyScan::kRepeatedKey);
  out.clear();
  EXPECT_EQ(rewrite_compact(R"([{"a":1},{"b":1,"c":2}])", out), KeyScan::kDone);
  for (const char* bad : {"", "[1,]", "{\"a\":1", "[1] x", "\xEF\xBB\xBF[]", "[\"\xFF\"]", "[01]"}) {
    out.clear();
    EXPECT_EQ(rewrite_compact(bad, out), KeyScan::kInvalid) << bad;
  }
}

TEST(JsonWriter, CompactForm) {
  EXPECT_EQ(roundtrip(" { \"a\" : [ 1 , -2 , 1.5e2 , true , null ] , \"s\" : \"\\u00e9\\n\\/\" } "),
            "{\"a\":[1,-2,150.0,true,null],\"s\":\"\xC3\xA9\\n/\"}");
  EXPECT_EQ(roundtrip(R"("\u0001\u001f\b\f\t\r\"\\")"), R"("\u0001\u001f\b\f\t\r\"\\")");
  EXPECT_EQ(roundtrip(R"("\ud83d\ude00")"), "\"\xF0\x9F\x98\x80\"");
}

TEST(JsonWriter, Doubles) {
  struct Case { double d; const char* text; };
  const Case cases[] = {
      {0.0, "0.0"}, {-0.0, "-0.0"}, {150.0, "150.0"}, {1.5, "1.5"}, {0.1, "0.1"},
      {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.5e-7, "1.5e-7"}, {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"}, {1e-6, "1e-6"}, {123456.789, "123456.789"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e20, "-2.5e+20"}, {9007199254740993.0, "9007199254740992.0"},
      // Around the limits of the exact 128-bit path, and digits that round across a power of ten.
      {0.1 + 0.2, "0.30000000000000004"}, {0.9999999999999999, "0.9999999999999999"},
      {999999999999999.9, "999999999999999.9"}, {4503599627370495.5, "4503599627370495.5"},
      {4503599627370497.0, "4503599627370497.0"}, {1.0000000000000003e-05, "0.000010000000000000003"},
      {7.629394531249999e-06, "7.629394531249999e-6"}, {-35.85355117558953, "-35.85355117558953"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_double(c.d, out);
    EXPECT_EQ(out, c.text) << c.d;
  }
  std::string out;
  write_double(std::nan(""), out);
  write_double(INFINITY, out);
  EXPECT_EQ(out, "nullnull");
}

TEST(JsonWriter, RandomDoublesReadBack) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double d;
    memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string out;
    write_double(d, out);
    auto v = parse(out);
    ASSERT_TRUE(v) << out;
    ASSERT_EQ(v->kind(), Kind::kDouble) << out;
    ASSERT_EQ(std::signbit(v->as_double()), std::signbit(d)) << out;
    ASSERT_EQ(v->as_double(), d) << out;
  }
}

TEST(JsonWriter, Pretty) {
  auto v = parse(R"({"a":[1,{"b":null}],"c":{},"d":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_pretty(*v),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

TEST(JsonValue, Equality) {
  auto eq = [](const char* a, const char* b) { return equals(*parse(a), *parse(b)); };
  EXPECT_TRUE(eq(R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})"));
  EXPECT_FALSE(eq("1", "1.0"));
  EXPECT_FALSE(eq("[1,2]", "[2,1]"));
  EXPECT_FALSE(eq(R"({"a":1})", R"({"a":1,"b":2})"));
  EXPECT_FALSE(eq(R"({"a":1})", R"({"b":1})"));
  EXPECT_TRUE(eq("-0", "0"));
}

// `matches` gives the answer of parsing the text and comparing with `equals`, whatever the text
// holds: reordered and repeated keys, every number kind, escapes, and text that does not parse.
TEST(JsonValue, MatchesAgreesWithParseAndEquals) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})"},
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},  // the last value of a repeated key counts
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":1})"},
      {R"({"b":3,"a":2,"b":1})", R"({"a":2,"b":3})"},
      {R"({"a":{"x":1},"a":{"x":2}})", R"({"a":{"x":2}})"},
      {R"({"a":1,"a":1})", R"({"a":1,"b":1})"},
      {R"({"a":1})", R"({"a":1,"b":2})"}, {R"({"a":1,"b":2})", R"({"a":1})"},
      {R"({"a":1})", R"({"b":1})"}, {"{}", "{}"}, {"{}", "[]"}, {"[]", "{}"}, {"[]", "[]"},
      {"[1,2]", "[2,1]"}, {"[1,2]", "[1,2,3]"}, {"[1,2,3]", "[1,2]"}, {"[[1],[2]]", "[[1],[2]]"},
      {"1", "1.0"}, {"1.0", "1"}, {"-0", "0"}, {"-0.0", "0.0"}, {"1e2", "100.0"}, {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"}, {"-1", "18446744073709551615"},
      {"123456789012345678901234567890", "123456789012345678901234567891"},
      {"123456789012345678901234567890", "1.2345678901234568e29"},
      {R"("\u00e9\n")", "\"\xC3\xA9\\n\""}, {R"("a\/b")", R"("a/b")"}, {R"("a")", R"("b")"},
      {"true", "true"}, {"true", "false"}, {"false", "false"}, {"null", "null"}, {"null", "0"},
      {R"( [ 1 , { "k" : null } ] )", R"([1,{"k":null}])"},
      {"[1,]", "[1]"}, {R"({"a":1)", R"({"a":1})"}, {"[1] x", "[1]"}, {"", "null"},
      {"\xEF\xBB\xBF" "1", "1"}, {"[\"\xFF\"]", R"(["a"])"},
  };
  for (const Case& c : cases) {
    auto expected = parse(c.expected);
    ASSERT_TRUE(expected) << c.expected;
    auto parsed = parse(c.text);
    EXPECT_EQ(matches(c.text, *expected), parsed && equals(*parsed, *expected))
        << c.text << " against " << c.expected;
  }
  // A large object in another order is matched through an index of its keys.
  std::string forward = "{", backward = "{";
  for (int i = 0; i < 100; ++i) {
    for (auto [text, k] : {std::pair{&forward, i}, std::pair{&backward, 99 - i}}) {
      const std::string n = std::to_string(k);
      text->append(i ? ",\"k" : "\"k").append(n).append("\":").append(n);
    }
  }
  backward += "}";
  EXPECT_TRUE(matches(forward + "}", *parse(backward)));
  EXPECT_FALSE(matches(forward + ",\"k7\":0}", *parse(backward)));
  EXPECT_TRUE(matches(forward + ",\"k7\":7}", *parse(backward)));
  // The reader's depth limit holds.
  std::string deep(129, '['), shallow(128, '[');
  deep += std::string(129, ']');
  shallow += std::string(128, ']');
  EXPECT_FALSE(matches(deep, *parse("[]")));
  EXPECT_TRUE(matches(shallow, *parse(shallow)));
}

TEST(JsonValue, MatchesRandomDocuments) {
  for (uint64_t seed = 0; seed < 300; ++seed) {
    nimbrel::testing::RandomJson gen(seed), other(seed / 2);
    const std::string text = gen.text();
    const Value same = *parse(text);
    ASSERT_TRUE(matches(text, same)) << text;
    ASSERT_TRUE(matches(to_pretty(same), same)) << text;
    const Value different = other.document();
    ASSERT_EQ(matches(text, different), equals(same, different)) << text;
  }
}

TEST(JsonPointer, Resolve) {
  auto v = parse(R"({"a/b":[10,{"~k":true}],"":5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(resolve_pointer(*v, ""), &*v);
  EXPECT_EQ(resolve_pointer(*v, "/a~1b/0")->as_unsigned(), 10u);
  EXPECT_TRUE(resolve_pointer(*v, "/a~1b/1/~0k")->as_bool());
  EXPECT_EQ(resolve_pointer(*v, "/")->as_unsigned(), 5u);
  EXPECT_EQ(resolve_pointer(*v, "/a~1b/01"), nullptr);
  EXPECT_EQ(resolve_pointer(*v, "/a~1b/2"), nullptr);
  EXPECT_EQ(resolve_pointer(*v, "a"), nullptr);
  std::string p;
  append_pointer_token(p, "x/y~z");
  EXPECT_EQ(p, "/x~1y~0z");
}

TEST(JsonQuoted, Form) {
  EXPECT_EQ(quoted_form("XML"), "\"XML\"");
  EXPECT_EQ(quoted_form("a\"b\\c\t\r\n"), "\"a\\\"b\\\\c\\t\\r\\n\"");
  EXPECT_EQ(quoted_form(std::string("\0\x01\x7f", 3)), "\"\\0\\u{1}\\u{7f}\"");
  EXPECT_EQ(quoted_form("e\xCC\x81"), "\"e\\u{301}\"");
  EXPECT_EQ(quoted_form("\xC3\xA9"), "\"\xC3\xA9\"");
}
