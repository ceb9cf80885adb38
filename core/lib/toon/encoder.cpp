// TOON encoder: one pass over the value, appending lines to a single output buffer.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "toon/lexical.h"
#include "toon/toon.h"

namespace nimbrel::toon {
namespace {

using json::Array;
using json::Kind;
using json::Object;
using json::Value;

bool is_primitive(const Value& v) { return !v.is_array() && !v.is_object(); }

bool all_primitive(const Array& items) {
  for (const Value& v : items)
    if (!is_primitive(v)) return false;
  return true;
}

// Appends a double in plain decimal: its shortest round-trip digits, padded with zeros up to the
// decimal point or after "0." as its exponent requires (1e23 is 100000000000000000000000.0, never
// the binary value's exact expansion 99999999999999991611392). A text without a fraction gets one
// fractional zero (10.0, 0.0, 1e300 as 301 digits and ".0"), whatever its magnitude: digits alone
// read back as an integer, or beyond 64 bits as a number that keeps its integer digits, which JSON
// then writes as an integer. -0.0 is written 0.0.
void append_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0) {
    out.append("0.0");
    return;
  }
  // Shortest digits in scientific form: "-d.ddde+XX".
  char sci[64];
  const char* const sci_end =
      std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* const e = std::find(static_cast<const char*>(sci), sci_end, 'e');
  int exp = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), sci_end, exp);
  const bool negative = sci[0] == '-';
  const char* const lead = sci + (negative ? 1 : 0);
  // The significant digits without the decimal point (at most 17).
  char buf[24];
  size_t nd = 0;
  buf[nd++] = *lead;
  for (const char* p = lead + 2; p < e; ++p) buf[nd++] = *p;
  const std::string_view digits(buf, nd);

  if (negative) out.push_back('-');
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  } else if (nd <= static_cast<size_t>(exp) + 1) {
    out.append(digits);
    out.append(static_cast<size_t>(exp) + 1 - nd, '0');
    out.append(".0");
  } else {
    out.append(digits.substr(0, static_cast<size_t>(exp) + 1));
    out.push_back('.');
    out.append(digits.substr(static_cast<size_t>(exp) + 1));
  }
}

