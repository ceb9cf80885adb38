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

// The skeleton of a valid JSON text: its brackets and its member names as spelled, in order;
// scalar values, commas, colons and white space are left out. The skeleton fixes the tree of
// containers and names (a name's value is the container that follows it, or a scalar when another
// name or a closing bracket does), so two valid texts with equal skeletons have equal key lists,
// whatever their spacing and scalars: repeated names, which a parsed object keeps once, are
// resolved the same way in both. Reads valid JSON only (the caller validates first).
class Skeleton {
 public:
  explicit Skeleton(std::string_view text) : text_(text) {}

  // The next bracket (one byte) or member name (its literal with the quotes, so never empty and
  // never a bracket); empty at the end.
  std::string_view next() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '{' || c == '}' || c == '[' || c == ']') return text_.substr(pos_++, 1);
      if (c != '"') {
        ++pos_;  // white space, comma, colon, or a byte of a number, true, false or null
        continue;
      }
      const size_t begin = pos_;
      pos_ = literal_end(begin + 1) + 1;
      if (is_name()) return text_.substr(begin, pos_ - begin);
    }
    return {};
  }

 private:
  // The closing quote of the literal whose text starts at `from`: the first quote not escaped by
  // an odd run of backslashes.
  size_t literal_end(size_t from) const {
    for (;;) {
      const size_t quote = text_.find('"', from);
      size_t backslashes = 0;
      while (text_[quote - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return quote;
      from = quote + 1;
    }
  }

  // Whether the literal that ended just before `pos_` is a member name: a colon follows it.
  bool is_name() const {
    size_t i = pos_;
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\n' || text_[i] == '\t' ||
                                text_[i] == '\r'))
      ++i;
    return i < text_.size() && text_[i] == ':';
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Whether two valid texts have equal skeletons: the usual case of a transform that only changes
// spacing or scalars, decided in one pass over both texts without building either document.
bool same_skeleton(std::string_view before, std::string_view after) {
  Skeleton a(before), b(after);
  for (;;) {
    const std::string_view x = a.next();
    if (x != b.next()) return false;
    if (x.empty()) return true;
  }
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

bool json_key_order_preserved_from_valid(std::string_view before, std::string_view after) {
  if (!json::validate(after)) return false;
  // Equal skeletons settle it; otherwise the names may still agree once decoded.
  return same_skeleton(before, after) || json_key_order_preserved(before, after);
}

bool protected_segments_present(const std::vector<std::string>& segments, std::string_view bytes) {
  for (const auto& segment : segments) {
    if (segment.empty()) continue;
    if (bytes.find(segment) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace nimbrel
