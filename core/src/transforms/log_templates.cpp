#include "transforms/log_templates.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "transforms/text_sinks.h"

namespace nimbrel::log_templates {
namespace {

constexpr size_t npos = std::string_view::npos;

enum class Split : unsigned char { kSpaces, kTabs };

// ---- Tokens ---------------------------------------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool has_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where quoted and bracketed tokens of one line end. The first closing mark at or after a position
// is remembered, so that the tokens of a line, asked for left to right, scan it once per mark.
class Closers {
 public:
  explicit Closers(std::string_view line) : line_(line) {}

  // Just past the first `mark` at or after `from` that white space or the line's end follows;
  // npos when there is none.
  size_t after(char mark, size_t from) {
    Memo& m = mark == '"' ? quote_ : bracket_;
    if (m.valid && from >= m.from && (m.found == npos || from <= m.found))
      return m.found == npos ? npos : m.found + 1;
    size_t found = npos;
    for (size_t j = from; j < line_.size();) {
      const void* hit = std::memchr(line_.data() + j, mark, line_.size() - j);
      if (hit == nullptr) break;
      j = static_cast<size_t>(static_cast<const char*>(hit) - line_.data());
      if (j + 1 == line_.size() || is_blank(line_[j + 1])) {
        found = j;
        break;
      }
      ++j;
    }
    m = {true, from, found};
    return found == npos ? npos : found + 1;
  }

 private:
  struct Memo {
    bool valid = false;
    size_t from = 0;
    size_t found = npos;
  };
  std::string_view line_;
  Memo quote_, bracket_;
};

// The end of the token that starts at `i` (by spaces: line[i] is not blank).
size_t token_end(std::string_view line, size_t i, Split split, Closers& closers) {
  if (split == Split::kTabs) {
    const size_t tab = line.find('\t', i);
    return tab == npos ? line.size() : tab;
  }
  if (i < line.size() && (line[i] == '"' || line[i] == '[')) {
    const size_t end = closers.after(line[i] == '"' ? '"' : ']', i + 1);
    if (end != npos) return end;
  }
  while (i < line.size() && !is_blank(line[i])) ++i;
  return i;
}

// Appends the [begin, end) offsets (relative to `base`) of every token of `line`.
void tokenize(std::string_view line, size_t base, Split split, std::vector<uint32_t>& bounds) {
  Closers closers(line);
  if (split == Split::kTabs) {
    size_t start = 0;
    for (;;) {
      const size_t end = token_end(line, start, split, closers);
      bounds.push_back(static_cast<uint32_t>(base + start));
      bounds.push_back(static_cast<uint32_t>(base + end));
      if (end == line.size()) return;
      start = end + 1;
    }
  }
  size_t i = 0;
  for (;;) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) return;
    const size_t end = token_end(line, i, split, closers);
    bounds.push_back(static_cast<uint32_t>(base + i));
    bounds.push_back(static_cast<uint32_t>(base + end));
    i = end;
  }
}

// Whether a tab follows something other than white space.
bool holds_inner_tab(std::string_view line) {
  size_t content = 0;
  while (content < line.size() && is_blank(line[content])) ++content;
  return line.find('\t', content) != npos;
}

// A row: "T", the template number, then a separator or the line's end.
bool looks_like_row(std::string_view line) {
  if (line.size() < 2 || line[0] != 'T') return false;
  size_t j = 1;
  while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
  return j > 1 && (j == line.size() || line[j] == ' ' || line[j] == '\t');
}

