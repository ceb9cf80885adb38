// Helpers shared by the fuzz targets: failing loudly on a broken invariant, carving control bytes
// off an input, and the few structural questions the invariants ask about JSON values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/value.h"

namespace nimbrel::fuzz {

// Reports which invariant broke, then aborts so that libFuzzer saves the input.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  if (!detail.empty())
    std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Takes control bytes from the front of the input; the rest is the payload. Missing bytes read 0.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  uint8_t take() {
    if (rest_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Whether some object key in `v` starts with "__nb_", the prefix of the engine's own frame keys
// ("__nb_cols__", "__nb_dict__", ...). Documents that already carry such keys cannot be told apart
// from the engine's frames, so the lossless round-trip invariants only hold for documents without.
inline bool has_reserved_key(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kArray:
      for (const auto& item : v.as_array())
        if (has_reserved_key(item)) return true;
      return false;
    case json::Kind::kObject:
      for (const auto& [key, value] : v.as_object())
        if (key.starts_with("__nb_") || has_reserved_key(value)) return true;
      return false;
    default:
      return false;
  }
}

}  // namespace nimbrel::fuzz
