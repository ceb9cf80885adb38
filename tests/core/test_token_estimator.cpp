/*
 * Tests the token estimators: the byte heuristic counts a quarter of the bytes rounded up whatever
 * their content, the tiktoken o200k_base estimator matches fixed reference counts including
 * special tokens and maps invalid UTF-8 to replacement characters, and process_estimator hands out
 * one shared exact instance. The tiktoken fixture builds its estimator once in a function-local
 * static that every test reuses. The threaded tests check that concurrent counting and concurrent
 * first use give identical results.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "token_estimator.h"

namespace nimbrel {
namespace {

TEST(ByteHeuristicEstimator, CountsAQuarterOfTheBytesRoundedUp) {
  const ByteHeuristicEstimator h;
  const struct {
    size_t bytes;
    uint64_t tokens;
  } cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}, {4000, 1000}, {4001, 1001}};
  for (const auto& c : cases)
    EXPECT_EQ(h.count_bytes(std::string(c.bytes, 'x')), c.tokens) << c.bytes;
  // Only the length matters, not the content.
  EXPECT_EQ(h.count_bytes("<|endoftext|>"), 4u);
  // The explicit length keeps the embedded NUL and the bytes after it, so all five bytes count:
  // ceil(5/4) = 2.
  EXPECT_EQ(h.count_bytes(std::string("\xff\xfe\x00\x01\x02", 5)), 2u);
}

TEST(ByteHeuristicEstimator, InfoHasNoModelAndIsNotExact) {
  const EstimatorInfo info = ByteHeuristicEstimator().info();
  EXPECT_EQ(info.backend, "heuristic");
  EXPECT_FALSE(info.model.has_value());
  EXPECT_FALSE(info.is_exact);
}

class TiktokenEstimatorTest : public ::testing::Test {
 protected:
  static const TiktokenEstimator& estimator() {
    // The static is initialized once on first call; the Builds test separately checks that the
    // factory returns a value.
    static const TiktokenEstimator e = *TiktokenEstimator::o200k_base();
    return e;
  }
};

TEST_F(TiktokenEstimatorTest, Builds) { ASSERT_TRUE(TiktokenEstimator::o200k_base().has_value()); }

TEST_F(TiktokenEstimatorTest, InfoNamesTheEncodingAndIsExact) {
  const EstimatorInfo info = estimator().info();
  EXPECT_EQ(info.backend, "tiktoken");
  EXPECT_EQ(info.model, "o200k_base");
  EXPECT_TRUE(info.is_exact);
}

TEST_F(TiktokenEstimatorTest, ExactCounts) {
  // Counts of PyPI tiktoken's o200k_base with allowed_special="all".
  const struct {
    std::string text;
    uint64_t tokens;
  } cases[] = {
      {"", 0},
      {"hello world", 2},
      {"Hello, world! It's 2024.", 9},
      {"<|endoftext|>", 1},
      {"<|endofprompt|>", 1},
      {"a<|endoftext|>b", 3},
      {"<|endoftext|", 6},
      {"{\"id\":1,\"name\":\"x\"}", 9},
      {"日本語のテキスト", 6},
      {"   \n\n  x", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(estimator().count_bytes(c.text), c.tokens) << c.text;
}

TEST_F(TiktokenEstimatorTest, InvalidUtf8CountsAsReplacementCharacters) {
  const TokenEstimator& e = estimator();
  EXPECT_EQ(e.count_bytes("abc\xff"
                          "def"),
            e.count_bytes("abc\xEF\xBF\xBD"
                          "def"));
  // One U+FFFD per maximal ill-formed subpart: a truncated 3-byte sequence is one, two stray
  // continuation bytes are two.
  EXPECT_EQ(e.count_bytes("x\xE2\x82y"), e.count_bytes("x\xEF\xBF\xBDy"));
  EXPECT_EQ(e.count_bytes("x\x80\x80y"), e.count_bytes("x\xEF\xBF\xBD\xEF\xBF\xBDy"));
  // A lone invalid byte becomes one U+FFFD, which is a single token.
  EXPECT_EQ(e.count_bytes("\xff"), 1u);
}

TEST_F(TiktokenEstimatorTest, SharedAcrossThreads) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + ": unusualwordsplitting\n";
  const uint64_t expected = estimator().count_bytes(text);
  std::vector<std::thread> threads;
  std::vector<uint64_t> got(4);
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      // Fifty rounds per thread make overlapping calls likely; each thread writes only its own
      // slot of got, so no lock is needed.
      for (int r = 0; r < 50; ++r) got[t] = estimator().count_bytes(text);
    });
  for (auto& th : threads) th.join();
  for (uint64_t g : got) EXPECT_EQ(g, expected);
}

TEST(ProcessEstimator, ConcurrentFirstUseYieldsOneInstance) {
  std::vector<const TokenEstimator*> seen(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] { seen[t] = &process_estimator(); });
  for (auto& th : threads) th.join();
  for (const TokenEstimator* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(ProcessEstimator, IsTheExactTokenizerBuiltOnce) {
  const TokenEstimator& first = process_estimator();
  EXPECT_TRUE(first.info().is_exact);
  EXPECT_EQ(first.info().model, "o200k_base");
  // A second call returning the same address shows the instance is cached rather than rebuilt.
  EXPECT_EQ(&first, &process_estimator());
  EXPECT_EQ(first.count_bytes("hello world"), 2u);
}

}  // namespace
}  // namespace nimbrel
