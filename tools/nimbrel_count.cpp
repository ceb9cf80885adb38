// nimbrel_count: o200k_base token counts from the command line, for differential tests and
// benchmarks.
//
//   nimbrel_count              count all of stdin, print the number
//   nimbrel_count --tokens     print the token ranks of all of stdin, space-separated
//   nimbrel_count --records    stdin is a sequence of records "LENGTH\n" followed by LENGTH bytes;
//                              print one count per record, one per line
//   nimbrel_count --time N     count all of stdin N times (N >= 1) and print one JSON object: the
//                              count, the seconds spent building the tokenizer, on the first count
//                              and on the fastest later one, and the resident memory in KiB before
//                              the build, after it, and at its peak
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "bpe/tokenizer.h"

namespace {

std::string read_stdin() {
  std::ios::sync_with_stdio(false);
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long status_kib(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') value = std::atol(line + n + 1);
  std::fclose(f);
  return value;
}

int count_records(const nimbrel::bpe::Tokenizer& tok, const std::string& in) {
  std::string out;
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t eol = in.find('\n', pos);
    if (eol == std::string::npos)
      return std::fprintf(stderr, "nimbrel_count: bad record header\n"), 1;
    const size_t len = std::strtoull(in.c_str() + pos, nullptr, 10);
    if (eol + 1 + len > in.size())
      return std::fprintf(stderr, "nimbrel_count: truncated record\n"), 1;
    out += std::to_string(tok.count(std::string_view(in).substr(eol + 1, len)));
    out += '\n';
    pos = eol + 1 + len;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const long rss_start = status_kib("VmRSS");
  const auto t0 = Clock::now();
  auto tok = nimbrel::bpe::Tokenizer::o200k_base();
  const auto t1 = Clock::now();
  if (!tok) {
    std::fprintf(stderr, "nimbrel_count: %s\n", tok.error().c_str());
    return 1;
  }
  const std::string in = read_stdin();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--records") return count_records(*tok, in);
  if (mode == "--tokens") {
    std::string out;
    for (uint32_t r : tok->encode(in)) out += std::to_string(r) + ' ';
    std::printf("%s\n", out.c_str());
    return 0;
  }
  if (mode == "--time" && argc > 2) {
    const int repeat = std::max(1, std::atoi(argv[2]));
    const long rss_built = status_kib("VmRSS");
    uint64_t n = 0;
    double first = 0, best = 1e300;
    for (int r = 0; r < repeat; ++r) {
      const auto a = Clock::now();
      n = tok->count(in);
      const double s = std::chrono::duration<double>(Clock::now() - a).count();
      if (r == 0) first = s;
      best = std::min(best, s);
    }
    std::printf(
        "{\"count\": %llu, \"build_s\": %.9f, \"first_s\": %.9f, \"best_s\": %.9f, "
        "\"rss_start_kib\": %ld, \"rss_built_kib\": %ld, \"rss_peak_kib\": %ld}\n",
        static_cast<unsigned long long>(n), std::chrono::duration<double>(t1 - t0).count(), first,
        best, rss_start, rss_built, status_kib("VmHWM"));
    return 0;
  }
  if (!mode.empty())
    return std::fprintf(stderr, "nimbrel_count: unknown option %s\n", mode.c_str()), 2;
  std::printf("%llu\n", static_cast<unsigned long long>(tok->count(in)));
  return 0;
}
