// Secret redaction: placeholders, counting across shapes, lossy decoding, and the yes/no test.
#include "transforms/redaction.h"

#include <gtest/gtest.h>

#include <string>

#include "utf8/utf8.h"

namespace nimbrel {
namespace {

const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
const std::string kApiKey = "sk-abcdefghijklmnopqrstuvwxyz012345";
const std::string kAwsKey = "AKIAIOSFODNN7EXAMPLE";

struct Case {
  std::string input;
  std::string output;
  std::size_t count;
};

void PrintTo(const Case& c, std::ostream* os) { *os << testing::PrintToString(c.input); }

class RedactTable : public testing::TestWithParam<Case> {};

TEST_P(RedactTable, ReplacesAndCounts) {
  const Case& c = GetParam();
  const RedactionResult r = redact(c.input);
  EXPECT_EQ(r.text, c.output);
  EXPECT_EQ(r.count, c.count);
  EXPECT_EQ(contains_secret(c.input), c.count > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Placeholders, RedactTable,
    testing::Values(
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
    testing::Values(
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
    InvalidUtf8, RedactTable,
    testing::Values(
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
    EXPECT_TRUE(utf8::is_valid(redact(s).text)) << testing::PrintToString(s);
  }
}

TEST(ContainsSecret, AnswersForEveryShapeAndNearMisses) {
  for (const std::string& s :
       {kJwt, kApiKey, kAwsKey, std::string("http://u:p@h"), std::string("BEARER x")}) {
    EXPECT_TRUE(contains_secret("prefix " + s + " suffix")) << s;
  }
  for (const std::string& s :
       {std::string("eyJa.b"), std::string("sk-short"), std::string("AKIA1234"),
        std::string("http://u@h"), std::string("Bearer "), std::string("\xFF\xFE")}) {
    EXPECT_FALSE(contains_secret(s)) << testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace nimbrel
