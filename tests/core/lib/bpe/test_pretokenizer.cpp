#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bpe/pretokenizer.h"

namespace nimbrel::bpe {
namespace {

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> pieces;
  for (size_t i = 0; i < text.size();) {
    const size_t end = piece_end(text, i);
    EXPECT_GT(end, i) << text;
    if (end <= i) break;
    pieces.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return pieces;
}

using Pieces = std::vector<std::string>;

TEST(Pretokenizer, SplitsLikeTheReferencePattern) {
  // Expected pieces as the o200k_base pattern matches them (checked with a backtracking engine).
  const struct {
    std::string text;
    Pieces pieces;
  } cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"HELLO world", {"HELLO", " world"}},
      {"don't DON'T we'Ll", {"don't", " DON'T", " we'Ll"}},
      {"it'\xC5\xBF", {"it'\xC5\xBF"}},  // U+017F folds to 's' in the contraction
      {"getUserName()", {"get", "User", "Name", "()"}},
      {"ABCdef", {"ABCdef"}},
      {"\xC7\x85"
       "emal",
       {"\xC7\x85"
        "emal"}},                    // titlecase letter starts a word
      {"\xCA\xB0x", {"\xCA\xB0x"}},  // modifier letter belongs to both sets
      {"12345 -678", {"123", "45", " -", "678"}},
      {"\"quoted\"", {"\"quoted", "\""}},
      {"path/to/file.txt\n", {"path", "/to", "/file", ".txt", "\n"}},
      {" !!!/\n\nz", {" !!!/\n\n", "z"}},
      {"  hello", {" ", " hello"}},
      {"a  b", {"a", " ", " b"}},
      {"x  \n\n  y", {"x", "  \n\n", " ", " y"}},
      {"end   ", {"end", "   "}},
      {"\r\n\r\n", {"\r\n\r\n"}},
      {"tab\tx", {"tab", "\tx"}},
      {"a\xC2\xA0"
       "b",
       {"a",
        "\xC2\xA0"
        "b"}},  // no-break space is white space and prefixes a word
      {"\xCC\x81"
       "A!",
       {"\xCC\x81", "A", "!"}},  // a leading mark, then an upper-case letter
      {" \xCC\x81x", {" \xCC\x81x"}},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x80\x82\xE3\x83\x86\xE3\x82\xAD",
       {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE3\x80\x82\xE3\x83\x86\xE3\x82\xAD"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text), c.pieces) << c.text;
}

TEST(Pretokenizer, AsciiShortcutsAgreeWithTheFullMatcher) {
  // Texts that are mostly ASCII but put non-ASCII letters, marks, digits and spaces right where the
  // shortcuts must give up: after letter runs, digits, a prefix, an apostrophe.
  const std::vector<std::string> alphabet = {
      "a", "z", "A", "Z", "s", "t", "'", "1", "9", " ", "\t", "\n", "\r", "\x0b", ".", "/", "(",
      "\x1c", "\xC3\xA9", "\xC3\x89", "\xCC\x81", "\xC5\xBF", "\xD9\xA3", "\xC2\xA0",
      "\xE6\x97\xA5", "\xE3\x80\x82", "\xC2\xBD", "\xF0\x9F\x99\x82"};
  std::mt19937 rng(15);
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    for (int k = rng() % 12; k >= 0; --k) text += alphabet[rng() % alphabet.size()];
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
      const size_t e = piece_end(p, text.size(), i);
      ASSERT_EQ(e, pretokenizer_detail::unicode_piece_end(p, text.size(), i))
          << text << " at " << i;
      i = e;
    }
  }
}

TEST(Pretokenizer, PiecesTileAnyText) {
  // Every character starts a piece, so the pieces of any valid text join back to it.
  const std::string texts[] = {
      "",   "\x01\x02", "\xF0\x9F\x99\x82\xE2\x80\x8D", "\xEF\xBF\xBD\xEF\xBB\xBF", "'''s",
      " '", "\x1c\x1d", "\xE2\x80\xA8\xE2\x80\xA9 "};
  for (const auto& t : texts) {
    std::string joined;
    for (const auto& p : split(t)) joined += p;
    EXPECT_EQ(joined, t);
  }
}

TEST(Pretokenizer, LongRunsAreOnePiece) {
  for (char c : {'a', 'A', ' '}) {
    const std::string run(100000, c);
    EXPECT_EQ(split(run).size(), 1u) << c;
  }
  EXPECT_EQ(split(std::string(99999, '7')).size(), 33333u);
  // A run of spaces before a word gives its last space to the word.
  EXPECT_EQ(split(std::string(1000, ' ') + "x"), (Pieces{std::string(999, ' '), " x"}));
}

}  // namespace
}  // namespace nimbrel::bpe
