#include "transforms/jsonl_table.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nimbrel::jsonl_table {
namespace {

// How a line separates members and keys from values: "," and ":" or ", " and ": ".
struct Style {
  std::string_view member;
  std::string_view key;
};
constexpr Style kCompact{",", ":"};
constexpr Style kSpaced{", ", ": "};

constexpr std::string_view kSpacedWord = " spaced";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026, the cell's place in a template
constexpr std::string_view kVerbatim = "> ";
constexpr std::string_view kRecordsWord = " records";
constexpr int kMaxDepth = 64;
// A table whose cells (missing ones included) outnumber the input's bytes this many times over is
// mostly empty cells: not worth writing, and a bound on the work for wide, sparse records.
constexpr size_t kMaxCellsPerByte = 2;
// The column layout is kept only when clearly smaller, as rows read more easily.
constexpr double kColumnsShare = 0.8;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_bare_key_char(char c) {
  return is_alnum(c) || c == '_' || c == '-' || c == '$' || c == '@' || c == '/' || c == '+';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of the JSON number at the start of `s`, 0 when there is none.
size_t number_length(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !is_digit(s[i])) return 0;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    if (i + 1 >= s.size() || !is_digit(s[i + 1])) return 0;
    i += 2;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j >= s.size() || !is_digit(s[j])) return 0;
    while (j < s.size() && is_digit(s[j])) ++j;
    i = j;
  }
  return i;
}

bool is_number(std::string_view s) { return !s.empty() && number_length(s) == s.size(); }

// Length of the escape at the start of `s` (which starts with a backslash), 0 when invalid.
size_t escape_length(std::string_view s) {
  if (s.size() < 2) return 0;
  switch (s[1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return 2;
    case 'u':
      if (s.size() < 6) return 0;
      for (size_t k = 2; k < 6; ++k)
        if (!is_hex(s[k])) return 0;
      return 6;
    default: return 0;
  }
}

// Length of a JSON string's content and its closing quote at the start of `s` (the opening quote
// already read); 0 when the string is invalid or does not close.
size_t content_length(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return 0;
    if (c == '\\') {
      const size_t n = escape_length(s.substr(i));
      if (n == 0) return 0;
      i += n;
    } else {
      ++i;
    }
  }
  return 0;
}

// Length of the JSON string at the start of `s`, both quotes included; 0 when there is none.
size_t string_length(std::string_view s) {
  if (s.empty() || s[0] != '"') return 0;
  const size_t n = content_length(s.substr(1));
  return n == 0 ? 0 : n + 1;
}

// Length of the JSON container at the start of `s` (its strings skipped, brackets balanced); its
// content is not checked, as it is copied as it is. 0 when unbalanced.
size_t container_length(std::string_view s) {
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      const size_t n = string_length(s.substr(i));
      if (n == 0) return 0;
      i += n;
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return 0;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return 0;
}

bool is_literal(std::string_view s) { return s == "true" || s == "false" || s == "null"; }

// Whether a string's content may stand bare in a cell of a plain column.
bool bare_value(std::string_view content) {
  if (content.empty() || is_literal(content) || is_number(content)) return false;
  const char first = content.front();
  if (first == '{' || first == '[' || first == '>' || first == '"') return false;
  return content.find_first_of(",\"\\") == std::string_view::npos;
}

// Whether the middle of a string may stand bare in a cell of a template column.
bool bare_middle(std::string_view middle) {
  if (middle.empty() || middle.front() == '"' || middle.front() == '>') return false;
  return middle.find_first_of(",\\") == std::string_view::npos;
}

// ---- Reading records ------------------------------------------------------------------------------

// One value of a record: the value as the line spells it, and its column (16 bytes, as a text holds
// about one per few bytes).
struct Leaf {
  const char* data;
  uint32_t size;
  uint32_t column;
  std::string_view raw() const { return {data, size}; }
};

// The columns met so far, by path; a column's id is its rank in first-seen order.
class Columns {
 public:
  uint32_t id(const std::string& path) {
    auto [it, inserted] = ids_.try_emplace(path, static_cast<uint32_t>(names_.size()));
    if (inserted) names_.push_back(path);
    return it->second;
  }

  const std::string& name(uint32_t c) const { return names_[c]; }
  size_t size() const { return names_.size(); }

 private:
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<std::string> names_;
};

constexpr uint32_t kNoRank = UINT32_MAX;

