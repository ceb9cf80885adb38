#include "transforms/log_fold.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "match/log_vars.h"
#include "utf8/utf8.h"

namespace nimbrel::log_fold {
namespace {

// One source line as a record: its template number and where its variables are in the source.
struct Record {
  size_t template_number;
  size_t first_var;  // into the shared list of variable slices
  size_t var_count;
};

// The template of `line` (placeholders in place of variables), appending the variables to `vars`.
void build_template(std::string_view line, std::string& tmpl, std::vector<std::string_view>& vars) {
  tmpl.clear();
  size_t copied = 0;
  match::for_each_log_var(line, [&](match::VarMatch m) {
    tmpl.append(line, copied, m.begin - copied);
    tmpl.push_back(kPlaceholder);
    vars.push_back(line.substr(m.begin, m.end - m.begin));
    copied = m.end;
  });
  tmpl.append(line, copied);
}

void append_decimal(std::string& out, size_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// A template split at its placeholders: k placeholders give k + 1 pieces.
std::vector<std::string_view> split_template(std::string_view tmpl) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t p = tmpl.find(kPlaceholder, start);
    if (p == std::string_view::npos) break;
    pieces.push_back(tmpl.substr(start, p - start));
    start = p + 1;
  }
  pieces.push_back(tmpl.substr(start));
  return pieces;
}

// A template number: decimal digits, optionally after one "+", fitting in 64 bits.
std::optional<uint64_t> parse_template_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Appends the line of one record to `out` (anything with `append(std::string_view)`); false when
// the record is malformed.
template <typename Out>
bool unfold_record(std::string_view record,
                   const std::vector<std::vector<std::string_view>>& templates, Out& out) {
  size_t space = record.find(' ');
  auto number = parse_template_number(record.substr(0, space));
  if (!number || *number >= templates.size()) return false;
  const std::vector<std::string_view>& pieces = templates[*number];
  out.append(pieces[0]);
  size_t pos = space;  // the space before the next variable, or npos
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (pos == std::string_view::npos) return false;  // too few variables
    size_t next = record.find(' ', pos + 1);
    out.append(record.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1));
    out.append(pieces[i]);
    pos = next;
  }
  return pos == std::string_view::npos;  // otherwise too many variables
}

// Counts what unfolding would write instead of writing it.
struct LengthCounter {
  uint64_t length = 0;
  void append(std::string_view piece) { length += piece.size(); }
};

// A folded text taken apart: its template table, split at the placeholders, and the offset of the
// line feed before the first record (npos when there is none).
struct FoldedText {
  json::Value table;  // owns the template texts the pieces point into
  std::vector<std::vector<std::string_view>> templates;
  size_t records = std::string_view::npos;
};

// False when `text` does not start with the header and a template table.
bool parse_folded(std::string_view text, FoldedText& folded) {
  size_t header_end = text.find('\n');
  if (header_end == std::string_view::npos || text.substr(0, header_end) != kHeader) return false;
  size_t table_end = text.find('\n', header_end + 1);
  std::string_view table = text.substr(header_end + 1, table_end == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : table_end - header_end - 1);
  auto parsed = json::parse(table);
  if (!parsed || !parsed->is_array()) return false;
  folded.table = std::move(*parsed);
  folded.templates.reserve(folded.table.as_array().size());
  for (const json::Value& t : folded.table.as_array()) {
    if (!t.is_string()) return false;
    folded.templates.push_back(split_template(t.as_string()));
  }
  folded.records = table_end;
  return true;
}

// Unfolds every record into `out`; false when one is malformed.
template <typename Out>
bool unfold_records(std::string_view text, const FoldedText& folded, Out& out) {
  size_t start = folded.records;  // the "\n" before the next record, or npos when there is none
  while (start != std::string_view::npos) {
    size_t next = text.find('\n', start + 1);
    std::string_view record = text.substr(
        start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1);
    if (!unfold_record(record, folded.templates, out)) return false;
    start = next;
  }
  return true;
}

}  // namespace

std::string fold_log(std::string_view text) {
  if (text.empty()) return std::string(text);
  if (std::memchr(text.data(), kPlaceholder, text.size())) return std::string(text);

  std::unordered_map<std::string, size_t> template_numbers;
  std::vector<const std::string*> templates;  // point into the map's stable keys
  std::vector<std::string_view> vars;
  std::vector<Record> records;
  std::string tmpl;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    size_t first_var = vars.size();
    build_template(line, tmpl, vars);
    auto [it, inserted] = template_numbers.try_emplace(tmpl, templates.size());
    if (inserted) templates.push_back(&it->first);
    records.push_back(Record{it->second, first_var, vars.size() - first_var});
  }
  if (records.size() < 3 || templates.size() >= records.size()) return std::string(text);

  std::string out;
  out.reserve(std::max(text.size() / 2, kHeader.size() + 1));
  out.append(kHeader);
  out.push_back('\n');
  out.push_back('[');
  for (size_t i = 0; i < templates.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(*templates[i], out);
  }
  out.push_back(']');
  for (const Record& r : records) {
    out.push_back('\n');
    append_decimal(out, r.template_number);
    for (size_t v = 0; v < r.var_count; ++v) {
      out.push_back(' ');
      out.append(vars[r.first_var + v]);
    }
  }
  return out;
}

std::string unfold_log(std::string_view text) {
  FoldedText folded;
  if (!parse_folded(text, folded)) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  if (!unfold_records(text, folded, out)) return std::string(text);
  return out;
}

std::expected<std::string, UnfoldTooLarge> unfold_log_bounded(std::string_view text,
                                                              uint64_t max_bytes) {
  FoldedText folded;
  if (!parse_folded(text, folded)) return std::string(text);
  // One pass measures (and checks every record), so a text that expands too far is refused
  // before anything is built, and the result is allocated once at its exact size.
  LengthCounter counter;
  if (!unfold_records(text, folded, counter)) return std::string(text);
  if (counter.length > max_bytes) return std::unexpected(UnfoldTooLarge{counter.length});
  std::string out;
  out.reserve(counter.length);
  unfold_records(text, folded, out);
  return out;
}

bool is_folded_text(std::string_view text) {
  FoldedText folded;
  if (!parse_folded(text, folded)) return false;
  LengthCounter counter;  // checks every record without building anything
  return unfold_records(text, folded, counter);
}

bool round_trips(std::string_view source, std::string_view folded) {
  if (!utf8::is_valid(source) || !utf8::is_valid(folded)) return false;
  return unfold_log(folded) == source;
}

}  // namespace nimbrel::log_fold
