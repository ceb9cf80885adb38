#include "transforms/keyed_fold.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "toon/toon.h"
#include "transforms/toon_tables.h"

namespace nimbrel::keyed_fold {
namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr std::string_view kElidedMark = "@key=";
// One space per level: it marks the form's text apart from the engine's plain TOON (two spaces),
// and costs a token less on every table row.
constexpr int kIndent = 1;
// Arrays of objects wider than this are not searched for float columns (the search is quadratic in
// the keys of an object whose keys are not in the first object's order).
constexpr size_t kMaxFloatColumns = 256;
// Integers and doubles below this magnitude convert exactly.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
// Decoding may copy table field names up to the larger of these two bounds (see codec.h).
constexpr uint64_t kMinExpansion = uint64_t{64} << 20;
constexpr uint64_t kExpansionFactor = 64;

// Objects keep their key order through the form: records in another order are not tabled.
toon::EncodeOptions encode_options() {
  toon::EncodeOptions options;
  options.indent = kIndent;
  options.tables_keep_key_order = true;
  return options;
}

// A key a table column can name: not empty, not like the key column, no dotted path, and no float
// mark (a table's rows are an array of objects, in which decoding reads that mark).
bool foldable_key(std::string_view key) {
  return !key.empty() && key.front() != '@' && key.find('.') == std::string_view::npos &&
         !key.ends_with(kFloatMark);
}

// Whether `v` is a record a table can hold: a non-empty object whose values are scalars or such
// records, under keys that stay apart from dotted paths.
bool is_record(const Value& v) {
  if (!v.is_object() || v.as_object().empty()) return false;
  for (const auto& [key, value] : v.as_object()) {
    if (!foldable_key(key) || value.is_array()) return false;
    if (value.is_object() && !is_record(value)) return false;
  }
  return true;
}

// Whether record `b` has the shape of record `a`: the same keys in the same order, scalars where
// `a` has scalars, records of the same shape where `a` has records.
bool same_shape(const Value& a, const Value& b) {
  const Object& x = a.as_object();
  if (!b.is_object()) return false;
  const Object& y = b.as_object();
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].first != y[i].first) return false;
    const bool nested = x[i].second.is_object();
    if (nested != y[i].second.is_object() || y[i].second.is_array()) return false;
    if (nested && !same_shape(x[i].second, y[i].second)) return false;
  }
  return true;
}

bool is_keyed(const Object& o) {
  if (o.size() < 2 || !is_record(o[0].second)) return false;
  for (size_t i = 1; i < o.size(); ++i)
    if (!same_shape(o[0].second, o[i].second)) return false;
  return true;
}

void flatten(Object& record, std::string& path, Object& row) {
  for (auto& [key, value] : record) {
    const size_t mark = path.size();
    if (!path.empty()) path += '.';
    path += key;
    if (value.is_object()) {
      flatten(value.as_object(), path, row);
    } else {
      row.push_back_unchecked(path, std::move(value));
    }
    path.resize(mark);
  }
}

// The table of a keyed object (rows of the key column and the dotted fields).
Value table_of(Object& o) {
  const std::string& first_field = o[0].second.as_object()[0].first;
  const bool elided = std::all_of(o.begin(), o.end(), [](const json::Member& m) {
    const Value& field = m.second.as_object()[0].second;
    return field.is_string() && field.as_string() == m.first;
  });
  const std::string column =
      elided ? std::string(kElidedMark) + first_field : std::string(kKeyColumn);
  Array rows;
  rows.reserve(o.size());
  std::string path;
  for (auto& [name, record] : o) {
    Object row;
    row.push_back_unchecked(column, Value(std::move(name)));
    Object& fields = record.as_object();
    if (elided) {
      Object rest;
      for (size_t i = 1; i < fields.size(); ++i)
        rest.push_back_unchecked(std::move(fields[i].first), std::move(fields[i].second));
      fields = std::move(rest);
    }
    flatten(fields, path, row);
    rows.push_back(Value(std::move(row)));
  }
  return Value(std::move(rows));
}

Value fold(Value v, bool& changed) {
  if (v.is_array()) {
    for (Value& item : v.as_array()) item = fold(std::move(item), changed);
    return v;
  }
  if (!v.is_object()) return v;
  Object& o = v.as_object();
  if (is_keyed(o)) {
    changed = true;
    return table_of(o);
  }
  for (auto& member : o) member.second = fold(std::move(member.second), changed);
  return v;
}

// ---- Float columns --------------------------------------------------------------------------------