// The order of the columns: every record's keys in that record's order wherever the records agree
// (each pair of neighbouring keys of a record is a constraint), ties broken by first sight. Where
// records disagree (a cycle), the earliest column seen goes first and the records it breaks are
// kept verbatim. Returns each column's rank; kNoRank for columns of no record.
std::vector<uint32_t> column_order(size_t columns, std::span<const std::span<const Leaf>> records) {
  std::unordered_set<uint64_t> seen_edges;
  std::vector<std::vector<uint32_t>> after(columns);
  std::vector<uint32_t> pending(columns, 0);  // constraints not yet met
  std::vector<bool> used(columns, false);
  for (std::span<const Leaf> r : records) {
    for (size_t k = 0; k < r.size(); ++k) {
      used[r[k].column] = true;
      if (k == 0) continue;
      const uint32_t a = r[k - 1].column;
      const uint32_t b = r[k].column;
      if (a == b || !seen_edges.insert((uint64_t{a} << 32) | b).second) continue;
      after[a].push_back(b);
      ++pending[b];
    }
  }
  std::vector<uint32_t> rank(columns, kNoRank);
  std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<>> ready;
  for (uint32_t c = 0; c < columns; ++c)
    if (used[c] && pending[c] == 0) ready.push(c);
  uint32_t next = 0;
  uint32_t forced = 0;  // where to look for the earliest column left when a cycle blocks
  for (;;) {
    if (ready.empty()) {
      while (forced < columns && (!used[forced] || rank[forced] != kNoRank)) ++forced;
      if (forced == columns) break;
      ready.push(forced);
    }
    const uint32_t c = ready.top();
    ready.pop();
    if (rank[c] != kNoRank) continue;
    rank[c] = next++;
    for (uint32_t d : after[c])
      if (rank[d] == kNoRank && --pending[d] == 0) ready.push(d);
  }
  return rank;
}

// Reads one line as a record in a given style, appending its leaves; false when the line is not
// a record spelled exactly so.
class RecordReader {
 public:
  RecordReader(Style style, Columns& columns) : style_(style), columns_(columns) {}

  bool read(std::string_view line, std::vector<Leaf>& leaves) {
    leaves_ = &leaves;
    path_.clear();
    s_ = line;
    i_ = 0;
    keys_.clear();
    if (line.size() < 3 || line.size() > UINT32_MAX || line[0] != '{' || line[1] == '}')
      return false;
    return object(0) && i_ == s_.size();
  }

 private:
  bool eat(std::string_view token) {
    if (s_.substr(i_, token.size()) != token) return false;
    i_ += token.size();
    return true;
  }

  void leaf(size_t begin) {
    leaves_->push_back(
        {s_.data() + begin, static_cast<uint32_t>(i_ - begin), columns_.id(path_)});
  }

  // At "{" of a non-empty object. An object that names a key twice is no record: a table would
  // give its members back merged under one key.
  bool object(int depth) {
    if (depth >= kMaxDepth) return false;
    ++i_;
    const size_t keys_mark = keys_.size();
    for (;;) {
      const size_t n = string_length(s_.substr(i_));
      if (n == 0) return false;
      const std::string_view key = s_.substr(i_, n);
      if (std::find(keys_.begin() + static_cast<std::ptrdiff_t>(keys_mark), keys_.end(), key) !=
          keys_.end())
        return false;
      keys_.push_back(key);
      i_ += n;
      if (!eat(style_.key)) return false;
      const size_t mark = path_.size();
      if (!path_.empty()) path_ += '.';
      const std::string_view content = key.substr(1, key.size() - 2);
      if (!content.empty() && std::all_of(content.begin(), content.end(), is_bare_key_char)) {
        path_ += content;
      } else {
        path_ += key;
      }
      const bool ok = value(depth);
      path_.resize(mark);
      if (!ok) return false;
      if (eat("}")) {
        keys_.resize(keys_mark);
        return true;
      }
      if (!eat(style_.member)) return false;
    }
  }

  // At "[" of a non-empty array: written element by element when it holds a container, else kept
  // whole.
  bool array(int depth) {
    if (depth >= kMaxDepth) return false;
    const size_t begin = i_;
    if (scalar_array()) {
      leaf(begin);
      return true;
    }
    i_ = begin + 1;
    for (uint32_t index = 0;; ++index) {
      const size_t mark = path_.size();
      path_ += '[';
      path_ += std::to_string(index);
      path_ += ']';
      const bool ok = value(depth);
      path_.resize(mark);
      if (!ok) return false;
      if (eat("]")) return true;
      if (!eat(style_.member)) return false;
    }
  }