void append_decimal(std::string& out, uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

size_t decimal_width(uint64_t n) {
  size_t w = 1;
  while (n >= 10) n /= 10, ++w;
  return w;
}

// ---- Encoding -------------------------------------------------------------------------------------

// A word that may tell templates apart: a short token without digits, quotes or brackets.
bool is_word(std::string_view token, Split split) {
  constexpr size_t kLongestWord = 40;
  if (token.empty() || token.size() > kLongestWord || has_digit(token)) return false;
  return split == Split::kTabs || (token[0] != '"' && token[0] != '[');
}

// The words seen in one column of a shape, until there are too many to tell templates apart by.
struct Column {
  static constexpr size_t kFewValues = 16;
  std::vector<std::string_view> words;
  bool many = false;

  void see(std::string_view word) {
    if (many || std::find(words.begin(), words.end(), word) != words.end()) return;
    words.push_back(word);
    if (words.size() > kFewValues) {
      many = true;
      words = {};
    }
  }
};

struct Group {
  uint32_t shape = 0;
  std::vector<uint32_t> lines;
  std::vector<char> constant;  // per column: every line holds the same token
  // Per column: the bytes every line's token starts and ends with, kept in the template.
  std::vector<uint32_t> prefix, suffix;
  uint32_t number = 0;         // the template's number, 0 when its lines stay as they were
};

// Where a shared prefix may end and a shared suffix may start: after or before a punctuation mark
// (an ASCII byte that is not a letter or digit), so the template never splits a word or a number,
// nor a multi-byte character.
bool is_mark(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && !((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'));
}

// Whether a token's middle, written as a field, reads back as itself wherever it stands: no white
// space, no opening quote or bracket that the row reader would take for a quoted token, and no
// closing one that would end an unclosed quote of an earlier field (in the line, a suffix followed
// it; in the row, a space does).
bool is_plain_field(std::string_view middle, Split split) {
  if (split == Split::kTabs || middle.empty()) return true;
  if (middle.front() == '"' || middle.front() == '[') return false;
  if (middle.back() == '"' || middle.back() == ']') return false;
  return std::none_of(middle.begin(), middle.end(), is_blank);
}

// A repeated value: how often it occurs, whether it is worth a list entry, its number in the list.
struct Repeat {
  uint32_t seen = 0;
  uint32_t used = 0;
  uint32_t number = 0;
  bool worth = false;
};

constexpr size_t kShortestListed = 8;
constexpr size_t kReferenceBytes = 4;  // " @12" against the value's bytes

bool worth_listing(size_t bytes, uint32_t uses) {
  return uses >= 2 && bytes >= kShortestListed &&
         uint64_t{uses} * (bytes - kReferenceBytes) > bytes + 2 * kReferenceBytes;
}

void append_u32(std::string& key, uint32_t v) { key.append(reinterpret_cast<const char*>(&v), 4); }

void append_template_text(std::string& out, std::string_view constant) {
  for (char c : constant) {
    out.push_back(c);
    if (c == '{' || c == '}') out.push_back(c);
  }
}

class Encoder {
 public:
  explicit Encoder(std::string_view text) : text_(text) {}

  std::optional<std::string> run() {
    choose_split();
    read_lines();
    group_lines();
    count_repeats();
    if (!choose_templates()) return std::nullopt;
    number_values();
    return write();
  }

 private:
  std::string_view line(size_t i) const {
    return text_.substr(line_begin_[i], line_begin_[i + 1] - 1 - line_begin_[i]);
  }
  size_t tokens_of(size_t i) const { return (line_tok_[i + 1] - line_tok_[i]) / 2; }
  std::string_view token(size_t i, size_t c) const {
    const uint32_t* b = &bounds_[line_tok_[i] + 2 * c];
    return text_.substr(b[0], b[1] - b[0]);
  }
  // What a row writes for column c of line i: its token without the group's shared ends.
  std::string_view field(size_t i, const Group& g, size_t c) const {
    std::string_view t = token(i, c);
    return t.substr(g.prefix[c], t.size() - g.prefix[c] - g.suffix[c]);
  }

  // The white space before column c (c == tokens: after the last token).
  std::string_view gap(size_t i, size_t c) const {
    const size_t from = c == 0 ? line_begin_[i] : bounds_[line_tok_[i] + 2 * c - 1];
    const size_t to = c == tokens_of(i) ? line_begin_[i + 1] - 1 : bounds_[line_tok_[i] + 2 * c];
    return text_.substr(from, to - from);
  }

  // By tabs when most lines hold a tab between fields (not only an indentation, as stack traces do).
  void choose_split() {
    size_t lines = 1, tabbed = 0, start = 0;
    for (;;) {
      const size_t nl = text_.find('\n', start);
      const size_t end = nl == npos ? text_.size() : nl;
      if (holds_inner_tab(text_.substr(start, end - start))) ++tabbed;
      if (nl == npos) break;
      ++lines;
      start = nl + 1;
    }
    split_ = 2 * tabbed > lines ? Split::kTabs : Split::kSpaces;
    sep_ = split_ == Split::kTabs ? '\t' : ' ';
    line_begin_.reserve(lines + 1);
    line_tok_.reserve(lines + 1);
  }

  void read_lines() {
    size_t start = 0;
    for (;;) {
      const size_t nl = text_.find('\n', start);
      const size_t end = nl == npos ? text_.size() : nl;
      line_begin_.push_back(static_cast<uint32_t>(start));
      line_tok_.push_back(static_cast<uint32_t>(bounds_.size()));
      tokenize(text_.substr(start, end - start), start, split_, bounds_);
      if (nl == npos) break;
      start = nl + 1;
    }
    // Sentinels: the next line would begin past the end (as if a line feed followed).
    line_begin_.push_back(static_cast<uint32_t>(text_.size() + 1));
    line_tok_.push_back(static_cast<uint32_t>(bounds_.size()));
  }

  // Lines with the same number of tokens and the same white space share a shape; within a shape,
  // the words of its few-valued columns tell templates apart.
  void group_lines() {
    const size_t lines = line_begin_.size() - 1;
    std::unordered_map<std::string, uint32_t> shape_ids;
    std::vector<std::vector<Column>> shapes;
    std::vector<uint32_t> line_shape(lines, kNone);
    std::string key;
    for (size_t i = 0; i < lines; ++i) {
      const size_t n = tokens_of(i);
      if (n == 0) continue;
      key.clear();
      append_u32(key, static_cast<uint32_t>(n));
      if (split_ == Split::kSpaces) {
        for (size_t c = 0; c <= n; ++c) {
          std::string_view g = gap(i, c);
          append_u32(key, static_cast<uint32_t>(g.size()));
          key.append(g);
        }
      }
      auto [it, inserted] = shape_ids.try_emplace(key, static_cast<uint32_t>(shapes.size()));
      if (inserted) shapes.emplace_back(n);
      line_shape[i] = it->second;
      std::vector<Column>& columns = shapes[it->second];
      for (size_t c = 0; c < n; ++c)
        if (std::string_view t = token(i, c); is_word(t, split_)) columns[c].see(t);
    }

    std::unordered_map<std::string, uint32_t> group_ids;
    line_group_.assign(lines, kNone);
    for (size_t i = 0; i < lines; ++i) {
      if (line_shape[i] == kNone) continue;
      const std::vector<Column>& columns = shapes[line_shape[i]];
      key.clear();
      append_u32(key, line_shape[i]);
      for (size_t c = 0; c < columns.size(); ++c) {
        std::string_view t = token(i, c);
        if (columns[c].many || !is_word(t, split_)) {
          append_u32(key, kNone);
        } else {
          append_u32(key, static_cast<uint32_t>(t.size()));
          key.append(t);
        }
      }
      auto [it, inserted] = group_ids.try_emplace(key, static_cast<uint32_t>(groups_.size()));
      if (inserted) groups_.emplace_back().shape = line_shape[i];
      groups_[it->second].lines.push_back(static_cast<uint32_t>(i));
      line_group_[i] = it->second;
    }
    for (Group& g : groups_) {
      const size_t first = g.lines[0];
      const size_t n = tokens_of(first);
      g.constant.assign(n, 1);
      for (size_t k = 1; k < g.lines.size(); ++k)
        for (size_t c = 0; c < n; ++c)
          if (g.constant[c] && token(g.lines[k], c) != token(first, c)) g.constant[c] = 0;
      g.prefix.assign(n, 0);
      g.suffix.assign(n, 0);
      if (g.lines.size() >= 2)
        for (size_t c = 0; c < n; ++c)
          if (!g.constant[c]) shared_ends(g, c);
    }
  }

  // The prefix and suffix every token of a slot column shares, cut back to punctuation, when every
  // middle left still reads back as a field.
  void shared_ends(Group& g, size_t c) const {
    std::string_view first = token(g.lines[0], c);
    size_t prefix = first.size(), suffix = first.size(), shortest = first.size();
    for (uint32_t i : g.lines) {
      std::string_view t = token(i, c);
      shortest = std::min(shortest, t.size());
      prefix = std::min(prefix, t.size());
      size_t p = 0;
      while (p < prefix && t[p] == first[p]) ++p;
      prefix = p;
      suffix = std::min(suffix, t.size());
      size_t q = 0;
      while (q < suffix && t[t.size() - 1 - q] == first[first.size() - 1 - q]) ++q;
      suffix = q;
      if (prefix == 0 && suffix == 0) return;
    }
    while (prefix > 0 && !is_mark(first[prefix - 1])) --prefix;
    suffix = std::min(suffix, shortest - prefix);
    while (suffix > 0 && !is_mark(first[first.size() - suffix])) --suffix;
    if (prefix == 0 && suffix == 0) return;
    for (uint32_t i : g.lines) {
      std::string_view t = token(i, c);
      if (!is_plain_field(t.substr(prefix, t.size() - prefix - suffix), split_)) return;
    }
    g.prefix[c] = static_cast<uint32_t>(prefix);
    g.suffix[c] = static_cast<uint32_t>(suffix);
  }

  // How often each longer slot value occurs among the lines that could become rows.
  void count_repeats() {
    for (const Group& g : groups_) {
      if (g.lines.size() < 2) continue;
      for (uint32_t i : g.lines)
        for (size_t c = 0; c < g.constant.size(); ++c) {
          if (g.constant[c]) continue;
          std::string_view v = field(i, g, c);
          if (v.size() >= kShortestListed) ++repeats_[v].seen;
        }
    }
    for (auto& [value, r] : repeats_) r.worth = worth_listing(value.size(), r.seen);
  }

  size_t field_bytes(std::string_view v) const {
    if (v.size() >= kShortestListed) {
      auto it = repeats_.find(v);
      if (it != repeats_.end() && it->second.worth) return kReferenceBytes;
    }
    return v.size() + (!v.empty() && v[0] == '@');
  }

  // A group becomes a template when its rows and its template line are shorter than its lines.
  // Templates are numbered in the order of their first lines.
  bool choose_templates() {
    std::vector<char> keep(groups_.size(), 0);
    for (size_t k = 0; k < groups_.size(); ++k) {
      const Group& g = groups_[k];
      if (g.lines.size() < 2) continue;
      const size_t first = g.lines[0];
      size_t before = 0, after = 8 + gap(first, g.constant.size()).size();
      for (size_t c = 0; c < g.constant.size(); ++c)
        after += gap(first, c).size() +
                 (g.constant[c] ? token(first, c).size() : 2 + g.prefix[c] + g.suffix[c]);
      for (uint32_t i : g.lines) {
        before += line(i).size();
        after += 1 + decimal_width(k + 1);
        for (size_t c = 0; c < g.constant.size(); ++c)
          if (!g.constant[c]) after += 1 + field_bytes(field(i, g, c));
      }
      keep[k] = after < before;
    }
    for (size_t i = 0; i < line_group_.size(); ++i) {
      const uint32_t k = line_group_[i];
      if (k != kNone && keep[k] && groups_[k].number == 0) groups_[k].number = ++templates_;
    }
    return templates_ > 0;
  }

  bool is_row(size_t i) const {
    return line_group_[i] != kNone && groups_[line_group_[i]].number != 0;
  }

  // The listed values, numbered in the order the rows first use them.
  void number_values() {
    std::vector<std::pair<std::string_view, Repeat*>> order;
    for (size_t i = 0; i < line_group_.size(); ++i) {
      if (!is_row(i)) continue;
      const Group& g = groups_[line_group_[i]];
      for (size_t c = 0; c < g.constant.size(); ++c) {
        if (g.constant[c]) continue;
        std::string_view v = field(i, g, c);
        if (v.size() < kShortestListed) continue;
        auto it = repeats_.find(v);
        if (it == repeats_.end() || !it->second.worth) continue;
        if (it->second.used++ == 0) order.emplace_back(v, &it->second);
      }
    }
    for (auto& [value, r] : order) {
      r->worth = worth_listing(value.size(), r->used);
      if (r->worth) {
        r->number = ++values_;
        listed_.push_back(value);
      }
    }
  }

  void write_template(std::string& out, const Group& g) const {
    const size_t first = g.lines[0];
    for (size_t c = 0; c < g.constant.size(); ++c) {
      append_template_text(out, gap(first, c));
      std::string_view t = token(first, c);
      if (g.constant[c]) {
        append_template_text(out, t);
      } else {
        append_template_text(out, t.substr(0, g.prefix[c]));
        out.append("{}");
        append_template_text(out, t.substr(t.size() - g.suffix[c]));
      }
    }
    append_template_text(out, gap(first, g.constant.size()));
  }

  void write_row(std::string& out, size_t i, const Group& g) const {
    out.push_back('T');
    append_decimal(out, g.number);
    for (size_t c = 0; c < g.constant.size(); ++c) {
      if (g.constant[c]) continue;
      out.push_back(sep_);
      std::string_view v = field(i, g, c);
      if (v.size() >= kShortestListed) {
        auto it = repeats_.find(v);
        if (it != repeats_.end() && it->second.number != 0) {
          out.push_back('@');
          append_decimal(out, it->second.number);
          continue;
        }
      }
      if (!v.empty() && v[0] == '@') out.push_back('@');
      out.append(v);
    }
  }

  std::string write() const {
    std::string out;
    out.reserve(text_.size() / 2 + 64);
    out.append(kMarker);
    append_decimal(out, templates_);
    out.append(" templates, ");
    append_decimal(out, values_);
    out.append(split_ == Split::kTabs ? " values, fields split by tabs\n"
                                      : " values, fields split by spaces\n");
    std::vector<const Group*> by_number(templates_ + 1, nullptr);
    for (const Group& g : groups_)
      if (g.number) by_number[g.number] = &g;
    for (uint32_t t = 1; t <= templates_; ++t) {
      out.append("#T");
      append_decimal(out, t);
      out.push_back(' ');
      write_template(out, *by_number[t]);
      out.push_back('\n');
    }
    for (size_t v = 0; v < listed_.size(); ++v) {
      out.append("#@");
      append_decimal(out, v + 1);
      out.push_back(' ');
      out.append(listed_[v]);
      out.push_back('\n');
    }
    for (size_t i = 0; i < line_group_.size(); ++i) {
      if (i) out.push_back('\n');
      if (is_row(i)) {
        write_row(out, i, groups_[line_group_[i]]);
        continue;
      }
      std::string_view l = line(i);
      if (looks_like_row(l) || l.starts_with('\\')) out.push_back('\\');
      out.append(l);
    }
    return out;
  }

  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  std::string_view text_;
  Split split_ = Split::kSpaces;
  char sep_ = ' ';
  std::vector<uint32_t> line_begin_;  // per line, plus a sentinel
  std::vector<uint32_t> line_tok_;    // per line: its first entry in bounds_, plus a sentinel
  std::vector<uint32_t> bounds_;      // begin and end of every token
  std::vector<uint32_t> line_group_;  // kNone: a line without tokens
  std::vector<Group> groups_;
  std::unordered_map<std::string_view, Repeat> repeats_;
  std::vector<std::string_view> listed_;
  uint32_t templates_ = 0;
  uint32_t values_ = 0;
};

// ---- Decoding -------------------------------------------------------------------------------------

enum class Outcome : unsigned char { kOk, kMalformed, kStopped };

// Canonical decimal (no sign, no leading zero) in [1, max]; 0 when it is not one.
uint64_t parse_number(std::string_view s, uint64_t max) {
  if (s.empty() || s.size() > 18 || s[0] == '0') return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v <= max ? v : 0;
}

// Reads a count (canonical decimal, "0" allowed) from `pos` up to `stop`, moving past both.
bool read_count(std::string_view line, size_t& pos, std::string_view stop, uint64_t& out) {
  const size_t end = line.find(stop, pos);
  if (end == npos) return false;
  std::string_view digits = line.substr(pos, end - pos);
  if (digits == "0") {
    out = 0;
  } else {
    out = parse_number(digits, std::numeric_limits<uint32_t>::max());
    if (out == 0) return false;
  }
  pos = end + stop.size();
  return true;
}

struct Header {
  Split split = Split::kSpaces;
  uint64_t templates = 0;
  uint64_t values = 0;
  size_t next = 0;  // offset just past the first line's line feed
};

bool parse_first_line(std::string_view text, Header& h) {
  if (!text.starts_with(kMarker)) return false;
  const size_t nl = text.find('\n');
  if (nl == npos) return false;
  std::string_view line = text.substr(0, nl);
  size_t pos = kMarker.size();
  if (!read_count(line, pos, " templates, ", h.templates) || h.templates == 0) return false;
  if (!read_count(line, pos, " values, fields split by ", h.values)) return false;
  std::string_view how = line.substr(pos);
  if (how == "spaces")
    h.split = Split::kSpaces;
  else if (how == "tabs")
    h.split = Split::kTabs;
  else
    return false;
  h.next = nl + 1;
  return true;
}

// A template line's text split at its slots, "{{" and "}}" read as single braces.
bool parse_template(std::string_view s, std::vector<std::string>& pieces) {
  pieces.emplace_back();
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '{' && c != '}') {
      pieces.back().push_back(c);
      continue;
    }
    if (i + 1 == s.size()) return false;
    if (s[i + 1] == c) {
      pieces.back().push_back(c);
      ++i;
    } else if (c == '{' && s[i + 1] == '}') {
      pieces.emplace_back();
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

struct Form {
  Header header;
  std::vector<std::string> pieces;     // every template's pieces, one after another
  std::vector<uint32_t> first_piece;   // per template, plus a sentinel
  std::vector<std::string_view> values;
  size_t body = 0;
};

// The next header line "#<kind><number> <text>"; false when it is not the expected one.
bool header_line(std::string_view text, size_t& pos, std::string_view kind, uint64_t number,
                 std::string_view& rest) {
  const size_t nl = text.find('\n', pos);
  if (nl == npos) return false;  // the body follows the header after a line feed
  std::string_view line = text.substr(pos, nl - pos);
  if (!line.starts_with(kind)) return false;
  const size_t space = line.find(' ', kind.size());
  if (space == npos || parse_number(line.substr(kind.size(), space - kind.size()), number) != number)
    return false;
  rest = line.substr(space + 1);
  pos = nl + 1;
  return true;
}

bool parse_form(std::string_view text, Form& f) {
  if (!parse_first_line(text, f.header)) return false;
  // Every header line takes at least four bytes: a count beyond that is malformed, not a reason
  // to reserve memory.
  if (f.header.templates + f.header.values > text.size() / 4) return false;
  size_t pos = f.header.next;
  f.first_piece.reserve(f.header.templates + 1);
  for (uint64_t t = 1; t <= f.header.templates; ++t) {
    std::string_view rest;
    if (!header_line(text, pos, "#T", t, rest)) return false;
    f.first_piece.push_back(static_cast<uint32_t>(f.pieces.size()));
    if (!parse_template(rest, f.pieces)) return false;
  }
  f.first_piece.push_back(static_cast<uint32_t>(f.pieces.size()));
  f.values.reserve(f.header.values);
  for (uint64_t v = 1; v <= f.header.values; ++v) {
    std::string_view rest;
    if (!header_line(text, pos, "#@", v, rest)) return false;
    f.values.push_back(rest);
  }
  f.body = pos;
  return true;
}

// The text of a field as written in a row: a listed value, a literal with its "@" doubled, or
// itself. False when it names no listed value.
bool resolve(std::string_view field, const Form& f, std::string_view& out) {
  if (field.empty() || field[0] != '@') {
    out = field;
    return true;
  }
  if (field.size() >= 2 && field[1] == '@') {
    out = field.substr(1);
    return true;
  }
  const uint64_t n = parse_number(field.substr(1), f.values.size());
  if (n == 0) return false;
  out = f.values[n - 1];
  return true;
}

template <typename Sink>
Outcome decode_row(std::string_view line, const Form& f, Sink& sink) {
  size_t pos = 1;
  while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
  const uint64_t t = parse_number(line.substr(1, pos - 1), f.header.templates);
  if (t == 0) return Outcome::kMalformed;
  const char sep = f.header.split == Split::kTabs ? '\t' : ' ';
  Closers closers(line);
  const uint32_t first = f.first_piece[t - 1], last = f.first_piece[t] - 1;
  if (!sink.append(f.pieces[first])) return Outcome::kStopped;
  for (uint32_t p = first + 1; p <= last; ++p) {
    if (pos == line.size() || line[pos] != sep) return Outcome::kMalformed;
    ++pos;
    const size_t end = token_end(line, pos, f.header.split, closers);
    std::string_view field;
    if (!resolve(line.substr(pos, end - pos), f, field)) return Outcome::kMalformed;
    if (!sink.append(field) || !sink.append(f.pieces[p])) return Outcome::kStopped;
    pos = end;
  }
  return pos == line.size() ? Outcome::kOk : Outcome::kMalformed;
}

template <typename Sink>
Outcome decode_into(std::string_view text, Sink& sink) {
  Form f;
  if (!parse_form(text, f)) return Outcome::kMalformed;
  size_t start = f.body;
  for (bool first = true;; first = false) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == npos ? npos : nl - start);
    if (!first && !sink.append("\n")) return Outcome::kStopped;
    if (line.starts_with('\\')) {
      if (!sink.append(line.substr(1))) return Outcome::kStopped;
    } else if (looks_like_row(line)) {
      if (Outcome o = decode_row(line, f, sink); o != Outcome::kOk) return o;
    } else if (!sink.append(line)) {
      return Outcome::kStopped;
    }
    if (nl == npos) return Outcome::kOk;
    start = nl + 1;
  }
}

}  // namespace

std::optional<std::string> encode(std::string_view text) {
  if (text.empty() || text.starts_with(kMarker) ||
      text.size() >= std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  return Encoder(text).run();
}

bool is_form(std::string_view text) {
  Header h;
  return parse_first_line(text, h);
}

Result<std::string> decode(std::string_view text) {
  text_sinks::Builder b{{}, text_sinks::expansion_limit(text.size())};
  b.out.reserve(std::min<uint64_t>(b.limit, 2 * uint64_t{text.size()}));
  switch (decode_into(text, b)) {
    case Outcome::kOk: return std::move(b.out);
    case Outcome::kMalformed: return Fail(NimbrelError::InvalidInput("log_templates: malformed text"));
    case Outcome::kStopped: break;
  }
  return Fail(NimbrelError::InvalidInput("log_templates: expands beyond " +
                                         std::to_string(b.limit) + " bytes"));
}

bool round_trips(std::string_view source, std::string_view candidate) {
  text_sinks::Comparer c{source};
  return decode_into(candidate, c) == Outcome::kOk && c.complete();
}

}  // namespace nimbrel::log_templates
