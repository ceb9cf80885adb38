// The parts of a payload that must reach the model verbatim.
//
// For a chat request these are the system instructions and, by default, the latest user turn; for a
// diff, its file and hunk headers. The runner extracts them once per call from the redacted payload.
// Every candidate output must still contain each segment literally, and their joint token count is
// the protected floor, the smallest output a token target may ask for.
//
// A string content is protected in its decoded form. Text that JSON must write with escapes (line
// breaks, tabs, quotes, backslashes, other control characters) therefore never occurs literally in a
// JSON output, so every transform of such a payload fails the presence check and is rolled back.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "budget.h"
#include "json/value.h"
#include "status.h"

namespace nimbrel {

// The segments of `bytes` for its declared format, in extraction order. Never fails: a payload that
// does not parse, and every format without protected parts, yields an empty list. Reads only
// `protect_last_user_message` from the policy.
std::vector<std::string> protected_segments(std::string_view bytes, InputFormat format,
                                            const CompressionPolicy& policy);

// The content of one chat message: a string content as its decoded UTF-8 text, any other content as
// its compact JSON text; nothing when `message` is not an object or has no "content".
std::optional<std::string> message_content_bytes(const json::Value& message);

}  // namespace nimbrel
