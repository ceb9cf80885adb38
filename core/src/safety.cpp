#include "safety.h"

#include "json/reader.h"

namespace nimbrel {

bool json_still_valid(std::string_view bytes) { return json::validate(bytes).has_value(); }

void collect_key_order(const json::Value& value, std::vector<std::string_view>& keys) {
  if (value.is_array()) {
    for (const auto& element : value.as_array()) collect_key_order(element, keys);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      keys.push_back(key);
      collect_key_order(member, keys);
    }
  }
}

namespace {

// The key list of one document packed into one buffer, so that the other document can be read
// without holding the first one's parse tree.
struct PackedKeys {
  std::string bytes;
  std::vector<size_t> ends;  // ends[i] is one past the last byte of key i
};

void pack_keys(const json::Value& value, PackedKeys& out) {
  if (value.is_array()) {
    for (const auto& element : value.as_array()) pack_keys(element, out);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      out.bytes += key;
      out.ends.push_back(out.bytes.size());
      pack_keys(member, out);
    }
  }
}

// Walks `value` in key order and checks each key against `expected`, from `*next` on.
bool keys_match(const json::Value& value, const PackedKeys& expected, size_t* next) {
  if (value.is_array()) {
    for (const auto& element : value.as_array())
      if (!keys_match(element, expected, next)) return false;
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      const size_t i = (*next)++;
      if (i >= expected.ends.size()) return false;
      const size_t begin = i ? expected.ends[i - 1] : 0;
      if (std::string_view(expected.bytes).substr(begin, expected.ends[i] - begin) != key)
        return false;
      if (!keys_match(member, expected, next)) return false;
    }
  }
  return true;
}

// Packs the names `visit_keys` reads.
class KeyPacker : public json::KeyVisitor {
 public:
  explicit KeyPacker(PackedKeys& out) : out_(out) {}
  void key(std::string_view name) override {
    out_.bytes += name;
    out_.ends.push_back(out_.bytes.size());
  }

 private:
  PackedKeys& out_;
};

// Compares the names `visit_keys` reads with packed ones, to the end of the text: a name that
// differs only settles the answer once the text is known to repeat no name.
class KeyComparer : public json::KeyVisitor {
 public:
  explicit KeyComparer(const PackedKeys& expected) : expected_(expected) {}
  void key(std::string_view name) override {
    const size_t i = next_++;
    if (!same_ || i >= expected_.ends.size()) {
      same_ = false;
      return;
    }
    const size_t begin = i ? expected_.ends[i - 1] : 0;
    same_ = std::string_view(expected_.bytes).substr(begin, expected_.ends[i] - begin) == name;
  }
  bool all_same() const { return same_ && next_ == expected_.ends.size(); }

 private:
  const PackedKeys& expected_;
  size_t next_ = 0;
  bool same_ = true;
};

// The comparison on parse trees, for documents with a repeated name (the parsed value keeps its
// first position and last value, which the names as read do not show). Only one tree is alive at
// a time.
bool key_order_preserved_by_trees(std::string_view before, std::string_view after) {
  PackedKeys keys;
  {
    auto a = json::parse(before);
    if (!a) return false;
    pack_keys(*a, keys);
  }
  auto b = json::parse(after);
  if (!b) return false;
  size_t next = 0;
  return keys_match(*b, keys, &next) && next == keys.ends.size();
}

}  // namespace

bool json_key_order_preserved(std::string_view before, std::string_view after) {
  // The names are compared as they are read, without a parse tree of either document.
  PackedKeys keys;
  KeyPacker packer(keys);
  switch (json::visit_keys(before, packer)) {
    case json::KeyScan::kInvalid: return false;
    case json::KeyScan::kRepeatedKey: return key_order_preserved_by_trees(before, after);
    case json::KeyScan::kDone: break;
  }
  KeyComparer comparer(keys);
  switch (json::visit_keys(after, comparer)) {
    case json::KeyScan::kInvalid: return false;
    case json::KeyScan::kRepeatedKey: return key_order_preserved_by_trees(before, after);
    case json::KeyScan::kDone: break;
  }
  return comparer.all_same();
}

bool protected_segments_present(const std::vector<std::string>& segments, std::string_view bytes) {
  for (const auto& segment : segments) {
    if (segment.empty()) continue;
    if (bytes.find(segment) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace nimbrel
