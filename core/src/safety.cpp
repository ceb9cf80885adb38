#include "safety.h"

#include "json/reader.h"

namespace nimbrel {

bool json_still_valid(std::string_view bytes) { return json::validate(bytes).has_value(); }

void collect_key_order(const json::Value& value, std::vector<std::string_view>& keys) {
  if (value.is_array()) {
    for (const auto& element : value.as_array()) collect_key_order(element, keys);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      keys.push_back(key);
      collect_key_order(member, keys);
    }
  }
}

namespace {

// The key list of one document packed into one buffer, so that its parse tree can be released
// before the other document is parsed: only one tree is alive at a time.
struct PackedKeys {
  std::string bytes;
  std::vector<size_t> ends;  // ends[i] is one past the last byte of key i
};

void pack_keys(const json::Value& value, PackedKeys& out) {
  if (value.is_array()) {
    for (const auto& element : value.as_array()) pack_keys(element, out);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      out.bytes += key;
      out.ends.push_back(out.bytes.size());
      pack_keys(member, out);
    }
  }
}

// Walks `value` in key order and checks each key against `expected`, from `*next` on.
bool keys_match(const json::Value& value, const PackedKeys& expected, size_t* next) {
  if (value.is_array()) {
    for (const auto& element : value.as_array())
      if (!keys_match(element, expected, next)) return false;
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      const size_t i = (*next)++;
      if (i >= expected.ends.size()) return false;
      const size_t begin = i ? expected.ends[i - 1] : 0;
      if (std::string_view(expected.bytes).substr(begin, expected.ends[i] - begin) != key)
        return false;
      if (!keys_match(member, expected, next)) return false;
    }
  }
  return true;
}

}  // namespace

bool json_key_order_preserved(std::string_view before, std::string_view after) {
  PackedKeys keys;
  {
    auto a = json::parse(before);
    if (!a) return false;
    pack_keys(*a, keys);
  }
  auto b = json::parse(after);
  if (!b) return false;
  size_t next = 0;
  return keys_match(*b, keys, &next) && next == keys.ends.size();
}

bool protected_segments_present(const std::vector<std::string>& segments, std::string_view bytes) {
  for (const auto& segment : segments) {
    if (segment.empty()) continue;
    if (bytes.find(segment) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace nimbrel
