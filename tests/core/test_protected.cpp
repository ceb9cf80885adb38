/*
 * Tests protected_segments, which returns an ordered list of text segments taken from a request
 * body for a given input format and policy. It also tests message_content_bytes, which renders the
 * content of one message. The parameterised suite compares the exact segment list for each format,
 * with protect_last_user_message on or off. Segments come only from OpenAI JSON, Anthropic JSON
 * and git diffs; every other format yields an empty list. Malformed or mistyped input also yields
 * an empty list instead of an error.
 */
#include "protected_segments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.h"

namespace nimbrel {
namespace {

using Segs = std::vector<std::string>;

// Only the last-user flag differs from a default policy.
CompressionPolicy policy_with(bool protect_last_user) {
  CompressionPolicy p;
  p.protect_last_user_message = protect_last_user;
  return p;
}

// expected is the exact ordered list, so both extra and missing segments fail.
struct Case {
  const char* name;
  InputFormat format;
  std::string bytes;
  bool protect_last_user;
  Segs expected;
};

class ProtectedSegments : public ::testing::TestWithParam<Case> {};

TEST_P(ProtectedSegments, Extracts) {
  const Case& c = GetParam();
  EXPECT_EQ(protected_segments(c.bytes, c.format, policy_with(c.protect_last_user)), c.expected);
}

// Holds two system messages and three user turns. Only the final user turn is taken, with its JSON
// escapes decoded into a quote and a newline. u1, u2 and the assistant turn are left out.
const std::string kOpenai = R"({"model":"m","messages":[
  {"role":"system","content":"be brief"},
  {"role":"user","content":"u1"},
  {"role":"assistant","content":"a1"},
  {"role":"user","content":"u2"},
  {"role":"system","content":"second system"},
  {"role":"user","content":"last \"user\"\nturn"}]})";

using F = InputFormat;

// String content is decoded. Other content is re-serialised compactly, so 1.50 becomes 1.5 and
// white space is dropped. Roles must match exactly, so "System" and "user " do not count. A last
// user turn without content protects nothing, even when an earlier user turn has content. An
// Anthropic string system is taken and an array system is re-serialised, while a number system is
// ignored. Diff lines lose their CR and end in "\n", but a final CR with no LF is kept. "---x",
// bare "+++" and "diff --gi" are not matched, while a bare "@@" is. Invalid UTF-8 bytes are
// replaced.
INSTANTIATE_TEST_SUITE_P(
    Formats, ProtectedSegments,
    ::testing::Values(
        Case{"openai_two_system_last_user", F::kOpenaiJson, kOpenai, true,
             {"be brief", "second system", "last \"user\"\nturn"}},
        Case{"openai_without_last_user", F::kOpenaiJson, kOpenai, false,
             {"be brief", "second system"}},
        Case{"openai_parts_array", F::kOpenaiJson,
             R"({"messages":[{"role":"user","content":[ {"type":"text", "text":"hi"} ]}]})", true,
             {R"([{"type":"text","text":"hi"}])"}},
        Case{"openai_object_and_number_content", F::kOpenaiJson,
             R"({"messages":[{"role":"system","content":{"b":1.50}},{"role":"system","content":7}]})",
             true, {R"({"b":1.5})", "7"}},
        Case{"openai_missing_content_and_wrong_case", F::kOpenaiJson,
             R"({"messages":[{"role":"system"},{"role":"System","content":"x"},{"role":"user"},)"
             R"({"role":"user ","content":"y"}]})",
             true, {}},
        Case{"openai_last_user_without_content_protects_nothing", F::kOpenaiJson,
             R"({"messages":[{"role":"user","content":"earlier"},{"role":"user"}]})", true, {}},
        Case{"openai_role_not_string", F::kOpenaiJson,
             R"({"messages":[{"role":["system"],"content":"x"},"not an object",3]})", true, {}},
        Case{"openai_messages_not_array", F::kOpenaiJson,
             R"({"messages":{"role":"system","content":"x"}})", true, {}},
        Case{"openai_root_array", F::kOpenaiJson, R"([{"role":"system","content":"x"}])", true, {}},
        Case{"openai_unparsable", F::kOpenaiJson, R"({"messages":[)", true, {}},
        Case{"openai_escapes_decoded", F::kOpenaiJson,
             R"({"messages":[{"role":"system","content":"caf\u00e9 \ud83d\ude00"}]})", true,
             {"caf\xc3\xa9 \xf0\x9f\x98\x80"}},
        Case{"anthropic_string_system", F::kAnthropicJson,
             R"({"system":"sys","messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}]})",
             true, {"sys", "a"}},
        Case{"anthropic_array_system", F::kAnthropicJson,
             R"({"system":[ {"type":"text","text":"s"} ],"messages":[]})", true,
             {R"([{"type":"text","text":"s"}])"}},
        Case{"anthropic_number_system", F::kAnthropicJson,
             R"({"system":5,"messages":[{"role":"user","content":"q"}]})", true, {"q"}},
        Case{"anthropic_without_last_user", F::kAnthropicJson,
             R"({"system":"sys","messages":[{"role":"user","content":"q"}]})", false, {"sys"}},
        Case{"anthropic_messages_not_array", F::kAnthropicJson,
             R"({"system":"sys","messages":"q"})", true, {"sys"}},
        Case{"git_diff_headers", F::kGitDiff,
             "diff --git a/x b/x\r\nindex 1..2\r\n--- a/x\r\n+++ b/x\r\n@@ -1 +1 @@\r\n-a\r\n+b\r\n"
             "@@\r\ndiff --gi\n---x\n+++\n@@ tail",
             true,
             {"diff --git a/x b/x\n", "--- a/x\n", "+++ b/x\n", "@@ -1 +1 @@\n", "@@\n",
              "@@ tail\n"}},
        Case{"git_diff_final_cr_kept", F::kGitDiff, "@@ x\r", true, {"@@ x\r\n"}},
        Case{"git_diff_invalid_utf8", F::kGitDiff, "--- a/\xff\n", true,
             {"--- a/\xef\xbf\xbd\n"}},
        Case{"json_has_none", F::kJson, R"({"system":"s","messages":[]})", true, {}},
        Case{"plain_text_has_none", F::kPlainText, "diff --git a b\n@@\n", true, {}},
        Case{"auto_has_none", F::kAuto, R"({"messages":[{"role":"system","content":"x"}]})", true,
             {}},
        Case{"command_output_has_none", F::kCommandOutput, "@@\n", true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers content shapes. String content comes back decoded. Any other present value, null
// included, comes back as compact JSON. A missing content member or a non-object message gives
// nullopt.
TEST(MessageContentBytes, ShapesOfContent) {
  struct C {
    const char* message;
    std::optional<std::string> expected;
  };
  const C cases[] = {
      {R"({"content":"a\tb"})", "a\tb"},
      {R"({"content":[1, {"x" : "y"}]})", R"([1,{"x":"y"}])"},
      {R"({"content":null})", "null"},
      {R"({"content":""})", ""},
      {R"({"role":"user"})", std::nullopt},
      {R"("content")", std::nullopt},
      {R"(["content"])", std::nullopt},
  };
  for (const C& c : cases) {
    // Every input here is valid JSON, so this assertion only guards the reader.
    auto v = json::parse(c.message);
    ASSERT_TRUE(v.has_value());
    // The message text is streamed so a failing shape can be identified.
    EXPECT_EQ(message_content_bytes(*v), c.expected) << c.message;
  }
}

}  // namespace
}  // namespace nimbrel