bool ends_with_float_mark(std::string_view key) { return key.ends_with(kFloatMark); }

bool whole(double d) { return std::abs(d) < kExactIntegers && d == std::trunc(d); }

// The member `key` of `o`, looked up where the first object had it before searching.
Value* member(Object& o, size_t hint, std::string_view key) {
  if (hint < o.size() && o[hint].first == key) return &o[hint].second;
  return o.find(key);
}

// In an array of objects, a key that every object has with a double value, some of them whole, is
// renamed with the float mark and its whole values become integers (which TOON writes without the
// ".0" a double keeps).
void mark_floats(Array& items, bool& changed) {
  if (items.size() < 2) return;
  for (const Value& item : items)
    if (!item.is_object()) return;
  const size_t width = items[0].as_object().size();
  if (width > kMaxFloatColumns) return;
  for (size_t k = 0; k < width; ++k) {
    const std::string key = items[0].as_object()[k].first;
    bool doubles = true;
    bool any_whole = false;
    for (Value& item : items) {
      const Value* v = member(item.as_object(), k, key);
      doubles = v != nullptr && v->kind() == json::Kind::kDouble && !v->integer_literal();
      if (!doubles) break;
      any_whole = any_whole || whole(v->as_double());
    }
    if (!doubles || !any_whole) continue;
    changed = true;
    const std::string marked = key + std::string(kFloatMark);
    for (Value& item : items) {
      Object& o = item.as_object();
      json::Member& m = (k < o.size() && o[k].first == key)
                            ? o[k]
                            : *std::find_if(o.begin(), o.end(),
                                            [&](const json::Member& x) { return x.first == key; });
      m.first = marked;
      const double d = m.second.as_double();
      if (whole(d)) m.second = Value::from_int(static_cast<int64_t>(d));
    }
  }
}

void mark_all_floats(Value& v, bool& changed) {
  if (v.is_array()) {
    for (Value& item : v.as_array()) mark_all_floats(item, changed);
    mark_floats(v.as_array(), changed);
  } else if (v.is_object()) {
    for (auto& member : v.as_object()) mark_all_floats(member.second, changed);
  }
}

// ---- Decoding -------------------------------------------------------------------------------------

std::unexpected<NimbrelError> invalid(std::string_view what) {
  return Fail(NimbrelError::InvalidInput("invalid keyed table: " + std::string(what)));
}

// The key column's name of a table (an array of objects whose first member is the key column,
// the same in every row), or nothing.
std::optional<std::string_view> key_column(const Array& items) {
  if (items.empty() || !items[0].is_object() || items[0].as_object().empty()) return std::nullopt;
  const std::string& name = items[0].as_object()[0].first;
  if (name != kKeyColumn && !name.starts_with(kElidedMark)) return std::nullopt;
  for (const Value& item : items)
    if (!item.is_object() || item.as_object().empty() || item.as_object()[0].first != name)
      return std::nullopt;
  return name;
}

// Puts `value` at the dotted `path` of `record`; a path's records are built in column order, so
// the record a dotted column continues is always the last member.
bool place(Object& record, std::string_view path, Value value) {
  Object* at = &record;
  for (;;) {
    const size_t dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    if (dot == std::string_view::npos) {
      if (at->contains(key)) return false;
      at->push_back_unchecked(std::string(key), std::move(value));
      return true;
    }
    if (at->empty() || (*at)[at->size() - 1].first != key) {
      if (at->contains(key)) return false;
      at->push_back_unchecked(std::string(key), Value(Object()));
    }
    Value& next = (*at)[at->size() - 1].second;
    if (!next.is_object()) return false;
    at = &next.as_object();
    path.remove_prefix(dot + 1);
  }
}

Result<Value> unfold(Value v, int depth);

// Whether some array of objects in `v` has a key with the float mark.
bool marked_floats(const Array& items) {
  for (const Value& item : items) {
    if (!item.is_object()) return false;
  }
  for (const Value& item : items)
    for (const auto& m : item.as_object())
      if (ends_with_float_mark(m.first)) return true;
  return false;
}

// Whether decoding would take some array of `v` for a keyed table or a float column.
bool holds_key_table(const Value& v) {
  if (v.is_array()) {
    if (key_column(v.as_array()) || marked_floats(v.as_array())) return true;
    return std::any_of(v.as_array().begin(), v.as_array().end(), holds_key_table);
  }
  if (!v.is_object()) return false;
  return std::any_of(v.as_object().begin(), v.as_object().end(),
                     [](const json::Member& m) { return holds_key_table(m.second); });
}

