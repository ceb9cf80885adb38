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
#include <variant>  // std::bad_variant_access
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
  Value() : kind_(Kind::kNull) {}
  Value(std::nullptr_t) : kind_(Kind::kNull) {}
  explicit Value(bool b) : kind_(Kind::kBool), b_(b) {}
  explicit Value(std::string s) : kind_(Kind::kString), s_(std::move(s)) {}
  explicit Value(Array a) : kind_(Kind::kArray), a_(std::move(a)) {}
  explicit Value(Object o) : kind_(Kind::kObject), o_(std::move(o)) {}

  Value(const Value& other) : kind_(Kind::kNull) { construct_from(other); }
  Value(Value&& other) noexcept : kind_(Kind::kNull) { construct_from(std::move(other)); }
  Value& operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this == &other) return *this;
    if (kind_ <= Kind::kNegative && other.kind_ <= Kind::kNegative) {
      copy_scalar(other);  // nothing to release on either side
      return *this;
    }
    // `other` may live inside this value (a member moved up into its parent): take it first.
    Value taken(std::move(other));
    destroy();
    construct_from(std::move(taken));
    return *this;
  }
  ~Value() {
    if (kind_ >= Kind::kDouble) release();
  }

  static Value from_unsigned(uint64_t u) { Value v; v.kind_ = Kind::kUnsigned; v.u_ = u; return v; }
  // Requires i < 0.
  static Value from_negative(int64_t i) { Value v; v.kind_ = Kind::kNegative; v.i_ = i; return v; }
  // A signed integer held as unsigned when >= 0 and as negative otherwise.
  static Value from_int(int64_t i) { return i < 0 ? from_negative(i) : from_unsigned(uint64_t(i)); }
  static Value from_double(double d) {
    Value v;
    ::new (static_cast<void*>(&v.d_)) Double{d, nullptr};
    v.kind_ = Kind::kDouble;
    return v;
  }
  // The double `d` read from the integer literal `text` (an optional '-' and digits), beyond 64
  // bits; writers write `text`.
  static Value from_integer_literal(double d, std::string_view text) {
    Value v;
    ::new (static_cast<void*>(&v.d_)) Double{d, std::make_shared<const std::string>(text)};
    v.kind_ = Kind::kDouble;
    return v;
  }
  static Value string(std::string_view s) { return Value(std::string(s)); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const {
    return kind() == Kind::kUnsigned || kind() == Kind::kNegative || kind() == Kind::kDouble;
  }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors; the kind must match (else std::bad_variant_access is thrown: a fault of the
  // caller, never of the input).
  bool as_bool() const { return check(Kind::kBool), b_; }
  uint64_t as_unsigned() const { return check(Kind::kUnsigned), u_; }
  int64_t as_negative() const { return check(Kind::kNegative), i_; }
  double as_double() const { return check(Kind::kDouble), d_.value; }
  // The integer literal a double was read from, or nullptr (also for any other kind).
  const std::string* integer_literal() const {
    return kind_ == Kind::kDouble ? d_.literal.get() : nullptr;
  }
  // Any number as a double (integers convert, possibly rounding).
  double number_as_double() const;
  const std::string& as_string() const { return check(Kind::kString), s_; }
  std::string& as_string() { return check(Kind::kString), s_; }
  const Array& as_array() const { return check(Kind::kArray), a_; }
  Array& as_array() { return check(Kind::kArray), a_; }
  const Object& as_object() const { return check(Kind::kObject), o_; }
  Object& as_object() { return check(Kind::kObject), o_; }

  // Member lookup on an object; nullptr for a missing key or a non-object.
  const Value* get(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
  }

 private:
  void check(Kind k) const {
    if (kind_ != k) [[unlikely]] throw std::bad_variant_access();
  }

  // Null, bool and the integers own nothing: copying them is copying their bits.
  void copy_scalar(const Value& other) {
    switch (other.kind_) {
      case Kind::kBool: b_ = other.b_; break;
      case Kind::kUnsigned: u_ = other.u_; break;
      case Kind::kNegative: i_ = other.i_; break;
      default: break;
    }
    kind_ = other.kind_;
  }

  // Requires this value to hold nothing (a null). Leaves `other` of its kind, moved from.
  void construct_from(Value&& other) noexcept {
    switch (other.kind_) {
      case Kind::kDouble: ::new (static_cast<void*>(&d_)) Double(std::move(other.d_)); break;
      case Kind::kString: ::new (static_cast<void*>(&s_)) std::string(std::move(other.s_)); break;
      case Kind::kArray: ::new (static_cast<void*>(&a_)) Array(std::move(other.a_)); break;
      case Kind::kObject: ::new (static_cast<void*>(&o_)) Object(std::move(other.o_)); break;
      default: copy_scalar(other); return;
    }
    kind_ = other.kind_;
  }
  void construct_from(const Value& other) {
    switch (other.kind_) {
      case Kind::kDouble: ::new (static_cast<void*>(&d_)) Double(other.d_); break;
      case Kind::kString: ::new (static_cast<void*>(&s_)) std::string(other.s_); break;
      case Kind::kArray: ::new (static_cast<void*>(&a_)) Array(other.a_); break;
      case Kind::kObject: ::new (static_cast<void*>(&o_)) Object(other.o_); break;
      default: copy_scalar(other); return;
    }
    kind_ = other.kind_;
  }
  // Ends the lifetime of what the value holds; it is a null afterwards.
  void destroy() noexcept {
    if (kind_ >= Kind::kDouble) release();
    kind_ = Kind::kNull;
  }
  // The part of destroy() for the kinds that own something.
  void release() noexcept {
    switch (kind_) {
      case Kind::kDouble: d_.~Double(); break;
      case Kind::kString: s_.~basic_string(); break;
      case Kind::kArray: a_.~Array(); break;
      case Kind::kObject: o_.~Object(); break;
      default: break;
    }
  }

  // A tagged union: `kind_` names the member that is alive (none for null).
  Kind kind_;
  union {
    bool b_;
    uint64_t u_;
    int64_t i_;
    Double d_;
    std::string s_;
    Array a_;
    Object o_;
  };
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
