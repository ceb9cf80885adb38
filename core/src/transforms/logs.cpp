#include "transforms/logs.h"

#include "transforms/lines.h"

namespace nimbrel::logs {
namespace {

// Appends the lines of one run to the joined output. `first` tells whether a line was written
// before (an empty first line leaves `out` empty, so the output itself cannot tell).
void push_run(std::string& out, bool& first, std::string_view line, size_t n) {
  auto emit = [&](std::string_view s) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(s);
  };
  emit(line);
  if (n == 2) emit(line);
  if (n >= 3) {
    emit("[repeated " + std::to_string(n) + "x]");
    emit(line);
  }
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::string collapse_adjacent_runs(const std::vector<std::string_view>& lines) {
  std::string out;
  if (lines.empty()) return out;
  size_t total = 0;
  for (std::string_view line : lines) total += line.size() + 1;
  out.reserve(total);
  bool first = true;
  std::string_view run = lines[0];
  size_t n = 1;
  for (size_t i = 1; i < lines.size(); ++i) {
    // string_view equality compares lengths before bytes.
    if (lines[i] == run) {
      ++n;
      continue;
    }
    push_run(out, first, run, n);
    run = lines[i];
    n = 1;
  }
  push_run(out, first, run, n);
  return out;
}

std::string compact(std::string_view text) {
  if (text.empty()) return std::string();
  return collapse_adjacent_runs(split_lines(text));
}

}  // namespace nimbrel::logs
