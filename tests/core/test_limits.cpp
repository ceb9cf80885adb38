// Nesting limits: every entry point that reads JSON or TOON accepts 128 levels of arrays and
// objects and refuses anything deeper with the reader's own error, wrapped in the entry point's
// message; nothing recurses without bound. Every check runs on a thread with a small stack, so a
// recursion that the limit does not bound overflows there and crashes the test instead of passing
// on the main thread's large stack.

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "budget.h"
#include "codec.h"
#include "input.h"
#include "json/reader.h"
#include "json/writer.h"
#include "pipeline.h"
#include "protected_segments.h"
#include "retrieval_reference.h"
#include "retrieval_store.h"
#include "safety.h"
#include "token_estimator.h"
#include "toon/toon.h"
#include "transforms/json.h"
#include "transforms/json_dict.h"
#include "transforms/json_fold.h"
#include "transforms/json_prune.h"
#include "transforms/log_fold.h"
#include "transforms/schema.h"

namespace nimbrel {
namespace {

constexpr int kLimit = 128;
// Deep enough that any recursion over it overflows the small stack below.
constexpr int kHostile = 1000000;
// Comfortably above what 128 levels (and a frame expanded to twice that) need, far below what an
// unbounded recursion over kHostile levels needs. AddressSanitizer's redzones make frames several
// times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSmallStack = size_t{4} << 20;
#else
constexpr size_t kSmallStack = size_t{1} << 20;
#endif

// Runs `body` to completion on a thread with a kSmallStack stack.
void on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// ---- Documents of a given nesting depth ----------------------------------------------------------

struct Shape {
  const char* name;
  std::string (*json)(int depth);
};

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(int depth) {
  std::string s;
  for (int i = 1; i < depth; ++i) s += "{\"a\":";
  return s + "{}" + std::string(depth - 1, '}');
}

// Arrays and objects in turn, the way real documents nest: [{"k":[{"k":...}]}].
std::string nested_mixed(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    bool array = i % 2 == 0;
    open += array ? "[" : "{\"k\":";
    close += array ? ']' : '}';
  }
  return open + "7" + std::string(close.rbegin(), close.rend());
}

const Shape kShapes[] = {
    {"arrays", nested_arrays}, {"objects", nested_objects}, {"mixed", nested_mixed}};

// TOON text of nested_objects(depth): the root object, then one "a:" member per level.
std::string toon_nested_objects(int depth) {
  std::string s;
  for (int level = 0; level + 1 < depth; ++level) {
    if (level > 0) s += '\n';
    s += std::string(2 * level, ' ') + "a:";
  }
  return s;
}

// TOON text of nested_arrays(depth), depth >= 2: a root array header, then one list item per level.
std::string toon_nested_arrays(int depth) {
  std::string s = "[1]:";
  for (int level = 1; level < depth; ++level)
    s += "\n" + std::string(2 * level, ' ') + (level + 1 < depth ? "- [1]:" : "- [0]:");
  return s;
}

std::string reader_message(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? "unexpected success" : parsed.error().message();
}

// The message of a failed result, or a marker text for a success.
template <typename R>
std::string error_of(const R& r) {
  if (r) return "unexpected success";
  return r.error().message;
}

CompressionPolicy policy_with(Encoding encoding = Encoding::kJson, bool lossy = false) {
  CompressionPolicy policy;
  policy.encoding = encoding;
  policy.lossy = lossy;
  policy.inspect_only = lossy;  // an inspection keeps the lossy stage off the disk
  return policy;
}

const InputFormat kJsonFormats[] = {InputFormat::kJson, InputFormat::kOpenaiJson,
                                    InputFormat::kAnthropicJson};
const InputFormat kTextFormats[] = {InputFormat::kAuto, InputFormat::kPlainText,
                                    InputFormat::kCommandOutput, InputFormat::kGitDiff};

}  // namespace

// ---- JSON ----------------------------------------------------------------------------------------

