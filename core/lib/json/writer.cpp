#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace nimbrel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Escape table: 0 = copy as is, 'u' = \u00XX, otherwise the letter after the backslash.
struct EscapeTable {
  char code[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    code['\b'] = 'b';
    code['\t'] = 't';
    code['\n'] = 'n';
    code['\f'] = 'f';
    code['\r'] = 'r';
    code['"'] = '"';
    code['\\'] = '\\';
  }
};
constexpr EscapeTable kEscapes;

void append_unsigned(uint64_t u, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void append_signed(int64_t i, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void write_value(const Value& v, std::string& out, int indent, int level);

void newline_indent(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * level), ' ');
}

void write_array(const Array& a, std::string& out, int indent, int level) {
  out.push_back('[');
  if (a.empty()) {
    out.push_back(']');
    return;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (i) out.push_back(',');
    if (indent) newline_indent(out, indent, level + 1);
    write_value(a[i], out, indent, level + 1);
  }
  if (indent) newline_indent(out, indent, level);
  out.push_back(']');
}

void write_object(const Object& o, std::string& out, int indent, int level) {
  out.push_back('{');
  if (o.empty()) {
    out.push_back('}');
    return;
  }
  bool first = true;
  for (const auto& [key, value] : o) {
    if (!first) out.push_back(',');
    first = false;
    if (indent) newline_indent(out, indent, level + 1);
    write_string(key, out);
    if (indent) {
      out.append(": ");
    } else {
      out.push_back(':');
    }
    write_value(value, out, indent, level + 1);
  }
  if (indent) newline_indent(out, indent, level);
  out.push_back('}');
}

void write_value(const Value& v, std::string& out, int indent, int level) {
  switch (v.kind()) {
    case Kind::kNull: out.append("null"); break;
    case Kind::kBool: out.append(v.as_bool() ? "true" : "false"); break;
    case Kind::kUnsigned: append_unsigned(v.as_unsigned(), out); break;
    case Kind::kNegative: append_signed(v.as_negative(), out); break;
    case Kind::kDouble: write_double(v.as_double(), out); break;
    case Kind::kString: write_string(v.as_string(), out); break;
    case Kind::kArray: write_array(v.as_array(), out, indent, level); break;
    case Kind::kObject: write_object(v.as_object(), out, indent, level); break;
  }
}

}  // namespace

void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p < end; ++p) {
    char code = kEscapes.code[static_cast<unsigned char>(*p)];
    if (!code) continue;
    out.append(run, p);
    out.push_back('\\');
    if (code == 'u') {
      unsigned char c = static_cast<unsigned char>(*p);
      char esc[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 5);
    } else {
      out.push_back(code);
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

void write_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  char digits[32];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  if (negative) out.push_back('-');
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out.append("0.");
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits, nd);
    } else if (nd <= exp + 1) {
      out.append(digits, nd);
      out.append(static_cast<size_t>(exp + 1 - nd), '0');
      out.append(".0");
    } else {
      out.append(digits, exp + 1);
      out.push_back('.');
      out.append(digits + exp + 1, nd - exp - 1);
    }
    return;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, nd - 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  append_unsigned(static_cast<uint64_t>(exp < 0 ? -exp : exp), out);
}

void write_compact(const Value& v, std::string& out) { write_value(v, out, 0, 0); }

std::string to_compact(const Value& v) {
  std::string out;
  write_compact(v, out);
  return out;
}

void write_pretty(const Value& v, std::string& out) { write_value(v, out, 2, 0); }

std::string to_pretty(const Value& v) {
  std::string out;
  write_pretty(v, out);
  return out;
}

}  // namespace nimbrel::json
