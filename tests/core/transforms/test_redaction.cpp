// Secret redaction: placeholders, counting across shapes, lossy decoding, and JSON text.
#include "transforms/redaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../../tools/random_json.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "match/secrets.h"
#include "toon/lexical.h"
#include "utf8/utf8.h"

namespace nimbrel {
namespace {

using match::contains_secret;
using match::contains_secret_in_text;
using match::contains_secret_through_escapes;

const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
const std::string kApiKey = "sk-abcdefghijklmnopqrstuvwxyz012345";
const std::string kAwsKey = "AKIAIOSFODNN7EXAMPLE";

struct Case {
  std::string input;
  std::string output;
  std::size_t count;
};

void PrintTo(const Case& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

class RedactTable : public ::testing::TestWithParam<Case> {};

TEST_P(RedactTable, ReplacesAndCounts) {
  const Case& c = GetParam();
  const RedactionResult r = redact(c.input);
  EXPECT_EQ(r.text, c.output);
  EXPECT_EQ(r.count, c.count);
  EXPECT_EQ(contains_secret_in_text(c.input), c.count > 0);
  for (char line_break : std::string_view("\n\r\v\f"))  // never part of a match
    EXPECT_EQ(std::ranges::count(r.text, line_break), std::ranges::count(c.input, line_break));
}

INSTANTIATE_TEST_SUITE_P(
    Placeholders, RedactTable,
    ::testing::Values(
        Case{"", "", 0}, Case{"nothing to see here", "nothing to see here", 0},
        Case{"{\"t\":\"" + kJwt + "\"}", "{\"t\":\"[REDACTED:jwt]\"}", 1},
        Case{"key " + kApiKey + "!", "key [REDACTED:api_key]!", 1},
        Case{"id " + kAwsKey + "XYZ", "id [REDACTED:aws_key]XYZ", 1},
        // The scheme is the expanded group; the host stays.
        Case{"https://user:pw@example.com/x", "https://[REDACTED-BASIC-AUTH]@example.com/x", 1},
        Case{"http://u:p@h and https://v:q@i",
             "http://[REDACTED-BASIC-AUTH]@h and https://[REDACTED-BASIC-AUTH]@i", 2},
        // The bearer placeholder always says "Bearer" and one space.
        Case{"Authorization: bEaReR\t\t abc==;", "Authorization: Bearer [REDACTED:bearer_token];",
             1},
        Case{"bearer\xE2\x80\x83tok", "Bearer [REDACTED:bearer_token]", 1}));

INSTANTIATE_TEST_SUITE_P(
    Ordering, RedactTable,
    ::testing::Values(
        // A token already replaced by an earlier shape is counted once: the bracket of the
        // placeholder is no bearer token character.
        Case{"Authorization: Bearer " + kJwt, "Authorization: Bearer [REDACTED:jwt]", 1},
        Case{kJwt + " " + kApiKey + " " + kAwsKey + " https://a:b@c Bearer t",
             "[REDACTED:jwt] [REDACTED:api_key] [REDACTED:aws_key] "
             "https://[REDACTED-BASIC-AUTH]@c Bearer [REDACTED:bearer_token]",
             5},
        // Each shape runs on the output of the one before: the user:password part goes first,
        // and the bearer pattern then takes the scheme as its token.
        Case{"Bearer https://u:p@h",
             "Bearer [REDACTED:bearer_token]://[REDACTED-BASIC-AUTH]@h", 2},
        // A JWT's last segment runs on into a key prefix, so the JWT takes the key.
        Case{"eyJa.b." + kApiKey, "[REDACTED:jwt]", 1},
        Case{"Bearer Bearer Bearer x",
             "Bearer [REDACTED:bearer_token] Bearer [REDACTED:bearer_token]", 2}));

INSTANTIATE_TEST_SUITE_P(
    UrlsAndLines, RedactTable,
    ::testing::Values(
        // The user-info goes up to the last '@' before the host; schemes in any letter case.
        Case{"https://john@corp.com:Hunter2pw@git.corp.com",
             "https://[REDACTED-BASIC-AUTH]@git.corp.com", 1},
        Case{"https://admin:p@ssw0rd@db", "https://[REDACTED-BASIC-AUTH]@db", 1},
        Case{"HTTPS://admin:hunter2@host", "HTTPS://[REDACTED-BASIC-AUTH]@host", 1},
        // A bearer token is on the keyword's line: the next line's key stays.
        Case{"token_type: bearer\nexpires_in: 3600\n", "token_type: bearer\nexpires_in: 3600\n",
             0},
        Case{"Bearer\r\nabc\nBearer  xyz\n", "Bearer\r\nabc\nBearer [REDACTED:bearer_token]\n",
             1}));

INSTANTIATE_TEST_SUITE_P(
    ThroughEscapes, RedactTable,
    ::testing::Values(
        // JSON lines, a log quoting a JSON writer: the credential is seen through the escapes and
        // the bytes that spell it go, escapes whole; the scheme stays as spelled.
        Case{R"({"db":"https:\/\/admin:hunter2@db.internal"})",
             R"({"db":"https:\/\/[REDACTED-BASIC-AUTH]@db.internal"})", 1},
        Case{R"(connect https:\u002F\u002Fu:p@h now)",
             R"(connect https:\u002F\u002F[REDACTED-BASIC-AUTH]@h now)", 1},
        Case{R"({"Authorization":"Bearer ya29.a0AfH6SM\/bx7Qk9sEcReT"})",
             R"({"Authorization":"Bearer [REDACTED:bearer_token]"})", 1},
        Case{R"(auth="Bearer ya29\u0041b\u002Bc\u003D" next)",
             R"(auth="Bearer [REDACTED:bearer_token]" next)", 1},
        Case{R"(key s\u006B\u002dabcdefghijklmnopqrstuvwxyz012345!)", "key [REDACTED:api_key]!", 1},
        // An escaped line break is a line break once decoded: the token is not on the keyword's
        // line.
        Case{R"("token_type: bearer\nexpires_in: 3600")",
             R"("token_type: bearer\nexpires_in: 3600")", 0},
        // Escapes that spell nothing secret stay as they are.
        Case{R"(path C:\temp\u00e9 \/ \q)", R"(path C:\temp\u00e9 \/ \q)", 0}));

INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, RedactTable,
    ::testing::Values(
        // Each maximal ill-formed subsequence becomes one U+FFFD.
        Case{"a\xFF" "b", "a\xEF\xBF\xBD" "b", 0},
        Case{"\xE2\x82" "x", "\xEF\xBF\xBD" "x", 0},
        Case{"\xF0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", 0},
        Case{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0},
        Case{"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", 0},
        // Decoded bytes inside the user part are ordinary characters there.
        Case{"https://u\xFFser:p@h", "https://[REDACTED-BASIC-AUTH]@h", 1},
        Case{"\xFF" + kApiKey + "\xFE", "\xEF\xBF\xBD[REDACTED:api_key]\xEF\xBF\xBD", 1},
        // A broken byte ends a run as any non-class character does.
        Case{"sk-abcdefghij\xFFklmnopqrstuvwxyz", "sk-abcdefghij\xEF\xBF\xBDklmnopqrstuvwxyz",
             0}));

TEST(Redact, OutputIsAlwaysValidUtf8) {
  for (std::string s : {std::string("\x80\x80\x80"), std::string("ok\xF4\x90\x80\x80"),
                        std::string("Bearer \xE2\x84"), std::string(1, '\0') + "\xC3"}) {
    EXPECT_TRUE(utf8::is_valid(redact(s).text)) << ::testing::PrintToString(s);
  }
}

// ---- JSON text --------------------------------------------------------------------------------

class RedactJsonTable : public ::testing::TestWithParam<Case> {};

TEST_P(RedactJsonTable, ReplacesInsideDecodedStrings) {
  const Case& c = GetParam();
  const RedactionResult r = redact_json(c.input);
  EXPECT_EQ(r.text, c.output);
  EXPECT_EQ(r.count, c.count);
  EXPECT_TRUE(json::validate(r.text).has_value()) << r.text;
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, RedactJsonTable,
    ::testing::Values(
        // Escapes that spell a shape's letters or its slashes.
        Case{R"({"h":"\u0042earer abcdefghijklmnop123","u":"https:\/\/bob:hunter2@example.com\/"})",
             R"({"h":"Bearer [REDACTED:bearer_token]",)"
             R"("u":"https:\/\/[REDACTED-BASIC-AUTH]@example.com\/"})",
             2},
        Case{R"({"\u0042EARER abcdefghijk":1})", R"({"Bearer [REDACTED:bearer_token]":1})", 1},
        Case{R"(["\u0065yJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl"])", R"(["[REDACTED:jwt]"])",
             1},
        Case{R"(["key s\u006B\u002dabcdefghijklmnopqrstuvwxyz012345!"])",
             R"(["key [REDACTED:api_key]!"])", 1},
        Case{R"(["\u0041\u004b\u0049\u0041IOSFODNN7EXAMPLE"])", R"(["[REDACTED:aws_key]"])", 1},
        // Escapes outside the match keep their spelling, a surrogate pair included.
        Case{R"(["\ud83d\ude00 \u0062earer xyz"])",
             R"(["\ud83d\ude00 Bearer [REDACTED:bearer_token]"])", 1},
        Case{R"(["\u00e9\n\u0042earer tok\"x"])",
             R"(["\u00e9\nBearer [REDACTED:bearer_token]\"x"])", 1},
        // An escape inside a bearer token does not end it: the whole token goes.
        Case{R"({"Authorization":"Bearer ya29.a0AfH6SM\/bx7Qk9sEcReT"})",
             R"({"Authorization":"Bearer [REDACTED:bearer_token]"})", 1},
        Case{R"({"a":"Bearer ya29\u0041bx7Qk9sEcReT"})",
             R"({"a":"Bearer [REDACTED:bearer_token]"})", 1},
        Case{R"({"a":"Bearer ya29\u002Bbx7Qk9\u003D\u003D"})",
             R"({"a":"Bearer [REDACTED:bearer_token]"})", 1},
        Case{R"({"a":"Bearer ya29\u002ebx7Qk9sEcReT rest"})",
             R"({"a":"Bearer [REDACTED:bearer_token] rest"})", 1},
        // Escapes that a writer adds can complete a shape: "\b" + "earer", a "\n" in a user part.
        Case{R"(["\u0008earer abcdefgh"])", R"(["Bearer [REDACTED:bearer_token]"])", 1},
        Case{R"(["x\u001bearer abcdefgh"])", R"(["xBearer [REDACTED:bearer_token]"])", 1},
        Case{R"(["http:\/\/u\n:p@h"])", R"(["http://[REDACTED-BASIC-AUTH]@h"])", 1},
        // A match in the text that starts inside an escape takes the whole escape, so the result
        // is still JSON ("\B" or "\u000[" would not be).
        Case{R"(["\bearer abcdefgh"])", R"(["Bearer [REDACTED:bearer_token]"])", 1},
        Case{R"(["\u000AKIAIOSFODNN7EXAMPLE"])", R"(["[REDACTED:aws_key]"])", 1},
        // A URL shape never runs on across quotes.
        Case{R"({"u":"http://a","b":"x@y"})", R"({"u":"http://a","b":"x@y"})", 0},
        Case{R"(["http://a",{"k":"x@y"}])", R"(["http://a",{"k":"x@y"}])", 0},
        // Clean literals keep their spelling, escapes and all.
        Case{R"({"a":"caf\u00e9 \/ \"q\"","n":[1.0e2,true,null]})",
             R"({"a":"caf\u00e9 \/ \"q\"","n":[1.0e2,true,null]})", 0},
        Case{"{ \"Bearer\" : \"abc\" }", "{ \"Bearer\" : \"abc\" }", 0}));

