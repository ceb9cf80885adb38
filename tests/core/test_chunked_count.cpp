// Counting by chunks (ChunkedCount) and by the changed stretch (count_after_edit) must give exactly
// the estimator's count of the whole text, whatever the text and whatever base it is counted from.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../tools/random_json.h"
#include "json/reader.h"
#include "json/writer.h"
#include "token_estimator.h"

namespace nimbrel {
namespace {

const TokenEstimator& exact() { return process_estimator(); }

// Bytes chosen to stress the places where the pre-tokenizer's alternatives meet: quotes,
// apostrophes (contractions), white space of every kind (non-breaking and ideographic spaces too),
// JSON punctuation, letters of both cases, digits, a combining mark, CJK, the pieces of special
// tokens, and bytes of invalid UTF-8.
const std::vector<std::string>& alphabet() {
  static const std::vector<std::string> parts = {
      "\"", "\"", "\"", "'", "'s", " ", " ", "  ", "\t", "\n", "\r\n", ",", ":", "{", "}", "[",
      "]", "\\", "/", "_", "-", ".", "a", "s", "t", "ll", "D", "Ab", "key", "Value", "x9", "1",
      "42", "1234", "\xC3\xA9", "\xCC\x81", "\xE6\x97\xA5", "\xC2\xA0", "\xE3\x80\x80",
      "<|endoftext|>", "<|", "|>", "endoftext", "\xFF", "\xC3", "\x80", "\x01", "\x7F",
      ",\"a", ":\"V", " \"k", "{\"s", ">\"d", "/\"e", "\n/"};
  return parts;
}

std::string random_text(std::mt19937_64& rng, size_t parts) {
  std::string s;
  const auto& a = alphabet();
  for (size_t i = 0; i < parts; ++i) s += a[rng() % a.size()];
  return s;
}

// Where ChunkedCount may cut: a letter after a quote after a space or ASCII punctuation other
// than '>' and '/'. Both would break the split: "<|endoftext|>\"a" and "]\n/\"a" start a piece
// at the quote (a special token ends at '>'; "]\n/" is one piece of punctuation).
std::vector<size_t> cut_places(std::string_view t) {
  std::vector<size_t> out;
  auto letter = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  auto mark = [&](unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '>' && c != '/' && !letter(c) && !(c >= '0' && c <= '9');
  };
  for (size_t i = 2; i < t.size(); ++i)
    if (letter(t[i]) && t[i - 1] == '"' && mark(t[i - 2])) out.push_back(i);
  return out;
}

// The ground the whole scheme stands on: at every cut place the count splits exactly.
TEST(ChunkedCount, CountsSplitExactlyAtEveryCutPlace) {
  std::mt19937_64 rng(7);
  size_t places = 0;
  for (int n = 0; n < 30000; ++n) {
    const std::string t = random_text(rng, 1 + rng() % 24);
    const uint64_t whole = exact().count_bytes(t);
    for (size_t i : cut_places(t)) {
      ++places;
      ASSERT_EQ(exact().count_bytes(std::string_view(t).substr(0, i)) +
                    exact().count_bytes(std::string_view(t).substr(i)),
                whole)
          << "cut at " << i << " of [" << t << "]";
    }
  }
  EXPECT_GT(places, 20000u);  // the alphabet makes cut places common

  // Where the split would be wrong, there is no cut place, and the text is still counted exactly.
  for (const std::string t : {"x<|endoftext|>\"aValue\",\"bKey\"", "]\n/\"Dall,\"bKey\""}) {
    EXPECT_EQ(cut_places(t), (std::vector<size_t>{t.size() - 5})) << t;
    EXPECT_EQ(ChunkedCount::of(exact(), t).tokens(), exact().count_bytes(t)) << t;
  }
}

std::vector<std::string> documents() {
  std::vector<std::string> docs;
  testing::RandomJson gen(11);
  for (int i = 0; i < 60; ++i) {
    const json::Value v = gen.document(5);
    docs.push_back(json::to_compact(v));
    docs.push_back(json::to_pretty(v));
  }
  std::mt19937_64 rng(3);
  for (int i = 0; i < 40; ++i) docs.push_back(random_text(rng, 200 + rng() % 2000));
  return docs;
}

// A text made from `base` by a few local edits (replaced, inserted and dropped stretches), as a
// transform's candidate is made from the work.
std::string edited(const std::string& base, std::mt19937_64& rng, int edits) {
  std::string t = base;
  for (int e = 0; e < edits && !t.empty(); ++e) {
    const size_t at = rng() % t.size();
    const size_t len = std::min<size_t>(rng() % 12, t.size() - at);
    switch (rng() % 3) {
      case 0: t.replace(at, len, "{\"__nb_ref__\":" + std::to_string(rng() % 100) + "}"); break;
      case 1: t.insert(at, random_text(rng, 1 + rng() % 4)); break;
      default: t.erase(at, len); break;
    }
  }
  return t;
}

TEST(ChunkedCount, EqualsTheWholeCountWithAndWithoutABase) {
  std::mt19937_64 rng(5);
  for (const std::string& base : documents()) {
    const ChunkedCount base_count = ChunkedCount::of(exact(), base);
    ASSERT_EQ(base_count.tokens(), exact().count_bytes(base)) << base;
    EXPECT_EQ(base_count.text_size(), base.size());
    for (int edits : {0, 1, 3, 20}) {
      const std::string t = edited(base, rng, edits);
      const ChunkedCount c = ChunkedCount::of(exact(), t, base, base_count);
      ASSERT_EQ(c.tokens(), exact().count_bytes(t)) << "base [" << base << "] text [" << t << "]";
      // Counted again from this one, as the next candidate would be.
      const std::string next = edited(t, rng, 2);
      ASSERT_EQ(ChunkedCount::of(exact(), next, t, c).tokens(), exact().count_bytes(next)) << next;
    }
  }
}

TEST(ChunkedCount, CountsOnlyTheChunksThatChanged) {
  std::string doc = "{\"records\":[";
  for (int i = 0; i < 2000; ++i) {
    if (i) doc += ',';
    doc += "{\"id\":" + std::to_string(i) + ",\"service\":\"svc" + std::to_string(i % 7) +
           "\",\"message\":\"request " + std::to_string(i * 13 % 10007) + " handled\"}";
  }
  doc += "]}";
  const ChunkedCount base = ChunkedCount::of(exact(), doc);
  EXPECT_EQ(base.counted_bytes(), doc.size());

  std::string one_change = doc;
  one_change.replace(doc.size() / 2, 4, "XXXXXXXX");
  const ChunkedCount c = ChunkedCount::of(exact(), one_change, doc, base);
  EXPECT_EQ(c.tokens(), exact().count_bytes(one_change));
  EXPECT_LT(c.counted_bytes(), 8192u);

  // The same text takes every chunk from its own count.
  EXPECT_EQ(ChunkedCount::of(exact(), doc, doc, base).counted_bytes(), 0u);
}

TEST(ChunkedCount, ABaseCountOfAnotherTextIsNotUsed) {
  const std::string a = "{\"alpha\":\"one\",\"beta\":\"two\",\"gamma\":\"three\"}";
  const std::string b = "{\"alpha\":\"uno\",\"beta\":\"dos\",\"gamma\":\"tres\"}";
  const ChunkedCount of_b = ChunkedCount::of(exact(), b);
  // of_b was not made from `a`: its size does not match, so nothing of it is taken.
  const ChunkedCount c = ChunkedCount::of(exact(), a + " ", a, of_b);
  EXPECT_EQ(c.tokens(), exact().count_bytes(a + " "));
  EXPECT_EQ(c.counted_bytes(), a.size() + 1);
}

TEST(ChunkedCount, EstimatorsWithoutTheSplitPropertyCountWhole) {
  const ByteHeuristicEstimator heuristic;
  const std::string base = json::to_compact(testing::RandomJson(2).document(5));
  const ChunkedCount base_count = ChunkedCount::of(heuristic, base);
  EXPECT_EQ(base_count.tokens(), (base.size() + 3) / 4);
  std::mt19937_64 rng(9);
  const std::string t = edited(base, rng, 3);
  EXPECT_EQ(ChunkedCount::of(heuristic, t, base, base_count).tokens(), (t.size() + 3) / 4);
  EXPECT_EQ(ChunkedCount::of(exact(), "").tokens(), 0u);
}

TEST(CountAfterEdit, EqualsTheWholeCount) {
  const ByteHeuristicEstimator heuristic;
  std::mt19937_64 rng(13);
  for (const std::string& base : documents()) {
    const uint64_t base_tokens = exact().count_bytes(base);
    for (int edits : {1, 2, 5}) {
      const std::string t = edited(base, rng, edits);
      ASSERT_EQ(count_after_edit(exact(), t, base, base_tokens), exact().count_bytes(t))
          << "base [" << base << "] text [" << t << "]";
      EXPECT_EQ(count_after_edit(heuristic, t, base, heuristic.count_bytes(base)),
                heuristic.count_bytes(t));
    }
  }
  // Edits at either end, and texts that are prefixes of one another.
  const std::string doc = "{\"token\":\"Bearer abc\",\"next\":\"value\",\"last\":\"x\"}";
  for (const std::string& t : {std::string("{\"token\":\"Bearer [REDACTED]\",\"next\":\"value\",\"last\":\"x\"}"),
                               "x" + doc, doc + "x", doc.substr(1), doc.substr(0, doc.size() - 3),
                               std::string(), doc})
    EXPECT_EQ(count_after_edit(exact(), t, doc, exact().count_bytes(doc)), exact().count_bytes(t))
        << t;
}

}  // namespace
}  // namespace nimbrel
