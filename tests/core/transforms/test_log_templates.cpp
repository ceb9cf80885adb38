#include <gtest/gtest.h>

#include <random>
#include <string>

#include "../../tools/random_json.h"
#include "transforms/log_templates.h"

using namespace nimbrel::log_templates;

namespace {

const std::string kAgents[] = {
    "\"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\"",
    "\"curl/8.5.0\""};

std::string access_log() {
  std::string s;
  for (int i = 0; i < 12; ++i) {
    s += "10.0.0." + std::to_string(i % 3) + " - - [10/Oct/2000:13:55:" + std::to_string(10 + i) +
         " -0700] \"GET /p" + std::to_string(i) + " HTTP/1.1\" 200 " + std::to_string(100 * i + 7) +
         " \"-\" " + kAgents[i % 3 == 2] + "\n";
  }
  return s;
}

// Lines enough that a template saves: the text repeated, then a run of shared lines.
std::string padded(const std::string& text) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += text;
  for (int i = 0; i < 20; ++i) s += "\nservice " + std::to_string(i) + " is up";
  return s;
}

// Encodes, checks the form decodes back exactly, and returns it.
std::string encoded(const std::string& text) {
  auto form = encode(text);
  EXPECT_TRUE(form.has_value()) << text;
  if (!form) return {};
  EXPECT_TRUE(is_form(*form));
  auto back = decode(*form);
  EXPECT_TRUE(back.has_value()) << *form;
  if (back) {
    EXPECT_EQ(*back, text) << *form;
  }
  EXPECT_TRUE(round_trips(text, *form)) << *form;
  return *form;
}

}  // namespace

TEST(LogTemplates, WritesTemplatesListedValuesAndRows) {
  const std::string form = encoded(access_log());
  EXPECT_TRUE(form.starts_with("#log_templates: 1 templates, 2 values, fields split by spaces\n"
                               "#T1 10.0.0.{} - - [10/Oct/2000:13:55:{} -0700] \"GET /{} HTTP/1.1\" 200 {} \"-\" {}\n"
                               "#@1 " + kAgents[0] + "\n"
                               "#@2 " + kAgents[1] + "\n"
                               "T1 0 10 p0 7 @1\n"))
      << form;
  // Tokens keep the ends they share in the template; the final line feed leaves an empty last line.
  EXPECT_TRUE(form.ends_with("\nT1 2 21 p11 1107 @2\n")) << form;
  EXPECT_LT(form.size(), access_log().size() * 3 / 4);
}

TEST(LogTemplates, ExactBytesComeBack) {
  const std::string cases[] = {
      access_log(),
      access_log().substr(0, access_log().size() - 1),  // no final line feed
      // CRLF, tabs and runs of spaces are the template's white space; empty lines stay.
      "a 1  x\r\na 2  y\r\n\r\n\na 3  z\r\na 4  w\r\n",
      // Lines that look like rows, or start with the escape, are kept behind a "\".
      "T1 x\nsrv 1 up\nsrv 2 up\nsrv 3 up\n\\T2\nT3\n",
      // Braces in constants, fields starting with "@", listed values next to "@" literals.
      "{k} @alice said {x}\n{k} @bob said {x}\n{k} @@carol said {x}\n",
      "user=verylongvalue1 @@ ok\nuser=verylongvalue1 @x ok\nuser=verylongvalue1 @1 ok\n"
      "user=verylongvalue2 @ ok\n",
      // Quoted and bracketed tokens that never close, or close twice.
      "\"open a b\n\"open a c\n\"x\" y\" z\n\"x\" y\" w\n[a [b] c] d\n[a [b] c] e\n",
      // A field cut from a longer token that ends in a closing mark must not close an earlier
      // field's unclosed bracket.
      "[a1 x1 <x1]> was done ok\n(b2 y2 <1> was done ok\n[c3 z3 <2> was done ok\n",
      // Tab separated: empty fields, spaces inside fields.
      "1\tGET\t\tMozilla/5.0 (X11)\t-\n2\tGET\t\tMozilla/5.0 (X11)\t-\n3\tPUT\tx\t\t@y\n"
      "4\tPUT\tx\t\t@y\n",
      "same line\nsame line\nsame line",
  };
  encoded(access_log());
  for (const std::string& c : cases) {
    if (encode(c)) encoded(c);
    encoded(padded(c));
  }
}

