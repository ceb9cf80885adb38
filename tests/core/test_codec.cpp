// The output codec: TOON output with its proof, and decoding of every output back to plain data.

#include <gtest/gtest.h>

#include <string>

#include "codec.h"
#include "json/reader.h"
#include "json/writer.h"
#include "toon/toon.h"
#include "transforms/json_dict.h"
#include "transforms/json_fold.h"
#include "transforms/log_fold.h"

using nimbrel::ErrorKind;
using nimbrel::codec::decode;
using nimbrel::codec::DecodeFormat;
using nimbrel::codec::encode_toon;

namespace {

// The error of a call that must fail, as "kind:message" for compact comparisons.
template <typename R>
std::string failure(const R& r) {
  if (r) return "unexpected success: " + *r;
  const char* kind = r.error().kind == ErrorKind::kInvalidInput ? "invalid_input"
                     : r.error().kind == ErrorKind::kInternal   ? "internal"
                                                                 : "other";
  return std::string(kind) + ":" + r.error().message;
}

std::string reader_message(std::string_view json) { return nimbrel::json::parse(json).error().message(); }

const char kLog[] = "GET /a/12 200\nGET /a/13 200\nGET /a/14 404\n";

}  // namespace

TEST(EncodeToon, WritesTablesAndVerifiesTheRoundTrip) {
  auto toon = encode_toon(R"({"users":[{"id":1,"name":"alice"},{"id":2,"name":"bob"}]})");
  ASSERT_TRUE(toon.has_value()) << toon.error().message;
  EXPECT_EQ(*toon, "users[2]{id,name}:\n  1,alice\n  2,bob");

  // The fold frames are not tables: their rows are arrays.
  auto frame = encode_toon(R"({"__nb_cols__":["id","name"],"__nb_rows__":[[1,"a"],[2,"b"]]})");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, "__nb_cols__[2]: id,name\n__nb_rows__[2]:\n  - [2]: 1,a\n  - [2]: 2,b");

  EXPECT_EQ(*encode_toon("{}"), "");
  EXPECT_EQ(*encode_toon("[]"), "[0]:");
  EXPECT_EQ(*encode_toon(R"("[1,2]")"), "\"[1,2]\"");
  EXPECT_EQ(*encode_toon("1.5"), "1.5");
}

TEST(EncodeToon, IntegralDoublesKeepTheirKind) {
  // Written without a fraction, these would read back as integers and fail the proof.
  struct Case {
    const char* json;
    const char* toon;
  };
  const Case cases[] = {
      {R"({"price":10.0})", "price: 10.0"},
      {R"({"a":[1.0,0.0,-0.0,-150.0]})", "a[4]: 1.0,0.0,0.0,-150.0"},
      {"-0.0", "0.0"},
      {"9007199254740992.0", "9007199254740992.0"},
      {"1e19", "10000000000000000000.0"},
      {R"([{"v":3.0},{"v":4.5}])", "[2]{v}:\n  3.0\n  4.5"},
      // From 2^64 up too: the shortest digits, padded, and the fractional zero.
      {"[1e20,1e23,6.02214076e23]",
       "[3]: 100000000000000000000.0,100000000000000000000000.0,602214076000000000000000.0"},
      {"[1,-2,1.5,1e-7]", "[4]: 1,-2,1.5,0.0000001"},
  };
  for (const auto& c : cases) {
    auto toon = encode_toon(c.json);
    ASSERT_TRUE(toon.has_value()) << c.json << ": " << toon.error().message;
    EXPECT_EQ(*toon, c.toon) << c.json;
  }
}

TEST(EncodeToon, Failures) {
  EXPECT_EQ(failure(encode_toon("{")), "invalid_input:invalid JSON for TOON encoding: " + reader_message("{"));
  EXPECT_EQ(failure(encode_toon("")), "invalid_input:invalid JSON for TOON encoding: " + reader_message(""));
}

