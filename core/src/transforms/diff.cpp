/*
 * Walks a diff's lines once, keeping structural lines (and changed lines when asked) and folding
 * each run of other lines into one bracketed count. Writer holds the output and a pending count:
 * keep flushes that count before the kept line, and finish flushes a trailing run.
 */
#include "transforms/diff.h"

#include <array>
#include <charconv>

#include "transforms/lines.h"

namespace nimbrel::diff {
namespace {

constexpr std::array<std::string_view, 4> kHeaderPrefixes = {"diff --git", "--- ", "+++ ", "@@"};

// The skeleton of a diff: its headers and the "index " line between them.
bool is_structural(std::string_view line) {
  return is_header_line(line) || line.starts_with("index ");
}

bool is_changed(std::string_view line) {
  // compact_diff tests structural lines first, so "--- " and "+++ " headers never reach this
  // check.
  return !line.empty() && (line[0] == '+' || line[0] == '-');
}

class Writer {
 public:
  Writer(size_t capacity, bool keep_changed_lines)
      : label_(keep_changed_lines ? " context lines dropped]" : " lines dropped]") {
    out_.reserve(capacity);
  }

  void keep(std::string_view line) {
    flush_dropped();
    emit(line);
  }
  void drop() { ++dropped_; }

  std::string finish() {
    flush_dropped();
    return std::move(out_);
  }

 private:
  void start_line() {
    // A separator goes before every line but the first, so the output never ends in a line feed.
    if (!first_) out_.push_back('\n');
    first_ = false;
  }
  void emit(std::string_view line) {
    start_line();
    out_.append(line);
  }
  void flush_dropped() {
    if (dropped_ == 0) return;
    start_line();
    // A 64-bit count has at most 20 decimal digits.
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, dropped_);
    out_.push_back('[');
    out_.append(digits, r.ptr);
    out_.append(label_);
    dropped_ = 0;
  }

  std::string_view label_;
  std::string out_;
  size_t dropped_ = 0;
  bool first_ = true;
};

}  // namespace

bool is_header_line(std::string_view line) {
  for (std::string_view prefix : kHeaderPrefixes)
    if (line.starts_with(prefix)) return true;
  return false;
}

std::string compact_diff(std::string_view text, bool keep_changed_lines) {
  // With keep_changed_lines false, "@@ -1 +1 @@", " a", " b", "-c" gives "@@ -1 +1 @@\n[3 lines
  // dropped]".
  Writer writer(text.size() / 2, keep_changed_lines);
  for_each_line(text, [&](std::string_view line) {
    if (is_structural(line) || (keep_changed_lines && is_changed(line))) {
      writer.keep(line);
    } else {
      writer.drop();
    }
  });
  return writer.finish();
}

}  // namespace nimbrel::diff
