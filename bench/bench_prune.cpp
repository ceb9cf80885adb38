// Benchmark of lossy pruning on a ~5 MB array-heavy JSON document.
//
// Measures, with the o200k_base tokenizer (and the byte heuristic for comparison):
//   - PrunePlan::prepare (parse, candidates, hashes, per-item counts, retention order);
//   - one prune(plan, ratio);
//   - a keep-ratio search of 13 prunes (the first at 0.3, then 12 bisection steps towards a token
//     target), once with one prepared plan and once with 13 one-shot prune(input, options) calls;
// and checks that both searches give byte-identical documents.
//
// Build and run (from the repository root, after building nimbrel_core in build/<dir>):
//   B=build/<dir>/core
//   g++ -std=c++23 -O2 -Icore/src -Icore/lib bench/bench_prune.cpp $B/libnimbrel_core.a \
//       $B/libnimbrel_bpe.a $B/libnimbrel_json.a $B/libnimbrel_sha256.a $B/libnimbrel_utf8.a \
//       -o build/bench_prune && build/bench_prune [megabytes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bpe/tokenizer.h"
#include "json/writer.h"
#include "token_estimator.h"
#include "transforms/json_prune.h"

namespace {

using nimbrel::TokenEstimator;
using namespace nimbrel::json_prune;

// Counts with the BPE tokenizer and records how much it was asked to count.
class CountingEstimator final : public TokenEstimator {
 public:
  // Both pointers are borrowed, not owned, so the heuristic and the tokenizer must outlive this
  // estimator; the heuristic is consulted only when bpe is null.
  explicit CountingEstimator(const TokenEstimator* heuristic, const nimbrel::bpe::Tokenizer* bpe)
      : heuristic_(heuristic), bpe_(bpe) {}
  // Claims to be exact only when a tokenizer is attached, which matches the backend that
  // count_bytes actually uses.
  nimbrel::EstimatorInfo info() const override { return {bpe_ ? "bpe" : "heuristic", {}, bpe_ != nullptr}; }
  uint64_t count_bytes(std::string_view bytes) const override {
    // The counters are mutable because counting happens through a const method; they record every
    // call, including the ones run_with and search make themselves.
    ++calls;
    counted_bytes += bytes.size();
    return bpe_ ? bpe_->count(bytes) : heuristic_->count_bytes(bytes);
  }
  // Const so that run_with can reset it through its const reference; the comma operator clears
  // both counters in one statement.
  void reset() const { calls = 0, counted_bytes = 0; }
  mutable uint64_t calls = 0;
  mutable uint64_t counted_bytes = 0;