// A credential spelled with random JSON escapes: any character as \uXXXX (either case of hex
// digits), a slash as \/, the rest as it is.
std::string escaped_spelling(std::string_view s, std::mt19937& rng) {
  static const char* const kDigits[] = {"0123456789abcdef", "0123456789ABCDEF"};
  std::string out;
  for (char c : s) {
    const unsigned roll = rng() % 4;
    if (c == '/' && roll == 0) {
      out += "\\/";
    } else if (roll == 1) {
      const char* digits = kDigits[rng() % 2];
      out += "\\u00";
      out += digits[(static_cast<unsigned char>(c) >> 4) & 15];
      out += digits[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

void expect_clean_strings(const json::Value& v, const std::string& context) {
  if (v.is_string()) {
    const std::string& s = v.as_string();
    std::string compact, toon;
    json::write_string(s, compact);
    toon::lexical::append_quoted(s, toon);
    EXPECT_FALSE(contains_secret(s)) << s << " in " << context;
    EXPECT_FALSE(contains_secret(compact)) << compact << " in " << context;
    EXPECT_FALSE(contains_secret(toon)) << toon << " in " << context;
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) expect_clean_strings(e, context);
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) {
      expect_clean_strings(json::Value(k), context);
      expect_clean_strings(e, context);
    }
  }
}

TEST(RedactJson, NoShapeSurvivesInAnySpellingOfAnyString) {
  const std::vector<std::string> credentials = {
      "Bearer abcdefghijklmnop123", "https://bob:hunter2@example.com/", kJwt, kApiKey, kAwsKey,
      "bearer\\tq.w-e~r+t/y==", "http://u\\n:p@h", "\\bearer abcdefgh"};
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    // An object whose keys and values hold credentials in escaped spellings, among clean members.
    std::string text = "{";
    const int members = 1 + static_cast<int>(rng() % 4);
    for (int m = 0; m < members; ++m) {
      if (m > 0) text += ",";
      auto literal = [&] {
        if (rng() % 3 == 0) return std::string("\"plain \\u00e9 text\"");
        // The credentials above hold \t, \n and \b spelled as JSON escapes already.
        const std::string& c = credentials[rng() % credentials.size()];
        std::string spelled;
        for (size_t i = 0; i < c.size(); ++i) {
          if (c[i] == '\\') {
            spelled += c.substr(i, 2);
            ++i;
          } else {
            spelled += escaped_spelling(c.substr(i, 1), rng);
          }
        }
        return "\"x " + spelled + " y\"";
      };
      text += literal() + ":[" + literal() + "," + literal() + "]";
    }
    text += "}";
    const RedactionResult r = redact_json(text);
    auto parsed = json::parse(r.text);
    ASSERT_TRUE(parsed.has_value()) << text << " -> " << r.text;
    EXPECT_FALSE(contains_secret(r.text)) << r.text;
    expect_clean_strings(*parsed, text);
    EXPECT_FALSE(contains_secret_through_escapes(r.text)) << r.text;
    // The structure stays: every member is an array of two strings (keys may merge when two of
    // them become the same placeholder).
    for (const auto& [key, value] : parsed->as_object()) {
      ASSERT_TRUE(value.is_array()) << r.text;
      EXPECT_EQ(value.as_array().size(), 2u) << r.text;
    }
  }
}

TEST(RedactJson, DocumentsWithoutCredentialsComeBackByteForByte) {
  nimbrel::testing::RandomJson gen(11);
  for (int i = 0; i < 300; ++i) {
    const json::Value doc = gen.document();
    for (const std::string& text : {json::to_compact(doc), json::to_pretty(doc)}) {
      const RedactionResult r = redact_json(text);
      EXPECT_EQ(r.count, 0u);
      EXPECT_EQ(r.text, text);
    }
  }
}

}  // namespace
}  // namespace nimbrel
