#include "transforms/json_fold.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "transforms/json.h"

namespace nimbrel::json_fold {
namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr size_t kInitialOutputCapacity = 128;

std::unexpected<JsonFoldError> invalid_json(const json::ParseError& e) {
  return std::unexpected(JsonFoldError{"invalid json: " + e.message()});
}

// `expected_size` is a guess at the output's size: reserving it at once spares the copies of a
// growing buffer (room reserved but never written costs no memory on a large buffer).
std::string write(const Value& v, size_t expected_size) {
  std::string out;
  out.reserve(std::max(expected_size, kInitialOutputCapacity));
  json::write_compact(v, out);
  return out;
}

// The output of a transform is kept (as a candidate, then as the work) while the next steps run,
// so it gives back the room it did not use.
std::string fitted(std::string s) {
  s.shrink_to_fit();
  return s;
}

// Matches the members of an array's items to the columns, the first item's keys. Items nearly
// always list their keys in the first item's order, which is checked position by position; an
// item in another order is matched through a hash index of the column names, built once per
// array, so that folding stays linear in the number of members whatever the orders.
class ColumnMatcher {
 public:
  explicit ColumnMatcher(const Object& first) : first_(first) {}

  // Fills `positions` with the offset in `item` of each column's member; false when the item is
  // not an object with exactly the columns as keys.
  bool match(const Value& item, std::vector<uint32_t>& positions) {
    if (!item.is_object()) return false;
    const Object& o = item.as_object();
    const size_t n = first_.size();
    if (o.size() != n) return false;
    positions.resize(n);
    size_t c = 0;
    for (; c < n && o[c].first == first_[c].first; ++c) positions[c] = static_cast<uint32_t>(c);
    if (c == n) return true;
    if (index_.empty()) build_index();
    ++stamp_;
    for (size_t j = 0; j < n; ++j) {
      auto it = index_.find(o[j].first);
      if (it == index_.end() || seen_[it->second] == stamp_) return false;
      seen_[it->second] = stamp_;
      positions[it->second] = static_cast<uint32_t>(j);
    }
    return true;
  }

 private:
  void build_index() {
    index_.reserve(first_.size());
    for (size_t c = 0; c < first_.size(); ++c) index_.emplace(first_[c].first, c);
    seen_.assign(first_.size(), 0);
  }

  const Object& first_;
  std::unordered_map<std::string_view, size_t> index_;
  std::vector<uint64_t> seen_;  // the stamp of the last item that had each column
  uint64_t stamp_ = 0;
};

// The fold step for one array whose items are already folded; nullopt when it does not apply.
std::optional<Value> try_fold_array(Array& items) {
  if (items.size() < 2) return std::nullopt;
  if (!items[0].is_object() || items[0].as_object().empty()) return std::nullopt;
  const Object& first = items[0].as_object();
  if (first.contains(kColsKey) || first.contains(kRowsKey)) return std::nullopt;
  ColumnMatcher matcher(first);
  std::vector<uint32_t> positions;
  for (const Value& item : items)
    if (!matcher.match(item, positions)) return std::nullopt;

  Array cols;
  cols.reserve(first.size());
  for (const auto& member : first) cols.push_back(Value::string(member.first));
  Array rows;
  rows.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    matcher.match(items[i], positions);
    Object& o = items[i].as_object();
    Array row;
    row.reserve(cols.size());
    for (size_t c = 0; c < cols.size(); ++c) row.push_back(std::move(o[positions[c]].second));
    rows.push_back(Value(std::move(row)));
    // The item's values live on in its row; its members go now rather than with the whole array,
    // so that the items and the rows are never held in full at once. The first item stays: the
    // matcher compares the others with its keys.
    if (i > 0) items[i] = Value();
  }
  Object frame;
  frame.push_back_unchecked(std::string(kColsKey), Value(std::move(cols)));
  frame.push_back_unchecked(std::string(kRowsKey), Value(std::move(rows)));
  return Value(std::move(frame));
}

// Where each column's value goes in an unfolded item. A column name that occurs twice keeps its
// first position and takes the later value, as a JSON reader does with a repeated key.
struct ColumnSlots {
  std::vector<uint32_t> slot;  // per column: the member offset of its name in the item
  std::vector<bool> kept;      // per column: whether its value is the one the name keeps
  size_t member_count = 0;     // the number of distinct names
};

ColumnSlots column_slots(const Array& cols) {
  ColumnSlots s;
  s.slot.resize(cols.size());
  s.kept.assign(cols.size(), true);
  std::unordered_map<std::string_view, size_t> last;  // name -> its latest column
  last.reserve(cols.size());
  for (size_t c = 0; c < cols.size(); ++c) {
    auto [it, inserted] = last.try_emplace(cols[c].as_string(), c);
    if (inserted) {
      s.slot[c] = static_cast<uint32_t>(s.member_count++);
    } else {
      s.slot[c] = s.slot[it->second];
      s.kept[it->second] = false;
      it->second = c;
    }
  }
  return s;
}

// The unfold step for one object; nullopt when it is not a well-formed frame.
std::optional<Value> try_unfold_node(Object& o) {
  if (!is_frame(o)) return std::nullopt;
  const Array& cols = o.find(kColsKey)->as_array();
  Array& rows = o.find(kRowsKey)->as_array();

  const ColumnSlots slots = column_slots(cols);
  const bool distinct = slots.member_count == cols.size();
  Array items;
  items.reserve(rows.size());
  for (Value& row : rows) {
    Array& cells = row.as_array();
    Object item;
    item.reserve(slots.member_count);
    for (size_t c = 0; c < cols.size(); ++c) {
      if (distinct) {
        item.push_back_unchecked(cols[c].as_string(), unfold_value(std::move(cells[c])));
        continue;
      }
      // A name's first column makes its member; the value is the last column's.
      Value cell = slots.kept[c] ? unfold_value(std::move(cells[c])) : Value();
      if (slots.slot[c] == item.size()) {
        item.push_back_unchecked(cols[c].as_string(), std::move(cell));
      } else if (slots.kept[c]) {
        item[slots.slot[c]].second = std::move(cell);
      }
    }
    items.push_back(Value(std::move(item)));
    row = Value();  // its cells moved into the item; free it now, as folding frees the items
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
  // Folding drops repeated keys: the input's size is nearly always room enough.
  return fitted(write(fold_value(std::move(*parsed)), input.size()));
}

std::expected<std::string, JsonFoldError> fold_json(std::string_view input, json::Value* folded) {
  if (input.empty()) return std::string();
  auto parsed = json::parse(input);
  if (!parsed) return invalid_json(parsed.error());
  *folded = fold_value(std::move(*parsed));
  return fitted(write(*folded, input.size()));
}

std::expected<std::string, JsonFoldError> unfold_json(std::string_view input) {
  if (input.empty()) return std::string();
  auto parsed = json::parse(input);
  if (!parsed) return invalid_json(parsed.error());
  return write(unfold_value(std::move(*parsed)), input.size());
}

bool round_trips(std::string_view source, std::string_view folded) {
  return json::round_trips_through(source, folded, unfold_value);
}

}  // namespace nimbrel::json_fold