// Integer literals beyond 64 bits come back digit for digit, through frames and TOON alike.
TEST(Decode, IntegersBeyond64BitsKeepTheirDigits) {
  const std::string big = "123456789012345678901234567890";
  EXPECT_EQ(*decode("[" + big + "]", DecodeFormat::kJson), "[" + big + "]");
  EXPECT_EQ(*decode(R"({"__nb_cols__":["n"],"__nb_rows__":[[)" + big + "],[-" + big + "]]}",
                    DecodeFormat::kJson),
            "[{\"n\":" + big + "},{\"n\":-" + big + "}]");
  EXPECT_EQ(*decode("n[2]: " + big + ",1e3", DecodeFormat::kAuto), "{\"n\":[" + big + ",1000.0]}");
  auto toon = encode_toon("{\"n\":" + big + "}");
  ASSERT_TRUE(toon.has_value());
  EXPECT_EQ(*toon, "n: " + big);
}

TEST(DecodeFormatNames, TableAndLookup) {
  EXPECT_EQ(nimbrel::codec::name(DecodeFormat::kAuto), "auto");
  EXPECT_EQ(nimbrel::codec::name(DecodeFormat::kText), "text");
  EXPECT_EQ(nimbrel::codec::decode_format_from_name("toon"), DecodeFormat::kToon);
  EXPECT_EQ(nimbrel::codec::decode_format_from_name("json"), DecodeFormat::kJson);
  EXPECT_FALSE(nimbrel::codec::decode_format_from_name("JSON").has_value());
  EXPECT_FALSE(nimbrel::codec::decode_format_from_name("yaml").has_value());
}

TEST(Decode, JsonExpandsEveryFrame) {
  const std::string source =
      R"({"runs":[{"id":1,"tags":["alpha-beta-gamma-delta","x"]},{"id":2,"tags":["alpha-beta-gamma-delta","y"]}],)"
      R"("again":"alpha-beta-gamma-delta"})";
  auto folded = nimbrel::json_fold::fold_json(source);
  ASSERT_TRUE(folded.has_value());
  auto framed = nimbrel::json_dict::dict_json(*folded);
  ASSERT_TRUE(framed.has_value());
  ASSERT_NE(framed->find("__nb_dict__"), std::string::npos) << *framed;
  ASSERT_NE(framed->find("__nb_cols__"), std::string::npos) << *framed;
  auto plain = decode(*framed, DecodeFormat::kJson);
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_TRUE(nimbrel::json::equals(*nimbrel::json::parse(*plain), *nimbrel::json::parse(source)));
  // "auto" finds JSON; TOON carrying the same frames expands the same way.
  EXPECT_EQ(*decode(*framed, DecodeFormat::kAuto), *plain);
  auto toon = encode_toon(*framed);
  ASSERT_TRUE(toon.has_value()) << toon.error().message;
  EXPECT_EQ(*decode(*toon, DecodeFormat::kToon), *plain);
  EXPECT_EQ(*decode(*toon, DecodeFormat::kAuto), *plain);

  EXPECT_EQ(*decode(" [1, {\"a\" : 2}] ", DecodeFormat::kJson), "[1,{\"a\":2}]");
  EXPECT_EQ(*decode("42", DecodeFormat::kJson), "42");
  EXPECT_EQ(*decode("", DecodeFormat::kJson), "");
  EXPECT_EQ(failure(decode("{\"a\":", DecodeFormat::kJson)),
            "invalid_input:invalid Nimbrel JSON frame: invalid json: " + reader_message("{\"a\":"));
}

