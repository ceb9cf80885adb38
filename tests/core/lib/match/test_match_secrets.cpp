// The credential search: the yes/no answers, through JSON escapes and the writers' spellings, and
// the lenient JSON literal readers it stands on.
#include "match/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "match/json_literals.h"

namespace nimbrel::match {
namespace {

const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
const std::string kApiKey = "sk-abcdefghijklmnopqrstuvwxyz012345";
const std::string kAwsKey = "AKIAIOSFODNN7EXAMPLE";

TEST(ContainsSecret, AnswersForEveryShapeAndNearMisses) {
  for (const std::string& s :
       {kJwt, kApiKey, kAwsKey, std::string("http://u:p@h"), std::string("BEARER x")}) {
    EXPECT_TRUE(contains_secret("prefix " + s + " suffix")) << s;
  }
  for (const std::string& s :
       {std::string("eyJa.b"), std::string("sk-short"), std::string("AKIA1234"),
        std::string("http://u@h"), std::string("Bearer "), std::string("\xFF\xFE")}) {
    EXPECT_FALSE(contains_secret(s)) << ::testing::PrintToString(s);
  }
}

TEST(ContainsSecretThroughEscapes, SeesEscapedSpellings) {
  for (const std::string& s :
       {std::string(R"({"h":"\u0042earer abcdefghijklmnop123"})"),
        std::string(R"(["https:\/\/bob:hunter2@example.com\/"])"),
        std::string(R"(["\u0008earer abcdefgh"])"), std::string("plain Bearer abc"),
        std::string(R"(not json \u0073k-abcdefghijklmnopqrstuvwxyz)")}) {
    EXPECT_TRUE(contains_secret_through_escapes(s)) << s;
  }
  for (const std::string& s :
       {std::string(R"({"a":"caf\u00e9","b":"\u0042earer"})"), std::string(R"(["http:\/\/h\/x"])"),
        std::string("\\\xFF")}) {
    EXPECT_FALSE(contains_secret_through_escapes(s)) << s;
  }
}

TEST(FirstSecret, FindsAShapeThatOnlyAWritersEscapeCompletes) {
  // A backspace is written "\b" by the JSON writer, and "\b" + "earer abc" is a bearer credential.
  const std::optional<SecretHit> hit = first_secret("\bearer abcdefgh");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->kind, Credential::kBearer);
  EXPECT_NE(hit->spelling, nullptr);
  EXPECT_EQ(hit->spelled.substr(hit->first.begin, hit->first.end - hit->first.begin),
            "bearer abcdefgh");

  const std::optional<SecretHit> plain = first_secret("x " + kAwsKey);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->kind, Credential::kAwsKey);
  EXPECT_EQ(plain->spelling, nullptr);

  EXPECT_FALSE(first_secret("caf\xC3\xA9\n\t\"quoted\"").has_value());
}

TEST(Unescape, DecodesLenientlyAndKeepsWhatIsNoEscape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(a\u0042\/\n\t\"\\)", "aB/\n\t\"\\"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      // A surrogate that is not half of a pair becomes U+FFFD.
      {R"(\ud83d x)", "\xEF\xBF\xBD x"},
      {R"(\ude00)", "\xEF\xBF\xBD"},
      {R"(\ud83d\u0041)", "\xEF\xBF\xBD" "A"},
      // Not an escape: the backslash stays, with the byte after it.
      {R"(\q)", R"(\q)"},
      {R"(\u12)", R"(\u12)"},
      {"x\\", "x\\"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unescape(in), out) << in;
}

TEST(ForEachLiteral, ReportsBoundsClosingAndEscapes) {
  using Seen = std::tuple<std::size_t, std::size_t, bool, bool>;
  std::vector<Seen> seen;
  const std::string_view text = R"({"a":"x\"y","b":"open)";
  for_each_literal(text, [&](std::size_t begin, std::size_t end, bool closed, bool escaped) {
    seen.emplace_back(begin, end, closed, escaped);
    return false;
  });
  const std::vector<Seen> expected = {
      {1, 4, true, false}, {5, 11, true, true}, {12, 15, true, false}, {16, 21, false, false}};
  EXPECT_EQ(seen, expected);
}

TEST(LiteralCursor, PlacesPositionsInsideLiteralsAndEscapes) {
  const std::string_view text = R"(k "a\u0042c" z)";
  LiteralCursor cursor(text);
  EXPECT_FALSE(cursor.locate(1).in_literal);
  const LiteralCursor::Place in_escape = cursor.locate(6);
  EXPECT_TRUE(in_escape.in_literal);
  EXPECT_EQ(in_escape.content_end, 11u);
  ASSERT_TRUE(in_escape.escape.has_value());
  EXPECT_EQ(in_escape.escape->begin, 4u);
  EXPECT_EQ(in_escape.escape->end, 10u);
  const LiteralCursor::Place after_escape = cursor.locate(10);
  EXPECT_TRUE(after_escape.in_literal);
  EXPECT_FALSE(after_escape.escape.has_value());
  EXPECT_FALSE(cursor.locate(13).in_literal);
}

}  // namespace
}  // namespace nimbrel::match
