#include "runner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec.h"
#include "modes.h"
#include "pipeline_test_support.h"

namespace nimbrel {
namespace {

using testing::ByteEstimator;
using testing::WordEstimator;

const WordEstimator kWords;
const ByteEstimator kBytes;

std::string repeated(std::string_view line, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += line;
  return s;
}

std::string uniform_records(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += "{\"identifier\": " + std::to_string(i) + ", \"description\": \"item\"}";
  }
  return s + "]";
}

std::string worker_log(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i)
    s += "worker " + std::to_string(i) + " finished job " + std::to_string(1000 + i) + " in " +
         std::to_string(i * 7) + " ms\n";
  return s;
}

std::string json_lines(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i)
    s += R"({"level":"info","worker":)" + std::to_string(i) + R"(,"msg":"job finished"})" + "\n";
  return s;
}

// One payload per registry row on which that row, run alone, is applied.
struct RowCase {
  TransformKind kind;
  InputFormat format;
  TaskScope scope;
  std::string payload;
  const TokenEstimator* estimator;
  // How `decode` reads the output when the row is reversible; nothing for a row that drops data.
  std::optional<codec::DecodeFormat> decoded_as;
};

std::vector<RowCase> row_cases() {
  using F = InputFormat;
  using S = TaskScope;
  using D = codec::DecodeFormat;
  const std::string context = repeated(" an unchanged line of context\n", 2);
  const std::string hunk = std::string("@@ -1,9 +1,9 @@\n") + context +
                           "-return compute(alpha, beta, gamma, delta);\n"
                           "+return compute(alpha, beta, gamma, delta, epsilon);\n" +
                           context;
  // The same long value five times: the dictionary writes it once.
  const std::string tags = std::string("[") +
                           repeated(R"({"tag":"some-long-tag-value-that-repeats"},)", 5) + "1]";
  const std::string log_run = std::string("start\n") +
                              repeated("the same long line of log text\n", 4) + "end\n";
  return {
      {TransformKind::kJsonMinify, F::kJson, S::kAll, "{\n  \"a\": 1,\n  \"b\": [1, 2]\n}", &kBytes,
       D::kJson},
      {TransformKind::kJsonFieldFold, F::kJson, S::kAll, uniform_records(20), &kBytes, D::kJson},
      {TransformKind::kJsonValueDict, F::kJson, S::kAll, tags, &kBytes, D::kJson},
      {TransformKind::kSchemaCompaction, F::kOpenaiJson, S::kAll,
       R"({"messages":[],"tools":[{"name":"f","examples":["a1 a2 a3 a4 a5 a6","b1 b2 b3 b4 b5 b6"]}]})",
       &kWords, std::nullopt},
      {TransformKind::kLogFieldFold, F::kPlainText, S::kAll, worker_log(30), &kBytes, D::kText},
      {TransformKind::kLogCompaction, F::kPlainText, S::kGeneral, log_run, &kBytes, std::nullopt},
      {TransformKind::kDiffCompaction, F::kGitDiff, S::kCodeReview, hunk, &kBytes, std::nullopt},
      // The readable forms: their decoders are the engine's, not the codec's.
      {TransformKind::kJsonLinesTable, F::kPlainText, S::kAll, json_lines(10), &kBytes,
       std::nullopt},
      {TransformKind::kJsonKeyedFold, F::kJson, S::kAll,
       R"({"u1":{"name":"ann","age":31},"u2":{"name":"bob","age":27},"u3":{"name":"cy","age":40}})",
       &kBytes, std::nullopt},
      {TransformKind::kToonTables, F::kJson, S::kAll, uniform_records(20), &kBytes, std::nullopt},
      {TransformKind::kLogTemplates, F::kPlainText, S::kAll, worker_log(30), &kBytes, std::nullopt},
      {TransformKind::kAlignedColumns, F::kCommandOutput, S::kAll,
       repeated("root            1     0.0  /sbin/init\n", 10), &kBytes, std::nullopt},
  };
}

// Every row, run alone through the runner under the largest ceilings: it is applied, its output
// holds a frame that decoding expands exactly when the row names its frames (so the engine never
// warns about its own frames, nor misses a payload's), and a reversible row's output decodes to
// what the payload itself decodes to.
TEST(RegistryRows, AppliedOutputHoldsExactlyTheFramesItsRowNames) {
  const std::vector<RowCase> cases = row_cases();
  ASSERT_EQ(cases.size(), kModeTable.size()) << "every row needs its case";
  for (const RowCase& c : cases) {
    const ModeEntry& row = kModeTable[static_cast<size_t>(c.kind)];
    SCOPED_TRACE(row.id());
    CompressionPolicy policy;
    policy.preset = Preset::kAggressive;
    policy.task_scope = c.scope;
    const std::vector<std::string> segments;
    const RunContext ctx{policy, c.format, *c.estimator, segments, std::nullopt};
    WorkState state{c.payload, c.estimator->count_bytes(c.payload), {}, {}, {}, {}};
    run_transform_entry(row, ctx, state, false);

    ASSERT_EQ(state.transforms.size(), 1u);
    ASSERT_EQ(state.transforms[0].status, TransformStatus::kApplied) << state.work;
    EXPECT_EQ(row.frames != nullptr, !codec::foreign_frame_keys(state.work, {}).empty())
        << state.work;
    EXPECT_TRUE(codec::foreign_frame_keys(state.work, own_frames(state.transforms)).empty());
    if (c.decoded_as) {
      auto output = codec::decode(state.work, *c.decoded_as);
      auto payload = codec::decode(c.payload, *c.decoded_as);
      ASSERT_TRUE(output.has_value() && payload.has_value());
      EXPECT_EQ(*output, *payload);
    }
  }
}

}  // namespace
}  // namespace nimbrel
