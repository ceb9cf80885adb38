/*
 * Implements the number conversion and the structural equality of values. `equals` rejects
 * differing kinds, compares scalars directly and arrays element by element, and hands objects to
 * `objects_equal`, which compares them as unordered maps: it walks the members in step while the
 * keys match, then looks up each remaining key of `a` in `b`.
 */
#include "json/value.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace nimbrel::json {

double Value::number_as_double() const {
  switch (kind()) {
    case Kind::kUnsigned: return static_cast<double>(as_unsigned());
    case Kind::kNegative: return static_cast<double>(as_negative());
    case Kind::kDouble: return as_double();
    // Non-numbers give 0.0 rather than throwing.
    default: return 0.0;
  }
}

namespace {

bool objects_equal(const Object& a, const Object& b) {
  // Equal sizes let the lookups below go from `a` into `b` only, since objects hold no repeated
  // keys.
  if (a.size() != b.size()) return false;
  // Members usually come in the same order; check that cheaply before falling back to lookups.
  size_t i = 0;
  for (; i < a.size(); ++i) {
    if (a[i].first != b[i].first) break;
    if (!equals(a[i].second, b[i].second)) return false;
  }
  if (i == a.size()) return true;
  // Up to 16 leftover keys use the linear `find`; more build a hash index over all of `b`, because
  // they may sit anywhere in it.
  if (a.size() - i <= 16) {
    for (size_t k = i; k < a.size(); ++k) {
      const Value* other = b.find(a[k].first);
      if (!other || !equals(a[k].second, *other)) return false;
    }
    return true;
  }
  std::unordered_map<std::string_view, const Value*> index;
  index.reserve(b.size());
  for (const auto& m : b) index.emplace(m.first, &m.second);
  for (size_t k = i; k < a.size(); ++k) {
    auto it = index.find(a[k].first);
    if (it == index.end() || !equals(a[k].second, *it->second)) return false;
  }
  return true;
}

}  // namespace

bool equals(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.as_bool() == b.as_bool();
    case Kind::kUnsigned: return a.as_unsigned() == b.as_unsigned();
    case Kind::kNegative: return a.as_negative() == b.as_negative();
    // IEEE comparison: a NaN never equals itself, and 0.0 equals -0.0.
    case Kind::kDouble: return a.as_double() == b.as_double();
    case Kind::kString: return a.as_string() == b.as_string();
    case Kind::kArray: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!equals(x[i], y[i])) return false;
      return true;
    }
    case Kind::kObject: return objects_equal(a.as_object(), b.as_object());
  }
  return false;
}

}  // namespace nimbrel::json
