/*
 * Tests the o200k_base tokenizer: the rank image's lookups and rejection of damaged images, and
 * agreement of the short, tree and windowed merges with the heap merge as reference. It also
 * checks that count equals encode's length, special tokens, replacement of invalid UTF-8, long
 * runs and concurrent counting through one shared tokenizer.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bpe/merge.h"
#include "bpe/tokenizer.h"

namespace nimbrel::bpe {
namespace {

// Built once on first use; static local initialisation is thread-safe, so every test and thread
// shares this instance. Dereferencing assumes o200k_base() succeeded.
const Tokenizer& tokenizer() {
  static const Tokenizer t = *Tokenizer::o200k_base();
  return t;
}

TEST(RankImage, HoldsTheVocabulary) {
  const RankTable& r = tokenizer().ranks();
  // The special tokens checked below have ids above this count.
  EXPECT_EQ(r.token_count(), 199998u);
  EXPECT_EQ(r.rank(std::string_view("!")), 0u);
  EXPECT_EQ(r.rank(std::string_view(" the")), 290u);
  EXPECT_EQ(r.rank(std::string_view("hello")), 24912u);
  EXPECT_EQ(r.rank(std::string_view("no such token here")), kNoRank);
  EXPECT_EQ(r.rank(std::string_view("")), kNoRank);
  // Every single byte has a rank, so merging never starts from a byte without a token.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_NE(r.rank(std::string_view(&c, 1)), kNoRank) << b;
  }
  // The two-byte table agrees with the hash table.
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      const char pair[2] = {static_cast<char>(a), static_cast<char>(b)};
      // The two-byte fast path must match the hash lookup on all 65536 pairs, kNoRank included.
      ASSERT_EQ(r.pair_rank(a, b), r.rank(std::string_view(pair, 2))) << a << " " << b;
    }
}

TEST(RankImage, RejectsDamagedImages) {
  // Three bad inputs: an all-zero buffer, a length too short for any header, and a null pointer
  // with zero length.
  alignas(8) unsigned char junk[64] = {};
  EXPECT_FALSE(RankTable::from_image(junk, sizeof junk).has_value());
  EXPECT_FALSE(RankTable::from_image(junk, 3).has_value());
  EXPECT_FALSE(RankTable::from_image(nullptr, 0).has_value());
}

// Random byte strings drawn from a small alphabet, so that many pairs merge.
std::vector<std::string> random_pieces(size_t count, size_t max_len, uint32_t seed) {
  // Picks are made per byte, so pieces often hold partial or misordered multi-byte sequences as
  // well as whole characters.
  static const std::string alphabet = "ab eisnt.\xE3\x81\x82\xE6\x97\xA5\xC3\xA9";
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    // The length is in [1, max_len], so no piece is empty.
    std::string s(rng() % max_len + 1, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    out.push_back(s);
  }
  return out;
}

TEST(Merge, AllMergesAgree) {
  const RankTable& r = tokenizer().ranks();
  MergeScratch scratch;
  // Lengths run up to twice kShortPieceMax, so count_short also sees pieces longer than that
  // bound.
  for (const std::string& s : random_pieces(5000, 2 * kShortPieceMax, 1)) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const uint64_t heap = count_heap(r, p, s.size(), scratch);
    ASSERT_EQ(count_short(r, p, s.size()), heap) << s;
    ASSERT_EQ(count_tree(r, p, s.size(), scratch), heap) << s;
  }
  // Pieces of up to 3000 bytes check the tree merge and windowed merges against the heap merge.
  for (const std::string& s : random_pieces(300, 3000, 3)) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const uint64_t heap = count_heap(r, p, s.size(), scratch);
    ASSERT_EQ(count_tree(r, p, s.size(), scratch), heap) << s;
    // Small windows put many seams into every piece.
    for (size_t window : {size_t{300}, size_t{1000}})
      ASSERT_EQ(count_long(r, p, s.size(), window, scratch), heap) << window << " " << s;
  }
  // Hand-picked cases: a long word, runs of one letter and of spaces, and a multi-byte text.
  const std::string words[] = {
      "unbelievably", " antidisestablishmentarianism", "aaaaaaaaaaaaaaaaaaaaaaaaa",
      "                                         ", "\xE6\x97\xA5\xE6\x9C\xAC"};
  for (const std::string& s : words) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    EXPECT_EQ(count_short(r, p, s.size()), count_heap(r, p, s.size(), scratch)) << s;
    EXPECT_EQ(count_tree(r, p, s.size(), scratch), count_heap(r, p, s.size(), scratch)) << s;
  }
}

TEST(Merge, WindowedMergeOfRunsIsExact) {
  // Runs of one character or one short unit: the pathological long pieces, merged in windows.
  const RankTable& r = tokenizer().ranks();
  MergeScratch scratch;
  // For each unit the string grows until it reaches the length, so it may overshoot by up to one
  // unit.
  const std::string units[] = {"a",  "A", " ", "-", "=", "ab", "\xE6\x97\xA5", "\xF0\x9F\x99\x82",
                               "\t "};
  for (const std::string& unit : units)
    for (size_t len : {size_t{5000}, size_t{20011}}) {
      std::string s;
      while (s.size() < len) s += unit;
      const auto* p = reinterpret_cast<const unsigned char*>(s.data());
      const uint64_t heap = count_heap(r, p, s.size(), scratch);
      // An odd window such as 777 puts cuts at positions that fall out of step with the unit's
      // length.
      for (size_t window : {size_t{256}, size_t{777}, kTreeMax})
        EXPECT_EQ(count_long(r, p, s.size(), window, scratch), heap)
            << unit << " " << len << " " << window;
    }
}

TEST(Merge, EncodedTokensSpellThePiece) {
  const RankTable& r = tokenizer().ranks();
  MergeScratch scratch;
  for (const std::string& s : random_pieces(500, 300, 2)) {
    std::vector<uint32_t> tokens;
    // `tokens` is fresh each round, so its size is this piece's count alone.
    encode_piece(r, reinterpret_cast<const unsigned char*>(s.data()), s.size(), scratch, tokens);
    EXPECT_EQ(tokens.size(), count_piece_tokens(r, reinterpret_cast<const unsigned char*>(s.data()),
                                                s.size(), scratch));
    for (uint32_t t : tokens) EXPECT_NE(t, kNoRank);
  }
}

TEST(Tokenizer, CountMatchesEncode) {
  // Includes an empty text, an unterminated special-token marker, invalid bytes and a long run
  // followed by spaces.
  const std::string texts[] = {
      "",
      "The quick brown fox jumps over the lazy dog. It's 2024!",
      "{\"users\":[{\"id\":1,\"name\":\"Ann\"}]}\n",
      "<|endoftext|>before<|endofprompt|> after <|endoftext",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83"
      "\x88",
      "bad \xFF\xFE utf-8 \xE2\x82",
      std::string(5000, 'z') + std::string(3000, ' ') + "x",
  };
  for (const std::string& t : texts)
    EXPECT_EQ(tokenizer().count(t), tokenizer().encode(t).size()) << t;
}

TEST(Tokenizer, SpecialTokens) {
  EXPECT_EQ(tokenizer().encode("<|endoftext|>"), (std::vector<uint32_t>{199999}));
  EXPECT_EQ(tokenizer().encode("<|endofprompt|>"), (std::vector<uint32_t>{200018}));
  // 24912 is the rank of "hello" checked in the rank test above.
  EXPECT_EQ(tokenizer().encode("hello<|endoftext|> world"),
            (std::vector<uint32_t>{24912, 199999, 2375}));
  // Text between special tokens is split on its own: the trailing spaces before a special token are
  // at the end of their stretch of text.
  EXPECT_EQ(tokenizer().count("a  <|endoftext|>"), tokenizer().count("a  ") + 1);
}

// A truncated sequence becomes one replacement character, while bytes that cannot start any valid
// sequence become one each; the cases give these counts.
TEST(Tokenizer, InvalidUtf8IsReplacedPerMaximalSubpart) {
  const Tokenizer& t = tokenizer();
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string raw, replaced;
  } cases[] = {
      {"abc\xFF"
       "def",
       "abc" + fffd + "def"},
      {"\xE2\x82", fffd},
      {"\xE2\x82\x28", fffd + "("},
      {"\xF0\x9F\x98 x", fffd + " x"},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xC0\xAF", fffd + fffd},
  };
  // Only the encodings are compared, so the test holds whatever tokens the replacement character
  // itself maps to.
  for (const auto& c : cases) EXPECT_EQ(t.encode(c.raw), t.encode(c.replaced)) << c.raw;
}

TEST(Tokenizer, LongRunsOfOneCharacter) {
  // A million-byte single piece goes through the heap merge; runs of digits split every three.
  const Tokenizer& t = tokenizer();
  // 1 << 20 is 1,048,576 bytes in one piece.
  const std::string letters(1 << 20, 'a');
  EXPECT_EQ(t.count(letters), t.encode(letters).size());
  // Digits split in groups of three, so 300000 digits give 300000 / 3 = 100000 pieces of one token
  // each.
  EXPECT_EQ(t.count(std::string(300000, '9')), 100000u);
}

TEST(Tokenizer, ThreadsShareOneTokenizer) {
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += "word" + std::to_string(i * 7919) + " unusualcompound" + std::to_string(i) + "\n";
  const uint64_t expected = tokenizer().count(text);
  std::vector<uint64_t> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      // Each of the 4 threads counts 30 times and writes only its own slot, so the threads never
      // write the same element.
      for (int r = 0; r < 30; ++r) got[i] = tokenizer().count(text);
    });
  for (auto& th : threads) th.join();
  for (uint64_t g : got) EXPECT_EQ(g, expected);
}

}  // namespace
}  // namespace nimbrel::bpe