template <typename Int>
void append_int(Int i, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Matches the members of a table's rows to its fields, the first item's keys. Rows nearly always
// list their keys in the header's order, which is checked position by position; a row in another
// order is matched through a hash index of the field names, built once per table, so that the
// work stays linear in the number of members whatever the orders.
class FieldMatcher {
 public:
  explicit FieldMatcher(const Object& first) : first_(first) {}

  // Fills `positions` with the offset in `row` of each field's member; false when `row` does not
  // have exactly the fields as keys.
  bool match(const Object& row, std::vector<uint32_t>& positions) {
    const size_t n = first_.size();
    if (row.size() != n) return false;
    positions.resize(n);
    size_t f = 0;
    for (; f < n && row[f].first == first_[f].first; ++f) positions[f] = static_cast<uint32_t>(f);
    if (f == n) return true;
    if (index_.empty()) {
      index_.reserve(n);
      for (size_t i = 0; i < n; ++i) index_.emplace(first_[i].first, i);
      seen_.assign(n, 0);
    }
    ++stamp_;
    for (size_t j = 0; j < n; ++j) {
      auto it = index_.find(row[j].first);
      if (it == index_.end() || seen_[it->second] == stamp_) return false;
      seen_[it->second] = stamp_;
      positions[it->second] = static_cast<uint32_t>(j);
    }
    return true;
  }

 private:
  const Object& first_;
  std::unordered_map<std::string_view, size_t> index_;
  std::vector<uint64_t> seen_;  // the stamp of the last row that had each field
  uint64_t stamp_ = 0;
};

// Whether a row's members, matched to the fields, stand in the fields' order.
bool in_order(const std::vector<uint32_t>& positions) {
  for (size_t f = 0; f < positions.size(); ++f)
    if (positions[f] != f) return false;
  return true;
}

// Whether `items` take the table form: every item an object with the same non-empty key set as
// the first (in the first's order too when `same_order`), and every value a primitive. The header
// takes the first item's key order.
bool is_table(const Array& items, bool same_order) {
  if (!items.front().is_object()) return false;
  const Object& first = items.front().as_object();
  if (first.empty()) return false;
  FieldMatcher matcher(first);
  std::vector<uint32_t> positions;
  for (const Value& item : items) {
    if (!item.is_object()) return false;
    const Object& row = item.as_object();
    if (!matcher.match(row, positions)) return false;
    if (same_order && !in_order(positions)) return false;
    for (const auto& member : row)
      if (!is_primitive(member.second)) return false;
  }
  return true;
}

class Encoder {
 public:
  explicit Encoder(const EncodeOptions& options)
      : indent_(static_cast<size_t>(options.indent)),
        delimiter_(options.delimiter),
        tables_keep_key_order_(options.tables_keep_key_order) {}

  bool root(const Value& value) {
    if (value.is_object()) return fields(value.as_object(), 0, 1);
    if (value.is_array()) return array(nullptr, value.as_array(), 0, 1, true);
    write_primitive(value);
    return true;
  }

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  const size_t indent_;
  const char delimiter_;
  const bool tables_keep_key_order_;
  bool first_line_ = true;
  // Set when the next line is the first line of a list item: it starts with "- " at this depth.
  bool hyphen_pending_ = false;
  int hyphen_depth_ = 0;

  void start_line(int depth) {
    if (!first_line_) out_.push_back('\n');
    first_line_ = false;
    if (hyphen_pending_) {
      hyphen_pending_ = false;
      out_.append(indent_ * hyphen_depth_, ' ');
      out_.append("- ");
      return;
    }
    out_.append(indent_ * depth, ' ');
  }

  void write_key(const std::string& key) {
    if (lexical::is_bare_key(key)) {
      out_.append(key);
    } else {
      lexical::append_quoted(key, out_);
    }
  }

  void write_primitive(const Value& v) {
    switch (v.kind()) {
      case Kind::kNull: out_.append("null"); break;
      case Kind::kBool: out_.append(v.as_bool() ? "true" : "false"); break;
      case Kind::kUnsigned: append_int(v.as_unsigned(), out_); break;
      case Kind::kNegative: append_int(v.as_negative(), out_); break;
      case Kind::kDouble:
        if (const std::string* literal = v.integer_literal()) {
          out_.append(*literal);  // reads back as the same double, with the same digits
        } else {
          append_double(v.as_double(), out_);
        }
        break;
      case Kind::kString: {
        const std::string& s = v.as_string();
        if (lexical::needs_quotes(s, delimiter_)) {
          lexical::append_quoted(s, out_);
        } else {
          out_.append(s);
        }
        break;
      }
      case Kind::kArray:
      case Kind::kObject: break;  // not primitives; callers never pass them
    }
  }

  void write_joined(const Array& items) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_.push_back(delimiter_);
      write_primitive(items[i]);
    }
  }

  // "[N]" with the delimiter symbol for tab and pipe.
  void write_length(size_t n) {
    out_.push_back('[');
    append_int(n, out_);
    if (delimiter_ != ',') out_.push_back(delimiter_);
    out_.push_back(']');
  }

  // The members of an object at `depth`; `level` is the nesting level of the object itself.
  bool fields(const Object& obj, int depth, int level) {
    if (level > kMaxDepth) return false;
    for (const auto& [key, value] : obj) {
      if (value.is_array()) {
        if (!array(&key, value.as_array(), depth, level + 1, true)) return false;
        continue;
      }
      start_line(depth);
      write_key(key);
      out_.push_back(':');
      if (value.is_object()) {
        if (!fields(value.as_object(), depth + 1, level + 1)) return false;
      } else {
        out_.push_back(' ');
        write_primitive(value);
      }
    }
    return true;
  }

  // An array with its header at `depth`; `key` is null for a keyless header (root or list item).
  // A keyless array inside a list item never takes the table form.
  bool array(const std::string* key, const Array& items, int depth, int level, bool allow_table) {
    if (level > kMaxDepth) return false;
    start_line(depth);
    if (key) write_key(*key);
    write_length(items.size());
    if (items.empty()) {
      out_.push_back(':');
      return true;
    }
    if (all_primitive(items)) {
      out_.append(": ");
      write_joined(items);
      return true;
    }
    if (allow_table && is_table(items, tables_keep_key_order_)) {
      if (level + 1 > kMaxDepth) return false;  // the rows are objects one level down
      write_table(items, depth);
      return true;
    }
    out_.push_back(':');
    for (const Value& item : items)
      if (!list_item(item, depth + 1, level)) return false;
    return true;
  }

  // The rest of a table header after "[N]", then one row per item at depth + 1.
  void write_table(const Array& items, int depth) {
    const Object& first = items.front().as_object();
    out_.push_back('{');
    for (size_t i = 0; i < first.size(); ++i) {
      if (i) out_.push_back(delimiter_);
      write_key(first[i].first);
    }
    out_.append("}:");
    FieldMatcher matcher(first);
    std::vector<uint32_t> positions;
    for (const Value& item : items) {
      const Object& row = item.as_object();
      matcher.match(row, positions);
      start_line(depth + 1);
      for (size_t j = 0; j < positions.size(); ++j) {
        if (j) out_.push_back(delimiter_);
        write_primitive(row[positions[j]].second);
      }
    }
  }

  // One item of a list at `depth`; `level` is the nesting level of the enclosing array.
  bool list_item(const Value& item, int depth, int level) {
    if (is_primitive(item)) {
      start_line(depth);
      out_.append("- ");
      write_primitive(item);
      return true;
    }
    if (item.is_object() && item.as_object().empty()) {
      if (level + 1 > kMaxDepth) return false;
      start_line(depth);
      out_.push_back('-');
      return true;
    }
    // The item's first line carries the hyphen. An object's members stand one level below the
    // hyphen, so whatever its first member opens (nested members, list items, table rows) lands two
    // levels below it.
    hyphen_pending_ = true;
    hyphen_depth_ = depth;
    if (item.is_array()) return array(nullptr, item.as_array(), depth, level + 1, false);
    return fields(item.as_object(), depth + 1, level + 1);
  }
};

}  // namespace

std::expected<std::string, EncodeError> encode(const json::Value& value,
                                               const EncodeOptions& options) {
  if (options.indent < 1)
    return std::unexpected(EncodeError{"indent must be at least 1"});
  if (options.delimiter != ',' && options.delimiter != '|' && options.delimiter != '\t')
    return std::unexpected(EncodeError{"delimiter must be comma, pipe or tab"});
  Encoder encoder(options);
  if (!encoder.root(value))
    return std::unexpected(EncodeError{"nesting deeper than " + std::to_string(kMaxDepth) +
                                       " levels"});
  return encoder.take();
}

}  // namespace nimbrel::toon