 private:
  const TokenEstimator* heuristic_;
  const nimbrel::bpe::Tokenizer* bpe_;
};

// Deterministic pseudo-random numbers (xorshift64).
struct Rng {
  // A fixed nonzero seed: an all-zero state would stay zero under these shifts, and a fixed seed
  // makes every run generate the same sequence.
  uint64_t s = 0x9e3779b97f4a7c15ull;
  uint64_t next() { s ^= s << 13; s ^= s >> 7; s ^= s << 17; return s; }
  // n must be nonzero; every call in this file passes a positive constant.
  uint64_t below(uint64_t n) { return next() % n; }
};

// An API-log style document: request records of several shapes with failures and outliers, metric
// samples, free-text log lines, and a small protected list.
std::string make_document(size_t target_bytes) {
  // The generator is local, so the same target_bytes always yields the same document.
  Rng rng;
  const char* paths[] = {"/api/v1/orders", "/api/v1/carts", "/api/v2/users", "/healthz", "/api/v1/search"};
  const char* words[] = {"cache", "miss", "upstream", "timeout", "retry", "worker", "queue", "flush",
                         "checkout", "payment", "authorized", "declined", "session", "token"};
  std::string events, samples, logs;
  size_t n = 0;
  // The size is checked before appending, so the result overshoots target_bytes by up to one
  // event, sample and log entry, plus the wrapping object.
  while (events.size() + samples.size() + logs.size() < target_bytes) {
    const std::string id = std::to_string(n);
    auto sentence = [&](int count) {
      std::string out;
      for (int w = 0; w < count; ++w) (out += w ? " " : "") += words[rng.below(14)];
      return out;
    };
    if (!events.empty()) events += ',';
    // Four shapes, picked uniformly. Rare branches, such as a 503 status at roughly 1 in 40 or a
    // latency of 9000 or more at roughly 1 in 200, produce the outliers and failures.
    switch (rng.below(4)) {
      case 0:
        events += R"({"id":)" + id + R"(,"ts":"2024-05-01T12:)" + std::to_string(10 + rng.below(50)) +
                  R"(:00Z","method":"GET","path":")" + paths[rng.below(5)] + "/" + id +
                  R"(","status":)" + (rng.below(40) == 0 ? "503" : "200") + R"(,"latency_ms":)" +
                  std::to_string(rng.below(200) == 0 ? 9000 + rng.below(1000) : 20 + rng.below(30)) +
                  R"(,"client":{"ip":"10.0.)" + std::to_string(rng.below(256)) + "." +
                  std::to_string(rng.below(256)) +
                  R"(","user_agent":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/124.0"},)"
                  R"("request_id":")" + std::to_string(rng.next()) + R"(","note":")" + sentence(12) + "\"}";
        break;
      case 1:
        events += R"({"id":)" + id + R"(,"ok":)" + (rng.below(25) == 0 ? "false" : "true") +
                  R"(,"user":"u)" + std::to_string(rng.below(5000)) + R"(","message":")" + sentence(30) +
                  R"(","tags":["web","eu-west-1","canary"]})";
        break;
      case 2:
        events += R"({"id":)" + id + R"(,"retries":)" + std::to_string(rng.below(30) == 0 ? 3 : 0) +
                  R"(,"items":[{"sku":"SKU-)" + std::to_string(rng.below(100000)) + R"(","qty":)" +
                  std::to_string(1 + rng.below(3)) + R"(,"title":")" + sentence(6) + R"("},{"sku":"SKU-)" +
                  std::to_string(rng.below(100000)) + R"(","qty":1,"title":")" + sentence(5) +
                  R"("}],"total_cents":)" + std::to_string(100 + rng.below(50000)) +
                  R"(,"currency":"EUR","shipping":{"method":"standard","country":"DE"}})";
        break;
      default:
        events += R"({"trace":")" + std::to_string(rng.next()) + R"(","span_count":)" +
                  std::to_string(1 + rng.below(12)) + R"(,"duration_us":)" +
                  std::to_string(rng.below(300) == 0 ? 2000000 : 500 + rng.below(5000)) +
                  R"(,"service":"payments","operation":")" + sentence(3) + R"("})";
    }
    // Event 0 gets a sample and a log line, then every third and every fifth event does; for 10
    // events that is 4 samples and 2 log lines.
    if (n % 3 == 0) {
      if (!samples.empty()) samples += ',';
      samples += R"({"cpu":)" + std::to_string(rng.below(100)) + "." + std::to_string(rng.below(10)) +
                 R"(,"mem_mb":)" + std::to_string(rng.below(20) == 0 ? 64000 : 900 + rng.below(200)) + "}";
    }
    if (n % 5 == 0) {
      if (!logs.empty()) logs += ',';
      logs += "\"" + std::string(words[rng.below(14)]) + " event " + id + " on host-" +
              std::to_string(rng.below(64)) + ": " + words[rng.below(14)] + " " + words[rng.below(14)] + "\"";
    }
    ++n;
  }
  // The three-element "owners" list is the key that run_with passes as preserve.
  return R"({"service":"checkout","events":[)" + events + R"(],"metrics":{"samples":[)" + samples +
         R"(]},"logs":[)" + logs + R"(],"owners":["alice","bob","carol"]})";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The keep-ratio search of the lossy stage: prune at 0.3; if that meets the target, 12 bisection