// JSON that cannot spell a frame key decodes to its compact form, written while it is read; a
// repeated name, a frame key (plain or escaped) or text that does not parse takes the parsed path,
// with the same answer.
TEST(Decode, JsonWithoutFramesIsItsCompactForm) {
  const std::string cases[] = {
      R"({"a": [1, -0, 1.50, 1e2, "x\u00e9\/"], "b": {"c": null}})",
      R"([{"id":1,"v":true},{"id":2,"v":false}])",
      R"({"b":1,"a":2,"b":3})",
      R"({"__nb_cols__":["id"],"__nb_rows__":[[1],[2]]})",
      R"({"\u005f_nb_cols__":["id"],"__nb_rows__":[[1],[2]]})",
      R"({"text":"mentions __nb_ but holds no frame"})",
      "  [1, 2]  ",
  };
  for (const std::string& input : cases) {
    auto value = nimbrel::json::parse(input);
    ASSERT_TRUE(value) << input;
    const std::string expected = nimbrel::json::to_compact(
        nimbrel::json_fold::unfold_value(nimbrel::json_dict::restore(std::move(*value))));
    for (DecodeFormat format : {DecodeFormat::kJson, DecodeFormat::kAuto}) {
      auto out = decode(input, format);
      ASSERT_TRUE(out) << input << ": " << out.error().message;
      EXPECT_EQ(*out, expected) << input;
    }
  }
  EXPECT_EQ(failure(decode("[1,]", DecodeFormat::kJson)),
            "invalid_input:invalid Nimbrel JSON frame: invalid json: " + reader_message("[1,]"));
}

TEST(Decode, Toon) {
  EXPECT_EQ(*decode("users[2]{id,name}:\n  1,alice\n  2,bob", DecodeFormat::kToon),
            R"({"users":[{"id":1,"name":"alice"},{"id":2,"name":"bob"}]})");
  EXPECT_EQ(*decode("42", DecodeFormat::kToon), "42");
  EXPECT_EQ(*decode("", DecodeFormat::kToon), "{}");
  EXPECT_EQ(failure(decode("a: \"x", DecodeFormat::kToon)),
            "invalid_input:invalid TOON: unterminated string at line 1");
  EXPECT_EQ(failure(decode("tags[2]: a", DecodeFormat::kToon)),
            "invalid_input:invalid TOON: expected 2 inline values, found 1 at line 1");
  EXPECT_EQ(failure(decode("a: \xC3", DecodeFormat::kToon)),
            "invalid_input:TOON is not valid UTF-8: incomplete utf-8 byte sequence from index 3");
}

TEST(Decode, Text) {
  const std::string folded = nimbrel::log_fold::fold_log(kLog);
  ASSERT_EQ(folded.rfind("__nb_logfold1__\n", 0), 0u) << folded;
  EXPECT_EQ(*decode(folded, DecodeFormat::kText), kLog);
  EXPECT_EQ(*decode("just some text\n", DecodeFormat::kText), "just some text\n");
  EXPECT_EQ(failure(decode("ok \xFF bad", DecodeFormat::kText)),
            "invalid_input:text is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3");
}

