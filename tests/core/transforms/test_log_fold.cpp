#include <gtest/gtest.h>

#include "../../tools/random_json.h"
#include "transforms/log_fold.h"

using namespace nimbrel::log_fold;

namespace {

const std::string kHead = "__nb_logfold1__\n";

}  // namespace

TEST(LogFold, FoldsIntoTemplatesAndRecords) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"GET /a/12 200\nGET /a/13 200\nGET /a/14 404\n",
       kHead + "[\"GET /a/\\u0000 \\u0000\\n\"]\n0 12 200\n0 13 200\n0 14 404"},
      // Without a final line feed the last line has its own template.
      {"GET /a/12 200\nGET /a/13 200\nGET /a/14 404",
       kHead + "[\"GET /a/\\u0000 \\u0000\\n\",\"GET /a/\\u0000 \\u0000\"]\n0 12 200\n0 13 200\n1 14 404"},
      {"id=0xFF\nid=0x1a\nid=7\n", kHead + "[\"id=\\u0000\\n\"]\n0 0xFF\n0 0x1a\n0 7"},
      {"0xg\n1xg\n0X1F\n", kHead + "[\"\\u0000xg\\n\",\"\\u0000X\\u0000F\\n\"]\n0 0\n0 1\n1 0 1"},
      // A "\r" is ordinary content, and quotes and tabs are escaped in the template line.
      {"a\t\"1\"\r\na\t\"2\"\r\nx\n", kHead + "[\"a\\t\\\"\\u0000\\\"\\r\\n\",\"x\\n\"]\n0 1\n0 2\n1"},
      {"\n\n\n", kHead + "[\"\\n\"]\n0\n0\n0"},
      {"v 1.2.3\nv 4.5.6\nok\n", kHead + "[\"v \\u0000.\\u0000.\\u0000\\n\",\"ok\\n\"]\n0 1 2 3\n0 4 5 6\n1"},
  };
  for (const auto& c : cases) {
    std::string folded = fold_log(c.in);
    EXPECT_EQ(folded, c.out) << c.in;
    EXPECT_EQ(unfold_log(folded), c.in);
    EXPECT_TRUE(round_trips(c.in, folded));
  }
}

TEST(LogFold, DeclinesWhenNothingRepeats) {
  const std::string cases[] = {
      "",
      "a1\nb2\n",                   // two lines
      "a1\nb2\nc3\n",               // three templates for three lines
      "x1\nx2\n",
      std::string("a\0b\na\0b\na\0b\n", 12),  // holds the placeholder byte
      "a1\na 2\na  3",              // differ in more than numbers
  };
  for (const auto& c : cases) EXPECT_EQ(fold_log(c), c);
}

TEST(LogFold, UnfoldReturnsMalformedTextUnchanged) {
  const std::string table = "[\"a\\u0000\\n\"]";
  const std::string cases[] = {
      "__nb_logfold1__",                                      // no template line
      "__nb_logfold1_\n" + table + "\n0 1",                   // header differs
      "__nb_logfold1__ \n" + table + "\n0 1",
      kHead + "[\"a\",1]\n0",                                 // not all strings
      kHead + "{}\n0",
      kHead + "not json\n0",
      kHead + table + "\n1 5",                                // template number too large
      kHead + table + "\n0",                                  // too few variables
      kHead + table + "\n0 1 2",                              // too many
      kHead + table + "\n0 1 ",                               // trailing space is an empty extra
      kHead + table + "\n-0 1",
      kHead + table + "\n+ 1",
      kHead + table + "\n 1",
      kHead + table + "\n0x0 1",
      kHead + table + "\n18446744073709551616 1",             // beyond 64 bits
      kHead + table + "\n0 1\n",                              // empty record after a final "\n"
  };
  for (const auto& c : cases) EXPECT_EQ(unfold_log(c), c) << c;
}

TEST(LogFold, UnfoldAcceptsLenientRecords) {
  const std::string table = "[\"a\\u0000-\\u0000\\n\",\"b\"]";
  EXPECT_EQ(unfold_log(kHead + table), "");                   // no record lines
  EXPECT_EQ(unfold_log(kHead + table + "\n+0 1 2"), "a1-2\n");  // "+" before the number
  EXPECT_EQ(unfold_log(kHead + table + "\n00 x y\n1\n1"), "ax-y\nbb");
  EXPECT_EQ(unfold_log(kHead + table + "\n0  "), "a-\n");      // empty variable parts
  EXPECT_EQ(unfold_log(kHead + " [ \"q\" ] \n0\n0"), "qq");    // any JSON layout of the table
}

// The bounded unfold refuses a result longer than its bound, measured before building, and leaves
// malformed text unchanged whatever its size.
TEST(LogFold, BoundedUnfold) {
  const std::string folded = kHead + "[\"ab\\u0000\\n\"]\n0 1\n0 22\n0 333";  // 4 + 5 + 6 bytes
  auto exact = unfold_log_bounded(folded, 15);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, "ab1\nab22\nab333\n");
  auto over = unfold_log_bounded(folded, 14);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().length, 15u);
  for (const std::string& unchanged : {folded + "\n7", std::string("plain text\n")}) {
    auto out = unfold_log_bounded(unchanged, 0);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, unchanged);
  }
}

TEST(LogFold, RoundTripsNeedsValidUtf8AndExactBytes) {
  const std::string src = "n=1\nn=2\nn=3\n";
  const std::string folded = fold_log(src);
  EXPECT_TRUE(round_trips(src, folded));
  EXPECT_FALSE(round_trips("n=1\nn=2\nn=4\n", folded));
  EXPECT_FALSE(round_trips(src + "\xff", folded));
  EXPECT_FALSE(round_trips(src, folded + "\xff"));
  EXPECT_TRUE(round_trips(src, src));  // unfolding plain text returns it
}

// Property: random log-like texts fold and unfold to themselves byte for byte.
TEST(LogFold, RandomLogsRoundTrip) {
  size_t folded_count = 0;
  for (uint64_t seed = 0; seed < 2000; ++seed) {
    std::string text = nimbrel::testing::random_log(seed, seed % 40);
    std::string folded = fold_log(text);
    ASSERT_EQ(unfold_log(folded), text) << "seed " << seed;
    ASSERT_TRUE(round_trips(text, folded)) << "seed " << seed;
    if (folded != text) ++folded_count;
  }
  EXPECT_GT(folded_count, 1000u);
}
