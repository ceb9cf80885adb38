// Seeded generators of JSON documents and log-like texts for property tests and benchmarks.
//
// The documents are biased towards what the transforms look for: arrays of objects sharing a key
// set (sometimes with shuffled member order or a missing key), values drawn from a small pool so
// long strings, arrays and objects repeat, all number kinds (integer literals beyond 64 bits
// among them), and strings with escapes and non-ASCII text. Reserved frame keys are never
// generated.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "json/value.h"
#include "json/writer.h"

namespace nimbrel::testing {

class RandomJson {
 public:
  explicit RandomJson(uint64_t seed) : rng_(seed) {}

  json::Value document(int max_depth = 5) { return value(max_depth); }

  std::string text(int max_depth = 5) { return json::to_compact(document(max_depth)); }

 private:
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::string key() {
    static const char* const kKeys[] = {"id", "name", "a", "b", "value", "examples", "tags",
                                        "ts", "é", "k\"q", "__nb", "nb_cols", "x y", ""};
    return kKeys[below(std::size(kKeys))];
  }

  std::string string_value() {
    static const char* const kStrings[] = {
        "", "a", "short", "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstu",
        "abcdefghijklmnopqrstuv", "line\nbreak\tand \"quotes\" and \\ backslash",
        "grüße aus köln, ünïcödé text", "\x01\x1f control bytes in a long enough string",
        "some-long-tag-value-that-repeats", "0x1F 42 error at 10.0.0.1"};
    if (chance(0.2)) {
      std::string s;
      size_t n = below(40);
      for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + below(26)));
      return s;
    }
    return kStrings[below(std::size(kStrings))];
  }

  json::Value number() {
    // Integer literals beyond 64 bits; the first two read as the same double.
    static const char* const kLiterals[] = {"123456789012345678901234567890",
                                            "123456789012345678901234567891",
                                            "-18446744073709551616"};
    switch (below(5)) {
      case 0: return json::Value::from_unsigned(below(1000));
      case 1: return json::Value::from_negative(-1 - static_cast<int64_t>(below(1000)));
      case 2: return json::Value::from_double(static_cast<double>(below(100000)) / 8.0 - 5000.0);
      case 3: {
        const char* literal = kLiterals[below(std::size(kLiterals))];
        return json::Value::from_integer_literal(std::strtod(literal, nullptr), literal);
      }
      default: return json::Value::from_unsigned(rng_());
    }
  }

  json::Value scalar() {
    switch (below(5)) {
      case 0: return json::Value();
      case 1: return json::Value(chance(0.5));
      case 2: return number();
      default: return json::Value(string_value());
    }
  }

  json::Value object(int depth, const std::vector<std::string>& keys) {
    json::Object o;
    for (const auto& k : keys) o.insert_or_assign(k, value(depth - 1));
    return json::Value(std::move(o));
  }

  // An array of objects over one key set; now and then an item reorders, loses or gains a key.
  json::Value uniform_array(int depth) {
    std::vector<std::string> keys;
    size_t nkeys = 1 + below(4);
    for (size_t i = 0; i < nkeys; ++i) keys.push_back(key());
    json::Array items;
    size_t n = below(6);
    for (size_t i = 0; i < n; ++i) {
      std::vector<std::string> item_keys = keys;
      if (chance(0.2)) std::shuffle(item_keys.begin(), item_keys.end(), rng_);
      if (chance(0.05) && !item_keys.empty()) item_keys.pop_back();
      if (chance(0.05)) item_keys.push_back(key());
      items.push_back(object(depth, item_keys));
    }
    return json::Value(std::move(items));
  }

  json::Value value(int depth) {
    if (depth <= 0) return scalar();
    if (!pool_.empty() && chance(0.15)) return pool_[below(pool_.size())];
    json::Value v;
    switch (below(6)) {
      case 0:
      case 1: v = scalar(); break;
      case 2: v = uniform_array(depth); break;
      case 3: {
        json::Array items;
        size_t n = below(5);
        for (size_t i = 0; i < n; ++i) items.push_back(value(depth - 1));
        v = json::Value(std::move(items));
        break;
      }
      default: {
        std::vector<std::string> keys;
        size_t n = below(5);
        for (size_t i = 0; i < n; ++i) keys.push_back(key());
        v = object(depth, keys);
        break;
      }
    }
    if (chance(0.3)) pool_.push_back(v);
    return v;
  }

  std::mt19937_64 rng_;
  std::vector<json::Value> pool_;  // earlier values, reused so that subtrees repeat
};

// Log-like text: lines from a few templates with numbers, hex ids, "0x" without digits, CRLF
// endings, blank lines, repeats, non-ASCII, and an optional missing final line feed.
inline std::string random_log(uint64_t seed, size_t lines) {
  std::mt19937_64 rng(seed);
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const char* const kShapes[] = {
      "GET /api/items/# # #ms\n", "worker-# started pid=# at 0x#\n", "retry # of #: timeout\r\n",
      "release #.#.# ready\n", "0x 0xg 0X1F x# 00# #x#\n", "\n", "plain line without numbers\n",
      "ünïcödé # € #\n", "trailing spaces #   \n", "tab\t#\tend\n"};
  std::string out;
  for (size_t i = 0; i < lines; ++i) {
    const char* shape = kShapes[below(std::size(kShapes))];
    for (const char* p = shape; *p; ++p) {
      if (*p != '#') {
        out.push_back(*p);
        continue;
      }
      switch (below(3)) {
        case 0: out += std::to_string(below(100000)); break;
        case 1: out += std::to_string(rng()); break;
        default: {
          static const char kHex[] = "0123456789abcdefABCDEF";
          size_t n = 1 + below(8);
          for (size_t k = 0; k < n; ++k) out.push_back(kHex[below(22)]);
        }
      }
    }
  }
  if (!out.empty() && below(2) == 0) out.pop_back();
  return out;
}

}  // namespace nimbrel::testing