  // An array of numbers, strings and literals only, consumed whole; false (position undefined)
  // otherwise.
  bool scalar_array() {
    ++i_;
    for (;;) {
      if (!scalar()) return false;
      if (eat("]")) return true;
      if (!eat(style_.member)) return false;
    }
  }

  bool scalar() {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    size_t n = 0;
    if (c == '"') {
      n = string_length(s_.substr(i_));
    } else if (c == '-' || is_digit(c)) {
      n = number_length(s_.substr(i_));
    } else {
      for (std::string_view lit : {"true", "false", "null"})
        if (s_.substr(i_, lit.size()) == lit) n = lit.size();
    }
    i_ += n;
    return n != 0;
  }

  bool value(int depth) {
    const size_t begin = i_;
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      if (i_ + 1 < s_.size() && s_[i_ + 1] == close) {
        i_ += 2;
        leaf(begin);
        return true;
      }
      return c == '{' ? object(depth + 1) : array(depth + 1);
    }
    if (!scalar()) return false;
    leaf(begin);
    return true;
  }

  Style style_;
  Columns& columns_;
  std::vector<Leaf>* leaves_ = nullptr;
  std::string path_;
  std::vector<std::string_view> keys_;  // the keys of the objects open at the position
  std::string_view s_;
  size_t i_ = 0;
};

// ---- Templates ------------------------------------------------------------------------------------

// A column whose values are all strings with a common start and end: those are written once.
struct Affixes {
  size_t prefix = 0;
  size_t suffix = 0;
};

std::string_view content_of(std::string_view raw) { return raw.substr(1, raw.size() - 2); }

// Whether `pos` falls between escapes of the string content `s` (not inside one).
bool escape_boundary(std::string_view s, size_t pos) {
  size_t i = 0;
  while (i < pos) {
    const size_t n = s[i] == '\\' ? escape_length(s.substr(i)) : 1;
    i += n == 0 ? 1 : n;
  }
  return i == pos;
}

bool cut_char(char c) {
  return static_cast<unsigned char>(c) < 0x80 && !is_alnum(c);
}

// The affixes of one column's string values (contents); none when they are not worth it. A cut
// falls after a punctuation mark (prefix) or before one (suffix), never inside an escape, so
// that a cell is whole words and a template reads as text.
Affixes affixes_of(std::span<const std::string_view> values) {
  if (values.size() < 2) return {};
  const std::string_view first = values[0];
  size_t common = first.size();
  size_t suffix = first.size();
  size_t shortest = first.size();
  for (std::string_view v : values.subspan(1)) {
    shortest = std::min(shortest, v.size());
    common = std::min(common, v.size());
    size_t p = 0;
    while (p < common && v[p] == first[p]) ++p;
    common = p;
    suffix = std::min(suffix, v.size());
    size_t s = 0;
    while (s < suffix && v[v.size() - 1 - s] == first[first.size() - 1 - s]) ++s;
    suffix = s;
  }
  size_t prefix = 0;  // the last cut at most `common` long: after a punctuation mark, escapes whole
  for (size_t i = 0; i < common;) {
    const size_t n = first[i] == '\\' ? escape_length(first.substr(i)) : 1;
    i += n == 0 ? 1 : n;
    if (i <= common && cut_char(first[i - 1])) prefix = i;
  }
  if (first.substr(0, prefix).find(kEllipsis) != std::string_view::npos) prefix = 0;
  suffix = std::min(suffix, shortest - prefix);
  while (suffix > 0 && !cut_char(first[first.size() - suffix])) --suffix;
  for (std::string_view v : values)
    if (suffix > 0 && !escape_boundary(v, v.size() - suffix)) suffix = 0;
  if (prefix + suffix < 2) return {};
  return {prefix, suffix};
}

// ---- Writing --------------------------------------------------------------------------------------

struct OutColumn {
  std::string_view name;
  std::string_view raw_template;  // the template's prefix and suffix, as one string's content
  Affixes affixes;
  bool constant = false;  // every record has it, with the same value
};

