// The companion engine: the choice among alternatives, the record of it, and decoding of every
// output, "auto" above all (where text that happens to parse as TOON must stay text).
#include "engine.h"

#include <gtest/gtest.h>

#include <string>

#include "budget.h"
#include "pipeline.h"
#include "transforms/aligned_columns.h"

namespace nimbrel {
namespace {

CompressionPolicy balanced() {
  CompressionPolicyBuilder builder;
  builder.enabled(engine::default_enabled());
  auto built = std::move(builder).build();
  EXPECT_TRUE(built.has_value());
  return *built;
}

engine::Output run(std::string payload, std::optional<InputFormat> format,
                   engine::EncodingChoice encoding = engine::EncodingChoice::kAuto) {
  auto out = engine::compress({std::move(payload), format, balanced(), encoding});
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return std::move(*out);
}

constexpr std::string_view kRows =
    R"([{"id":1,"name":"alpha","ok":true},{"id":2,"name":"beta","ok":false},)"
    R"({"id":3,"name":"gamma","ok":true},{"id":4,"name":"delta","ok":true}])";

TEST(EngineCompress, KeepsTheCheapestAndRecordsEveryAlternative) {
  const engine::Output out = run(std::string(kRows), InputFormat::kJson);
  ASSERT_GE(out.choice.tried.size(), 2u);  // the preset's rows as JSON and as TOON at least
  EXPECT_EQ(out.choice.tried.front().form, engine::kPresetForms);
  uint64_t fewest = UINT64_MAX;
  for (const engine::Tried& t : out.choice.tried) fewest = std::min(fewest, t.tokens);
  EXPECT_EQ(out.result.report.compressed_tokens, fewest);
  EXPECT_FALSE(out.choice.detected.has_value());
  const json::Value record = engine::to_json(out.choice);
  EXPECT_TRUE(record.get("detected_format")->is_null());
  EXPECT_EQ(record.get("form")->as_string(), out.choice.form);
}

TEST(EngineCompress, NeverWorseThanThePipelineAlone) {
  for (Preset preset : {Preset::kConservative, Preset::kBalanced}) {
    CompressionPolicy policy = balanced();
    policy.preset = preset;
    auto spec = compress({std::string(kRows), InputFormat::kJson}, policy);
    auto ours = engine::compress({std::string(kRows), InputFormat::kJson, policy,
                                  engine::EncodingChoice::kJson});
    ASSERT_TRUE(spec && ours);
    EXPECT_LE(ours->result.report.compressed_tokens, spec->report.compressed_tokens);
  }
}

TEST(EngineCompress, DetectsWhatWasNotDeclared) {
  const engine::Output out = run(std::string(kRows), std::nullopt);
  ASSERT_TRUE(out.choice.detected.has_value());
  EXPECT_EQ(*out.choice.detected, DetectedFormat::kJson);
  EXPECT_EQ(out.choice.format, InputFormat::kJson);
}

// Data that spells the keyed fold's marks is written as plain TOON, which decodes as TOON.
TEST(EngineCompress, DataThatSpellsAFormsMarksComesBack) {
  const std::string doc = R"({"rows":[{"@key":"a","x:float":1},{"@key":"b","x:float":2}]})";
  const engine::Output out = run(doc, InputFormat::kJson, engine::EncodingChoice::kToon);
  EXPECT_EQ(out.result.report.output_encoding, "toon");
  auto back = engine::decode(out.result.output, codec::DecodeFormat::kAuto);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, doc);
}

// Plain TOON of the data runs only where the keyed fold, which writes the same tables narrower,
// declined.
TEST(EngineCompress, PlainToonOfTheDataRunsOnlyWhereTheKeyedFoldDeclined) {
  auto forms_tried = [](const engine::Output& out) {
    std::vector<std::string> forms;
    for (const engine::Tried& t : out.choice.tried) forms.push_back(t.form);
    return forms;
  };
  const engine::Output plain = run(std::string(kRows), InputFormat::kJson);
  EXPECT_EQ(forms_tried(plain),
            (std::vector<std::string>{"nimbrel", "nimbrel", "json_keyed_fold"}));
  const engine::Output marked =
      run(R"([{"@key":"a","x":1},{"@key":"b","x":2}])", InputFormat::kJson);
  EXPECT_EQ(forms_tried(marked), (std::vector<std::string>{"nimbrel", "nimbrel", "toon_tables"}));
}

TEST(EngineCompress, ToonIsRefusedForText) {
  auto out = engine::compress({"a\nb\n", InputFormat::kPlainText, balanced(),
                               engine::EncodingChoice::kToon});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "TOON encoding is only valid for generic JSON input");
}

TEST(EngineDecode, AutoTellsToonFromTextThatParsesAsToon) {
  using codec::DecodeFormat;
  // What the engine writes as TOON decodes to JSON...
  const engine::Output out = run(std::string(kRows), InputFormat::kJson,
                                 engine::EncodingChoice::kToon);
  auto back = engine::decode(out.result.output, DecodeFormat::kAuto);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, kRows);
  // ...while text that is not exactly the engine's TOON stays text.
  for (std::string_view text : {"name: widget\nversion: 2\n", "plain words\n", "",
                                "\n\n", "[not, json\n"}) {
    auto same = engine::decode(text, DecodeFormat::kAuto);
    ASSERT_TRUE(same.has_value()) << text;
    EXPECT_EQ(*same, text);
  }
  auto json = engine::decode(R"({"__nb_cols__":["a"],"__nb_rows__":[[1],[2]]})", DecodeFormat::kAuto);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"([{"a":1},{"a":2}])");
  EXPECT_FALSE(engine::decode("\xff", DecodeFormat::kAuto).has_value());
}

// A text that starts like a form's output, the engine's own output among them, is left as it is by
// the preset's rows; whatever the engine keeps must still decode back to that very text.
TEST(EngineDecode, TextThatStartsLikeAFormComesBackExactly) {
  using codec::DecodeFormat;
  std::string ps = "USER       PID %CPU COMMAND\n";
  std::string log;
  std::string ndjson;
  for (int i = 0; i < 30; ++i) {
    ps += "root     " + std::to_string(1000 + i) + "  0.0 /usr/bin/worker --id " +
          std::to_string(i) + "\n";
    log += "2024-05-01 10:00:" + std::to_string(10 + i) + " INFO request " + std::to_string(i * 7) +
           " served in " + std::to_string(i % 9) + " ms\n";
    ndjson += R"({"id":)" + std::to_string(i) + R"(,"name":"n)" + std::to_string(i) + "\"}\n";
  }
  std::vector<std::string> texts = {
      "#log_templates: 1 templates, 0 values, fields split by spaces\n#T1 hello {}\n%1 world\n",
      "#jsonl-table id name\n1 a\n",
      "#jsonl-columns\nid: 1 2\n",
      std::string(aligned_columns::kMarker) + "\n#columns 1 rows: <0\n\\x\n",
      "a\n b\n c: 1\n",
  };
  for (const std::string& source : {ps, log, ndjson}) {
    const engine::Output first = run(source, InputFormat::kPlainText);
    ASSERT_NE(first.result.output, source) << "expected a form to apply";
    texts.push_back(first.result.output);
  }
  for (const std::string& text : texts) {
    for (InputFormat format : {InputFormat::kPlainText, InputFormat::kCommandOutput}) {
      const engine::Output out = run(text, format);
      for (DecodeFormat how : {DecodeFormat::kAuto, DecodeFormat::kText}) {
        auto back = engine::decode(out.result.output, how);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, text) << out.choice.form;
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel
