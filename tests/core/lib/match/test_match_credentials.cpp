// The credential matchers against hand-checked regex results: each case lists the text and every
// non-overlapping match a left-to-right regex scan finds in it.
#include "match/credentials.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::match {
namespace {

using Kind = Credential;

// All non-overlapping matches of `kind` in `text`, as the matched substrings.
std::vector<std::string> all_matches(Kind kind, std::string_view text) {
  std::vector<std::string> out;
  for (auto m = find(kind, text, 0); m; m = find(kind, text, m->end)) {
    EXPECT_LT(m->begin, m->end);
    out.emplace_back(text.substr(m->begin, m->end - m->begin));
  }
  return out;
}

struct Case {
  Kind kind;
  std::string text;
  std::vector<std::string> matches;
};

void PrintTo(const Case& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class MatchTable : public testing::TestWithParam<Case> {};

TEST_P(MatchTable, FindsExactlyTheRegexMatches) {
  const Case& c = GetParam();
  EXPECT_EQ(all_matches(c.kind, c.text), c.matches);
  EXPECT_EQ(contains(c.kind, c.text), !c.matches.empty());
}

const std::string k20 = "abcdefghijABCDEFGHIJ";  // 20 ASCII letters
const std::string k16 = "ABCDEFGHIJ012345";      // 16 upper-case letters and digits

INSTANTIATE_TEST_SUITE_P(
    Jwt, MatchTable,
    testing::Values(
        Case{Kind::kJwt, "eyJhbGc.eyJzdWI.sig_-x", {"eyJhbGc.eyJzdWI.sig_-x"}},
        Case{Kind::kJwt, "token=eyJa.b.c;", {"eyJa.b.c"}},
        Case{Kind::kJwt, "xeyJa.b.c", {"eyJa.b.c"}},  // no word boundary in the pattern
        Case{Kind::kJwt, "eyJa.b.c.d", {"eyJa.b.c"}},
        Case{Kind::kJwt, "eyJa.b.eyJc.d.e", {"eyJa.b.eyJc"}},
        Case{Kind::kJwt, "eyJa.eyJb.c", {"eyJa.eyJb.c"}},
        Case{Kind::kJwt, "eyJeyJeyJ.x.y", {"eyJeyJeyJ.x.y"}},
        Case{Kind::kJwt, "eyJa.b eyJc.d.e", {"eyJc.d.e"}},
        Case{Kind::kJwt, "eyJa.b.c eyJd.e.f", {"eyJa.b.c", "eyJd.e.f"}},
        // Near misses: an empty segment, a missing segment, wrong case, foreign characters.
        Case{Kind::kJwt, "eyJ.a.b", {}}, Case{Kind::kJwt, "eyJa..b", {}},
        Case{Kind::kJwt, "eyJa.b.", {}}, Case{Kind::kJwt, "eyJa.b", {}},
        Case{Kind::kJwt, "eyj.a.b.c", {}}, Case{Kind::kJwt, "EYJa.b.c", {}},
        Case{Kind::kJwt, "eyJa.b.\xC3\xA9", {}},
        Case{Kind::kJwt, "eyJa.b.c\xC3\xA9", {"eyJa.b.c"}},
        Case{Kind::kJwt, "eyJa=.b.c", {}}, Case{Kind::kJwt, "", {}}));

INSTANTIATE_TEST_SUITE_P(
    ApiKey, MatchTable,
    testing::Values(Case{Kind::kApiKey, "sk-" + k20, {"sk-" + k20}},
                    Case{Kind::kApiKey, "key: sk-" + k20 + "0123 ", {"sk-" + k20 + "0123"}},
                    Case{Kind::kApiKey, "sk-" + k20.substr(1), {}},  // 19 characters
                    Case{Kind::kApiKey, "sk-" + k20 + "_x", {"sk-" + k20}},
                    Case{Kind::kApiKey, "sk-sk-" + k20, {"sk-" + k20}},
                    Case{Kind::kApiKey, "task-" + k20, {"sk-" + k20}},
                    Case{Kind::kApiKey, "sk-proj-" + k20, {}},  // '-' breaks the run
                    Case{Kind::kApiKey, "SK-" + k20, {}}, Case{Kind::kApiKey, "sk_" + k20, {}},
                    Case{Kind::kApiKey, "sk-" + k20 + " sk-" + k20, {"sk-" + k20, "sk-" + k20}},
                    Case{Kind::kApiKey, "sk-abcdefghij\xC3\xA9klmnopqrst", {}}));

INSTANTIATE_TEST_SUITE_P(
    AwsKey, MatchTable,
    testing::Values(Case{Kind::kAwsKey, "AKIA" + k16, {"AKIA" + k16}},
                    Case{Kind::kAwsKey, "id=AKIA" + k16 + "XYZ", {"AKIA" + k16}},  // first 20 only
                    Case{Kind::kAwsKey, "AKIA" + k16.substr(1), {}},
                    Case{Kind::kAwsKey, "AKIA" + k16 + "AKIA" + k16, {"AKIA" + k16, "AKIA" + k16}},
                    Case{Kind::kAwsKey, "AKIAKIA" + k16, {"AKIAKIA" + k16.substr(0, 13)}},
                    Case{Kind::kAwsKey, "AKIA" + std::string("abcdefghij012345"), {}},
                    Case{Kind::kAwsKey, "akia" + k16, {}}, Case{Kind::kAwsKey, "ASIA" + k16, {}},
                    Case{Kind::kAwsKey, "AKIAAKIA" + k16, {"AKIAAKIA" + k16.substr(0, 12)}}));

INSTANTIATE_TEST_SUITE_P(
    BasicAuth, MatchTable,
    testing::Values(
        Case{Kind::kBasicAuth, "https://user:pass@host/x", {"https://user:pass@"}},
        Case{Kind::kBasicAuth, "see http://u:p@h.", {"http://u:p@"}},
        Case{Kind::kBasicAuth, "xhttps://u:p@h", {"https://u:p@"}},
        Case{Kind::kBasicAuth, "https://u:p:q@h", {"https://u:p:q@"}},  // ':' allowed in password
        // The user-info ends at the last '@' before the host: a password or a user name holding
        // '@' goes whole. A double quote ends both (no URL holds one; in JSON it ends the string).
        Case{Kind::kBasicAuth, "https://u:p@q@h", {"https://u:p@q@"}},
        Case{Kind::kBasicAuth, "https://admin:p@ssw0rd@db", {"https://admin:p@ssw0rd@"}},
        Case{Kind::kBasicAuth, "https://john@corp.com:Hunter2pw@git.corp.com",
             {"https://john@corp.com:Hunter2pw@"}},
        Case{Kind::kBasicAuth, "https://u:p@h/x@y", {"https://u:p@"}},
        Case{Kind::kBasicAuth, "https://u:@p@h", {"https://u:@p@"}},
        Case{Kind::kBasicAuth, R"({"u":"http://a","b":"x@y"})", {}},
        Case{Kind::kBasicAuth, R"("https://u:p@h","x@y")", {"https://u:p@"}},
        Case{Kind::kBasicAuth, "https://user@host.com:8080/x", {}},
        // Schemes in any letter case.
        Case{Kind::kBasicAuth, "HTTPS://admin:hunter2@host", {"HTTPS://admin:hunter2@"}},
        Case{Kind::kBasicAuth, "hTtP://u:p@h", {"hTtP://u:p@"}},
        Case{Kind::kBasicAuth, "http://a:b@c https://d:e@f", {"http://a:b@", "https://d:e@"}},
        Case{Kind::kBasicAuth, "https://us\xC3\xA9r:p\xE2\x82\xAC@h",
             {"https://us\xC3\xA9r:p\xE2\x82\xAC@"}},
        Case{Kind::kBasicAuth, "http://http://u:p@h", {"http://u:p@"}},
        // Near misses.
        Case{Kind::kBasicAuth, "https://u@h", {}}, Case{Kind::kBasicAuth, "https://:p@h", {}},
        Case{Kind::kBasicAuth, "https://u:@h", {}},
        Case{Kind::kBasicAuth, "https://u/x:p@h", {}},
        Case{Kind::kBasicAuth, "https://u:p/x@h", {}},
        Case{Kind::kBasicAuth, "https://u:p q@h", {}},
        Case{Kind::kBasicAuth, "https://u\xC2\xA0v:p@h", {}},   // U+00A0 is white space
        Case{Kind::kBasicAuth, "https://u:p\xE2\x80\x83@h", {}},  // U+2003
        Case{Kind::kBasicAuth, "https://u:p\xE3\x80\x80@h", {}},  // U+3000
        Case{Kind::kBasicAuth, "https://u\xE2\x80\x8Bv:p@h",      // U+200B is not white space
             {"https://u\xE2\x80\x8Bv:p@"}},
        Case{Kind::kBasicAuth, "https://u\x1Cv:p@h", {"https://u\x1Cv:p@"}},  // nor is U+001C
        Case{Kind::kBasicAuth, "httpss://u:p@h", {}},
        Case{Kind::kBasicAuth, "ftp://u:p@h", {}}, Case{Kind::kBasicAuth, "://u:p@h", {}}));

INSTANTIATE_TEST_SUITE_P(
    Bearer, MatchTable,
    testing::Values(
        Case{Kind::kBearer, "Authorization: Bearer abc.def", {"Bearer abc.def"}},
        Case{Kind::kBearer, "bEaReR\t\tA-b._~+/9==,", {"bEaReR\t\tA-b._~+/9=="}},
        Case{Kind::kBearer, "Bearer abc=def", {"Bearer abc=def"}},
        Case{Kind::kBearer, "Bearer =abc", {}},
        Case{Kind::kBearer, "Bearer a==b=, c", {"Bearer a==b="}},
        Case{Kind::kBearer, "Bearer\xC2\xA0" "abc", {"Bearer\xC2\xA0" "abc"}},
        Case{Kind::kBearer, "Bearer\xE2\x80\x83\xE3\x80\x80 abc",
             {"Bearer\xE2\x80\x83\xE3\x80\x80 abc"}},
        // The token is on the keyword's line: no line break of any kind comes between.
        Case{Kind::kBearer, "token_type: bearer\nexpires_in: 3600\n", {}},
        Case{Kind::kBearer, "Bearer \r\nabc", {}}, Case{Kind::kBearer, "Bearer\x0B" "abc", {}},
        Case{Kind::kBearer, "Bearer\x0C" "abc", {}},
        Case{Kind::kBearer, "Bearer\xC2\x85" "abc", {}},    // U+0085
        Case{Kind::kBearer, "Bearer\xE2\x80\xA8" "abc", {}},  // U+2028
        Case{Kind::kBearer, "Bearer \xE2\x80\xA9" "abc", {}},  // U+2029
        Case{Kind::kBearer, "Bearer Bearer Bearer x", {"Bearer Bearer", "Bearer x"}},
        Case{Kind::kBearer, "xBearer abc", {"Bearer abc"}},
        // Case folding adds KELVIN SIGN and LONG S to the letter class, nothing else.
        Case{Kind::kBearer, "Bearer a\xE2\x84\xAA" "b\xC5\xBF" "c",
             {"Bearer a\xE2\x84\xAA" "b\xC5\xBF" "c"}},
        Case{Kind::kBearer, "Bearer a\xC4\xB0" "b", {"Bearer a"}},  // U+0130
        Case{Kind::kBearer, "Bearer \xE2\x84\xAA", {"Bearer \xE2\x84\xAA"}},
        // Near misses.
        Case{Kind::kBearer, "Bearerabc", {}}, Case{Kind::kBearer, "Bearer   ", {}},
        Case{Kind::kBearer, "Bearer =abc", {}}, Case{Kind::kBearer, "Bearer [x]", {}},
        Case{Kind::kBearer, "Bearer \x1C" "abc", {}},  // U+001C is not white space
        Case{Kind::kBearer, "Bearer\xE2\x80\x8B" "abc", {}},  // nor is U+200B
        Case{Kind::kBearer, "Beare abc", {}}, Case{Kind::kBearer, "Bearer \xE2\x84", {}}));

TEST(MatchFind, StartsAtFromAndNeverBeforeIt) {
  const std::string text = "https://a:b@c";
  EXPECT_EQ(find(Kind::kBasicAuth, text, 0), (Match{0, 12, 8}));
  EXPECT_FALSE(find(Kind::kBasicAuth, text, 1));  // the match would start before `from`
  EXPECT_FALSE(find(Kind::kBearer, "Bearer x", 9));
  EXPECT_FALSE(find(Kind::kJwt, "", 0));
  // The capture group of the basic-auth pattern is the scheme with its "://".
  EXPECT_EQ(find(Kind::kBasicAuth, "go http://a:b@c", 0), (Match{3, 14, 10}));
}

// On bytes that are not UTF-8, the yes/no answer equals the answer on the lossy decoding: invalid
// bytes act like U+FFFD, inside the negated classes and outside the positive ones.
TEST(MatchFind, InvalidBytesActLikeReplacementCharacters) {
  EXPECT_TRUE(contains(Kind::kBasicAuth, "https://u\xFF:p\xC0\x80@h"));
  EXPECT_TRUE(contains(Kind::kBasicAuth, "https://u\xE2\xC2\xA0:p@h") == false);  // E2, NBSP
  EXPECT_TRUE(contains(Kind::kBasicAuth, "https://u\xE2\x80:p@h"));  // truncated, not a space
  EXPECT_FALSE(contains(Kind::kBearer, "Bearer \xE2\x84"));
  EXPECT_FALSE(contains(Kind::kBearer, "Bearer \xC5"));
  EXPECT_FALSE(contains(Kind::kApiKey, "sk-abcdefghij\xFF" "klmnopqrst"));
  EXPECT_TRUE(contains(Kind::kBearer, "Bearer\xC2\xA0\xFF" "abc") == false);
}

// Long runs that a backtracking engine would rescan from every start complete quickly here; the
// timing itself belongs to the benchmark, this only checks the results on such shapes.
TEST(MatchFind, RepetitiveInputsGiveRegexResults) {
  std::string eyj;
  for (int i = 0; i < 20000; ++i) eyj += "eyJ";
  EXPECT_FALSE(contains(Kind::kJwt, eyj));
  EXPECT_EQ(all_matches(Kind::kJwt, eyj + ".a.b"), std::vector<std::string>{eyj + ".a.b"});

  std::string bearers;
  for (int i = 0; i < 1000; ++i) bearers += "Bearer ";
  EXPECT_EQ(all_matches(Kind::kBearer, bearers).size(), 500u);

  std::string akia;
  for (int i = 0; i < 5000; ++i) akia += "AKIA";
  const auto keys = all_matches(Kind::kAwsKey, akia);
  ASSERT_EQ(keys.size(), 1000u);
  EXPECT_EQ(keys.front(), "AKIAAKIAAKIAAKIAAKIA");

  std::string spaces = "Bearer" + std::string(100000, ' ');
  EXPECT_FALSE(contains(Kind::kBearer, spaces));
  EXPECT_TRUE(contains(Kind::kBearer, spaces + "t"));
}

}  // namespace
}  // namespace nimbrel::match
