#include "detect.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "transforms/lines.h"
#include "utf8/utf8.h"

namespace nimbrel {
namespace {

constexpr size_t kSampleBytes = size_t{64} << 10;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

size_t digits_at(std::string_view s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && is_digit(s[i + n])) ++n;
  return n;
}

std::string_view skip_space(std::string_view s) {
  const size_t i = s.find_first_not_of(" \t\r\n");
  return i == std::string_view::npos ? std::string_view{} : s.substr(i);
}

// ---- JSON kinds -----------------------------------------------------------------------------------

const json::Value* member(const json::Value& v, std::string_view key) { return v.get(key); }

bool is_string(const json::Value* v, std::string_view s) {
  return v != nullptr && v->is_string() && v->as_string() == s;
}

// A chat request: an object whose "messages" is a non-empty array of objects with a string "role".
bool is_chat_request(const json::Value& doc) {
  const json::Value* messages = member(doc, "messages");
  if (messages == nullptr || !messages->is_array() || messages->as_array().empty()) return false;
  for (const json::Value& m : messages->as_array()) {
    const json::Value* role = m.get("role");
    if (role == nullptr || !role->is_string()) return false;
  }
  return true;
}

// Content blocks and fields only one of the two chat APIs writes. Each side's signals are counted;
// the request is the API with more of them, and on a tie Anthropic when it names "max_tokens" (which
// Anthropic requires), else OpenAI.
constexpr std::string_view kAnthropicBlocks[] = {
    "tool_use", "tool_result", "thinking", "redacted_thinking", "server_tool_use",
    "web_search_tool_result", "mcp_tool_use", "mcp_tool_result", "document"};
constexpr std::string_view kOpenaiBlocks[] = {"image_url", "input_audio", "refusal", "file"};
constexpr std::string_view kOpenaiRoles[] = {"system", "developer", "tool", "function"};
constexpr std::string_view kAnthropicTopLevel[] = {"system", "anthropic_version", "thinking",
                                                   "stop_sequences", "mcp_servers", "top_k"};
constexpr std::string_view kOpenaiTopLevel[] = {"response_format", "max_completion_tokens",
                                                "logprobs", "frequency_penalty",
                                                "presence_penalty", "parallel_tool_calls"};

template <size_t N>
bool one_of(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

DetectedFormat chat_kind(const json::Value& doc) {
  int anthropic = 0, openai = 0;
  for (const auto& [key, value] : doc.as_object()) {
    if (one_of(key, kAnthropicTopLevel)) ++anthropic;
    if (one_of(key, kOpenaiTopLevel)) ++openai;
  }
  if (const json::Value* tools = member(doc, "tools"); tools != nullptr && tools->is_array()) {
    for (const json::Value& tool : tools->as_array()) {
      if (tool.get("input_schema") != nullptr) ++anthropic;
      if (is_string(tool.get("type"), "function") && tool.get("function") != nullptr) ++openai;
    }
  }
  for (const json::Value& m : member(doc, "messages")->as_array()) {
    if (one_of(m.get("role")->as_string(), kOpenaiRoles)) ++openai;
    if (m.get("tool_calls") != nullptr || m.get("tool_call_id") != nullptr) ++openai;
    const json::Value* content = m.get("content");
    if (content == nullptr || !content->is_array()) continue;
    for (const json::Value& block : content->as_array()) {
      const json::Value* type = block.get("type");
      if (type == nullptr || !type->is_string()) continue;
      if (one_of(type->as_string(), kAnthropicBlocks)) ++anthropic;
      if (one_of(type->as_string(), kOpenaiBlocks)) ++openai;
      if (type->as_string() == "image" && block.get("source") != nullptr) ++anthropic;
    }
  }
  if (anthropic != openai) {
    return anthropic > openai ? DetectedFormat::kAnthropicJson : DetectedFormat::kOpenaiJson;
  }
  return member(doc, "max_tokens") != nullptr ? DetectedFormat::kAnthropicJson
                                              : DetectedFormat::kOpenaiJson;
}

bool may_start_json(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || is_digit(c) || c == 't' || c == 'f' ||
         c == 'n';
}

std::optional<DetectedFormat> json_kind(std::string_view payload) {
  const std::string_view body = skip_space(payload);
  if (body.empty() || !may_start_json(body.front())) return std::nullopt;
  if (body.front() != '{') {
    if (json::validate(payload)) return DetectedFormat::kJson;
    return std::nullopt;
  }
  // Only an object that names "messages" can be a chat request: read it whole to look at its
  // members; any other document is only validated, which needs no tree.
  if (payload.find("\"messages\"") == std::string_view::npos) {
    if (json::validate(payload)) return DetectedFormat::kJson;
    return std::nullopt;
  }
  auto doc = json::parse(payload);
  if (!doc) return std::nullopt;
  if (doc->is_object() && is_chat_request(*doc)) return chat_kind(*doc);
  return DetectedFormat::kJson;
}

// At least two non-blank lines, each one JSON object or array (blank lines between them allowed).
bool is_json_lines(std::string_view payload) {
  size_t documents = 0;
  bool all = true;
  for_each_line(payload, [&](std::string_view line) {
    if (!all || is_blank(line)) return;
    const std::string_view body = skip_space(line);
    if ((body.front() != '{' && body.front() != '[') || !json::validate(line)) {
      all = false;
      return;
    }
    ++documents;
  });
  return all && documents >= 2;
}

// ---- Text kinds -----------------------------------------------------------------------------------

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool is_git_diff(std::string_view sample) {
  bool minus = false, plus = false;
  bool found = false;
  for_each_line(sample, [&](std::string_view line) {
    if (found) return;
    if (starts_with(line, "diff --git ")) found = true;
    else if (starts_with(line, "--- ")) minus = true, plus = false;
    else if (minus && starts_with(line, "+++ ")) plus = true;
    else if (plus && starts_with(line, "@@ -")) found = true;
    else minus = plus = false;
  });
  return found;
}

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 2023-05-15, 2023/05/15 (and 20230515T...).
bool iso_date_at(std::string_view s) {
  return digits_at(s, 0) == 4 && s.size() >= 10 && (s[4] == '-' || s[4] == '/') &&
         digits_at(s, 5) == 2 && s[7] == s[4] && digits_at(s, 8) == 2;
}

// 13:06:56 (also 9:05:03).
bool clock_at(std::string_view s) {
  const size_t h = digits_at(s, 0);
  return (h == 1 || h == 2) && s.size() > h + 5 && s[h] == ':' && digits_at(s, h + 1) == 2 &&
         s[h + 3] == ':' && digits_at(s, h + 4) == 2;
}

// Mar 27 13:06:56 (syslog), 17/May/2015 (common log format).
bool named_month_date_at(std::string_view s) {
  if (s.size() >= 7 && one_of(s.substr(0, 3), kMonths) && s[3] == ' ') {
    const std::string_view rest = skip_space(s.substr(4));
    const size_t d = digits_at(rest, 0);
    return (d == 1 || d == 2) && rest.size() > d + 1 && rest[d] == ' ' &&
           clock_at(rest.substr(d + 1));
  }
  const size_t d = digits_at(s, 0);
  return (d == 1 || d == 2) && s.size() >= d + 9 && s[d] == '/' &&
         one_of(s.substr(d + 1, 3), kMonths) && s[d + 4] == '/' && digits_at(s, d + 5) == 4;
}

// 1320279566.452687: seconds since 1970 (9 to 10 digits, 2001 onwards), a fraction optional.
bool epoch_at(std::string_view s) {
  const size_t d = digits_at(s, 0);
  if (d < 9 || d > 10) return false;
  return d == s.size() || s[d] == '.' || s[d] == ' ' || s[d] == '\t' || s[d] == ',';
}

// 83.149.9.216 followed by a space.
bool ipv4_at(std::string_view s) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t d = digits_at(s, i);
    if (d == 0 || d > 3) return false;
    i += d;
    if (part < 3) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i < s.size() && s[i] == ' ';
}

bool starts_with_time_stamp(std::string_view line) {
  std::string_view s = line;
  if (!s.empty() && (s.front() == '[' || s.front() == '<' || s.front() == '(')) {
    // "<34>" syslog priorities and brackets around the stamp.
    if (s.front() == '<') {
      const size_t close = s.find('>');
      if (close != std::string_view::npos && close < 5) s.remove_prefix(close + 1);
    } else {
      s.remove_prefix(1);
    }
  }
  return iso_date_at(s) || named_month_date_at(s) || clock_at(s) || epoch_at(s) || ipv4_at(line);
}

// The places where the fields of a line start or end (fields are separated by spaces).
std::vector<uint32_t> field_edges(std::string_view line) {
  std::vector<uint32_t> edges;
  for (size_t i = 0; i < line.size() && i < 4096; ++i) {
    const bool here = line[i] != ' ';
    const bool before = i > 0 && line[i - 1] != ' ';
    if (here && !before) edges.push_back(static_cast<uint32_t>(2 * i));  // a start
    if (!here && before) edges.push_back(static_cast<uint32_t>(2 * i + 1));  // an end
  }
  return edges;
}

// Whether two lines of at least three fields each share most of their field edges: columns that are
// aligned, to the left or to the right.
bool aligned(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() < 5 || b.size() < 5) return false;
  size_t shared = 0;
  for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] == b[j]) ++shared, ++i, ++j;
    else if (a[i] < b[j]) ++i;
    else ++j;
  }
  return shared * 2 >= std::min(a.size(), b.size()) && shared >= 4;
}

