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

bool json_key_order_preserved(std::string_view before, std::string_view after) {
  auto a = json::parse(before);
  if (!a) return false;
  auto b = json::parse(after);
  if (!b) return false;
  std::vector<std::string_view> keys_a, keys_b;
  collect_key_order(*a, keys_a);
  collect_key_order(*b, keys_b);
  return keys_a == keys_b;
}

bool protected_segments_present(const std::vector<std::string>& segments, std::string_view bytes) {
  for (const auto& segment : segments) {
    if (segment.empty()) continue;
    if (bytes.find(segment) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace nimbrel