TEST(Decode, AutoDetection) {
  // Folded log text is recognised by its 16-byte header line.
  const std::string folded = nimbrel::log_fold::fold_log(kLog);
  EXPECT_EQ(*decode(folded, DecodeFormat::kAuto), kLog);
  // The header without its line feed, or anything shorter than 16 bytes, is not recognised:
  // such text is tried as JSON and TOON (a lone word is a TOON string).
  EXPECT_EQ(*decode("__nb_logfold1__", DecodeFormat::kAuto), "\"__nb_logfold1__\"");
  EXPECT_EQ(*decode("__nb_logfold1__x", DecodeFormat::kAuto), "\"__nb_logfold1__x\"");

  // Compact JSON output is not TOON: JSON objects and arrays are refused by the TOON reader.
  EXPECT_EQ(*decode(R"({"a":1,"b":[1,2]})", DecodeFormat::kAuto), R"({"a":1,"b":[1,2]})");
  EXPECT_EQ(*decode("[1,2]", DecodeFormat::kAuto), "[1,2]");
  EXPECT_EQ(*decode("{}", DecodeFormat::kAuto), "{}");
  EXPECT_EQ(*decode("a: 1\nb[2]: x,y", DecodeFormat::kAuto), R"({"a":1,"b":["x","y"]})");

  const std::string ambiguous =
      "invalid_input:encoded input is ambiguous; pass --from json or --from toon";
  for (const char* scalar : {"42", "true", "null", "\"text\"", "-1.5"})
    EXPECT_EQ(failure(decode(scalar, DecodeFormat::kAuto)), ambiguous) << scalar;

  const std::string undetected =
      "invalid_input:cannot detect encoded input; pass --from json, toon, or text";
  for (const char* neither : {"{\"a\":", "hello\nworld", "a: \"open", "[1,2"})
    EXPECT_EQ(failure(decode(neither, DecodeFormat::kAuto)), undetected) << neither;

  EXPECT_EQ(failure(decode("\xFF", DecodeFormat::kAuto)),
            "invalid_input:encoded input is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

// A small frame may not expand without bound: a million references to one large dictionary entry,
// or a long column name repeated by a million short rows, is refused instead of exhausting memory.
TEST(CodecLimits, ExpansionBombsAreRefused) {
  const std::string big(100000, 'x');
  std::string dict = "{\"__nb_dict__\":[\"" + big + "\"],\"__nb_data__\":[";
  std::string rows = "{\"__nb_cols__\":[\"" + big + "\"],\"__nb_rows__\":[";
  for (int i = 0; i < 20000; ++i) {
    dict += i ? ",{\"__nb_ref__\":0}" : "{\"__nb_ref__\":0}";
    rows += i ? ",[0]" : "[0]";
  }
  dict += "]}";
  rows += "]}";
  for (const std::string* bomb : {&dict, &rows}) {
    auto out = nimbrel::codec::decode(*bomb, nimbrel::codec::DecodeFormat::kJson);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, nimbrel::ErrorKind::kInvalidInput);
    EXPECT_NE(out.error().message.find("expand beyond"), std::string::npos) << out.error().message;
  }
  // The same shapes at a modest size still decode.
  auto ok = nimbrel::codec::decode(R"({"__nb_dict__":["a long repeated value here!!"],"__nb_data__":[{"__nb_ref__":0},{"__nb_ref__":0}]})",
                                   nimbrel::codec::DecodeFormat::kJson);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, R"(["a long repeated value here!!","a long repeated value here!!"])");
}

