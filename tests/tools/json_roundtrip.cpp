// Reads JSON documents and writes them back in compact form, for differential tests and benchmarks.
//
//   json_roundtrip FILE            one document: prints its compact form, or "ERROR <message>"
//   json_roundtrip --lines FILE    one document per line, one result per line
//   json_roundtrip --bench FILE N  parses and writes FILE N times; prints the best round's seconds
//                                  (wall clock, then CPU time of the process) and output bytes
//   json_roundtrip --serve FILE    one round per line read from standard input, each answered
//                                  with a line of the same three figures; a benchmark keeps the
//                                  process (and its heap) between rounds, as it keeps its own
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void roundtrip_one(std::string_view text, std::string& out) {
  auto v = nimbrel::json::parse(text);
  if (!v) {
    out += "ERROR " + v.error().message();
    return;
  }
  nimbrel::json::write_compact(*v, out);
}

// What one timed round took: wall-clock and CPU seconds, and the output size.
struct Round {
  double wall = 0, cpu = 0;
  size_t bytes = 0;
};

// Parses `text`, writes its compact form and frees both.
Round timed_round(std::string_view text) {
  // On a shared machine the CPU time of a round is steadier than its wall-clock time.
  const auto cpu_seconds = [] {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  Round r;
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  {
    std::string out;
    out.reserve(text.size());
    roundtrip_one(text, out);
    r.bytes = out.size();
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start;
  r.wall = wall.count();
  r.cpu = cpu_seconds() - cpu_start;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--bench") {
    std::string text = read_file(argv[2]);
    int rounds = std::stoi(argv[3]);
    Round best{1e300, 1e300, 0};
    for (int i = 0; i < rounds; ++i) {
      const Round r = timed_round(text);
      best = {std::min(best.wall, r.wall), std::min(best.cpu, r.cpu), r.bytes};
    }
    std::printf("%.6f %.6f %zu\n", best.wall, best.cpu, best.bytes);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--serve") {
    std::string text = read_file(argv[2]);
    std::string line;
    while (std::getline(std::cin, line)) {
      const Round r = timed_round(text);
      std::printf("%.6f %.6f %zu\n", r.wall, r.cpu, r.bytes);
      std::fflush(stdout);
    }
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--lines") {
    std::ifstream in(argv[2], std::ios::binary);
    std::string line, out;
    while (std::getline(in, line)) {
      out.clear();
      roundtrip_one(line, out);
      out.push_back('\n');
      std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: json_roundtrip [--lines|--bench|--serve] FILE [N]\n");
    return 2;
  }
  std::string out;
  roundtrip_one(read_file(argv[1]), out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