Result<Value> unfold_table(Array& items, std::string_view column) {
  const bool elided = column.starts_with(kElidedMark);
  const std::string field(elided ? column.substr(kElidedMark.size()) : std::string_view());
  Object out;
  out.reserve(items.size());
  std::unordered_set<std::string> names;
  for (Value& item : items) {
    Object& row = item.as_object();
    if (!row[0].second.is_string()) return invalid("a member name that is no string");
    std::string name = std::move(row[0].second.as_string());
    if (!names.insert(name).second) return invalid("a member name twice");
    Object record;
    if (elided) record.push_back_unchecked(field, Value::string(name));
    for (size_t i = 1; i < row.size(); ++i)
      if (!place(record, row[i].first, std::move(row[i].second)))
        return invalid("columns that make no record");
    out.push_back_unchecked(std::move(name), Value(std::move(record)));
  }
  return Value(std::move(out));
}

// Undoes `mark_floats` on the objects of one array.
void unmark_floats(Array& items) {
  for (const Value& item : items)
    if (!item.is_object()) return;
  for (Value& item : items) {
    for (auto& [key, value] : item.as_object()) {
      if (!ends_with_float_mark(key)) continue;
      key.resize(key.size() - kFloatMark.size());
      if (value.kind() == json::Kind::kUnsigned)
        value = Value::from_double(static_cast<double>(value.as_unsigned()));
      else if (value.kind() == json::Kind::kNegative)
        value = Value::from_double(static_cast<double>(value.as_negative()));
    }
  }
}

Result<Value> unfold(Value v, int depth) {
  if (depth > toon::kMaxDepth) return invalid("nesting too deep");
  if (v.is_array()) {
    Array& items = v.as_array();
    unmark_floats(items);
    if (auto column = key_column(items)) return unfold_table(items, *column);
    for (Value& item : items) {
      auto inner = unfold(std::move(item), depth + 1);
      if (!inner) return inner;
      item = std::move(*inner);
    }
    return v;
  }
  if (!v.is_object()) return v;
  for (auto& member : v.as_object()) {
    auto inner = unfold(std::move(member.second), depth + 1);
    if (!inner) return inner;
    member.second = std::move(*inner);
  }
  return v;
}

// The value of a TOON text of this form. With `exact`, only a text that encoding its value again
// gives back (so that text that merely parses as TOON is not taken for this form's output).
Result<Value> decode_value(std::string_view toon_text, bool exact) {
  toon::DecodeOptions options;
  options.indent = kIndent;
  options.max_table_key_bytes = std::max(kMinExpansion, kExpansionFactor * toon_text.size());
  auto value = toon::decode(toon_text, options);
  if (!value) return Fail(NimbrelError::InvalidInput("invalid TOON: " + value.error().message()));
  if (exact) {
    auto again = toon::encode(*value, encode_options());
    if (!again || *again != toon_text) return invalid("not TOON as this form writes it");
  }
  return unfold(std::move(*value), 0);
}

// Whether a document holds what decoding would take for this form's marks (a text scan first: only
// a document that spells "@key" or ":float", or escapes characters, is searched).
bool holds_marks(std::string_view json_text, const Value& value) {
  const bool may = json_text.find("@key") != std::string_view::npos ||
                   json_text.find(kFloatMark) != std::string_view::npos ||
                   json_text.find("\\u") != std::string_view::npos;
  return may && holds_key_table(value);
}

}  // namespace

std::optional<std::string> encode(std::string_view json_text) {
  if (json_text.empty()) return std::nullopt;
  auto value = json::parse(json_text);
  if (!value || holds_marks(json_text, *value)) return std::nullopt;
  bool changed = false;
  Value folded = fold(std::move(*value), changed);
  mark_all_floats(folded, changed);
  auto text = toon::encode(folded, encode_options());
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

Result<std::string> decode(std::string_view toon_text) {
  auto value = decode_value(toon_text, true);
  if (!value) return Fail(std::move(value.error()));
  return json::to_compact(*value);
}

bool round_trips(std::string_view json_text, std::string_view toon_text) {
  auto after = decode_value(toon_text, true);
  return after && toon_tables::holds_data_of(json_text, *after);
}

bool is_form(std::string_view text) {
  for (size_t at = text.find("\n "); at != std::string_view::npos; at = text.find("\n ", at + 1))
    if (at + 2 < text.size() && text[at + 2] != ' ') return true;
  return false;
}

}  // namespace nimbrel::keyed_fold
