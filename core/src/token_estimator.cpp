#include "token_estimator.h"

#include "bpe/tokenizer.h"

namespace nimbrel {

Result<TiktokenEstimator> TiktokenEstimator::o200k_base() {
  auto tokenizer = bpe::Tokenizer::o200k_base();
  if (!tokenizer) return Fail(NimbrelError::Estimator(std::move(tokenizer.error())));
  return TiktokenEstimator(std::make_shared<const bpe::Tokenizer>(std::move(*tokenizer)));
}

uint64_t TiktokenEstimator::count_bytes(std::string_view bytes) const {
  return tokenizer_->count(bytes);
}

const TokenEstimator& process_estimator() {
  // The slot is filled once; a failed build leaves it empty for good and the heuristic serves.
  static const std::optional<TiktokenEstimator> slot = [] {
    auto built = TiktokenEstimator::o200k_base();
    return built ? std::optional<TiktokenEstimator>(std::move(*built)) : std::nullopt;
  }();
  static const ByteHeuristicEstimator heuristic;
  if (slot) return *slot;
  return heuristic;
}

}  // namespace nimbrel
