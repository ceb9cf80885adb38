// What kind of payload a byte string is, told from its content, for callers that do not declare a
// format.
//
// The kinds are finer than the declared formats: JSON lines and logs are kinds of their own, and
// each kind maps onto the declared format whose registry rows suit it (`format_for`). The test
// order decides between kinds that overlap:
//   1. "json": the whole payload is one JSON value; "openai_json" or "anthropic_json" when it is an
//      object whose "messages" is an array of objects with a "role" (a chat request), told apart by
//      the shapes only one of the two APIs uses (see detect.cpp).
//   2. "json_lines": at least two non-blank lines, each one JSON object or array.
//   3. "git_diff": a line "diff --git ...", or a "--- " line followed by a "+++ " line and a hunk
//      header "@@ -".
//   4. "log": most of the first lines start with a time stamp (ISO or syslog dates, bracketed dates,
//      epoch seconds) or an IPv4 address followed by a space.
//   5. "command_output": lines in aligned columns (a run of lines whose fields start at the same
//      places), the framing of common tools (ls's "total N", a table header of upper-case names,
//      test runners' verdicts), or findings of compilers and linters ("path:12:3: ...").
//   6. "plain_text": anything else, empty payloads and payloads that are not UTF-8 included.
// Only the first 64 KiB decide the text kinds 4 and 5; the JSON kinds read the whole payload.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "status.h"

namespace nimbrel {

enum class DetectedFormat : unsigned char {
  kJson, kOpenaiJson, kAnthropicJson, kJsonLines, kGitDiff, kLog, kCommandOutput, kPlainText,
};

inline constexpr std::array<std::string_view, 8> kDetectedFormatNames = {
    "json", "openai_json", "anthropic_json", "json_lines", "git_diff", "log", "command_output",
    "plain_text"};

inline std::string_view name(DetectedFormat f) {
  return kDetectedFormatNames[static_cast<size_t>(f)];
}

DetectedFormat detect_format(std::string_view payload);

// The declared format a detected kind is compressed as: JSON lines and logs as "plain_text".
InputFormat format_for(DetectedFormat detected);

}  // namespace nimbrel
