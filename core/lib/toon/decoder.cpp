// TOON decoder: the text is cut into lines with their depths once, then a recursive-descent parser
// walks the lines. Recursion follows the nesting of arrays and objects and stops at kMaxDepth.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "json/quoted.h"
#include "toon/lexical.h"
#include "toon/toon.h"
#include "utf8/utf8.h"

namespace nimbrel::toon {

std::string DecodeError::message() const {
  if (line == 0) return description;
  return description + " at line " + std::to_string(line);
}

namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr size_t kNpos = std::string_view::npos;

struct Line {
  std::string_view content;  // without indentation and trailing spaces; never empty
  size_t number;             // 1-based
  int depth;
  size_t blank_before;  // number of the first blank line directly above, or 0
};

std::string_view trim_spaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

bool is_list_item(std::string_view content) {
  return content == "-" || (content.size() >= 2 && content[0] == '-' && content[1] == ' ');
}

// Index just past the closing quote of the quoted token that starts at s[start], or kNpos.
size_t quoted_end(std::string_view s, size_t start) {
  for (size_t i = start + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kNpos;
}

// Index of the first `c` at or after `start` outside quoted text, or kNpos.
size_t find_unquoted(std::string_view s, char c, size_t start = 0) {
  const size_t first_quote = s.find('"', start);
  if (first_quote == kNpos) return s.find(c, start);
  for (size_t i = start; i < s.size(); ++i) {
    if (s[i] == c) return i;
    if (s[i] == '"') {
      i = quoted_end(s, i);
      if (i == kNpos) return kNpos;
      --i;
    }
  }
  return kNpos;
}

struct Header {
  bool has_key = false;
  std::string key;
  size_t length = 0;
  char delimiter = ',';
  bool has_fields = false;
  std::vector<std::string> fields;
  std::string_view rest;  // inline values after the colon, trimmed
};

enum class LineKind { kHeader, kKeyValue, kScalar };

struct Classified {
  LineKind kind = LineKind::kScalar;
  std::string key;        // kKeyValue
  std::string_view rest;  // kKeyValue: the value text, trimmed
  Header header;          // kHeader
};

class Parser {
 public:
  Parser(std::vector<Line> lines, uint64_t max_table_key_bytes)
      : lines_(std::move(lines)), max_table_key_bytes_(max_table_key_bytes) {}

  bool document(Value& out) {
    if (lines_.empty()) {
      out = Value(Object());
      return true;
    }
    const Line& first = lines_[0];
    if (first.depth != 0) return fail("unexpected indentation", first);
    Classified c;
    if (!classify(first.content, first, c)) return false;
    if (c.kind == LineKind::kHeader && !c.header.has_key) {
      ++pos_;
      if (!header_value(c.header, first, 1, 1, out)) return false;
      if (pos_ < lines_.size()) return fail("unexpected content after the root array", lines_[pos_]);
      return true;
    }
    if (c.kind == LineKind::kScalar && lines_.size() == 1) {
      // An encoder quotes every string that starts with a bracket or a brace; refusing them bare
      // keeps JSON arrays and objects from reading as TOON strings.
      if (first.content[0] == '[' || first.content[0] == '{')
        return fail("unquoted root value starting with '[' or '{'", first);
      ++pos_;
      return primitive(first.content, first, out);
    }
    Object obj;
    if (!object_body(0, -1, 1, obj)) return false;
    out = Value(std::move(obj));
    return true;
  }

  DecodeError take_error() { return std::move(error_); }

 private:
  std::vector<Line> lines_;
  size_t pos_ = 0;
  const uint64_t max_table_key_bytes_;
  uint64_t table_key_bytes_ = 0;  // field-name bytes copied into table rows so far
  // Number of enclosing arrays that have taken their first item or row: a blank line is an error
  // while any is open.
  int open_arrays_ = 0;
  DecodeError error_;

  bool fail(std::string description, const Line& line) { return fail_at(std::move(description), line.number); }
  bool fail_at(std::string description, size_t line_number) {
    error_.description = std::move(description);
    error_.line = line_number;
    return false;
  }
  bool too_large(const Line& line) {
    fail("table field names expand beyond " + std::to_string(max_table_key_bytes_) + " bytes", line);
    error_.too_large = true;
    return false;
  }
  bool too_deep(const Line& line) {
    return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels", line);
  }

  const Line* peek() const { return pos_ < lines_.size() ? &lines_[pos_] : nullptr; }

  bool take() {
    const Line& line = lines_[pos_++];
    if (line.blank_before && open_arrays_ > 0)
      return fail_at("blank line inside an array", line.blank_before);
    return true;
  }

  // ---- tokens ----

  // Appends the unescaped body of a quoted token (without its quotes).
  bool unescape(std::string_view body, const Line& line, std::string& out) {
    out.reserve(out.size() + body.size());
    size_t run = 0;
    for (size_t i = body.find('\\'); i != kNpos; i = body.find('\\', i)) {
      out.append(body.data() + run, i - run);
      char c = i + 1 < body.size() ? body[i + 1] : '\0';
      switch (c) {
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default: {
          std::string description = "invalid escape sequence";
          if (c > ' ' && c < 0x7f) (description += " \\") += c;
          return fail(std::move(description), line);
        }
      }
      i += 2;
      run = i;
    }
    out.append(body.data() + run, body.size() - run);
    return true;
  }

  // A token that starts with a quote must be exactly one quoted string.
  bool quoted(std::string_view token, const Line& line, std::string& out) {
    size_t end = quoted_end(token, 0);
    if (end == kNpos) return fail("unterminated string", line);
    if (end != token.size()) return fail("unexpected characters after a closing quote", line);
    return unescape(token.substr(1, end - 2), line, out);
  }

  bool primitive(std::string_view token, const Line& line, Value& out) {
    if (token.empty()) {
      out = Value(std::string());
      return true;
    }
    if (token[0] == '"') {
      std::string s;
      if (!quoted(token, line, s)) return false;
      out = Value(std::move(s));
      return true;
    }
    if (token == "true" || token == "false") {
      out = Value(token == "true");
      return true;
    }
    if (token == "null") {
      out = Value();
      return true;
    }
    if ((token[0] >= '0' && token[0] <= '9') || token[0] == '-') {
      if (auto number = lexical::parse_number(token)) {
        out = std::move(*number);
        return true;
      }
    }
    out = Value::string(token);
    return true;
  }

  // An unquoted key must be a bare identifier; a quoted one is unescaped.
  bool key(std::string_view text, const Line& line, std::string& out) {
    text = trim_spaces(text);
    if (!text.empty() && text[0] == '"') return quoted(text, line, out);
    if (!lexical::is_bare_key(text)) return fail("invalid unquoted key " + json::quoted_form(text), line);
    out.assign(text);
    return true;
  }

  // Calls `cell(index, token)` for each delimiter-separated token of `text`, trimmed of spaces.
  template <typename Cell>
  bool for_each_cell(std::string_view text, char delimiter, Cell&& cell) {
    size_t index = 0, start = 0;
    const bool has_quote = text.find('"') != kNpos;
    while (true) {
      size_t end = has_quote ? find_unquoted(text, delimiter, start) : text.find(delimiter, start);
      if (end == kNpos) return cell(index, trim_spaces(text.substr(start)));
      if (!cell(index++, trim_spaces(text.substr(start, end - start)))) return false;
      start = end + 1;
    }
  }

  // ---- line classes ----

  bool classify(std::string_view content, const Line& line, Classified& out) {
    if (content[0] == '"') {
      size_t end = quoted_end(content, 0);
      if (end == kNpos) return fail("unterminated string", line);
      if (end < content.size() && content[end] == '[') {
        out.kind = LineKind::kHeader;
        return header(content, end, line, out.header);
      }
      size_t after = end;
      while (after < content.size() && content[after] == ' ') ++after;
      if (after == content.size()) {
        out.kind = LineKind::kScalar;
        return true;
      }
      if (content[after] != ':') return fail("unexpected characters after a closing quote", line);
      out.kind = LineKind::kKeyValue;
      out.rest = trim_spaces(content.substr(after + 1));
      return unescape(content.substr(1, end - 2), line, out.key);
    }
    size_t colon = find_unquoted(content, ':');
    if (colon == kNpos) {
      out.kind = LineKind::kScalar;
      return true;
    }
    size_t bracket = find_unquoted(content.substr(0, colon), '[');
    if (bracket != kNpos) {
      out.kind = LineKind::kHeader;
      return header(content, bracket, line, out.header);
    }
    out.kind = LineKind::kKeyValue;
    out.rest = trim_spaces(content.substr(colon + 1));
    return key(content.substr(0, colon), line, out.key);
  }

  // Parses `key[N<delim?>]{fields}: rest` with the bracket segment at `bracket`.
  bool header(std::string_view content, size_t bracket, const Line& line, Header& h) {
    if (bracket > 0) {
      h.has_key = true;
      if (!key(content.substr(0, bracket), line, h.key)) return false;
      if (content[bracket - 1] == ' ') return fail("space before an array header's bracket", line);
    }
    size_t i = bracket + 1;
    const size_t digits = i;
    while (i < content.size() && content[i] >= '0' && content[i] <= '9') ++i;
    const size_t ndigits = i - digits;
    if (ndigits == 0 || (ndigits > 1 && content[digits] == '0'))
      return fail("invalid array length in header", line);
    if (ndigits > 15) return fail("array length too large", line);
    for (size_t k = digits; k < i; ++k) h.length = h.length * 10 + size_t(content[k] - '0');
    if (i < content.size() && (content[i] == '|' || content[i] == '\t')) h.delimiter = content[i++];
    if (i >= content.size() || content[i] != ']') return fail("invalid array length in header", line);
    ++i;
    if (i < content.size() && content[i] == '{') {
      size_t close = find_unquoted(content, '}', i + 1);
      if (close == kNpos) return fail("unterminated field list in header", line);
      h.has_fields = true;
      if (!field_list(content.substr(i + 1, close - i - 1), h, line)) return false;
      i = close + 1;
    }
    if (i >= content.size() || content[i] != ':') return fail("expected ':' after the array header", line);
    h.rest = trim_spaces(content.substr(i + 1));
    if (h.has_fields && !h.rest.empty()) return fail("unexpected values after a table header", line);
    return true;
  }

  bool field_list(std::string_view text, Header& h, const Line& line) {
    if (!for_each_cell(text, h.delimiter, [&](size_t, std::string_view token) {
          std::string name;
          if (token.empty()) return fail("empty field name in header", line);
          if (!key(token, line, name)) return false;
          for (const std::string& f : h.fields)
            if (f == name) return fail("duplicate field name " + json::quoted_form(name), line);
          h.fields.push_back(std::move(name));
          return true;
        }))
      return false;
    return true;
  }

  // ---- objects ----

  // Members of an object at `depth` until a line at `parent` depth or above.
  bool object_body(int depth, int parent, int level, Object& obj) {
    if (level > kMaxDepth) return too_deep(lines_[pos_ > 0 ? pos_ - 1 : 0]);
    KeySet keys;
    for (const Line* line = peek(); line && line->depth > parent; line = peek()) {
      if (line->depth != depth) return fail("unexpected indentation", *line);
      if (!take()) return false;
      if (!member(*line, depth, level, obj, keys)) return false;
    }
    return true;
  }

  // Duplicate-key check: a linear scan for small objects, a hash set beyond that.
  struct KeySet {
    std::unordered_set<std::string> set;
    bool indexed = false;
  };
  static constexpr size_t kIndexThreshold = 16;

  bool insert_member(Object& obj, KeySet& keys, std::string key, Value value, const Line& line) {
    bool duplicate;
    if (!keys.indexed && obj.size() >= kIndexThreshold) {
      keys.indexed = true;
      for (const auto& m : obj) keys.set.insert(m.first);
    }
    if (keys.indexed) {
      duplicate = !keys.set.insert(key).second;
    } else {
      duplicate = obj.contains(key);
    }
    if (duplicate) return fail("duplicate key " + json::quoted_form(key), line);
    obj.push_back_unchecked(std::move(key), std::move(value));
    return true;
  }

  bool member(const Line& line, int depth, int level, Object& obj, KeySet& keys) {
    Classified c;
    if (!classify(line.content, line, c)) return false;
    Value value;
    switch (c.kind) {
      case LineKind::kScalar:
        return fail("missing colon after key", line);
      case LineKind::kHeader:
        if (!c.header.has_key) return fail("array header without a key inside an object", line);
        if (!header_value(c.header, line, depth + 1, level + 1, value)) return false;
        return insert_member(obj, keys, std::move(c.header.key), std::move(value), line);
      case LineKind::kKeyValue:
        if (!field_value(c.rest, line, depth, level, value)) return false;
        return insert_member(obj, keys, std::move(c.key), std::move(value), line);
    }
    return false;
  }

  // The value after `key:` of a member at `depth` in an object at `level`: the inline primitive,
  // or a nested object whose members stand at depth + 1 (empty when none follow).
  bool field_value(std::string_view rest, const Line& line, int depth, int level, Value& out) {
    if (!rest.empty()) return primitive(rest, line, out);
    Object obj;
    if (!object_body(depth + 1, depth, level + 1, obj)) return false;
    out = Value(std::move(obj));
    return true;
  }

  // ---- arrays ----

  // The array a header opens; its items or rows stand at `depth`, and it is at `level`.
  bool header_value(const Header& h, const Line& line, int depth, int level, Value& out) {
    if (level > kMaxDepth) return too_deep(line);
    Array items;
    bool ok;
    if (h.has_fields) {
      ok = rows(h, line, depth, level, items);
    } else if (!h.rest.empty()) {
      ok = inline_values(h, line, items);
    } else {
      ok = list_items(h, line, depth, level, items);
    }
    if (!ok) return false;
    out = Value(std::move(items));
    return true;
  }

  bool inline_values(const Header& h, const Line& line, Array& items) {
    // The declared length is only trusted up to what the text can hold.
    items.reserve(std::min(h.length, h.rest.size() / 2 + 1));
    if (!for_each_cell(h.rest, h.delimiter, [&](size_t, std::string_view token) {
          Value v;
          if (!primitive(token, line, v)) return false;
          items.push_back(std::move(v));
          return true;
        }))
      return false;
    if (items.size() != h.length)
      return fail("expected " + std::to_string(h.length) + " inline values, found " +
                      std::to_string(items.size()),
                  line);
    return true;
  }

  // Tracks one array's share of open_arrays_ for the blank-line rule.
  class OpenArray {
   public:
    explicit OpenArray(int& counter) : counter_(counter) {}
    ~OpenArray() { if (open_) --counter_; }
    void first_item() {
      if (!open_) ++counter_;
      open_ = true;
    }
   private:
    int& counter_;
    bool open_ = false;
  };

  bool rows(const Header& h, const Line& header_line, int depth, int level, Array& items) {
    if (level + 1 > kMaxDepth) return too_deep(header_line);
    OpenArray open(open_arrays_);
    items.reserve(std::min(h.length, lines_.size() - pos_));
    const size_t width = h.fields.size();
    uint64_t row_key_bytes = 0;
    for (const std::string& field : h.fields) row_key_bytes += field.size();
    // The declared rows are refused at once when they would pass the bound: the text either holds
    // them all, or its row count does not match and it is invalid anyway.
    if (row_key_bytes > 0 &&
        h.length > (max_table_key_bytes_ - table_key_bytes_) / row_key_bytes)
      return too_large(header_line);
    for (const Line* line = peek(); line && line->depth > depth - 1; line = peek()) {
      if (line->depth != depth) return fail("unexpected indentation", *line);
      // A line with a colon before any delimiter is a key-value line: the rows have ended.
      size_t colon = find_unquoted(line->content, ':');
      if (colon != kNpos) {
        size_t delim = find_unquoted(line->content, h.delimiter);
        if (delim == kNpos || colon < delim) break;
      }
      if (!take()) return false;
      if (row_key_bytes > max_table_key_bytes_ - table_key_bytes_) return too_large(*line);
      table_key_bytes_ += row_key_bytes;
      open.first_item();
      Object row;
      row.reserve(width);
      size_t cells = 0;
      if (!for_each_cell(line->content, h.delimiter, [&](size_t index, std::string_view token) {
            cells = index + 1;
            if (index >= width) return true;  // counted, reported below
            Value v;
            if (!primitive(token, *line, v)) return false;
            row.push_back_unchecked(h.fields[index], std::move(v));
            return true;
          }))
        return false;
      if (cells != width)
        return fail("expected " + std::to_string(width) + " values in the row, found " +
                        std::to_string(cells),
                    *line);
      items.emplace_back(std::move(row));
    }
    if (items.size() != h.length)
      return fail("expected " + std::to_string(h.length) + " rows, found " +
                      std::to_string(items.size()),
                  header_line);
    return true;
  }

  bool list_items(const Header& h, const Line& header_line, int depth, int level, Array& items) {
    OpenArray open(open_arrays_);
    items.reserve(std::min(h.length, lines_.size() - pos_));
    for (const Line* line = peek(); line && line->depth > depth - 1; line = peek()) {
      if (line->depth != depth) return fail("unexpected indentation", *line);
      if (!is_list_item(line->content)) break;
      if (!take()) return false;
      open.first_item();
      Value v;
      if (!list_item(*line, depth, level, v)) return false;
      items.push_back(std::move(v));
    }
    if (items.size() != h.length)
      return fail("expected " + std::to_string(h.length) + " list items, found " +
                      std::to_string(items.size()),
                  header_line);
    return true;
  }

  // One "- ..." item at `depth` of an array at `level`.
  bool list_item(const Line& line, int depth, int level, Value& out) {
    if (line.content.size() == 1) {  // a lone "-": the empty object
      if (level + 1 > kMaxDepth) return too_deep(line);
      out = Value(Object());
      return true;
    }
    std::string_view rest = trim_spaces(line.content.substr(2));
    Classified c;
    if (!classify(rest, line, c)) return false;
    if (c.kind == LineKind::kScalar) return primitive(rest, line, out);
    if (c.kind == LineKind::kHeader && !c.header.has_key)
      return header_value(c.header, line, depth + 1, level + 1, out);
    // An object whose first member sits on the hyphen line; its other members stand at depth + 1,
    // so what the first member opens stands at depth + 2.
    if (level + 1 > kMaxDepth) return too_deep(line);
    Object obj;
    KeySet keys;
    Value first;
    if (c.kind == LineKind::kHeader) {
      if (!header_value(c.header, line, depth + 2, level + 2, first)) return false;
      obj.push_back_unchecked(std::move(c.header.key), std::move(first));
    } else {
      if (!field_value(c.rest, line, depth + 1, level + 1, first)) return false;
      obj.push_back_unchecked(std::move(c.key), std::move(first));
    }
    for (const Line* next = peek(); next && next->depth > depth; next = peek()) {
      if (next->depth != depth + 1) return fail("unexpected indentation", *next);
      if (!take()) return false;
      if (!member(*next, depth + 1, level + 1, obj, keys)) return false;
    }
    out = Value(std::move(obj));
    return true;
  }
};

// Cuts `text` into non-blank lines with their depths, checking indentation.
bool split_lines(std::string_view text, int indent, std::vector<Line>& lines, DecodeError& error) {
  size_t number = 0, blank = 0, start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == kNpos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    ++number;
    size_t spaces = 0;
    while (spaces < raw.size() && raw[spaces] == ' ') ++spaces;
    std::string_view content = raw.substr(spaces);
    while (!content.empty() && content.back() == ' ') content.remove_suffix(1);
    if (content.empty()) {
      if (!blank) blank = number;
      continue;
    }
    if (content[0] == '\t') {
      error = {"tab in indentation", number};
      return false;
    }
    if (spaces % static_cast<size_t>(indent) != 0) {
      error = {"indentation is not a multiple of " + std::to_string(indent) + " spaces", number};
      return false;
    }
    lines.push_back(Line{content, number, static_cast<int>(spaces / static_cast<size_t>(indent)), blank});
    blank = 0;
  }
  return true;
}

}  // namespace

std::expected<json::Value, DecodeError> decode(std::string_view text, const DecodeOptions& options) {
  if (options.indent < 1) return std::unexpected(DecodeError{"indent must be at least 1", 0});
  if (auto bad = utf8::validate(text)) return std::unexpected(DecodeError{bad->description(), 0});
  // Refused with its own message, as the JSON reader does: an invisible first character would
  // otherwise turn up in the first key or value.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(DecodeError{"unexpected byte-order mark (U+FEFF)", 1});
  std::vector<Line> lines;
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  DecodeError error;
  if (!split_lines(text, options.indent, lines, error)) return std::unexpected(std::move(error));
  Parser parser(std::move(lines), options.max_table_key_bytes);
  Value value;
  if (!parser.document(value)) return std::unexpected(parser.take_error());
  return value;
}

}  // namespace nimbrel::toon