void write_cell(std::string& out, std::string_view raw, const OutColumn& col) {
  if (col.affixes.prefix + col.affixes.suffix > 0) {
    const std::string_view content = content_of(raw);
    const std::string_view middle = content.substr(
        col.affixes.prefix, content.size() - col.affixes.prefix - col.affixes.suffix);
    if (bare_middle(middle)) {
      out += middle;
    } else {
      out += '"';
      out += middle;
      out += '"';
    }
    return;
  }
  if (raw.front() == '"' && bare_value(content_of(raw))) {
    out += content_of(raw);
    return;
  }
  out += raw;
}

// A column's name (or, in the column layout, the last part of it) and its template.
void write_column_spec(std::string& out, const OutColumn& col, std::string_view name) {
  out += name;
  if (col.affixes.prefix + col.affixes.suffix == 0) return;
  const std::string_view t = col.raw_template;
  out += "=\"";
  out += t.substr(0, col.affixes.prefix);
  out += kEllipsis;
  out += t.substr(t.size() - col.affixes.suffix);
  out += '"';
}

// The parts of a column's name between its dots (the dots inside a quoted key are its own).
void name_units(std::string_view name, std::vector<std::string_view>& units) {
  units.clear();
  size_t start = 0;
  size_t i = 0;
  while (i < name.size()) {
    if (name[i] == '"') {
      const size_t n = string_length(name.substr(i));
      i += n == 0 ? 1 : n;
      continue;
    }
    if (name[i] == '.') {
      units.push_back(name.substr(start, i - start));
      start = i + 1;
    }
    ++i;
  }
  units.push_back(name.substr(start));
}

struct Line {
  std::string_view text;
  int64_t record = -1;  // index into the records, or -1 for a line kept verbatim
};

struct Record {
  uint32_t first;  // its leaves: [first, first + count) of the leaf list
  uint32_t count;
};

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Whether the text looks like JSON lines: most of its first non-empty lines start with "{".
bool looks_like_json_lines(std::string_view text) {
  int objects = 0;
  int others = 0;
  size_t start = 0;
  while (start < text.size() && objects + others < 8) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl > start) (text[start] == '{' ? objects : others)++;
    start = nl + 1;
  }
  return objects >= 2 && objects > others;
}

// The style of the first record: whatever follows its first key.
Style style_of(std::span<const std::string_view> lines) {
  for (std::string_view line : lines) {
    if (line.empty() || line[0] != '{') continue;
    const size_t n = string_length(line.substr(1));
    if (n == 0) continue;
    return line.substr(1 + n).starts_with(": ") ? kSpaced : kCompact;
  }
  return kCompact;
}

}  // namespace

