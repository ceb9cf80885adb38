// Reads JSON documents and writes them back in compact form, for differential tests and benchmarks.
//
//   json_roundtrip FILE            one document: prints its compact form, or "ERROR <message>"
//   json_roundtrip --lines FILE    one document per line, one result per line
//   json_roundtrip --bench FILE N  parses and writes FILE N times, prints seconds per round
#include <chrono>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--bench") {
    std::string text = read_file(argv[2]);
    int rounds = std::stoi(argv[3]);
    auto start = std::chrono::steady_clock::now();
    size_t total = 0;
    for (int i = 0; i < rounds; ++i) {
      std::string out;
      out.reserve(text.size());
      roundtrip_one(text, out);
      total += out.size();
    }
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    std::printf("%.6f %zu\n", d.count() / rounds, total / rounds);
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
    std::fprintf(stderr, "usage: json_roundtrip [--lines|--bench] FILE [N]\n");
    return 2;
  }
  std::string out;
  roundtrip_one(read_file(argv[1]), out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