// steps between the best ratio and 1.0. `run(ratio)` prunes; returns the best document's bytes.
template <typename PruneFn>
std::string search(PruneFn run, const TokenEstimator& est, uint64_t target, double* prune_seconds,
                   int* prunes) {
  // Only the time spent inside run is charged to prune_seconds; serializing and counting each
  // result fall outside it.
  auto timed = [&](double ratio) {
    auto t0 = std::chrono::steady_clock::now();
    PruneResult r = run(ratio);
    *prune_seconds += seconds_since(t0);
    ++*prunes;
    return r;
  };
  std::string best;
  PruneResult first = timed(0.3);
  // If the prune fails or yields no value, an empty string is returned.
  if (!first || !*first) return best;
  best = nimbrel::json::to_compact((*first)->value);
  // When even 0.3 misses the target, its document is returned as is and no bisection runs, so only
  // one prune is counted.
  if (est.count_bytes(best) > target) return best;
  // lo is always a ratio whose result fit and hi a bound above it. Twelve halvings of 0.7 leave an
  // interval of about 0.00017.
  double lo = 0.3, hi = 1.0;
  for (int step = 0; step < 12; ++step) {
    const double mid = (lo + hi) * 0.5;
    PruneResult r = timed(mid);
    // A failed prune gives empty text and is treated as not fitting, so it lowers hi.
    std::string text = r && *r ? nimbrel::json::to_compact((*r)->value) : std::string();
    // lo only rises, so best always holds the result of the largest ratio that fit.
    if (r && *r && est.count_bytes(text) <= target) {
      best = std::move(text);
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return best;
}

void run_with(const char* label, const CountingEstimator& est, const std::string& doc) {
  const std::vector<std::string> preserve = {"owners"};
  est.reset();
  auto t0 = std::chrono::steady_clock::now();
  // The whole-document count is timed on its own, and the reset that follows keeps it out of the
  // prepare statistics.
  const uint64_t original = est.count_bytes(doc);
  const double count_doc = seconds_since(t0);

  est.reset();
  t0 = std::chrono::steady_clock::now();
  const PrunePlan plan = PrunePlan::prepare(doc, preserve, "default", est);
  const double prepare = seconds_since(t0);
  // The counters are read before the next reset, so they cover only the counting done inside
  // prepare.
  const uint64_t prepare_calls = est.calls, prepare_bytes = est.counted_bytes;

  est.reset();
  t0 = std::chrono::steady_clock::now();
  PruneResult one = prune(plan, 0.3);
  const double single = seconds_since(t0);
  // These counters show how much counting a single prune still does once the plan is prepared.
  const uint64_t single_calls = est.calls, single_bytes = est.counted_bytes;

  std::printf("%s: document %.2f MB, %llu tokens (count %.3f s); %zu candidates, %zu droppable, "
              "%zu arrays\n",
              label, doc.size() / 1e6, (unsigned long long)original, count_doc, plan.candidates().size(),
              plan.walk_order().size(), plan.arrays().size());
  std::printf("  prepare            %8.3f s  (%llu counts, %.2f MB counted)\n", prepare,
              (unsigned long long)prepare_calls, prepare_bytes / 1e6);
  std::printf("  prune(plan, 0.3)   %8.3f s  (%llu counts, %.2f MB counted, %llu dropped)\n", single,
              (unsigned long long)single_calls, single_bytes / 1e6,
              (unsigned long long)(one && *one ? (*one)->pruned_items : 0));

  // A target a little above the result at 0.3, so that the search runs all 12 steps.
  const uint64_t at_03 = one && *one ? est.count_bytes(nimbrel::json::to_compact((*one)->value)) : original;
  // For example, a result of 1000 tokens gives a target of 1100, unless the original has fewer
  // tokens.
  const uint64_t target = std::min(original, at_03 + at_03 / 10);
  double planned_prune = 0, oneshot_prune = 0;
  int planned_n = 0, oneshot_n = 0;
  est.reset();
  t0 = std::chrono::steady_clock::now();
  // The plan is prepared inside the timed span, so the planned total is comparable with the
  // one-shot search, which parses and prepares within each prune.
  const PrunePlan search_plan = PrunePlan::prepare(doc, preserve, "default", est);
  const double search_prepare = seconds_since(t0);
  const std::string a = search([&](double r) { return prune(search_plan, r); }, est, target,
                               &planned_prune, &planned_n);
  const double planned_total = seconds_since(t0);
  // est is shared, so this count covers prepare, every prune and the search's own counts of each
  // outcome.
  const uint64_t planned_calls = est.calls;

  est.reset();
  t0 = std::chrono::steady_clock::now();
  const std::string b = search(
      [&](double r) { return prune(doc, LossyOptions{preserve, "default", r}, est); }, est, target,
      &oneshot_prune, &oneshot_n);
  const double oneshot_total = seconds_since(t0);
  const uint64_t oneshot_calls = est.calls;

  // "total" includes serializing and counting each outcome, as the lossy stage does.
  std::printf("  search, one plan   %8.3f s total, %.3f s in prepare + prunes, %d prunes, %llu counts\n",
              planned_total, search_prepare + planned_prune, planned_n, (unsigned long long)planned_calls);
  std::printf("  search, one-shot   %8.3f s total, %.3f s in prunes, %d prunes, %llu counts\n",
              oneshot_total, oneshot_prune, oneshot_n, (unsigned long long)oneshot_calls);
  std::printf("  target %llu tokens; best result %.2f MB; identical: %s\n", (unsigned long long)target,
              a.size() / 1e6, a == b ? "yes" : "NO");
  // A mismatch ends the process with status 1, so a caller can detect that the two searches
  // diverged.
  if (a != b) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // atof accepts fractional sizes. A zero or non-numeric argument gives target 0, so the loop
  // never runs and the document is only the wrapper with empty arrays.
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::string doc = make_document(size_t(megabytes * 1e6));
  nimbrel::ByteHeuristicEstimator heuristic;
  // The heuristic run always happens, before the tokenizer is even loaded.
  run_with("heuristic", CountingEstimator(&heuristic, nullptr), doc);
  auto tokenizer = nimbrel::bpe::Tokenizer::o200k_base();
  if (!tokenizer) {
    // Without the tokenizer, only the heuristic results are printed and the exit status stays 0.
    std::printf("o200k_base unavailable: %s\n", tokenizer.error().c_str());
    return 0;
  }
  // The estimator borrows the tokenizer held in the result, which lives until main returns.
  run_with("o200k_base", CountingEstimator(&heuristic, &*tokenizer), doc);
  return 0;
}
