/*
 * Tests the UTF-8 checks against fixed and generated inputs. validate must report the error kind,
 * how many bytes the error covers and the byte index where it starts. decode_lossy must replace
 * bad stretches exactly as the expected strings show, and is_valid must agree with validate on
 * every input.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "utf8/utf8.h"

using namespace nimbrel::utf8;

TEST(Utf8, ValidateDescriptions) {
  // A null error marks text that must validate; otherwise it holds the exact description validate
  // must give.
  struct Case { std::string text; const char* error; };
  // Indexes count bytes, so after "ab" an error starts at 2. A sequence cut off by the end of the
  // text is incomplete, while one cut off by another byte is invalid.
  const Case cases[] = {
      {"plain ascii", nullptr},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"ab\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto e = validate(c.text);
    if (!c.error) {
      EXPECT_FALSE(e) << c.text;
    } else {
      // ASSERT ends the test before e is dereferenced if validate wrongly found no error.
      ASSERT_TRUE(e) << c.text;
      EXPECT_EQ(e->description(), c.error);
    }
  }
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  // The examples of the Unicode standard's "U+FFFD substitution of maximal subparts".
  const std::string r = "\xEF\xBF\xBD";
  // Three bytes between a and b give one replacement, but the two bytes on the next line give two,
  // so replacements follow subparts, not single bytes.
  EXPECT_EQ(decode_lossy("a\xF1\x80\x80" "b"), "a" + r + "b");
  EXPECT_EQ(decode_lossy("\xC0\xAF"), r + r);
  EXPECT_EQ(decode_lossy("\xE0\x80\xAF"), r + r + r);
  EXPECT_EQ(decode_lossy("\xED\xA0\x80"), r + r + r);
  EXPECT_EQ(decode_lossy("\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42"), r + r + r + r + r + "A" + r + r + "B");
  EXPECT_EQ(decode_lossy("\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41"), r + r + r + r + "A");
}

TEST(Utf8, FastCheckAgreesWithTheValidator) {
  // Every one- and two-byte string, every lead byte with every second byte before a continuation,
  // and random strings over bytes that make and break sequences.
  std::vector<std::string> inputs;
  for (int a = 0; a < 256; ++a) {
    inputs.push_back(std::string(1, char(a)));
    for (int b = 0; b < 256; ++b) {
      inputs.push_back({char(a), char(b)});
      if (a >= 0xE0) inputs.push_back({char(a), char(b), '\x80', '\xBF', 'x'});
    }
  }
  std::mt19937 rng(4);
  const std::string alphabet =
      "a\x7F\x80\x8F\x90\x9F\xA0\xBF\xC0\xC2\xDF\xE0\xED\xEF\xF0\xF4\xF5\xFF";
  for (int i = 0; i < 100000; ++i) {
    std::string s(rng() % 12, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    inputs.push_back(s);
  }
  for (const std::string& s : inputs) ASSERT_EQ(is_valid(s), !validate(s).has_value()) << s;
}
