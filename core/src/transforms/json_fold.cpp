#include "transforms/json_fold.h"

#include <optional>
#include <unordered_set>
#include <utility>

#include "json/reader.h"
#include "json/writer.h"

namespace nimbrel::json_fold {
namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr size_t kInitialOutputCapacity = 128;

std::unexpected<JsonFoldError> invalid_json(const json::ParseError& e) {
  return std::unexpected(JsonFoldError{"invalid json: " + e.message()});
}

std::string write(const Value& v) {
  std::string out;
  out.reserve(kInitialOutputCapacity);
  json::write_compact(v, out);
  return out;
}

// Where `key` stands in `item`, trying `hint` first: items of a uniform array nearly always list
// their keys in the same order, which makes the check linear instead of quadratic.
const Value* find_member(const Object& item, const std::string& key, size_t hint) {
  if (hint < item.size() && item[hint].first == key) return &item[hint].second;
  return item.find(key);
}
Value* find_member(Object& item, const std::string& key, size_t hint) {
  if (hint < item.size() && item[hint].first == key) return &item[hint].second;
  return item.find(key);
}

bool has_columns(const Value& item, const Object& first) {
  if (!item.is_object()) return false;
  const Object& o = item.as_object();
  if (o.size() != first.size()) return false;
  for (size_t c = 0; c < first.size(); ++c)
    if (!find_member(o, first[c].first, c)) return false;
  return true;
}

// The fold step for one array whose items are already folded; nullopt when it does not apply.
std::optional<Value> try_fold_array(Array& items) {
  if (items.size() < 2) return std::nullopt;
  if (!items[0].is_object() || items[0].as_object().empty()) return std::nullopt;
  const Object& first = items[0].as_object();
  if (first.contains(kColsKey) || first.contains(kRowsKey)) return std::nullopt;
  for (const Value& item : items)
    if (!has_columns(item, first)) return std::nullopt;

  Array cols;
  cols.reserve(first.size());
  for (const auto& member : first) cols.push_back(Value::string(member.first));
  Array rows;
  rows.reserve(items.size());
  for (Value& item : items) {
    Object& o = item.as_object();
    Array row;
    row.reserve(cols.size());
    for (size_t c = 0; c < cols.size(); ++c)
      row.push_back(std::move(*find_member(o, cols[c].as_string(), c)));
    rows.push_back(Value(std::move(row)));
  }
  Object frame;
  frame.push_back_unchecked(std::string(kColsKey), Value(std::move(cols)));
  frame.push_back_unchecked(std::string(kRowsKey), Value(std::move(rows)));
  return Value(std::move(frame));
}

bool all_distinct(const Array& cols) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(cols.size());
  for (const Value& c : cols)
    if (!seen.insert(c.as_string()).second) return false;
  return true;
}

// The unfold step for one object; nullopt when it is not a well-formed frame.
std::optional<Value> try_unfold_node(Object& o) {
  if (!is_frame(o)) return std::nullopt;
  const Array& cols = o.find(kColsKey)->as_array();
  Array& rows = o.find(kRowsKey)->as_array();

  // Repeated column names keep their first position and take the later value.
  const bool distinct = all_distinct(cols);
  Array items;
  items.reserve(rows.size());
  for (Value& row : rows) {
    Array& cells = row.as_array();
    Object item;
    item.reserve(cols.size());
    for (size_t c = 0; c < cols.size(); ++c) {
      Value cell = unfold_value(std::move(cells[c]));
      if (distinct) {
        item.push_back_unchecked(cols[c].as_string(), std::move(cell));
      } else {
        item.insert_or_assign(cols[c].as_string(), std::move(cell));
      }
    }
    items.push_back(Value(std::move(item)));
  }
  return Value(std::move(items));
}

}  // namespace

bool is_frame(const Object& o) {
  if (o.size() != 2) return false;
  const Value* cols = o.find(kColsKey);
  const Value* rows = o.find(kRowsKey);
  if (!cols || !rows || !cols->is_array() || !rows->is_array()) return false;
  for (const Value& c : cols->as_array())
    if (!c.is_string()) return false;
  const size_t width = cols->as_array().size();
  for (const Value& row : rows->as_array())
    if (!row.is_array() || row.as_array().size() != width) return false;
  return true;
}

bool contains_frame(const Value& value) {
  if (value.is_array()) {
    for (const Value& item : value.as_array())
      if (contains_frame(item)) return true;
    return false;
  }
  if (!value.is_object()) return false;
  if (is_frame(value.as_object())) return true;
  for (const auto& member : value.as_object())
    if (contains_frame(member.second)) return true;
  return false;
}

Value fold_value(Value value) {
  if (value.is_object()) {
    for (auto& member : value.as_object()) member.second = fold_value(std::move(member.second));
    return value;
  }
  if (!value.is_array()) return value;
  Array& items = value.as_array();
  for (Value& item : items) item = fold_value(std::move(item));
  if (auto frame = try_fold_array(items)) return std::move(*frame);
  return value;
}

Value unfold_value(Value value) {
  if (value.is_array()) {
    for (Value& item : value.as_array()) item = unfold_value(std::move(item));
    return value;
  }
  if (!value.is_object()) return value;
  if (auto items = try_unfold_node(value.as_object())) return std::move(*items);
  for (auto& member : value.as_object()) member.second = unfold_value(std::move(member.second));
  return value;
}

std::expected<std::string, JsonFoldError> fold_json(std::string_view input) {
  if (input.empty()) return std::string();
  auto parsed = json::parse(input);
  if (!parsed) return invalid_json(parsed.error());
  return write(fold_value(std::move(*parsed)));
}

std::expected<std::string, JsonFoldError> unfold_json(std::string_view input) {
  if (input.empty()) return std::string();
  auto parsed = json::parse(input);
  if (!parsed) return invalid_json(parsed.error());
  return write(unfold_value(std::move(*parsed)));
}

bool round_trips(std::string_view source, std::string_view folded) {
  auto src = json::parse(source);
  if (!src) return false;
  auto out = json::parse(folded);
  if (!out) return false;
  return json::equals(unfold_value(std::move(*out)), *src);
}

}  // namespace nimbrel::json_fold