TEST(NestingLimit, TheReaderAcceptsExactly128Levels) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    on_small_stack([&] {
      EXPECT_TRUE(json::parse(shape.json(kLimit)).has_value());
      EXPECT_TRUE(json::validate(shape.json(kLimit)).has_value());
      for (int depth : {kLimit + 1, kHostile}) {
        auto parsed = json::parse(shape.json(depth));
        ASSERT_FALSE(parsed.has_value()) << depth;
        auto validated = json::validate(shape.json(depth));
        ASSERT_FALSE(validated.has_value()) << depth;
        EXPECT_EQ(validated.error().message(), parsed.error().message());
      }
    });
  }
}

TEST(NestingLimit, EveryJsonEntryPointRefusesDeeperInputWithTheReadersError) {
  ByteHeuristicEstimator estimator;
  for (const Shape& shape : kShapes) {
    for (int depth : {kLimit + 1, kHostile}) {
      SCOPED_TRACE(std::string(shape.name) + " " + std::to_string(depth));
      on_small_stack([&] {
        const std::string text = shape.json(depth);
        const std::string reader = reader_message(text);

        auto minified = json::minify_json(text);
        ASSERT_FALSE(minified.has_value());
        EXPECT_EQ(minified.error().message(), reader);
        EXPECT_EQ(error_of(json_fold::fold_json(text)), "invalid json: " + reader);
        EXPECT_EQ(error_of(json_fold::unfold_json(text)), "invalid json: " + reader);
        EXPECT_EQ(error_of(json_dict::dict_json(text)), reader);
        EXPECT_EQ(error_of(json_dict::undict_json(text)), "invalid json: " + reader);
        EXPECT_EQ(error_of(schema::compact_schema(text, 1)), "invalid json: " + reader);
        EXPECT_FALSE(json_fold::round_trips(text, text));
        EXPECT_FALSE(json_dict::round_trips(text, text));

        json_prune::LossyOptions options;
        options.keep_ratio = 0.5;
        auto pruned = json_prune::prune(text, options, estimator);
        ASSERT_FALSE(pruned.has_value());
        EXPECT_EQ(pruned.error().message(), reader);

        EXPECT_FALSE(json_still_valid(text));
        EXPECT_TRUE(protected_segments(text, InputFormat::kOpenaiJson, CompressionPolicy{}).empty());
        EXPECT_FALSE(decode_entry_meta(text).has_value());
        if (text.front() == '{') {
          EXPECT_EQ(error_of(parse_retrieval_reference(text)),
                    "invalid retrieval JSON marker: " + reader);
        }

        EXPECT_EQ(error_of(codec::encode_toon(text)), "invalid JSON for TOON encoding: " + reader);
        EXPECT_EQ(error_of(codec::decode_json(text)),
                  "invalid Nimbrel JSON frame: invalid json: " + reader);
        EXPECT_EQ(error_of(codec::decode(text, codec::DecodeFormat::kJson)),
                  "invalid Nimbrel JSON frame: invalid json: " + reader);
        EXPECT_EQ(error_of(codec::decode(text, codec::DecodeFormat::kAuto)),
                  "cannot detect encoded input; pass --from json, toon, or text");

        // Folded log text whose template line is too deep is not folded log text.
        std::string folded = "__nb_logfold1__\n" + text + "\n0";
        EXPECT_EQ(log_fold::unfold_log(folded), folded);
      });
    }
  }
}

TEST(NestingLimit, CompressRefusesDeeperJsonAndPassesDeepTextThrough) {
  ByteHeuristicEstimator estimator;
  for (const Shape& shape : kShapes) {
    for (int depth : {kLimit + 1, kHostile}) {
      SCOPED_TRACE(std::string(shape.name) + " " + std::to_string(depth));
      on_small_stack([&] {
        const std::string text = shape.json(depth);
        const std::string reader = reader_message(text);
        for (InputFormat format : kJsonFormats) {
          for (bool lossy : {false, true}) {
            auto out = compress_with_estimator(CompressionInput{text, format},
                                               policy_with(Encoding::kJson, lossy), estimator);
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().kind, ErrorKind::kInvalidInput);
            EXPECT_EQ(out.error().message, "invalid JSON: " + reader);
          }
        }
        // Declared as text, the same bytes are never parsed: redaction only, or a log fold.
        for (InputFormat format : kTextFormats) {
          auto out = compress_with_estimator(CompressionInput{text, format}, policy_with(), estimator);
          ASSERT_TRUE(out.has_value()) << out.error().message;
          EXPECT_EQ(out->output, text);
        }
      });
    }
  }
}

