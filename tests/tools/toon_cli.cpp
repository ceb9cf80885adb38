// Test driver for the TOON block, used by the Python differential tests and the benchmark:
//   toon_cli encode          JSON document on stdin -> TOON text on stdout
//   toon_cli decode          TOON text on stdin     -> compact JSON on stdout
//   toon_cli encode-batch    JSON array of documents on stdin -> JSON array of results
//   toon_cli decode-batch    JSON array of TOON strings on stdin -> JSON array of results
//   toon_cli bench N         JSON document on stdin -> best-of-N encode and decode times (JSON)
// A batch result is [true, TOON string or decoded value] or [false, error message].
// Single mode exits 0 on success, 1 with the message on stderr on failure.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"
#include "toon/toon.h"

namespace json = nimbrel::json;
namespace toon = nimbrel::toon;

namespace {

json::Value result(bool ok, json::Value v) {
  json::Array pair;
  pair.emplace_back(ok);
  pair.push_back(std::move(v));
  return json::Value(std::move(pair));
}

int batch(std::string_view mode, const std::string& input) {
  auto items = json::parse(input);
  if (!items || !items->is_array()) {
    std::cerr << "batch input must be a JSON array\n";
    return 1;
  }
  json::Array results;
  for (const json::Value& item : items->as_array()) {
    if (mode == "encode-batch") {
      auto text = toon::encode(item);
      results.push_back(text ? result(true, json::Value(std::move(*text)))
                             : result(false, json::Value(text.error().message)));
    } else {
      auto value = toon::decode(item.is_string() ? item.as_string() : std::string());
      results.push_back(value ? result(true, std::move(*value))
                              : result(false, json::Value(value.error().message())));
    }
  }
  std::cout << json::to_compact(json::Value(std::move(results)));
  return 0;
}

// Times encode and decode in process (no I/O, no JSON parsing), keeping the best of `rounds`.
int bench(int rounds, const std::string& input) {
  auto value = json::parse(input);
  if (!value) {
    std::cerr << "invalid JSON: " << value.error().message() << '\n';
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  double best_encode = 1e100, best_decode = 1e100;
  std::string text;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto encoded = toon::encode(*value);
    auto t1 = Clock::now();
    if (!encoded) return 1;
    auto decoded = toon::decode(*encoded);
    auto t2 = Clock::now();
    if (!decoded) {
      std::cerr << decoded.error().message() << '\n';
      return 1;
    }
    best_encode = std::min(best_encode, std::chrono::duration<double>(t1 - t0).count());
    best_decode = std::min(best_decode, std::chrono::duration<double>(t2 - t1).count());
    text = std::move(*encoded);
  }
  std::cout << "{\"encode_s\":" << best_encode << ",\"decode_s\":" << best_decode
            << ",\"toon_bytes\":" << text.size() << "}";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 2 ? argv[1] : "";
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (mode == "bench" && argc == 3) return bench(std::atoi(argv[2]), input);
  if (mode == "encode-batch" || mode == "decode-batch") return batch(mode, input);
  if (mode == "encode") {
    auto value = json::parse(input);
    if (!value) {
      std::cerr << "invalid JSON: " << value.error().message() << '\n';
      return 1;
    }
    auto text = toon::encode(*value);
    if (!text) {
      std::cerr << text.error().message << '\n';
      return 1;
    }
    std::cout << *text;
    return 0;
  }
  if (mode == "decode") {
    auto value = toon::decode(input);
    if (!value) {
      std::cerr << value.error().message() << '\n';
      return 1;
    }
    std::cout << json::to_compact(*value);
    return 0;
  }
  std::cerr << "usage: toon_cli encode|decode|encode-batch|decode-batch|bench N < input\n";
  return 2;
}