std::optional<std::string> encode(std::string_view text) {
  if (!looks_like_json_lines(text)) return std::nullopt;
  const std::vector<std::string_view> texts = split_lines(text);
  const Style style = style_of(texts);
  const bool spaced = style.member == kSpaced.member;

  Columns columns;
  RecordReader reader(style, columns);
  std::vector<Leaf> leaves;
  std::vector<Line> lines;
  std::vector<Record> records;
  lines.reserve(texts.size());
  for (std::string_view t : texts) {
    const size_t first = leaves.size();
    if (reader.read(t, leaves)) {
      lines.push_back({t, static_cast<int64_t>(records.size())});
      records.push_back(
          {static_cast<uint32_t>(first), static_cast<uint32_t>(leaves.size() - first)});
    } else {
      leaves.resize(first);
      lines.push_back({t, -1});
    }
  }

  // A record whose keys do not follow the columns' order (or repeat one) is kept verbatim.
  std::vector<std::span<const Leaf>> spans;
  spans.reserve(records.size());
  for (const Record& r : records) spans.emplace_back(leaves.data() + r.first, r.count);
  const std::vector<uint32_t> rank = column_order(columns.size(), spans);
  std::vector<uint32_t> uses(columns.size(), 0);
  size_t kept = 0;
  size_t row_cells = 0;
  for (Line& line : lines) {
    if (line.record < 0) continue;
    const Record& r = records[line.record];
    bool ordered = true;
    for (uint32_t k = 1; k < r.count && ordered; ++k)
      ordered = rank[leaves[r.first + k - 1].column] < rank[leaves[r.first + k].column];
    if (!ordered) {
      line.record = -1;
      continue;
    }
    ++kept;
    row_cells += rank[leaves[r.first + r.count - 1].column] + 1;
    for (uint32_t k = 0; k < r.count; ++k) ++uses[leaves[r.first + k].column];
  }
  if (kept < 2 || row_cells > kMaxCellsPerByte * text.size()) return std::nullopt;

  // The used columns in order, and each one's place among them.
  std::vector<uint32_t> order;  // output column -> column id
  for (uint32_t c = 0; c < columns.size(); ++c)
    if (uses[c] > 0) order.push_back(c);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return rank[a] < rank[b]; });
  std::vector<uint32_t> place(columns.size(), kNoRank);
  for (uint32_t k = 0; k < order.size(); ++k) place[order[k]] = k;

  // Each column's values, for its template and to tell whether it is constant.
  std::vector<OutColumn> out_columns(order.size());
  {  // the values of each column are needed only here
    std::vector<std::vector<std::string_view>> values(order.size());
    for (const Line& line : lines) {
      if (line.record < 0) continue;
      const Record& r = records[line.record];
      for (uint32_t k = 0; k < r.count; ++k)
        values[place[leaves[r.first + k].column]].push_back(leaves[r.first + k].raw());
    }
    std::vector<std::string_view> contents;
    for (size_t k = 0; k < order.size(); ++k) {
      OutColumn& col = out_columns[k];
      col.name = columns.name(order[k]);
      const std::vector<std::string_view>& v = values[k];
      col.constant = v.size() == kept &&
                     std::all_of(v.begin(), v.end(), [&](std::string_view x) { return x == v[0]; });
      if (col.constant) continue;
      if (!std::all_of(v.begin(), v.end(), [](std::string_view x) { return x.front() == '"'; }))
        continue;
      contents.clear();
      for (std::string_view x : v) contents.push_back(content_of(x));
      col.affixes = affixes_of(contents);
      col.raw_template = contents[0];
    }
  }

  // Rows: the header, then one line per input line.
  std::string rows;
  rows.reserve(text.size() / 2);
  rows += kRowsHeader;
  if (spaced) rows += kSpacedWord;
  rows += ": ";
  for (size_t k = 0; k < out_columns.size(); ++k) {
    if (k > 0) rows += ',';
    write_column_spec(rows, out_columns[k], out_columns[k].name);
  }
  for (const Line& line : lines) {
    rows += '\n';
    if (line.record < 0) {
      if (!line.text.empty()) {
        rows += kVerbatim;
        rows += line.text;
      }
      continue;
    }
    const Record& r = records[line.record];
    uint32_t commas = 0;  // cell p follows p commas
    for (uint32_t k = 0; k < r.count; ++k) {
      const Leaf& leaf = leaves[r.first + k];
      const uint32_t p = place[leaf.column];
      for (; commas < p; ++commas) rows += ',';
      write_cell(rows, leaf.raw(), out_columns[p]);
    }
  }

  // Columns: only when every line is a record (a last empty line aside).
  const bool final_newline = !lines.empty() && lines.back().text.empty() && lines.back().record < 0;
  const size_t body = lines.size() - (final_newline ? 1 : 0);
  // The column layout holds a pointer per cell: at most about twice the text's size.
  if (kept != body || kept * order.size() > text.size() / 4) return rows;
  std::string cols;
  cols.reserve(rows.size());
  cols += kColumnsHeader;
  if (spaced) cols += kSpacedWord;
  cols += ": ";
  cols += std::to_string(kept);
  cols += kRecordsWord;
  // The cells of each column in record order: a record's leaves are in column order already.
  std::vector<std::vector<const Leaf*>> cells(order.size());
  for (auto& c : cells) c.assign(kept, nullptr);
  {
    size_t ri = 0;
    for (const Line& line : lines) {
      if (line.record < 0) continue;
      const Record& r = records[line.record];
      for (uint32_t k = 0; k < r.count; ++k)
        cells[place[leaves[r.first + k].column]][ri] = &leaves[r.first + k];
      ++ri;
    }
  }
  // Names are written as a tree, one part per line, each indented one space more than its parent,
  // so that a long path's common start is written once.
  std::vector<std::string_view> open;
  std::vector<std::string_view> units;
  for (size_t k = 0; k < order.size(); ++k) {
    name_units(out_columns[k].name, units);
    size_t common = 0;
    while (common < open.size() && common + 1 < units.size() && open[common] == units[common])
      ++common;
    open.resize(common);
    for (size_t j = common; j + 1 < units.size(); ++j) {
      cols += '\n';
      cols.append(j, ' ');
      cols += units[j];
      open.push_back(units[j]);
    }
    cols += '\n';
    cols.append(units.size() - 1, ' ');
    write_column_spec(cols, out_columns[k], units.back());
    if (out_columns[k].constant) {
      cols += " = ";
      write_cell(cols, cells[k][0]->raw(), out_columns[k]);
      continue;
    }
    cols += ": ";
    for (size_t ri = 0; ri < kept; ++ri) {
      if (ri > 0) cols += ',';
      if (cells[k][ri] != nullptr) write_cell(cols, cells[k][ri]->raw(), out_columns[k]);
    }
    if (cols.size() > rows.size()) return rows;
  }
  if (final_newline) cols += '\n';
  if (static_cast<double>(cols.size()) < kColumnsShare * static_cast<double>(rows.size()))
    return cols;
  return rows;
}

