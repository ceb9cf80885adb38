// The JSON value model shared by the whole engine.
//
// A value is null, a boolean, a number, a string, an array or an object. Numbers keep the kind they
// were read as: an unsigned 64-bit integer, a negative signed 64-bit integer (always < 0), or a
// double; an integer literal beyond 64 bits is read as a double. Such a double also keeps the
// literal's text, so that writers give back the digits as they were read instead of the double's
// shortest form (123456789012345678901234567890 is not 1.2345678901234568e+29); for every other
// purpose, equality included, it is the double. Objects keep their members in insertion order;
// inserting a key that is already present keeps its first position and takes the new value.
// Strings always hold valid UTF-8.
//
// `equals` is the value equality every round-trip test uses: same kind, strings byte for byte,
// numbers of the same kind and value (1 and 1.0 differ), arrays element-wise, objects as unordered
// maps. Thread-safety: a value type; concurrent reads are safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nimbrel::json {

enum class Kind : unsigned char { kNull, kBool, kUnsigned, kNegative, kDouble, kString, kArray, kObject };

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

// An insertion-ordered map from keys to values.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  // Bodies follow the definition of Value, which must be complete for them.
  size_t size() const;
  bool empty() const;
  void reserve(size_t n);
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const Member& operator[](size_t i) const;
  Member& operator[](size_t i);

  // The value stored under `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const;

  // Sets `key` to `v`: a present key keeps its position and takes the new value, a new key is
  // appended. Linear in the number of members.
  void insert_or_assign(std::string key, Value v);
  // Appends a member the caller knows to be new (no duplicate check).
  void push_back_unchecked(std::string key, Value v);

  std::vector<Member>& members();
  const std::vector<Member>& members() const;

 private:
  std::vector<Member> members_;
};

// The storage of a double. Only a double read from an integer literal beyond 64 bits holds the
// literal's text; the text is immutable and shared between copies.
struct Double {
  double value = 0;
  std::shared_ptr<const std::string> literal;
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  explicit Value(bool b) : v_(b) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(Array a) : v_(std::move(a)) {}
  explicit Value(Object o) : v_(std::move(o)) {}

  static Value from_unsigned(uint64_t u) { Value v; v.v_ = u; return v; }
  // Requires i < 0.
  static Value from_negative(int64_t i) { Value v; v.v_ = i; return v; }
  // A signed integer held as unsigned when >= 0 and as negative otherwise.
  static Value from_int(int64_t i) { return i < 0 ? from_negative(i) : from_unsigned(uint64_t(i)); }
  static Value from_double(double d) { Value v; v.v_ = Double{d, nullptr}; return v; }
  // The double `d` read from the integer literal `text` (an optional '-' and digits), beyond 64
  // bits; writers write `text`.
  static Value from_integer_literal(double d, std::string_view text) {
    Value v;
    v.v_ = Double{d, std::make_shared<const std::string>(text)};
    return v;
  }
  static Value string(std::string_view s) { return Value(std::string(s)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const {
    return kind() == Kind::kUnsigned || kind() == Kind::kNegative || kind() == Kind::kDouble;
  }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors; the kind must match.
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_unsigned() const { return std::get<uint64_t>(v_); }
  int64_t as_negative() const { return std::get<int64_t>(v_); }
  double as_double() const { return std::get<Double>(v_).value; }
  // The integer literal a double was read from, or nullptr (also for any other kind).
  const std::string* integer_literal() const {
    const Double* d = std::get_if<Double>(&v_);
    return d ? d->literal.get() : nullptr;
  }
  // Any number as a double (integers convert, possibly rounding).
  double number_as_double() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup on an object; nullptr for a missing key or a non-object.
  const Value* get(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
  }

 private:
  // Alternative order matches `Kind`.
  std::variant<std::monostate, bool, uint64_t, int64_t, Double, std::string, Array, Object> v_;
};

// Structural equality (see the file comment).
bool equals(const Value& a, const Value& b);

inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::reserve(size_t n) { members_.reserve(n); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline const Member& Object::operator[](size_t i) const { return members_[i]; }
inline Member& Object::operator[](size_t i) { return members_[i]; }
inline bool Object::contains(std::string_view key) const { return find(key) != nullptr; }
inline std::vector<Member>& Object::members() { return members_; }
inline const std::vector<Member>& Object::members() const { return members_; }

inline const Value* Object::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}
inline Value* Object::find(std::string_view key) {
  for (auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}
inline void Object::insert_or_assign(std::string key, Value v) {
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return;
  }
  members_.emplace_back(std::move(key), std::move(v));
}
inline void Object::push_back_unchecked(std::string key, Value v) {
  members_.emplace_back(std::move(key), std::move(v));
}

}  // namespace nimbrel::json
