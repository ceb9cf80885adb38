#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bpe/merge.h"
#include "bpe/seams.h"
#include "bpe/tokenizer.h"

namespace nimbrel::bpe {
namespace {

const RankTable& ranks() {
  static const Tokenizer t = *Tokenizer::o200k_base();
  return t.ranks();
}

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

uint64_t merged(const std::string& s) {
  MergeScratch scratch;
  return count_heap(ranks(), bytes(s), s.size(), scratch);
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The characters of valid UTF-8 text.
std::vector<std::string> characters(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); i += utf8_length(static_cast<unsigned char>(s[i])))
    out.push_back(s.substr(i, utf8_length(static_cast<unsigned char>(s[i]))));
  return out;
}

std::string decode_base64(const std::string& in) {
  static const std::string digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    const size_t v = digits.find(c);
    if (v == std::string::npos) break;  // '=' padding
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if ((count += 6) >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// The tokens of the vocabulary, read from the rank file the image is packed from.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> tokens = [] {
    std::ifstream in(NIMBREL_SOURCE_DIR "/data/o200k_base.tiktoken");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(decode_base64(line.substr(0, line.find(' '))));
    return out;
  }();
  return tokens;
}

bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = utf8_length(b);
    if (is_continuation(b) || b >= 0xF8 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if (!is_continuation(static_cast<unsigned char>(s[i + k]))) return false;
    i += n;
  }
  return true;
}

TEST(Seams, LoneCharactersCountAsTheyMerge) {
  // Every character of two and three bytes, and a sample of four-byte ones.
  for (char32_t c = 0x80; c < 0x30000; c += c < 0x10000 ? 1 : 97) {
    if (c >= 0xD800 && c < 0xE000) continue;
    const std::string s = utf8(c);
    ASSERT_EQ(char_tokens(ranks(), bytes(s), s.size()), merged(s)) << std::hex << uint32_t{c};
  }
}

TEST(Seams, CutCountsAgreeWithMerging) {
  // Multi-character tokens of multi-byte text (words that cross seams), their characters, and
  // characters whose last bytes begin one of the tokens that start inside a character: the inputs
  // on which cutting at seams could go wrong.
  ASSERT_GT(vocabulary().size(), 199000u);
  std::vector<std::string> words, chars, inside;
  std::set<std::string> fragments;  // the first one or two bytes of tokens starting mid-character
  for (const std::string& t : vocabulary()) {
    if (t.size() >= 2 && is_continuation(static_cast<unsigned char>(t[0]))) {
      fragments.insert(t.substr(0, 1));
      fragments.insert(t.substr(0, 2));
    }
    if (!valid_utf8(t)) continue;
    const std::vector<std::string> cs = characters(t);
    bool multibyte = cs.size() >= 2;
    for (const std::string& c : cs) multibyte = multibyte && c.size() > 1;
    if (!multibyte) continue;
    words.push_back(t);
    chars.insert(chars.end(), cs.begin(), cs.end());
  }
  for (char32_t c = 0x800; c < 0x10000; c += 3) {
    if (c >= 0xD800 && c < 0xE000) continue;
    const std::string s = utf8(c);
    for (const std::string& f : fragments)
      if (s.size() > f.size() && s.compare(s.size() - f.size(), f.size(), f) == 0) {
        inside.push_back(s);
        break;
      }
  }
  ASSERT_FALSE(words.empty());
  ASSERT_FALSE(inside.empty());

  std::mt19937 rng(16);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  MergeScratch scratch;
  auto merge = [&](const unsigned char* q, size_t m) { return count_heap(ranks(), q, m, scratch); };
  for (int round = 0; round < 40000; ++round) {
    std::string s;
    for (int parts = 1 + rng() % 12; parts > 0; --parts) {
      switch (rng() % 8) {
        case 0:
        case 1:
          s += pick(words);
          break;
        case 2: {  // a slice of a word: it ends or starts where the word's token did not
          const std::vector<std::string> cs = characters(pick(words));
          const size_t a = rng() % cs.size(), b = a + 1 + rng() % (cs.size() - a);
          for (size_t i = a; i < b; ++i) s += cs[i];
          break;
        }
        case 3:
        case 4:
          s += pick(chars);
          break;
        case 5:
        case 6:
          s += pick(inside);
          break;
        default:
          s += "'s"[rng() % 2];  // ASCII between and after multi-byte characters
      }
    }
    ASSERT_EQ(count_by_seams(ranks(), bytes(s), s.size(), merge), merged(s)) << s;
  }
}

TEST(Seams, LongSegmentsFallBackToMerging) {
  // A run where every seam is crossed (a repeated two-character word) grows past kMaxSegment.
  for (const std::string& t : vocabulary()) {
    if (!valid_utf8(t) || characters(t).size() != 2 || t.size() != 6) continue;
    std::string s;
    while (s.size() < 10 * kMaxSegment) s += t;
    MergeScratch scratch;
    auto merge = [&](const unsigned char* q, size_t m) {
      return count_heap(ranks(), q, m, scratch);
    };
    EXPECT_EQ(count_by_seams(ranks(), bytes(s), s.size(), merge), merged(s)) << t;
    return;
  }
  FAIL() << "no two-character word of six bytes";
}

}  // namespace
}  // namespace nimbrel::bpe
