/*
 * Resolves JSON Pointers against a Value tree and builds pointers from raw tokens. resolve_pointer
 * splits the pointer at each '/', decodes the token with unescape_token, then steps into an object
 * by key or into an array by an index that parse_index accepts. Any failed step gives nullptr.
 * append_pointer_token writes the escapes that unescape_token reads back.
 */
#include "json/pointer.h"

#include <charconv>

namespace nimbrel::json {
namespace {

// Decodes one reference token ("~1" -> '/', "~0" -> '~'). False on a bad escape.
bool unescape_token(std::string_view raw, std::string& token) {
  token.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '~') {
      token.push_back(raw[i]);
      continue;
    }
    // A '~' at the very end of a token has no escape letter after it, so the token is rejected.
    if (i + 1 >= raw.size()) return false;
    char c = raw[++i];
    if (c == '0') token.push_back('~');
    else if (c == '1') token.push_back('/');
    else return false;
  }
  return true;
}

bool parse_index(std::string_view t, size_t* index) {
  // "0" alone is a valid index, but "01" is not.
  if (t.empty() || (t.size() > 1 && t[0] == '0')) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(t.data(), t.data() + t.size(), *index);
  // The digit check has passed, so from_chars can only fail here on a value too large for size_t.
  return r.ec == std::errc();
}

}  // namespace

Value* resolve_pointer(Value& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer[0] != '/') return nullptr;
  Value* cur = &root;
  std::string token;
  // Starts after the leading '/': the pointer "/" yields one empty token, which names the member
  // with key "".
  size_t pos = 1;
  for (;;) {
    size_t slash = pointer.find('/', pos);
    std::string_view raw =
        pointer.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!unescape_token(raw, token)) return nullptr;
    if (cur->is_object()) {
      // A missing key leaves cur null, which the check after this branch turns into nullptr.
      cur = cur->as_object().find(token);
    } else if (cur->is_array()) {
      size_t i;
      if (!parse_index(token, &i) || i >= cur->as_array().size()) return nullptr;
      cur = &cur->as_array()[i];
    } else {
      return nullptr;
    }
    if (!cur) return nullptr;
    if (slash == std::string_view::npos) return cur;
    pos = slash + 1;
  }
}

const Value* resolve_pointer(const Value& root, std::string_view pointer) {
  // The mutable overload only reads the tree, so the const overload reuses it.
  return resolve_pointer(const_cast<Value&>(root), pointer);
}

void append_pointer_token(std::string& pointer, std::string_view token) {
  pointer.push_back('/');
  for (char c : token) {
    // Each byte is escaped on its own, so "a/b~" becomes "/a~1b~0".
    if (c == '~') pointer.append("~0");
    else if (c == '/') pointer.append("~1");
    else pointer.push_back(c);
  }
}

}  // namespace nimbrel::json