TEST(NestingLimit, CompressHandles128LevelsInEveryMode) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    on_small_stack([&] {
      const std::string text = shape.json(kLimit);
      auto source = json::parse(text);
      ASSERT_TRUE(source.has_value());
      for (InputFormat format : kJsonFormats) {
        for (bool lossy : {false, true}) {
          auto out = compress(CompressionInput{text, format}, policy_with(Encoding::kJson, lossy));
          ASSERT_TRUE(out.has_value()) << out.error().message;
          auto decoded = codec::decode_json(out->output);
          ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
          auto back = json::parse(*decoded);
          ASSERT_TRUE(back.has_value());
          EXPECT_TRUE(json::equals(*source, *back));
        }
      }
      auto toon = compress(CompressionInput{text, InputFormat::kJson}, policy_with(Encoding::kToon));
      ASSERT_TRUE(toon.has_value()) << toon.error().message;
      auto decoded = codec::decode(toon->output, codec::DecodeFormat::kToon);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      auto back = json::parse(*decoded);
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(json::equals(*source, *back));
    });
  }
}

// ---- TOON ----------------------------------------------------------------------------------------

TEST(NestingLimit, TheToonDecoderAcceptsExactly128Levels) {
  struct ToonShape {
    const char* name;
    std::string (*toon)(int depth);
    std::string (*json)(int depth);
  };
  const ToonShape shapes[] = {{"objects", toon_nested_objects, nested_objects},
                              {"arrays", toon_nested_arrays, nested_arrays}};
  for (const ToonShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    on_small_stack([&] {
      // The hand-written texts are what the encoder writes for these documents.
      auto source = json::parse(shape.json(kLimit));
      ASSERT_TRUE(source.has_value());
      auto encoded = toon::encode(*source);
      ASSERT_TRUE(encoded.has_value()) << encoded.error().message;
      EXPECT_EQ(*encoded, shape.toon(kLimit));

      auto decoded = toon::decode(shape.toon(kLimit));
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      EXPECT_TRUE(json::equals(*decoded, *source));

      // Indentation makes TOON depth quadratic in size; 1000 levels is already 1 MB.
      for (int depth : {kLimit + 1, 1000}) {
        SCOPED_TRACE(depth);
        const std::string text = shape.toon(depth);
        auto refused = toon::decode(text);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().description, "nesting deeper than 128 levels");
        EXPECT_EQ(error_of(codec::decode(text, codec::DecodeFormat::kToon)),
                  "invalid TOON: " + refused.error().message());
        EXPECT_EQ(error_of(codec::decode(text, codec::DecodeFormat::kAuto)),
                  "cannot detect encoded input; pass --from json, toon, or text");
      }
    });
  }
}

TEST(NestingLimit, TheToonEncoderRefusesValuesDeeperThan128Levels) {
  on_small_stack([] {
    auto value = json::parse(nested_arrays(kLimit));
    ASSERT_TRUE(value.has_value());
    json::Array wrapper;
    wrapper.push_back(std::move(*value));
    auto refused = toon::encode(json::Value(std::move(wrapper)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "nesting deeper than 128 levels");
  });
}

// ---- Frames that expand past the limit -----------------------------------------------------------

// A dictionary frame is read within the limit but its references copy entries into place, so a
// hand-made frame can expand to about twice the limit. The engine never writes such a frame (its own
// frames are re-read before they are accepted); decoding one must still finish without trouble.
TEST(NestingLimit, ADictionaryFrameThatExpandsPastTheLimitDecodesWithoutOverflow) {
  on_small_stack([] {
    const int inner = kLimit - 3;  // the entry, inside "__nb_dict__":[...]
    const int outer = kLimit - 2;  // arrays around the reference, inside "__nb_data__"
    std::string frame = "{\"__nb_dict__\":[" + nested_arrays(inner) + "],\"__nb_data__\":" +
                        std::string(outer, '[') + "{\"__nb_ref__\":0}" + std::string(outer, ']') +
                        "}";
    ASSERT_TRUE(json::validate(frame).has_value());
    auto decoded = codec::decode(frame, codec::DecodeFormat::kJson);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, nested_arrays(inner + outer));
  });
}

}  // namespace nimbrel