TEST(LogTemplates, Declines) {
  const std::string cases[] = {
      "",
      "one line only",
      "a 1\nb 2\nc 3\n",  // nothing shared
      "#log_templates: 1 templates, 0 values, fields split by spaces\n#T1 {}\nT1 a\nT1 b\n",
  };
  for (const std::string& c : cases) EXPECT_FALSE(encode(c).has_value()) << c;
}

TEST(LogTemplates, MalformedFormsAreRefused) {
  const std::string head = "#log_templates: 1 templates, 1 values, fields split by spaces\n";
  const std::string cases[] = {
      "#log_templates: 1 templates, 1 values, fields split by spaces",  // no body
      "#log_templates: 0 templates, 0 values, fields split by spaces\nx",
      "#log_templates: 01 templates, 0 values, fields split by spaces\n#T1 a\nx",
      "#log_templates: 1 templates, 0 values, fields split by commas\n#T1 a\nx",
      head + "#T2 {}\n#@1 v\nT1 a",         // templates out of order
      head + "#T1 {\n#@1 v\nT1 a",          // lone brace
      head + "#T1 {}}\n#@1 v\nT1 a",
      head + "#T1 {}\n#@1 v\nT2 a",         // no such template
      head + "#T1 {}\n#@1 v\nT1 @2",        // no such value
      head + "#T1 {}\n#@1 v\nT1 @x",        // "@" not doubled
      head + "#T1 {}\n#@1 v\nT1",           // too few fields
      head + "#T1 {}\n#@1 v\nT1 a b",       // too many
      head + "#T1 {}\n#@1 v\nT01 a",
  };
  for (const std::string& c : cases) {
    auto out = decode(c);
    EXPECT_FALSE(out.has_value()) << c;
    if (!out) {
      EXPECT_EQ(out.error().message, "log_templates: malformed text");
    }
  }
  EXPECT_FALSE(is_form("#log_templates: x"));
  EXPECT_FALSE(is_form("plain text\n"));
}

TEST(LogTemplates, ExpansionIsBounded) {
  const std::string big(1 << 16, 'x');
  std::string form = "#log_templates: 1 templates, 0 values, fields split by spaces\n#T1 " + big + "\n";
  for (int i = 0; i < 1100; ++i) form += "T1\n";
  form += "T1";
  auto out = decode(form);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().message.starts_with("log_templates: expands beyond ")) << out.error().message;
}

TEST(LogTemplates, RoundTripsComparesExactly) {
  const std::string text = access_log();
  const std::string form = encoded(text);
  EXPECT_FALSE(round_trips(text + "x", form));
  EXPECT_FALSE(round_trips(text.substr(1), form));
  EXPECT_FALSE(round_trips(text, form + "\nextra"));
}

// Property: random log-like texts, and texts made of a few shaped lines with random fields,
// come back byte for byte.
TEST(LogTemplates, RandomTextsRoundTrip) {
  size_t encoded_count = 0;
  const char* pieces[] = {" ", "  ", "\t", "\"", "[", "]", "@", "@1", "T1", "\\", "{", "}",
                          "\r", "GET", "10.0.0.1", "\"a b\"", "[x y]", "", "é", "@@"};
  for (uint64_t seed = 0; seed < 1500; ++seed) {
    std::string text;
    if (seed % 2) {
      text = nimbrel::testing::random_log(seed, seed % 40);
    } else {
      std::mt19937_64 rng(seed);
      const int lines = 2 + static_cast<int>(rng() % 30);
      for (int l = 0; l < lines; ++l) {
        text += "host-a svc[" + std::to_string(rng() % 3) + "]:";
        const int n = static_cast<int>(rng() % 6);
        for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
        if (l + 1 < lines || rng() % 2) text += '\n';
      }
    }
    auto form = encode(text);
    if (!form) continue;
    ++encoded_count;
    auto back = decode(*form);
    ASSERT_TRUE(back.has_value()) << "seed " << seed << "\n" << *form;
    ASSERT_EQ(*back, text) << "seed " << seed << "\n" << *form;
  }
  EXPECT_GT(encoded_count, 300u);
}
