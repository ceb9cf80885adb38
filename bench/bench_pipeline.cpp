// End-to-end benchmark of the core `compress` on two ~10 MB payloads: a pretty-printed JSON
// document (an array of uniform records) and a service log. Prints the time per MB and the share of
// the time spent counting tokens, measured by wrapping the process-wide estimator. A third run
// times the lossy stage (inspection, keep-ratio search towards a target) on the JSON document.
//
// Built with the C++ targets (target bench_pipeline) and run by bench/run_all.py:
//   build/cpp/bench/bench_pipeline [megabytes]   (default 10)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pipeline.h"
#include "token_estimator.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Delegates to another estimator and adds up the time spent counting.
class TimedEstimator final : public nimbrel::TokenEstimator {
 public:
  explicit TimedEstimator(const nimbrel::TokenEstimator& inner) : inner_(inner) {}
  nimbrel::EstimatorInfo info() const override { return inner_.info(); }
  uint64_t count_bytes(std::string_view bytes) const override {
    auto start = Clock::now();
    uint64_t n = inner_.count_bytes(bytes);
    seconds_ += seconds_since(start);
    ++calls_;
    counted_bytes_ += bytes.size();
    return n;
  }
  double seconds() const { return seconds_; }
  uint64_t calls() const { return calls_; }
  uint64_t counted_bytes() const { return counted_bytes_; }
  void reset() { seconds_ = 0; calls_ = 0; counted_bytes_ = 0; }

 private:
  const nimbrel::TokenEstimator& inner_;
  mutable double seconds_ = 0;
  mutable uint64_t calls_ = 0;
  mutable uint64_t counted_bytes_ = 0;
};

// `detail` is appended to every message; long details make records worth pruning.
std::string pretty_json(size_t target_bytes, const std::string& detail = "") {
  static const char* kLevels[] = {"info", "info", "info", "warn", "error"};
  static const char* kServices[] = {"auth", "billing", "search", "gateway", "storage"};
  std::string s = "{\n  \"generated\": \"2024-06-11T10:00:00Z\",\n  \"records\": [\n";
  for (size_t i = 0; s.size() < target_bytes; ++i) {
    if (i) s += ",\n";
    s += "    {\n      \"id\": " + std::to_string(i) + ",\n      \"service\": \"" +
         kServices[i % 5] + "\",\n      \"level\": \"" + kLevels[(i * 7) % 5] +
         "\",\n      \"latency_ms\": " + std::to_string((i * 37) % 900 + 3) +
         ",\n      \"message\": \"request " + std::to_string(i * 13 % 10007) +
         " handled for user u" + std::to_string(i % 977) + detail + "\",\n      \"ok\": " +
         ((i % 17) ? "true" : "false") + "\n    }";
  }
  return s + "\n  ]\n}\n";
}

std::string service_log(size_t target_bytes) {
  static const char* kLines[] = {
      "2024-06-11T10:%02zu:%02zu.%03zuZ INFO  gateway request id=%zu path=/api/v1/items/%zu "
      "status=200 duration_ms=%zu\n",
      "2024-06-11T10:%02zu:%02zu.%03zuZ WARN  billing retry attempt=%zu invoice=%zu backoff_ms=%zu\n",
      "2024-06-11T10:%02zu:%02zu.%03zuZ ERROR storage write failed shard=%zu offset=%zu errno=%zu\n",
  };
  std::string s;
  char line[256];
  for (size_t i = 0; s.size() < target_bytes; ++i) {
    int n = std::snprintf(line, sizeof line, kLines[(i % 11 == 0) ? 2 : (i % 5 == 0) ? 1 : 0],
                          (i / 60000) % 60, (i / 1000) % 60, i % 1000, i, i * 31 % 100003,
                          i * 7 % 911);
    s.append(line, static_cast<size_t>(n));
  }
  return s;
}

void bench(const char* label, const std::string& payload, nimbrel::InputFormat format,
           TimedEstimator& estimator, const nimbrel::CompressionPolicy& policy = {}) {
  estimator.reset();
  auto start = Clock::now();
  auto out = nimbrel::compress_with_estimator({payload, format}, policy, estimator);
  double total = seconds_since(start);
  if (!out) {
    std::printf("%s: error: %s\n", label, out.error().message.c_str());
    return;
  }
  const double mb = static_cast<double>(payload.size()) / (1024.0 * 1024.0);
  std::printf("%-12s %7.2f MB  %8.1f ms/MB  total %7.3f s  counting %5.1f%% (%llu calls, %.1f MB)"
              "  tokens %llu -> %llu\n",
              label, mb, total * 1000.0 / mb, total, 100.0 * estimator.seconds() / total,
              static_cast<unsigned long long>(estimator.calls()),
              static_cast<double>(estimator.counted_bytes()) / (1024.0 * 1024.0),
              static_cast<unsigned long long>(out->report.original_tokens),
              static_cast<unsigned long long>(out->report.compressed_tokens));
  for (const auto& t : out->report.transforms)
    std::printf("    %-18s %-12s %llu -> %llu\n", t.id.c_str(),
                std::string(nimbrel::name(t.status)).c_str(),
                static_cast<unsigned long long>(t.tokens_before),
                static_cast<unsigned long long>(t.tokens_after));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
  const size_t size = megabytes * 1024 * 1024;
  const nimbrel::TokenEstimator& base = nimbrel::process_estimator();
  std::printf("estimator: %s%s\n", base.info().backend.c_str(),
              base.info().is_exact ? " (exact)" : " (heuristic)");
  TimedEstimator estimator(base);
  // Warm the tokenizer's lazy state so the first measurement is not a build.
  estimator.count_bytes("warm up");

  const std::string json = pretty_json(size);
  const std::string log = service_log(size);
  bench("pretty json", json, nimbrel::InputFormat::kJson, estimator);
  bench("service log", log, nimbrel::InputFormat::kPlainText, estimator);

  // The lossy stage as an inspection (nothing written): prune from keep ratio 0 and search for the
  // largest ratio that fits a quarter of the raw tokens.
  nimbrel::CompressionPolicy lossy;
  lossy.lossy = true;
  lossy.inspect_only = true;
  lossy.lossy_ratio = 0.0;
  const std::string records = pretty_json(
      size, "; upstream trace: gateway -> auth -> billing -> storage, cache miss on shard, retried "
            "after backoff, response assembled from three partial results and sent compressed; "
            "client retried twice with exponential backoff before the gateway accepted the "
            "request, and the audit log recorded every hop with its latency and status code");
  lossy.target_tokens = base.count_bytes(records) / 4;
  bench("lossy json", records, nimbrel::InputFormat::kJson, estimator, lossy);
  return 0;
}
