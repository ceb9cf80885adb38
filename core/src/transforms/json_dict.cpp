#include "transforms/json_dict.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "transforms/json.h"

namespace nimbrel::json_dict {
namespace {

using json::Array;
using json::Kind;
using json::Object;
using json::Value;

using Id = uint32_t;
constexpr int32_t kNoPosition = -1;

// Extra bytes the compact writer spends on each byte of a string: 1 for \" \\ \b \t \n \f \r,
// 5 for the other control characters (\u00XX), 0 otherwise.
struct EscapeCost {
  unsigned char extra[256] = {};
  constexpr EscapeCost() {
    for (int c = 0; c < 0x20; ++c) extra[c] = 5;
    for (char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) extra[static_cast<unsigned char>(c)] = 1;
  }
};
constexpr EscapeCost kEscapeCost;

uint64_t string_text_length(std::string_view s) {
  uint64_t n = s.size() + 2;
  for (char c : s) n += kEscapeCost.extra[static_cast<unsigned char>(c)];
  return n;
}

uint64_t mix(uint64_t h, uint64_t x) {
  h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdULL;
}

// An open-addressing table from 64-bit hashes to positions in a caller's key list; the caller
// supplies equality, so the keys themselves live in flat arrays. Linear probing, at most half
// full. A slot is chosen by the high bits of the hash times a large odd constant, which every bit
// of the hash reaches: hashes that differ only in their high bits, like those of doubles such as
// 0.5, 1.0, 1.5 (whose low mantissa bits are all zero), would otherwise share their low bits and
// pile up in one run of slots, making every lookup a long probe.
class KeyTable {
 public:
  using Key = uint32_t;

  explicit KeyTable(size_t expected) {
    size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    shift_ = 64 - std::countr_zero(capacity);
  }

  // The key stored under `hash` for which `same(key)` holds, or the one `make()` returns, which is
  // then stored. `inserted` tells which.
  template <typename Same, typename Make>
  Key find_or_insert(uint64_t hash, Same&& same, Make&& make, bool* inserted) {
    size_t mask = slots_.size() - 1;
    for (size_t i = home(hash);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.key == kEmpty) {
        slot = Slot{hash, make()};
        *inserted = true;
        Key key = slot.key;
        if (++size_ * 2 > slots_.size()) grow();
        return key;
      }
      if (slot.hash == hash && same(slot.key)) {
        *inserted = false;
        return slot.key;
      }
    }
  }

 private:
  static constexpr Key kEmpty = ~Key{0};

  size_t home(uint64_t hash) const {
    return static_cast<size_t>((hash * 0x9e3779b97f4a7c15ULL) >> shift_);
  }

  struct Slot {
    uint64_t hash = 0;
    Key key = kEmpty;
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    --shift_;
    size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.key == kEmpty) continue;
      size_t i = home(slot.hash);
      while (slots_[i].key != kEmpty) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  int shift_ = 60;  // 64 - log2 of the capacity
};

// Gives every distinct compact text of a document's subtrees a small id, without writing the text.
//
// Two subtrees have the same compact text exactly when they have the same shape: scalars of the same
// kind and value (distinct finite doubles have distinct shortest forms, -0.0 included, and the reader
// never yields a non-finite one; a double that keeps an integer literal is keyed by the literal),
// strings with the same bytes, arrays with the same sequence of child texts, objects with the same
// sequence of (key, value text) pairs. So an array's or object's id is looked up from the ids of its
// children, and every node costs one table lookup. The ids of all nodes are recorded in pre-order,
// together with where each subtree ends, so that the rewrite can walk the document again in the
// same order and skip replaced subtrees.
class Interner {
 public:
  explicit Interner(size_t expected_nodes)
      : strings_(expected_nodes / 32), numbers_(expected_nodes / 32),
        composites_(expected_nodes / 32) {
    node_id_.reserve(expected_nodes);
    subtree_end_.reserve(expected_nodes);
  }

  void intern_document(const Value& root) { intern(root); }

  Id node_id(size_t node) const { return node_id_[node]; }
  size_t subtree_end(size_t node) const { return subtree_end_[node]; }
  size_t id_count() const { return text_length_.size(); }
  uint64_t text_length(Id id) const { return text_length_[id]; }
  bool dictable(Id id) const { return dictable_[id]; }

 private:
  // The keys of the three tables; each table maps a hash to a position in its key list.
  struct StringKey {
    std::string_view text;
    Id id;
  };
  struct NumberKey {
    Kind kind;
    uint64_t bits;
    Id id;
  };
  struct CompositeKey {
    Kind kind;
    uint32_t offset;  // into children_
    uint32_t count;
    Id id;
  };

