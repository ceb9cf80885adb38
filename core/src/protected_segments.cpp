/*
 * Extracts the parts of a payload that must survive verbatim, chosen by format. Chat JSON is
 * parsed to collect its system content and, when the policy asks, the last user message's content.
 * A diff yields its header lines. The switch in protected_segments picks one extractor per format.
 * A payload that fails to parse yields an empty list, not an error.
 */
#include "protected_segments.h"

#include "json/reader.h"
#include "json/writer.h"
#include "transforms/diff.h"
#include "transforms/lines.h"
#include "utf8/utf8.h"

namespace nimbrel {
namespace {

// True only when "role" exists, is a JSON string and equals `role` byte for byte; a missing or
// non-string role never matches.
bool has_role(const json::Value& message, std::string_view role) {
  const json::Value* r = message.get("role");
  return r != nullptr && r->is_string() && r->as_string() == role;
}

void append_content(const json::Value& message, std::vector<std::string>& out) {
  if (auto content = message_content_bytes(message)) out.push_back(std::move(*content));
}

// The content of the last message whose role is "user", if that message has one.
void append_last_user_content(const json::Array& messages, std::vector<std::string>& out) {
  // Walks from the end and stops at the first user message it finds, even when that message has no
  // "content"; an earlier user message is then not used in its place.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (has_role(*it, "user")) {
      append_content(*it, out);
      return;
    }
  }
}

std::vector<std::string> openai_segments(std::string_view bytes, const CompressionPolicy& policy) {
  std::vector<std::string> out;
  auto doc = json::parse(bytes);
  if (!doc) return out;
  const json::Value* messages = doc->get("messages");
  if (messages == nullptr || !messages->is_array()) return out;
  // Every system-role message counts, wherever it sits in the array, and all of them precede the
  // last user content in the list.
  for (const auto& message : messages->as_array())
    if (has_role(message, "system")) append_content(message, out);
  if (policy.protect_last_user_message) append_last_user_content(messages->as_array(), out);
  return out;
}

std::vector<std::string> anthropic_segments(std::string_view bytes,
                                            const CompressionPolicy& policy) {
  std::vector<std::string> out;
  auto doc = json::parse(bytes);
  if (!doc) return out;
  // A string system prompt is kept decoded and an array is kept as compact JSON; a "system" of any
  // other type contributes nothing.
  if (const json::Value* system = doc->get("system")) {
    if (system->is_string()) out.push_back(system->as_string());
    else if (system->is_array()) out.push_back(json::to_compact(*system));
  }
  const json::Value* messages = doc->get("messages");
  if (policy.protect_last_user_message && messages != nullptr && messages->is_array())
    append_last_user_content(messages->as_array(), out);
  return out;
}

// Each file and hunk header, with one line feed appended.
std::vector<std::string> diff_segments(std::string_view bytes) {
  std::vector<std::string> out;
  // Header lines are matched on the lossily decoded text, and each segment is built from that text
  // with one line feed added.
  const std::string text = utf8::decode_lossy(bytes);
  for_each_line(text, [&](std::string_view line) {
    if (!diff::is_header_line(line)) return;
    std::string segment;
    segment.reserve(line.size() + 1);
    segment.append(line);
    segment.push_back('\n');
    out.push_back(std::move(segment));
  });
  return out;
}

}  // namespace

std::optional<std::string> message_content_bytes(const json::Value& message) {
  const json::Value* content = message.get("content");
  if (content == nullptr) return std::nullopt;
  // String content is returned decoded, not in its escaped JSON spelling; any other kind, such as
  // an array of content blocks, is re-serialized compactly.
  if (content->is_string()) return content->as_string();
  return json::to_compact(*content);
}

std::vector<std::string> protected_segments(std::string_view bytes, InputFormat format,
                                            const CompressionPolicy& policy) {
  switch (format) {
    case InputFormat::kOpenaiJson: return openai_segments(bytes, policy);
    case InputFormat::kAnthropicJson: return anthropic_segments(bytes, policy);
    case InputFormat::kGitDiff: return diff_segments(bytes);
    default: return {};
  }
}

}  // namespace nimbrel