// A header line of a command's table: three or more words, each upper case (with %, _, -).
bool is_table_header(std::string_view line) {
  size_t words = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    size_t letters = 0;
    const size_t begin = i;
    while (i < line.size() && line[i] != ' ') {
      const char c = line[i];
      if (is_upper(c)) ++letters;
      else if (c != '%' && c != '_' && c != '-' && c != '/' && c != '+' && !is_digit(c))
        return false;
      ++i;
    }
    if (letters == 0 || i - begin > 16) return false;
    ++words;
  }
  return words >= 3;
}

// A compiler's or linter's finding: "path:line:col: ..." or "path:line: ...".
bool is_diagnostic(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > 200) return false;
  if (line.substr(0, colon).find(' ') != std::string_view::npos) return false;
  const size_t digits = digits_at(line, colon + 1);
  return digits > 0 && colon + 1 + digits < line.size() && line[colon + 1 + digits] == ':';
}

struct TextSignals {
  size_t lines = 0;           // non-blank lines that are not '#' comments
  size_t stamped = 0;         // of those, lines that start with a time stamp
  bool first_stamped = false;
  size_t aligned_lines = 0;   // lines in an aligned pair with the line before
  bool tool_framing = false;  // "total N", a table header, test runner verdicts
  size_t diagnostics = 0;     // "path:line:col:" findings
};

