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

 private:
  explicit TiktokenEstimator(std::shared_ptr<const bpe::Tokenizer> t) : tokenizer_(std::move(t)) {}
  std::shared_ptr<const bpe::Tokenizer> tokenizer_;
  std::string name_ = "o200k_base";
};

// The process-wide estimator: the o200k_base tokenizer, built once on first use under a run-once
// guard; the shared heuristic when that build failed (never retried).
const TokenEstimator& process_estimator();

}  // namespace nimbrel
