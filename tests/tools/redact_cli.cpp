// A small driver of redaction for tests and benchmarks in other languages.
//
// Batch mode (no arguments): reads records from stdin, each a 4-byte little-endian length and
// that many bytes, and writes for each one record: 8-byte little-endian count, one byte for
// contains_secret_in_text (whether redact replaces anything), 4-byte little-endian length, and the
// redacted text.
//
// Timing mode (--time N): reads all of stdin as one payload, runs redact and contains_secret N
// times each and prints "<bytes> <count> <best redact seconds> <best contains_secret seconds>",
// measured in thread CPU time.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include <time.h>

#include "match/secrets.h"
#include "transforms/redaction.h"

namespace {

bool read_exact(std::string& buf, std::size_t n) {
  buf.resize(n);
  return n == 0 || std::fread(buf.data(), 1, n, stdin) == n;
}

void write_le(std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), stdout);
}

int run_batch() {
  std::string header, payload;
  while (read_exact(header, 4)) {
    std::uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(header[i]);
    if (!read_exact(payload, len)) return 1;
    const nimbrel::RedactionResult r = nimbrel::redact(payload);
    write_le(r.count, 8);
    std::fputc(nimbrel::match::contains_secret_in_text(payload) ? 1 : 0, stdout);
    write_le(r.text.size(), 4);
    std::fwrite(r.text.data(), 1, r.text.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// CPU time of this thread: steadier than the wall clock on a machine shared with other work.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename F>
double best_seconds(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double t0 = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - t0);
  }
  return best;
}

int run_timing(int runs) {
  const std::string payload((std::istreambuf_iterator<char>(std::cin)), {});
  std::size_t count = 0;
  const double redact_s = best_seconds(runs, [&] { count = nimbrel::redact(payload).count; });
  volatile bool found = false;
  const double contains_s =
      best_seconds(runs, [&] { found = nimbrel::match::contains_secret(payload); });
  (void)found;
  std::printf("%zu %zu %.6f %.6f\n", payload.size(), count, redact_s, contains_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--time") == 0) return run_timing(std::atoi(argv[2]));
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--time N]\n", argv[0]);
    return 2;
  }
  return run_batch();
}