  Id new_id(uint64_t length, bool dictable) {
    text_length_.push_back(length);
    dictable_.push_back(dictable);
    return static_cast<Id>(text_length_.size() - 1);
  }

  Id intern_string(std::string_view s) {
    bool inserted;
    auto k = strings_.find_or_insert(
        std::hash<std::string_view>{}(s),
        [&](uint32_t i) { return string_keys_[i].text == s; },
        [&] {
          string_keys_.push_back(StringKey{s, new_id(string_text_length(s), true)});
          return static_cast<uint32_t>(string_keys_.size() - 1);
        },
        &inserted);
    return string_keys_[k].id;
  }

  // A double that keeps an integer literal is written as that literal, so its text is its key:
  // two literals that read as the same double are different texts.
  Id intern_literal(const std::string& literal) {
    bool inserted;
    auto k = literals_.find_or_insert(
        std::hash<std::string_view>{}(literal),
        [&](uint32_t i) { return literal_keys_[i].text == literal; },
        [&] {
          literal_keys_.push_back(StringKey{literal, new_id(literal.size(), false)});
          return static_cast<uint32_t>(literal_keys_.size() - 1);
        },
        &inserted);
    return literal_keys_[k].id;
  }

  Id intern_number(const Value& v) {
    if (const std::string* literal = v.integer_literal()) [[unlikely]]
      return intern_literal(*literal);
    const Kind kind = v.kind();
    const uint64_t bits = kind == Kind::kUnsigned   ? v.as_unsigned()
                          : kind == Kind::kNegative ? static_cast<uint64_t>(v.as_negative())
                                                    : std::bit_cast<uint64_t>(v.as_double());
    bool inserted;
    auto k = numbers_.find_or_insert(
        mix(static_cast<uint64_t>(kind), bits),
        [&](uint32_t i) { return number_keys_[i].kind == kind && number_keys_[i].bits == bits; },
        [&] {
          std::string text;
          json::write_compact(v, text);
          number_keys_.push_back(NumberKey{kind, bits, new_id(text.size(), false)});
          return static_cast<uint32_t>(number_keys_.size() - 1);
        },
        &inserted);
    return number_keys_[k].id;
  }

  Id scalar_id(const Value& v) {
    switch (v.kind()) {
      case Kind::kNull: return fixed_id(0, 4);
      case Kind::kBool: return v.as_bool() ? fixed_id(1, 4) : fixed_id(2, 5);
      default: return intern_number(v);
    }
  }

  Id fixed_id(int slot, uint64_t length) {
    if (fixed_[slot] == kUnset) fixed_[slot] = new_id(length, false);
    return fixed_[slot];
  }

  // The children's ids are staged on `stack_`; the key is appended to `children_` for the lookup
  // and kept only when it is new.
  Id intern_composite(Kind kind, size_t stack_mark, uint64_t length) {
    const uint32_t count = static_cast<uint32_t>(stack_.size() - stack_mark);
    const uint32_t offset = static_cast<uint32_t>(children_.size());
    uint64_t h = mix(static_cast<uint64_t>(kind), count);
    for (size_t i = stack_mark; i < stack_.size(); ++i) h = mix(h, stack_[i]);
    children_.insert(children_.end(), stack_.begin() + stack_mark, stack_.end());
    stack_.resize(stack_mark);
    bool inserted;
    auto k = composites_.find_or_insert(
        h,
        [&](uint32_t i) {
          const CompositeKey& other = composite_keys_[i];
          return other.kind == kind && other.count == count &&
                 (count == 0 || std::memcmp(children_.data() + other.offset, children_.data() + offset,
                             count * sizeof(Id)) == 0);
        },
        [&] {
          composite_keys_.push_back(CompositeKey{kind, offset, count, new_id(length, true)});
          return static_cast<uint32_t>(composite_keys_.size() - 1);
        },
        &inserted);
    if (!inserted) children_.resize(offset);
    return composite_keys_[k].id;
  }

