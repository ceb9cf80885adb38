// The o200k_base BPE tokenizer: token counts of byte strings, exactly as the published encoding
// tokenizes them with all of its special tokens allowed.
//
// Counting runs in three steps: special tokens ("<|endoftext|>", "<|endofprompt|>") are found in
// the raw text and count one each; the text between them is split into pieces by the pre-tokenizer
// (pretokenizer.h); each piece counts one token when it is itself in the vocabulary, else byte-pair
// merging (merge.h) counts it, with recent results remembered in a per-thread cache
// (piece_cache.h). Pieces of CJK and other text of three- and four-byte characters are first cut
// between characters wherever no token can cross (seams.h), so that most of their characters count
// from small tables and only real words are merged. No token list is built.
//
// The rank data is linked into the library as a prebuilt image (rank_table.h), so building a
// tokenizer only checks that image: nothing is read from disk and nothing is parsed.
//
// Thread-safety: a Tokenizer is immutable; any number of threads may count with one instance at
// once. Each thread keeps its own piece cache and merge buffers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/rank_table.h"

namespace nimbrel::bpe {

struct SpecialToken {
  std::string_view text;
  uint32_t rank;
};

// The special tokens of o200k_base.
inline constexpr SpecialToken kO200kSpecialTokens[] = {
    {"<|endoftext|>", 199999},
    {"<|endofprompt|>", 200018},
};

class Tokenizer {
 public:
  // The o200k_base tokenizer over the linked-in rank image. The error text says why the image is
  // unusable (it is checked, not trusted).
  static std::expected<Tokenizer, std::string> o200k_base();

  // Number of tokens of any byte string. Invalid UTF-8 counts as if each maximal ill-formed
  // subsequence were U+FFFD; special-token text counts one token per occurrence. Never fails.
  uint64_t count(std::string_view bytes) const;

  // The same for text that is already known to be valid UTF-8 (undefined otherwise).
  uint64_t count_utf8(std::string_view text) const;

  // The token ranks of a byte string, in order (same rules as count). Slower than count: for tools
  // and tests that need the tokens themselves.
  std::vector<uint32_t> encode(std::string_view bytes) const;

  const RankTable& ranks() const { return ranks_; }

 private:
  explicit Tokenizer(RankTable ranks) : ranks_(ranks) {}
  RankTable ranks_;
};

}  // namespace nimbrel::bpe
