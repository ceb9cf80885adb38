#include "transforms/diff.h"

#include <array>
#include <charconv>
#include <cstring>

namespace nimbrel::diff {
namespace {

constexpr std::array<std::string_view, 5> kStructuralPrefixes = {"diff --git", "index ", "--- ",
                                                                 "+++ ", "@@"};

bool is_structural(std::string_view line) {
  for (std::string_view prefix : kStructuralPrefixes)
    if (line.starts_with(prefix)) return true;
  return false;
}

bool is_changed(std::string_view line) {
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

std::string compact_diff(std::string_view text, bool keep_changed_lines) {
  Writer writer(text.size() / 2, keep_changed_lines);
  size_t start = 0;
  while (start < text.size()) {
    const void* hit = std::memchr(text.data() + start, '\n', text.size() - start);
    size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    size_t line_end = end;
    if (hit && line_end > start && text[line_end - 1] == '\r') --line_end;
    std::string_view line = text.substr(start, line_end - start);
    start = end + 1;
    if (is_structural(line) || (keep_changed_lines && is_changed(line))) {
      writer.keep(line);
    } else {
      writer.drop();
    }
  }
  return writer.finish();
}

}  // namespace nimbrel::diff