TextSignals text_signals(std::string_view sample) {
  TextSignals s;
  std::vector<uint32_t> previous;
  bool previous_counted = false;
  for_each_line(sample, [&](std::string_view line) {
    if (is_blank(line)) {
      previous.clear();
      return;
    }
    std::vector<uint32_t> edges = field_edges(line);
    if (aligned(previous, edges)) {
      s.aligned_lines += previous_counted ? 1 : 2;
      previous_counted = true;
    } else {
      previous_counted = false;
    }
    previous = std::move(edges);
    if (line.front() == '#') return;
    if (s.lines == 0) s.first_stamped = starts_with_time_stamp(line);
    ++s.lines;
    if (starts_with_time_stamp(line)) ++s.stamped;
    if (is_diagnostic(line)) ++s.diagnostics;
    if ((starts_with(line, "total ") && digits_at(line, 6) > 0) || is_table_header(line) ||
        starts_with(line, "=== RUN") || starts_with(line, "--- FAIL") ||
        starts_with(line, "--- PASS") || starts_with(line, "FAIL\t") || starts_with(line, "ok  \t"))
      s.tool_framing = true;
  });
  return s;
}

// The sample ends at a line end, so that its last line is whole.
std::string_view sample_of(std::string_view payload) {
  if (payload.size() <= kSampleBytes) return payload;
  const size_t cut = payload.rfind('\n', kSampleBytes);
  return payload.substr(0, cut == std::string_view::npos ? kSampleBytes : cut + 1);
}

}  // namespace

DetectedFormat detect_format(std::string_view payload) {
  if (!utf8::is_valid(payload)) return DetectedFormat::kPlainText;
  if (auto kind = json_kind(payload)) return *kind;
  if (is_json_lines(payload)) return DetectedFormat::kJsonLines;
  const std::string_view sample = sample_of(payload);
  if (is_git_diff(sample)) return DetectedFormat::kGitDiff;
  const TextSignals s = text_signals(sample);
  if (s.lines == 0) return DetectedFormat::kPlainText;
  if (s.stamped * 2 >= s.lines || (s.first_stamped && s.stamped * 10 >= s.lines))
    return DetectedFormat::kLog;
  const bool columns = s.aligned_lines >= 3 && s.aligned_lines * 4 >= s.lines;
  if (s.tool_framing || s.diagnostics >= 2 || columns)
    return DetectedFormat::kCommandOutput;
  return DetectedFormat::kPlainText;
}

InputFormat format_for(DetectedFormat detected) {
  switch (detected) {
    case DetectedFormat::kJson: return InputFormat::kJson;
    case DetectedFormat::kOpenaiJson: return InputFormat::kOpenaiJson;
    case DetectedFormat::kAnthropicJson: return InputFormat::kAnthropicJson;
    case DetectedFormat::kGitDiff: return InputFormat::kGitDiff;
    case DetectedFormat::kCommandOutput: return InputFormat::kCommandOutput;
    case DetectedFormat::kJsonLines:
    case DetectedFormat::kLog:
    case DetectedFormat::kPlainText: break;
  }
  return InputFormat::kPlainText;
}

}  // namespace nimbrel
