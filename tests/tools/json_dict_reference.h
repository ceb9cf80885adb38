// A deliberately literal value dictionary, used as the reference in differential tests and as the
// baseline in the benchmark: every subtree is serialised to its compact text while counting and again
// while replacing, exactly as the rewrite is defined, with no sharing of work between subtrees.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace nimbrel::testing {

inline bool reference_dictable(const json::Value& v) {
  return v.is_string() || v.is_array() || v.is_object();
}

inline void reference_count(const json::Value& v, std::unordered_map<std::string, unsigned>& counts) {
  if (reference_dictable(v)) {
    std::string text = json::to_compact(v);
    if (text.size() > 23) ++counts[text];
  }
  if (v.is_array()) {
    for (const auto& item : v.as_array()) reference_count(item, counts);
  } else if (v.is_object()) {
    for (const auto& member : v.as_object()) reference_count(member.second, counts);
  }
}

inline json::Value reference_replace(const json::Value& v,
                                     const std::unordered_map<std::string, unsigned>& counts,
                                     std::vector<std::string>& entries,
                                     std::unordered_map<std::string, size_t>& index) {
  if (reference_dictable(v)) {
    std::string text = json::to_compact(v);
    auto it = counts.find(text);
    if (text.size() > 23 && it != counts.end() && it->second >= 2) {
      auto [pos, inserted] = index.try_emplace(text, entries.size());
      if (inserted) entries.push_back(text);
      json::Object ref;
      ref.push_back_unchecked("__nb_ref__", json::Value::from_unsigned(pos->second));
      return json::Value(std::move(ref));
    }
  }
  if (v.is_array()) {
    json::Array out;
    for (const auto& item : v.as_array()) out.push_back(reference_replace(item, counts, entries, index));
    return json::Value(std::move(out));
  }
  if (v.is_object()) {
    json::Object out;
    for (const auto& [key, value] : v.as_object())
      out.push_back_unchecked(key, reference_replace(value, counts, entries, index));
    return json::Value(std::move(out));
  }
  return v;
}

// The output of the value dictionary for `input`, or "" when it does not parse.
inline std::string reference_dict_json(std::string_view input) {
  if (input.empty()) return std::string();
  auto parsed = json::parse(input);
  if (!parsed) return std::string();
  std::unordered_map<std::string, unsigned> counts;
  reference_count(*parsed, counts);
  std::vector<std::string> entries;
  std::unordered_map<std::string, size_t> index;
  json::Value data = reference_replace(*parsed, counts, entries, index);
  if (entries.empty()) return std::string(input);
  json::Array dict;
  for (const auto& text : entries) dict.push_back(*json::parse(text));
  json::Object frame;
  frame.push_back_unchecked("__nb_dict__", json::Value(std::move(dict)));
  frame.push_back_unchecked("__nb_data__", std::move(data));
  return json::to_compact(json::Value(std::move(frame)));
}

}  // namespace nimbrel::testing