// The same for folded log text (one long template, many short records) and for TOON (a long field
// name over many short rows), in every mode that reads them; the bound is the larger of 64 MiB and
// 64 times the input.
TEST(CodecLimits, LogAndToonExpansionBombsAreRefused) {
  const std::string template_text(10000, 'x');
  std::string log = "__nb_logfold1__\n[\"" + template_text + "\\n\"]";
  std::string toon = "[7000]{" + std::string(10000, 'k') + "}:";
  for (int i = 0; i < 7000; ++i) {
    log += "\n0";
    toon += "\n  1";
  }
  const std::string limit = std::to_string(uint64_t(64) << 20);
  struct Case {
    const std::string* input;
    DecodeFormat format;
    std::string message;
  };
  const Case cases[] = {
      {&log, DecodeFormat::kText, "folded log text expands beyond " + limit + " bytes"},
      {&log, DecodeFormat::kAuto, "folded log text expands beyond " + limit + " bytes"},
      {&toon, DecodeFormat::kToon,
       "invalid TOON: table field names expand beyond " + limit + " bytes at line 1"},
      {&toon, DecodeFormat::kAuto,
       "invalid TOON: table field names expand beyond " + limit + " bytes at line 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure(decode(*c.input, c.format)), "invalid_input:" + c.message);

  // 6000 records or rows stay within the bound (60 MB) and decode.
  const size_t cut = log.size() - 1000 * 2;
  auto text = decode(log.substr(0, cut), DecodeFormat::kText);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(text->size(), 6000u * 10001);
  std::string fewer = "[6000]{k}:";
  for (int i = 0; i < 6000; ++i) fewer += "\n  1";
  EXPECT_TRUE(decode(fewer, DecodeFormat::kToon).has_value());
}

// ---- Frames already in a payload ---------------------------------------------------------------

namespace {

using nimbrel::codec::foreign_frame_keys;
using nimbrel::codec::OwnFrames;

std::string joined(const std::vector<std::string_view>& keys) {
  std::string out;
  for (std::string_view k : keys) out += (out.empty() ? "" : " ") + std::string(k);
  return out;
}

// Whether decoding `text` gives anything but its own data: for JSON or TOON the compact JSON of the
// value it holds, for any other text the text itself.
bool decoding_changes(std::string_view text) {
  if (auto as_json = nimbrel::json::parse(text)) {
    auto decoded = decode(text, DecodeFormat::kJson);
    return !decoded || *decoded != nimbrel::json::to_compact(*as_json);
  }
  if (auto as_text = decode(text, DecodeFormat::kText); as_text && *as_text != text) return true;
  if (auto as_toon = nimbrel::toon::decode(text)) {
    auto decoded = decode(text, DecodeFormat::kToon);
    return !decoded || *decoded != nimbrel::json::to_compact(*as_toon);
  }
  return false;
}

}  // namespace

// The keys reported are exactly those of the frames that decoding expands: each case is also
// decoded, and a case reports keys if and only if decoding changes it.
TEST(ForeignFrameKeys, FollowDecodingExactly) {
  struct Case {
    const char* text;
    const char* keys;
  };
  const Case cases[] = {
      {R"({"__nb_cols__":["a"],"__nb_rows__":[[1],[2]]})", "__nb_cols__ __nb_rows__"},
      {R"({"x":[1,{"y":{"__nb_rows__":[],"__nb_cols__":[]}}]})", "__nb_cols__ __nb_rows__"},
      {R"({"\u005f_nb_cols__":["a"],"__nb\u005Frows__":[[1]]})", "__nb_cols__ __nb_rows__"},
      {R"({"__nb_dict__":[],"__nb_data__":{"a":1}})", "__nb_dict__ __nb_data__"},
      {R"({"__nb_dict__":["v"],"__nb_data__":[{"__nb_ref__":0}]})",
       "__nb_dict__ __nb_data__ __nb_ref__"},
      {R"({"__nb_dict__":["v"],"__nb_data__":[{"__nb_ref__":1}]})", "__nb_dict__ __nb_data__"},
      // A fold frame inside a referenced entry is expanded; inside an unreferenced one it vanishes
      // with the dictionary.
      {R"({"__nb_dict__":[{"__nb_cols__":[],"__nb_rows__":[]}],"__nb_data__":{"__nb_ref__":0}})",
       "__nb_cols__ __nb_rows__ __nb_dict__ __nb_data__ __nb_ref__"},
      {R"({"__nb_dict__":[{"__nb_cols__":[],"__nb_rows__":[]}],"__nb_data__":0})",
       "__nb_dict__ __nb_data__"},
      // Rows that only become a frame once the reference is restored.
      {R"({"__nb_dict__":[[[1]]],"__nb_data__":{"__nb_cols__":["a"],"__nb_rows__":{"__nb_ref__":0}}})",
       "__nb_cols__ __nb_rows__ __nb_dict__ __nb_data__ __nb_ref__"},
      {"__nb_logfold1__\n[\"GET \\u0000\\n\"]\n0 1\n0 2", "__nb_logfold1__"},
      {"__nb_logfold1__\n[]", "__nb_logfold1__"},
      {"__nb_cols__[1]: a\n__nb_rows__[1]:\n  - [1]: 1", "__nb_cols__ __nb_rows__"},
      // Near misses that decoding leaves alone.
      {R"({"x":{"__nb_dict__":[],"__nb_data__":1}})", ""},
      {R"([{"__nb_ref__":0},{"__nb_ref__":0}])", ""},
      {R"({"__nb_cols__":["a"],"__nb_rows__":[[1],[2,3]]})", ""},
      {R"({"__nb_cols__":[1],"__nb_rows__":[]})", ""},
      {R"({"__nb_cols__":[],"__nb_rows__":[],"n":1})", ""},
      {R"({"__NB_COLS__":[],"__nb_rows__":[]})", ""},
      {R"({"__nb_dict__":{},"__nb_data__":1})", ""},
      {R"(["__nb_cols__","__nb_rows__"])", ""},
      {"__nb_logfold1__", ""},
      {"__nb_logfold1__\n[\"a\\u0000\"]\n0", ""},
      {"__nb_logfold1__\nnot a table\n0", ""},
      {"log line\n__nb_logfold1__\n[]", ""},
      {"plain text", ""},
  };
  for (const Case& c : cases) {
    const std::string keys = joined(foreign_frame_keys(c.text, OwnFrames{}));
    EXPECT_EQ(keys, c.keys) << c.text;
    EXPECT_EQ(decoding_changes(c.text), !keys.empty()) << c.text;
  }
}

// Frames the engine made itself are not reported; one that the payload brought along still is.
TEST(ForeignFrameKeys, OwnFramesAreNotReported) {
  const std::string uniform = R"({"a":[{"k":1,"v":"x"},{"k":2,"v":"y"}]})";
  const std::string folded = *nimbrel::json_fold::fold_json(uniform);
  EXPECT_EQ(joined(foreign_frame_keys(folded, OwnFrames{})), "__nb_cols__ __nb_rows__");
  EXPECT_EQ(joined(foreign_frame_keys(folded, OwnFrames{.field_fold = true})), "");

  // A payload holding a fold frame and a repeated long value: the dictionary is the engine's, the
  // fold frame the payload's.
  const std::string carried =
      R"({"f":{"__nb_cols__":["a"],"__nb_rows__":[[1]]},"p":"a long value repeated twice","q":"a long value repeated twice"})";
  const std::string framed = *nimbrel::json_dict::dict_json(carried);
  ASSERT_TRUE(nimbrel::json_dict::is_frame(*nimbrel::json::parse(framed)));
  EXPECT_EQ(joined(foreign_frame_keys(framed, OwnFrames{.value_dict = true})),
            "__nb_cols__ __nb_rows__");
  // A payload that is itself a dictionary frame, whose arrays the engine folded.
  const std::string dict_payload =
      R"({"__nb_dict__":["v"],"__nb_data__":[{"__nb_ref__":0},[{"k":1},{"k":2}]]})";
  const std::string refolded = *nimbrel::json_fold::fold_json(dict_payload);
  EXPECT_EQ(joined(foreign_frame_keys(refolded, OwnFrames{.field_fold = true})),
            "__nb_dict__ __nb_data__ __nb_ref__");

  const std::string log = nimbrel::log_fold::fold_log(kLog);
  EXPECT_EQ(joined(foreign_frame_keys(log, OwnFrames{})), "__nb_logfold1__");
  EXPECT_EQ(joined(foreign_frame_keys(log, OwnFrames{.log_fold = true})), "");
}

TEST(ForeignFrameKeys, CheapTestNeverMissesASpelling) {
  for (const char* text : {"__nb_", R"("\u005f_nb")", R"("_\u005Fnb")", R"("__\u006eb")",
                           R"("__nb\u005f")", R"({"\u0072":1})"})
    EXPECT_TRUE(nimbrel::codec::may_hold_frame_keys(text)) << text;
  for (const char* text : {"", "_nb_", R"("\u00e9\u0026\u003c")", "plain text", "__NB_"})
    EXPECT_FALSE(nimbrel::codec::may_hold_frame_keys(text)) << text;
}
