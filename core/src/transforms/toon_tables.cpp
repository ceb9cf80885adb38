#include "transforms/toon_tables.h"

#include "codec.h"
#include "json/reader.h"
#include "json/writer.h"
#include "toon/toon.h"

namespace nimbrel::toon_tables {

std::optional<std::string> encode(std::string_view json_text) {
  // Decoding TOON expands frame keys.
  if (json_text.empty() || codec::may_hold_frame_keys(json_text)) return std::nullopt;
  auto value = json::parse(json_text);
  if (!value) return std::nullopt;
  // Objects keep their key order: records in another order than the first are written as a list.
  toon::EncodeOptions options;
  options.tables_keep_key_order = true;
  auto text = toon::encode(*value, options);
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

Result<std::string> decode(std::string_view toon_text) {
  return codec::decode(toon_text, codec::DecodeFormat::kToon);
}

bool round_trips(std::string_view json_text, std::string_view toon_text) {
  auto after = toon::decode(toon_text);
  return after && holds_data_of(json_text, *after);
}

bool holds_data_of(std::string_view json_text, const json::Value& value) {
  // Compact JSON of the value is nearly always the work's own text (minified, as the work is),
  // which one comparison settles; other spellings of the same data are compared as values.
  if (json::to_compact(value) == json_text) return true;
  auto before = json::parse(json_text);
  return before && same_in_order(*before, value);
}

bool is_form(std::string_view) { return false; }

bool same_in_order(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const json::Array& x = a.as_array();
    const json::Array& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!same_in_order(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const json::Object& x = a.as_object();
    const json::Object& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i].first != y[i].first || !same_in_order(x[i].second, y[i].second)) return false;
    return true;
  }
  return json::equals(a, b);
}

}  // namespace nimbrel::toon_tables