  Id intern(const Value& v) {
    const size_t node = node_id_.size();
    node_id_.push_back(0);
    subtree_end_.push_back(0);
    Id id;
    switch (v.kind()) {
      case Kind::kString: id = intern_string(v.as_string()); break;
      case Kind::kArray: {
        const Array& items = v.as_array();
        const size_t mark = stack_.size();
        uint64_t length = 2 + (items.empty() ? 0 : items.size() - 1);
        for (const Value& item : items) {
          Id child = intern(item);
          length += text_length_[child];
          stack_.push_back(child);
        }
        id = intern_composite(Kind::kArray, mark, length);
        break;
      }
      case Kind::kObject: {
        const Object& members = v.as_object();
        const size_t mark = stack_.size();
        uint64_t length = 2 + (members.empty() ? 0 : members.size() - 1);
        for (const auto& [key, value] : members) {
          Id key_id = intern_string(key);
          Id value_id = intern(value);
          length += text_length_[key_id] + 1 + text_length_[value_id];
          stack_.push_back(key_id);
          stack_.push_back(value_id);
        }
        id = intern_composite(Kind::kObject, mark, length);
        break;
      }
      default: id = scalar_id(v); break;
    }
    node_id_[node] = id;
    subtree_end_[node] = node_id_.size();
    return id;
  }

  static constexpr Id kUnset = ~Id{0};

  std::vector<Id> node_id_;
  std::vector<size_t> subtree_end_;
  std::vector<uint64_t> text_length_;
  std::vector<bool> dictable_;
  std::vector<StringKey> string_keys_;
  std::vector<NumberKey> number_keys_;
  std::vector<StringKey> literal_keys_;
  std::vector<CompositeKey> composite_keys_;
  KeyTable strings_;
  KeyTable numbers_;
  KeyTable literals_{0};
  KeyTable composites_;
  Id fixed_[3] = {kUnset, kUnset, kUnset};
  std::vector<Id> stack_;
  std::vector<Id> children_;
};

Value reference(size_t position) {
  Object ref;
  ref.push_back_unchecked(std::string(kRefKey), Value::from_unsigned(position));
  return Value(std::move(ref));
}

// The rewrite walk: pre-order, in the same order as the interner numbered the nodes.
class Replacer {
 public:
  Replacer(const Interner& interner, std::vector<uint32_t> counts)
      : interner_(interner),
        counts_(std::move(counts)),
        position_(interner.id_count(), kNoPosition) {}

  void replace(Value& v) {
    const size_t node = next_node_;
    const Id id = interner_.node_id(node);
    if (interner_.dictable(id) && interner_.text_length(id) > kMaxInlineBytes && counts_[id] >= 2) {
      int32_t& position = position_[id];
      if (position == kNoPosition) {
        position = static_cast<int32_t>(entries_.size());
        entries_.push_back(std::move(v));
      }
      v = reference(static_cast<size_t>(position));
      next_node_ = interner_.subtree_end(node);
      return;
    }
    ++next_node_;
    if (v.is_array()) {
      for (Value& item : v.as_array()) replace(item);
    } else if (v.is_object()) {
      for (auto& member : v.as_object()) replace(member.second);
    }
  }

  Array take_entries() { return std::move(entries_); }

