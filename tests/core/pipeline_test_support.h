// Test estimators and helpers shared by the pipeline tests.
//
// The estimators count in simple, predictable units so that the expectations do not depend on the
// o200k_base tokenizer: `WordEstimator` counts runs of non-white-space bytes, `ByteEstimator` counts
// bytes. Both report themselves as exact, so no heuristic warning is raised.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pipeline.h"
#include "report.h"
#include "token_estimator.h"

namespace nimbrel::testing {

class WordEstimator final : public TokenEstimator {
 public:
  EstimatorInfo info() const override { return {"words", std::nullopt, true}; }
  uint64_t count_bytes(std::string_view bytes) const override {
    uint64_t n = 0;
    bool in_word = false;
    for (char c : bytes) {
      const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
      if (!space && !in_word) ++n;
      in_word = !space;
    }
    return n;
  }
};

class ByteEstimator final : public TokenEstimator {
 public:
  EstimatorInfo info() const override { return {"bytes", std::nullopt, true}; }
  uint64_t count_bytes(std::string_view bytes) const override { return bytes.size(); }
};

// "id:status" or "id:skipped/reason" per transform report, in order.
inline std::vector<std::string> outcomes(const CompressionReport& r) {
  std::vector<std::string> out;
  for (const auto& t : r.transforms) {
    std::string s = t.id + ":" + std::string(name(t.status));
    if (t.skipped_reason) s += "/" + std::string(name(*t.skipped_reason));
    out.push_back(std::move(s));
  }
  return out;
}

// The warning codes, in order.
inline std::vector<std::string> warning_codes(const std::vector<Warning>& warnings) {
  std::vector<std::string> out;
  for (const auto& w : warnings) out.emplace_back(name(w.code));
  return out;
}

}  // namespace nimbrel::testing