// ---- Decoding -------------------------------------------------------------------------------------

namespace {

struct Segment {
  bool index = false;
  uint32_t n = 0;        // for an index
  std::string key;       // for a key: its JSON string, quotes included
  bool operator==(const Segment&) const = default;
};

struct InColumn {
  std::vector<Segment> path;
  bool templated = false;
  std::string_view prefix;
  std::string_view suffix;
};

// A cell as read: nothing, a value as written, a bare string's content, or a template's middle.
struct Cell {
  enum Kind : unsigned char { kMissing, kRaw, kBare, kMiddle } kind = kMissing;
  std::string_view text;
};

std::unexpected<NimbrelError> invalid(std::string_view what) {
  return Fail(NimbrelError::InvalidInput("invalid JSON lines table: " + std::string(what)));
}

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(std::string_view t) {
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  std::string_view rest() const { return s_.substr(i_); }
  std::string_view take(size_t n) {
    const std::string_view t = s_.substr(i_, n);
    i_ += n;
    return t;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool read_path(Cursor& c, std::vector<Segment>& path) {
  for (;;) {
    Segment seg;
    if (c.peek() == '"') {
      const size_t n = string_length(c.rest());
      if (n == 0) return false;
      seg.key = c.take(n);
    } else {
      size_t n = 0;
      const std::string_view r = c.rest();
      while (n < r.size() && is_bare_key_char(r[n])) ++n;
      if (n == 0) return false;
      seg.key += '"';
      seg.key += c.take(n);
      seg.key += '"';
    }
    path.push_back(std::move(seg));
    while (c.peek() == '[') {
      c.take(1);
      const std::string_view r = c.rest();
      size_t n = 0;
      while (n < r.size() && n < 9 && is_digit(r[n])) ++n;
      if (n == 0) return false;
      Segment index;
      index.index = true;
      for (char d : c.take(n)) index.n = index.n * 10 + static_cast<uint32_t>(d - '0');
      if (!c.eat("]")) return false;
      path.push_back(std::move(index));
    }
    if (!c.eat(".")) return true;
  }
}

bool read_column(Cursor& c, InColumn& col) {
  if (!read_path(c, col.path)) return false;
  if (!c.eat("=\"")) return true;
  const size_t n = content_length(c.rest());
  if (n == 0) return false;
  const std::string_view content = c.take(n).substr(0, n - 1);
  const size_t at = content.find(kEllipsis);
  if (at == std::string_view::npos) return false;
  col.templated = true;
  col.prefix = content.substr(0, at);
  col.suffix = content.substr(at + kEllipsis.size());
  return true;
}

// One cell up to the next "," or the end of the line.
bool read_cell(Cursor& c, const InColumn& col, Cell& cell) {
  const char first = c.peek();
  if (c.done() || first == ',') {
    cell = {};
    return true;
  }
  if (first == '"') {
    const size_t n = string_length(c.rest());
    if (n == 0) return false;
    const std::string_view lit = c.take(n);
    cell = col.templated ? Cell{Cell::kMiddle, lit.substr(1, n - 2)} : Cell{Cell::kRaw, lit};
    return true;
  }
  if (!col.templated && (first == '{' || first == '[')) {
    const size_t n = container_length(c.rest());
    if (n == 0) return false;
    cell = {Cell::kRaw, c.take(n)};
    return true;
  }
  const std::string_view r = c.rest();
  const std::string_view token = c.take(std::min(r.find(','), r.size()));
  if (col.templated) {
    cell = {Cell::kMiddle, token};
  } else if (is_literal(token) || is_number(token)) {
    cell = {Cell::kRaw, token};
  } else {
    cell = {Cell::kBare, token};
  }
  return true;
}

void write_value(std::string& out, const InColumn& col, const Cell& cell) {
  switch (cell.kind) {
    case Cell::kMissing: break;
    case Cell::kRaw: out += cell.text; break;
    case Cell::kBare:
      out += '"';
      out += cell.text;
      out += '"';
      break;
    case Cell::kMiddle:
      out += '"';
      out += col.prefix;
      out += cell.text;
      out += col.suffix;
      out += '"';
      break;
  }
}

// Writes one record from its cells in column order; false when the paths do not make one.
class RecordWriter {
 public:
  RecordWriter(Style style, std::span<const InColumn> columns)
      : style_(style), columns_(columns) {}

  void begin(std::string& out) {
    out_ = &out;
    open_.clear();
    open_.push_back({false, 0});
    *out_ += '{';
  }

  bool cell(size_t column, const Cell& cell) {
    const std::vector<Segment>& path = columns_[column].path;
    const size_t interior = path.size() - 1;
    size_t common = 0;  // containers still open that the path shares
    while (common < interior && common + 1 < open_.size() && path[common] == *open_[common + 1].seg)
      ++common;
    close_to(common + 1);
    for (size_t j = common; j < interior; ++j) {
      if (!member(path[j])) return false;
      const bool array = path[j + 1].index;
      *out_ += array ? '[' : '{';
      open_.push_back({array, 0, &path[j]});
    }
    if (!member(path.back())) return false;
    write_value(*out_, columns_[column], cell);
    return true;
  }

  void end() { close_to(0); }

 private:
  struct Open {
    bool array;
    uint32_t count;
    const Segment* seg = nullptr;  // the segment that opened it (none for the record)
  };

  bool member(const Segment& seg) {
    Open& top = open_.back();
    if (seg.index != top.array) return false;
    if (top.array && seg.n != top.count) return false;
    if (top.count > 0) *out_ += style_.member;
    ++top.count;
    if (!top.array) {
      *out_ += seg.key;
      *out_ += style_.key;
    }
    return true;
  }

  void close_to(size_t depth) {
    while (open_.size() > depth) {
      *out_ += open_.back().array ? ']' : '}';
      open_.pop_back();
    }
  }

  Style style_;
  std::span<const InColumn> columns_;
  std::string* out_ = nullptr;
  std::vector<Open> open_;
};

struct Header {
  bool columns = false;
  Style style = kCompact;
  std::string_view rest;  // after ": "
};

bool read_header(std::string_view line, Header& h) {
  Cursor c(line);
  if (c.eat(kRowsHeader)) {
    h.columns = false;
  } else if (c.eat(kColumnsHeader)) {
    h.columns = true;
  } else {
    return false;
  }
  if (c.eat(kSpacedWord)) h.style = kSpaced;
  if (!c.eat(": ")) return false;
  h.rest = c.rest();
  return true;
}

Result<std::string> decode_rows(const Header& h, std::span<const std::string_view> body) {
  std::vector<InColumn> columns;
  Cursor spec(h.rest);
  while (!spec.done()) {
    InColumn col;
    if (!read_column(spec, col)) return invalid("bad column in the header");
    columns.push_back(std::move(col));
    if (!spec.done() && !spec.eat(",")) return invalid("bad column in the header");
  }
  if (columns.empty()) return invalid("no columns");
  RecordWriter writer(h.style, columns);
  std::string out;
  for (size_t li = 0; li < body.size(); ++li) {
    if (li > 0) out += '\n';
    const std::string_view line = body[li];
    if (line.empty()) continue;
    if (line.starts_with(kVerbatim)) {
      out += line.substr(kVerbatim.size());
      continue;
    }
    Cursor c(line);
    writer.begin(out);
    bool any = false;
    for (size_t k = 0;; ++k) {
      if (k >= columns.size()) return invalid("more cells than columns");
      Cell cell;
      if (!read_cell(c, columns[k], cell)) return invalid("bad cell");
      if (cell.kind != Cell::kMissing) {
        if (!writer.cell(k, cell)) return invalid("cells that make no record");
        any = true;
      }
      if (c.done()) break;
      if (!c.eat(",")) return invalid("bad cell");
    }
    if (!any) return invalid("a row without cells");
    writer.end();
  }
  return out;
}

// Decoding may not write more than this many bytes per byte of the table, nor more than the larger
// of that and kMaxDecodedBytes: a constant column repeats its value once per record.
constexpr size_t kMaxGrowth = 64;
constexpr size_t kMaxDecodedBytes = size_t{64} << 20;

Result<std::string> decode_columns(const Header& h, std::span<const std::string_view> body,
                                   bool final_newline) {
  Cursor count(h.rest);
  const std::string_view r = count.rest();
  size_t n = 0;
  while (n < r.size() && n < 9 && is_digit(r[n])) ++n;
  if (n == 0) return invalid("no record count");
  size_t records = 0;
  for (char d : count.take(n)) records = records * 10 + static_cast<size_t>(d - '0');
  if (!count.eat(kRecordsWord) || !count.done()) return invalid("no record count");

  // Per column, its cells: one per record, or a single one that every record has. A line that
  // names no value is a parent of the lines below it that are indented further.
  std::vector<InColumn> columns;
  std::vector<std::vector<Cell>> cells;
  std::vector<std::vector<Segment>> parents;
  size_t table_bytes = 0;
  size_t constant_bytes = 0;
  for (std::string_view line : body) {
    table_bytes += line.size() + 1;
    const size_t depth = std::min(line.find_first_not_of(' '), line.size());
    if (depth > parents.size()) return invalid("a column indented below no parent");
    parents.resize(depth);
    Cursor c(line.substr(depth));
    InColumn col;
    if (!read_column(c, col)) return invalid("bad column");
    if (c.done() && !col.templated) {
      parents.push_back(std::move(col.path));
      continue;
    }
    std::vector<Segment> path;
    for (const std::vector<Segment>& p : parents) path.insert(path.end(), p.begin(), p.end());
    path.insert(path.end(), std::make_move_iterator(col.path.begin()),
                std::make_move_iterator(col.path.end()));
    col.path = std::move(path);
    std::vector<Cell>& own = cells.emplace_back();
    if (c.eat(" = ")) {
      if (col.templated) return invalid("a constant column with a template");
      Cell cell;
      if (!read_cell(c, col, cell) || !c.done() || cell.kind == Cell::kMissing)
        return invalid("bad constant");
      own.push_back(cell);
      constant_bytes += line.size();
      columns.push_back(std::move(col));
      continue;
    }
    if (!c.eat(": ")) return invalid("bad column");
    for (size_t ri = 0; ri < records; ++ri) {
      Cell cell;
      if (!read_cell(c, col, cell)) return invalid("bad cell");
      own.push_back(cell);
      if (ri + 1 < records && !c.eat(",")) return invalid("fewer cells than records");
    }
    if (!c.done()) return invalid("more cells than records");
    columns.push_back(std::move(col));
  }
  const size_t limit = std::max(kMaxDecodedBytes, kMaxGrowth * table_bytes);
  if (constant_bytes > 0 && records > limit / constant_bytes)
    return invalid("records expand beyond the limit");

  RecordWriter writer(h.style, columns);
  std::string out;
  for (size_t ri = 0; ri < records; ++ri) {
    if (ri > 0) out += '\n';
    writer.begin(out);
    bool any = false;
    for (size_t k = 0; k < columns.size(); ++k) {
      const Cell& cell = cells[k].size() == 1 ? cells[k][0] : cells[k][ri];
      if (cell.kind == Cell::kMissing) continue;
      if (!writer.cell(k, cell)) return invalid("cells that make no record");
      any = true;
    }
    if (!any) return invalid("a record without cells");
    writer.end();
  }
  if (final_newline) out += '\n';
  return out;
}

}  // namespace

bool is_table(std::string_view text) {
  return text.starts_with(kRowsHeader) || text.starts_with(kColumnsHeader);
}

Result<std::string> decode(std::string_view table) {
  const size_t nl = table.find('\n');
  if (nl == std::string_view::npos) return invalid("no header line");
  Header h;
  if (!read_header(table.substr(0, nl), h)) return invalid("no header line");
  std::string_view body = table.substr(nl + 1);
  if (!h.columns) {
    const std::vector<std::string_view> lines = split_lines(body);
    return decode_rows(h, lines);
  }
  const bool final_newline = body.ends_with('\n');
  if (final_newline) body.remove_suffix(1);
  if (body.empty()) return invalid("no columns");
  const std::vector<std::string_view> lines = split_lines(body);
  return decode_columns(h, lines, final_newline);
}

bool round_trips(std::string_view text, std::string_view table) {
  auto decoded = decode(table);
  return decoded && *decoded == text;
}

}  // namespace nimbrel::jsonl_table