 private:
  const Interner& interner_;
  std::vector<uint32_t> counts_;
  std::vector<int32_t> position_;
  Array entries_;
  size_t next_node_ = 0;
};

// Occurrences of every long text, saturating at 2: only "repeated or not" matters.
std::vector<uint32_t> count_dictable(const Interner& interner, size_t nodes) {
  std::vector<uint32_t> counts(interner.id_count(), 0);
  for (size_t node = 0; node < nodes; ++node) {
    const Id id = interner.node_id(node);
    if (interner.dictable(id) && interner.text_length(id) > kMaxInlineBytes && counts[id] < 2)
      ++counts[id];
  }
  return counts;
}

size_t count_nodes_estimate(std::string_view input) { return input.size() / 8 + 16; }

Value dict_value_sized(Value value, size_t expected_nodes, bool* changed) {
  Interner interner(expected_nodes);
  interner.intern_document(value);
  // The root's subtree covers every node.
  Replacer replacer(interner, count_dictable(interner, interner.subtree_end(0)));
  replacer.replace(value);
  Array entries = replacer.take_entries();
  if (changed) *changed = !entries.empty();
  if (entries.empty()) return value;
  Object frame;
  frame.push_back_unchecked(std::string(kDictKey), Value(std::move(entries)));
  frame.push_back_unchecked(std::string(kDataKey), std::move(value));
  return Value(std::move(frame));
}

bool is_reference(const Object& o, const Array& entries, size_t* position) {
  if (o.size() != 1 || o[0].first != kRefKey || o[0].second.kind() != Kind::kUnsigned) return false;
  uint64_t p = o[0].second.as_unsigned();
  if (p >= entries.size()) return false;
  *position = static_cast<size_t>(p);
  return true;
}

// Whether `v` holds a reference that expanding would replace.
bool holds_reference(const Value& v, const Array& entries) {
  if (v.is_array()) {
    for (const Value& item : v.as_array())
      if (holds_reference(item, entries)) return true;
    return false;
  }
  if (!v.is_object()) return false;
  size_t position;
  if (is_reference(v.as_object(), entries, &position)) return true;
  for (const auto& member : v.as_object())
    if (holds_reference(member.second, entries)) return true;
  return false;
}

void expand(Value& v, const Array& entries) {
  if (v.is_array()) {
    for (Value& item : v.as_array()) expand(item, entries);
    return;
  }
  if (!v.is_object()) return;
  size_t position;
  if (is_reference(v.as_object(), entries, &position)) {
    v = entries[position];
    return;
  }
  for (auto& member : v.as_object()) expand(member.second, entries);
}

// Adds up the compact size of every entry that expanding `v` would copy; stops early past `limit`.
void expanded_bytes(const Value& v, const Array& entries, const std::vector<uint64_t>& sizes,
                    uint64_t limit, uint64_t* total) {
  if (*total > limit) return;
  if (v.is_array()) {
    for (const Value& item : v.as_array()) expanded_bytes(item, entries, sizes, limit, total);
    return;
  }
  if (!v.is_object()) return;
  size_t position;
  if (is_reference(v.as_object(), entries, &position)) {
    *total += sizes[position];
    return;
  }
  for (const auto& member : v.as_object()) expanded_bytes(member.second, entries, sizes, limit, total);
}

}  // namespace

Value dict_value(Value value, bool* changed) {
  return dict_value_sized(std::move(value), 64, changed);
}

bool is_frame(const Value& value) {
  if (!value.is_object()) return false;
  const Object& o = value.as_object();
  if (o.size() != 2) return false;
  const Value* dict = o.find(kDictKey);
  return dict && dict->is_array() && o.contains(kDataKey);
}

bool has_references(const Value& frame) {
  if (!is_frame(frame)) return false;
  const Object& o = frame.as_object();
  return holds_reference(*o.find(kDataKey), o.find(kDictKey)->as_array());
}

Value restore(Value value) {
  if (!is_frame(value)) return value;
  Object& o = value.as_object();
  Value result = std::move(*o.find(kDataKey));
  expand(result, o.find(kDictKey)->as_array());
  return result;
}

std::expected<Value, JsonDictError> restore_bounded(Value value, uint64_t max_bytes) {
  if (!is_frame(value)) return value;
  const Object& o = value.as_object();
  const Value* data = o.find(kDataKey);
  const Array& entries = o.find(kDictKey)->as_array();
  std::vector<uint64_t> sizes;
  sizes.reserve(entries.size());
  for (const Value& e : entries) sizes.push_back(json::to_compact(e).size());
  uint64_t total = 0;
  expanded_bytes(*data, entries, sizes, max_bytes, &total);
  if (total > max_bytes)
    return std::unexpected(JsonDictError{"dictionary references expand beyond " +
                                         std::to_string(max_bytes) + " bytes"});
  return restore(std::move(value));
}

std::expected<std::string, JsonDictError> dict_json(std::string_view input) {
  if (input.empty()) return std::string();
  auto parsed = json::parse(input);
  if (!parsed) return std::unexpected(JsonDictError{parsed.error().message()});
  return dict_json_parsed(input, std::move(*parsed));
}

std::string dict_json_parsed(std::string_view input, json::Value parsed) {
  bool changed = false;
  Value result = dict_value_sized(std::move(parsed), count_nodes_estimate(input), &changed);
  if (!changed) return std::string(input);
  std::string out;
  out.reserve(input.size());
  json::write_compact(result, out);
  result = Value();
  // The output is kept (as a candidate, then as the work) while the next steps run, so it gives
  // back the room reserved for it.
  out.shrink_to_fit();
  return out;
}

std::expected<std::string, JsonDictError> undict_json(std::string_view input) {
  if (input.empty()) return std::string();
  auto parsed = json::parse(input);
  if (!parsed) return std::unexpected(JsonDictError{"invalid json: " + parsed.error().message()});
  return json::to_compact(restore(std::move(*parsed)));
}

bool round_trips(std::string_view source, std::string_view output) {
  return json::round_trips_through(source, output, restore);
}

}  // namespace nimbrel::json_dict
