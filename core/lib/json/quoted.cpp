#include "json/quoted.h"

#include "utf8/utf8.h"

namespace nimbrel::json {
namespace {

// Code points shown escaped besides the C0/C1 controls: combining marks (the common blocks) and
// invisible format or separator characters.
bool needs_unicode_escape(char32_t cp) {
  // Tab, CR, LF and NUL never reach this test, because quoted_form escapes them first.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  struct Range { char32_t lo, hi; };
  static constexpr Range kRanges[] = {
      {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
      {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
      {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
      {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0000, 0xE01EF}};
  for (const auto& r : kRanges)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

void append_hex_escape(std::string& out, const char* prefix, uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(prefix);
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[v & 15];
    v >>= 4;
  } while (v);
  while (n) out.push_back(buf[--n]);
  // The prefix opened the brace; this closes it.
  out.push_back('}');
}

}  // namespace

std::string quoted_form(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = 0;
    size_t len = utf8::sequence_length(s, i, &bad);
    // When no well-formed sequence starts at i, bad counts the bytes to show one by one.
    if (len == 0) {
      for (size_t k = 0; k < bad; ++k)
        append_hex_escape(out, "\\x{", static_cast<unsigned char>(s[i + k]));
      i += bad;
      continue;
    }
    char32_t cp = utf8::decode_at(s, i, len);
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case 0: out.append("\\0"); break;
      default:
        if (needs_unicode_escape(cp)) append_hex_escape(out, "\\u{", cp);
        else out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace nimbrel::json
