// The TOON block's own rules beyond the published fixtures: number kinds and number text, string
// quoting, the round trip on random documents, the nesting limit, and the strict errors.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "toon/toon.h"

using nimbrel::json::Array;
using nimbrel::json::Kind;
using nimbrel::json::Object;
using nimbrel::json::Value;
namespace toon = nimbrel::toon;

namespace {

std::string encode(const Value& v) {
  auto text = toon::encode(v);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

std::string decode_error(std::string_view text) {
  auto v = toon::decode(text);
  EXPECT_FALSE(v.has_value()) << text << " gave " << (v ? nimbrel::json::to_compact(*v) : "");
  return v ? std::string() : v.error().message();
}

Value nested_arrays(int depth) {
  Value v = Value::from_unsigned(1);
  for (int i = 0; i < depth; ++i) {
    Array a;
    a.push_back(std::move(v));
    a.push_back(Value::from_unsigned(2));  // two items, so each level is a list, not inline
    v = Value(std::move(a));
  }
  return v;
}

}  // namespace

TEST(ToonNumbers, DecodedKindComesFromTheToken) {
  struct Case {
    const char* token;
    Kind kind;
    double value;
  };
  const Case cases[] = {
      {"0", Kind::kUnsigned, 0},         {"-0", Kind::kUnsigned, 0},
      {"42", Kind::kUnsigned, 42},       {"-7", Kind::kNegative, -7},
      {"1.0", Kind::kDouble, 1},         {"-0.0", Kind::kDouble, 0},
      {"1.5000", Kind::kDouble, 1.5},    {"-1E+03", Kind::kDouble, -1000},
      {"0e1", Kind::kDouble, 0},         {"1e-400", Kind::kDouble, 0},
      {"18446744073709551615", Kind::kUnsigned, 18446744073709551615.0},
      {"18446744073709551616", Kind::kDouble, 18446744073709551616.0},
      {"-9223372036854775808", Kind::kNegative, -9223372036854775808.0},
      {"-9223372036854775809", Kind::kDouble, -9223372036854775809.0},
  };
  for (const auto& c : cases) {
    auto v = toon::decode(std::string("v: ") + c.token);
    ASSERT_TRUE(v.has_value()) << c.token;
    const Value& n = *v->get("v");
    EXPECT_EQ(n.kind(), c.kind) << c.token;
    if (n.is_number()) {
      EXPECT_EQ(n.number_as_double(), c.value) << c.token;
    }
    if (n.kind() == Kind::kDouble && c.value == 0) {
      EXPECT_FALSE(std::signbit(n.as_double())) << c.token;
    }
  }
  // Tokens that are not JSON number literals, or overflow a double, stay strings.
  for (const char* token : {"05", "-05", "1.", ".5", "+1", "1e", "0x10", "1e400", "-1e400", "NaN"}) {
    auto v = toon::decode(std::string("v: ") + token);
    ASSERT_TRUE(v.has_value()) << token;
    ASSERT_TRUE(v->get("v")->is_string()) << token;
    EXPECT_EQ(v->get("v")->as_string(), token);
  }
}

// An integer token beyond 64 bits reads as a double that keeps its digits, and is written back
// with them.
TEST(ToonNumbers, IntegersBeyond64BitsKeepTheirDigits) {
  for (const char* token : {"123456789012345678901234567890", "-18446744073709551616",
                            "602214075999999987023872"}) {
    auto v = toon::decode(std::string("v: ") + token);
    ASSERT_TRUE(v.has_value()) << token;
    const Value& n = *v->get("v");
    ASSERT_EQ(n.kind(), Kind::kDouble) << token;
    ASSERT_NE(n.integer_literal(), nullptr) << token;
    EXPECT_EQ(*n.integer_literal(), token);
    EXPECT_EQ(encode(*v), std::string("v: ") + token);
    EXPECT_EQ(nimbrel::json::to_compact(*v), std::string("{\"v\":") + token + "}");
  }
  auto parsed = nimbrel::json::parse("[123456789012345678901234567890]");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(encode(*parsed), "[1]: 123456789012345678901234567890");
}

TEST(ToonNumbers, EncodedInPlainDecimal) {
  struct Case {
    Value value;
    std::string text;
  };
  const double two64 = std::ldexp(1.0, 64);
  const Case cases[] = {
      {Value::from_double(1.5), "1.5"},
      {Value::from_double(0.1), "0.1"},
      {Value::from_double(1.0 / 3), "0.3333333333333333"},
      {Value::from_double(1e-6), "0.000001"},
      {Value::from_double(1e-7), "0.0000001"},
      {Value::from_double(1.5e-7), "0.00000015"},
      {Value::from_double(-2.5e-3), "-0.0025"},
      // An integral double keeps one fractional zero, whatever its magnitude, so it reads back as
      // a double: digits beyond 64 bits alone would read back as a number that keeps its integer
      // digits. The digits are the shortest ones padded with zeros, never the exact binary
      // expansion.
      {Value::from_double(1.0), "1.0"},
      {Value::from_double(10.0), "10.0"},
      {Value::from_double(0.0), "0.0"},
      {Value::from_double(-0.0), "0.0"},
      {Value::from_double(-150.0), "-150.0"},
      {Value::from_double(std::ldexp(1.0, 53)), "9007199254740992.0"},
      {Value::from_double(std::ldexp(1.0, 60)), "1152921504606847000.0"},
      {Value::from_double(1e19), "10000000000000000000.0"},
      {Value::from_double(-1e18), "-1000000000000000000.0"},
      {Value::from_double(std::nextafter(two64, 0.0)), "18446744073709550000.0"},
      {Value::from_double(-1e19), "-10000000000000000000.0"},
      {Value::from_double(-std::ldexp(1.0, 63)), "-9223372036854776000.0"},  // below -2^63
      {Value::from_double(1e20), "100000000000000000000.0"},
      {Value::from_double(1e21), "1000000000000000000000.0"},
      {Value::from_double(1e23), "100000000000000000000000.0"},
      {Value::from_double(6.02214076e23), "602214076000000000000000.0"},
      {Value::from_double(two64), "18446744073709552000.0"},
      {Value::from_double(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value::from_unsigned(18446744073709551615u), "18446744073709551615"},
      {Value::from_unsigned(9007199254740993u), "9007199254740993"},
      {Value::from_negative(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.value), c.text);
  std::string largest = encode(Value::from_double(std::numeric_limits<double>::max()));
  EXPECT_EQ(largest, "17976931348623157" + std::string(292, '0') + ".0");
  std::string smallest = encode(Value::from_double(std::numeric_limits<double>::denorm_min()));
  EXPECT_EQ(smallest, "0." + std::string(323, '0') + "5");
  // Every double written reads back as the same double. Non-integral ones keep the text they
  // always had, the shortest fixed form.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    // Every fourth draw is scaled to an integral value of up to 70 bits; zero has no exponent.
    if (i % 4 == 0 && d != 0) {
      d = std::trunc(std::ldexp(d, -std::ilogb(d) + static_cast<int>(rng() % 70)));
    }
    const std::string text = encode(Value::from_double(d));
    auto back = toon::decode(text);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->kind(), Kind::kDouble) << text;
    EXPECT_EQ(back->as_double(), d == 0 ? 0.0 : d) << text;
    EXPECT_EQ(back->integer_literal(), nullptr) << text;  // a double, not integer digits
    if (std::trunc(d) != d) {
      char fixed[512];
      auto r = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
      EXPECT_EQ(text, std::string(fixed, r.ptr));
    }
  }
}

TEST(ToonStrings, QuotedExactlyWhenABareTokenWouldReadDifferently) {
  struct Case {
    const char* value;
    const char* text;
  };
  const Case cases[] = {
      {"hello world", "hello world"}, {"a-b", "a-b"},         {"2024-01-15", "2024-01-15"},
      {"05a", "05a"},                 {"#tag", "#tag"},       {"+1", "+1"},
      {"1.", "1."},                   {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\x01" "b", "a\x01" "b"},     // control characters other than LF, CR, TAB stay raw
      {"", "\"\""},                   {" x", "\" x\""},       {"x\t", "\"x\\t\""},
      {"true", "\"true\""},           {"null", "\"null\""},   {"-3.14", "\"-3.14\""},
      {"1E5", "\"1E5\""},             {"007", "\"007\""},     {"-", "\"-\""},
      {"- item", "\"- item\""},       {"a,b", "\"a,b\""},     {"a:b", "\"a:b\""},
      {"[x]", "\"[x]\""},             {"{x}", "\"{x}\""},     {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\p", "\"C:\\\\p\""},       {"a\r\nb", "\"a\\r\\nb\""},
      // White space at the ends as JavaScript's trim sees it: U+00A0 and U+3000.
      {"x\xC2\xA0", "\"x\xC2\xA0\""}, {"\xE3\x80\x80x", "\"\xE3\x80\x80x\""},
  };
  for (const auto& c : cases) {
    Object o;
    o.push_back_unchecked("k", Value::string(c.value));
    EXPECT_EQ(encode(Value(std::move(o))), std::string("k: ") + c.text) << c.value;
    auto back = toon::decode(std::string("k: ") + c.text);
    ASSERT_TRUE(back.has_value()) << c.value;
    EXPECT_EQ(back->get("k")->as_string(), c.value);
  }
  // A pipe needs quotes only where it is the delimiter.
  Array a;
  a.push_back(Value::string("a|b"));
  a.push_back(Value::string("c,d"));
  EXPECT_EQ(encode(Value(a)), "[2]: a|b,\"c,d\"");
  auto piped = toon::encode(Value(a), {.indent = 2, .delimiter = '|'});
  EXPECT_EQ(*piped, "[2|]: \"a|b\"|c,d");
  // Keys are bare only as identifiers, in headers too.
  Object keys;
  keys.push_back_unchecked("a.b", Value::from_unsigned(1));
  keys.push_back_unchecked("my-key", Value(a));
  keys.push_back_unchecked("", Value::from_unsigned(2));
  EXPECT_EQ(encode(Value(std::move(keys))), "a.b: 1\n\"my-key\"[2]: a|b,\"c,d\"\n\"\": 2");
}

// Random documents, integral doubles included, read back equal.
TEST(ToonRoundTrip, RandomDocuments) {
  std::mt19937 rng(11);
  const std::string pieces[] = {"a", "Z", "0", "7", " ", "-", ":", ",", "|", "\"", "\\", "[", "]",
                                "{", "}", "\t", "\n", "\r", "\x01", "#", ".", "e", "\xC3\xA9",
                                "\xF0\x9F\x9A\x80", "\xC2\xA0", "true", "null", "- "};
  auto text = [&] {
    std::string s;
    for (int n = rng() % 6; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  std::function<Value(int)> value = [&](int depth) -> Value {
    int r = static_cast<int>(rng() % 10);
    if (depth > 5 || r < 3) {
      switch (rng() % 6) {
        case 0: return Value::string(text());
        case 1: return Value::from_unsigned(rng());
        case 2: return Value::from_int(-static_cast<int64_t>(rng() % 100000) - 1);
        case 3: {
          const double d = (static_cast<double>(rng()) + 0.5) / (1 + rng() % 1000);
          return Value::from_double(rng() % 2 ? std::trunc(d) : d);
        }
        case 4: return Value(rng() % 2 == 0);
        default: return Value();
      }
    }
    if (r < 6) {
      Object o;
      for (int n = rng() % 4; n > 0; --n) o.insert_or_assign(text(), value(depth + 1));
      return Value(std::move(o));
    }
    if (r < 8) {  // rows of a would-be table
      Array rows;
      std::vector<std::string> keys = {text(), text()};
      for (int n = 1 + rng() % 3; n > 0; --n) {
        Object row;
        for (const auto& k : keys) row.insert_or_assign(k, value(depth + 4));
        rows.emplace_back(std::move(row));
      }
      return Value(std::move(rows));
    }
    Array a;
    for (int n = rng() % 4; n > 0; --n) a.push_back(value(depth + 1));
    return Value(std::move(a));
  };
  for (int i = 0; i < 3000; ++i) {
    Value v = value(0);
    auto t = toon::encode(v);
    ASSERT_TRUE(t.has_value());
    auto back = toon::decode(*t);
    ASSERT_TRUE(back.has_value()) << *t << "\n" << back.error().message();
    EXPECT_TRUE(nimbrel::json::equals(*back, v)) << nimbrel::json::to_compact(v) << "\n" << *t;
  }
}

TEST(ToonLimits, NestingIsBoundedBothWays) {
  // 128 levels, the JSON reader's bound, go through; 129 do not.
  auto text = toon::encode(nested_arrays(128));
  ASSERT_TRUE(text.has_value());
  auto back = toon::decode(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(nimbrel::json::equals(*back, nested_arrays(128)));
  auto deeper = toon::encode(nested_arrays(129));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().message, "nesting deeper than 128 levels");

  // Hostile depth: nested objects and nested list items thousands of levels deep fail
  // cleanly instead of exhausting the stack.
  std::string objects, lists = "a[1]:\n";
  for (int i = 0; i < 3000; ++i) {
    objects += std::string(2 * i, ' ') + "k:\n";
    lists += std::string(2 * (i + 1), ' ') + "- [1]:\n";
  }
  // The root object is level 1, so line 128 opens level 129.
  EXPECT_EQ(decode_error(objects), "nesting deeper than 128 levels at line 128");
  EXPECT_NE(decode_error(lists).find("nesting deeper than 128 levels"), std::string::npos);
  // List items that are objects whose first member is again an array: two levels per item.
  std::string mixed = "a[1]:\n";
  for (int i = 0; i < 200; ++i) mixed += std::string(2 * (2 * i + 1), ' ') + "- k[1]:\n";
  EXPECT_NE(decode_error(mixed).find("nesting deeper than"), std::string::npos);
  // A huge declared length is only compared, never allocated.
  EXPECT_EQ(decode_error("a[999999999999999]: 1"), "expected 999999999999999 inline values, found 1 at line 1");
  EXPECT_EQ(decode_error("a[9999999999999999]: 1"), "array length too large at line 1");
}

TEST(ToonStrict, ErrorsNameTheProblemAndTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"tags[2]: a,b,c", "expected 2 inline values, found 3 at line 1"},
      {"items[2]:\n  - 1", "expected 2 list items, found 1 at line 1"},
      {"t[2]{a,b}:\n  1,2\n  3", "expected 2 values in the row, found 1 at line 3"},
      {"t[1]{a}:\n  1\n  2", "expected 1 rows, found 2 at line 1"},
      {"a: \"x\\y\"", "invalid escape sequence \\y at line 1"},
      {"a: \"x\\u0041\"", "invalid escape sequence \\u at line 1"},
      {"a: \"open", "unterminated string at line 1"},
      {"a: \"x\" y", "unexpected characters after a closing quote at line 1"},
      {"a:\n  user", "missing colon after key at line 2"},
      {"hello\nworld", "missing colon after key at line 1"},
      {"a:\n   b: 1", "indentation is not a multiple of 2 spaces at line 2"},
      {"a:\n\tb: 1", "tab in indentation at line 2"},
      {"items[2]:\n  - a\n\n  - b", "blank line inside an array at line 3"},
      {"a: 1\na: 2", "duplicate key \"a\" at line 2"},
      {"t[1]{a,a}:\n  1,2", "duplicate field name \"a\" at line 1"},
      {"a:\n    b: 1", "unexpected indentation at line 2"},
      {"  a: 1", "unexpected indentation at line 1"},
      {"[1]: 1\nb: 2", "unexpected content after the root array at line 2"},
      {"a[03]: x,y,z", "invalid array length in header at line 1"},
      {"a[2] : x,y", "expected ':' after the array header at line 1"},
      {"a [2]: x,y", "space before an array header's bracket at line 1"},
      {"a[2\t]{x,y}:\n  1\t2", "invalid unquoted key \"x,y\" at line 1"},
      {"t[1]{a}: 1", "unexpected values after a table header at line 1"},
      {"my key: 1", "invalid unquoted key \"my key\" at line 1"},
      {"{\"a\":1}", "invalid unquoted key \"{\\\"a\\\"\" at line 1"},
      {"[1,2]", "unquoted root value starting with '[' or '{' at line 1"},
      {"{}", "unquoted root value starting with '[' or '{' at line 1"},
      {"a: \xFF", "invalid utf-8 sequence of 1 bytes from index 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.message) << c.text;
}

TEST(ToonStrict, LenientWhereTheFormatIs) {
  struct Case {
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"", "{}"},
      {"\n\n", "{}"},
      {"42", "42"},
      {"hello world", "\"hello world\""},
      {"\"[1,2]\"", "\"[1,2]\""},
      {"true", "true"},
      {"a: 1\n\nb:\n  c: x  \n", "{\"a\":1,\"b\":{\"c\":\"x\"}}"},
      {"a: \"[2]: x\"", "{\"a\":\"[2]: x\"}"},
      {"key: foo [2]: bar", "{\"key\":\"foo [2]: bar\"}"},
      {"\"\\t:x\": v", "{\"\\t:x\":\"v\"}"},
      {"a: []", "{\"a\":\"[]\"}"},
      {"a.b: 1", "{\"a.b\":1}"},
      {"t[2]{a,b}:\n  1 , x \n  2,\"y\"\nn: 1", "{\"t\":[{\"a\":1,\"b\":\"x\"},{\"a\":2,\"b\":\"y\"}],\"n\":1}"},
      {"p[2|]: a,b|c", "{\"p\":[\"a,b\",\"c\"]}"},
      {"l[2]:\n  - [1]{x}:\n    1\n  -", "{\"l\":[[{\"x\":1}],{}]}"},
  };
  for (const auto& c : cases) {
    auto v = toon::decode(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    EXPECT_EQ(nimbrel::json::to_compact(*v), c.json) << c.text;
  }
}
