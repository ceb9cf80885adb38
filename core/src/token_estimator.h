// Token counting.
//
// Every size decision of the engine is taken in tokens counted through `TokenEstimator`. Two
// implementations: `TiktokenEstimator`, an exact count with the o200k_base BPE tokenizer whose rank
// data is compiled into the module, and `ByteHeuristicEstimator`, bytes/4 rounded up, used when the
// tokenizer cannot be built. Thread-safety: estimators are immutable after construction and may be
// used from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace nimbrel {

struct EstimatorInfo {
  std::string backend;               // "tiktoken" or "heuristic"
  std::optional<std::string> model;  // "o200k_base" for the tokenizer
  bool is_exact = false;
};

class TokenEstimator {
 public:
  virtual ~TokenEstimator() = default;
  virtual EstimatorInfo info() const = 0;
  // Tokens of any byte string (invalid UTF-8 is replaced before counting). Never fails.
  virtual uint64_t count_bytes(std::string_view bytes) const = 0;
  // Whether the count of a text always equals the sum of the counts of its chunks as `ChunkedCount`
  // cuts them. False unless an estimator knows better: then texts are counted whole.
  virtual bool counts_add_up_over_chunks() const { return false; }
};

class ByteHeuristicEstimator final : public TokenEstimator {
 public:
  EstimatorInfo info() const override { return {"heuristic", std::nullopt, false}; }
  uint64_t count_bytes(std::string_view bytes) const override { return (bytes.size() + 3) / 4; }
};

namespace bpe { class Tokenizer; }

class TiktokenEstimator final : public TokenEstimator {
 public:
  // Builds the o200k_base tokenizer from the embedded rank data. Error kind: Estimator.
  static Result<TiktokenEstimator> o200k_base();

  EstimatorInfo info() const override { return {"tiktoken", name_, true}; }
  uint64_t count_bytes(std::string_view bytes) const override;
  // True: every cut of `ChunkedCount` falls where the o200k_base pre-tokenizer starts a piece.
  bool counts_add_up_over_chunks() const override { return true; }

 private:
  explicit TiktokenEstimator(std::shared_ptr<const bpe::Tokenizer> t) : tokenizer_(std::move(t)) {}
  std::shared_ptr<const bpe::Tokenizer> tokenizer_;
  std::string name_ = "o200k_base";
};

// The token count of a text, kept chunk by chunk, so that a later text sharing most of its bytes
// (a transform's candidate and the work it was made from) is counted by counting only the chunks
// that are new. `tokens()` is always exactly `count_bytes` of the text.
//
// A text is cut only before an ASCII letter that follows a double quote which itself follows a
// space or an ASCII punctuation character other than '>' and '/' (the start of a name or string
// value in JSON text: `{"name`, `,"name`, `:"value`, `  "name`). The o200k_base pre-tokenizer
// always starts a piece there, and the pieces on either side come out the same when the two sides
// are split into texts of their own, so the count of the text is the sum of the counts of its
// chunks (the reasoning is in token_estimator.cpp: '>' may end a special token, and '/' may end a
// piece of punctuation before the quote). Among those places a chunk ends where a hash of the few bytes around
// the place says so, about one in sixteen: the cuts depend only on nearby bytes, so two texts cut
// their common stretches at the same places and the chunks line up again right after a change.
//
// A chunk of a new text is taken from the base text only when its bytes equal the base chunk's
// bytes, compared in full: a count is never taken on a hash alone. Estimators whose counts do not
// add up over chunks (`counts_add_up_over_chunks`) count every text whole, without chunks.
class ChunkedCount {
 public:
  ChunkedCount() = default;

  // Counts `text` chunk by chunk.
  static ChunkedCount of(const TokenEstimator& estimator, std::string_view text);

  // Counts `text`, taking the count of each chunk that `base` also holds from `base_count`, which
  // must have been made from `base` (when its size does not match `base`, nothing is taken).
  static ChunkedCount of(const TokenEstimator& estimator, std::string_view text,
                         std::string_view base, const ChunkedCount& base_count);

  uint64_t tokens() const { return tokens_; }
  size_t text_size() const { return text_size_; }
  // Bytes of the text that were counted rather than taken from the base.
  size_t counted_bytes() const { return counted_bytes_; }

 private:
  // A chunk starts where the one before it ends. Sizes and counts fit 32 bits: texts of 4 GiB or
  // more are counted whole, without chunks.
  struct Chunk {
    uint64_t key = 0;  // of the chunk's bytes (chunk_key in token_estimator.cpp)
    uint32_t size = 0;
    uint32_t tokens = 0;
  };

  std::vector<Chunk> chunks_;
  uint64_t tokens_ = 0;
  size_t text_size_ = 0;
  size_t counted_bytes_ = 0;
};

// `count_bytes(text)`, given that `base` (a text of `base_tokens` tokens) differs from `text` only
// in one stretch, as a redacted payload differs from the payload: the stretch between the first and
// the last differing byte, widened to cut places of `ChunkedCount` on both sides, is counted in both
// texts, and the difference corrects `base_tokens`. A text that differs nearly everywhere is counted
// whole; so is every text for an estimator whose counts do not add up over chunks.
uint64_t count_after_edit(const TokenEstimator& estimator, std::string_view text,
                          std::string_view base, uint64_t base_tokens);

// The process-wide estimator: the o200k_base tokenizer, built once on first use under a run-once
// guard; the shared heuristic when that build failed (never retried).
const TokenEstimator& process_estimator();

}  // namespace nimbrel
