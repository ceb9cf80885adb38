// The published TOON conformance fixtures (tests/data/toon), run against the encoder and decoder.
//
// Every fixture runs unless its options are ones this implementation does not offer (key folding,
// path expansion, non-strict decoding) or it checks a later format version's rule that this
// implementation deliberately does not follow; `kOutOfScope` names each such fixture with the
// reason, and a test checks that the list matches the fixtures exactly.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "toon/toon.h"

using nimbrel::json::Kind;
using nimbrel::json::Value;
namespace toon = nimbrel::toon;

namespace {

const std::string kDataDir = std::string(NIMBREL_SOURCE_DIR) + "/tests/data/toon/";

const char* const kEncodeFiles[] = {"arrays-nested", "arrays-objects", "arrays-primitive",
                                    "arrays-tabular", "delimiters",     "key-folding",
                                    "objects",        "primitives",     "whitespace"};
const char* const kDecodeFiles[] = {
    "arrays-nested", "arrays-primitive",   "arrays-tabular", "blank-lines", "delimiters",
    "indentation-errors", "numbers",       "objects",        "path-expansion", "primitives",
    "root-form",     "validation-errors",  "whitespace"};

struct OutOfScope {
  const char* file;  // relative to kDataDir, without ".json"
  const char* name;
  const char* reason;
};

constexpr const char* kFolding = "key folding is never enabled";
constexpr const char* kExpansion = "path expansion is never enabled";
constexpr const char* kLenient = "decoding is always strict";
constexpr const char* kEscapes = "\\uXXXX escapes came with format 3.1; 3.0 knows five escapes";

const OutOfScope kOutOfScope[] = {
    {"v3.0/encode/key-folding", "encodes folded chain to primitive (safe mode)", kFolding},
    {"v3.0/encode/key-folding", "encodes folded chain with inline array", kFolding},
    {"v3.0/encode/key-folding", "encodes folded chain with tabular array", kFolding},
    {"v3.0/encode/key-folding", "skips folding when segment requires quotes (safe mode)", kFolding},
    {"v3.0/encode/key-folding", "skips folding on sibling literal-key collision (safe mode)",
     kFolding},
    {"v3.0/encode/key-folding", "encodes partial folding with flattenDepth=2", kFolding},
    {"v3.0/encode/key-folding", "encodes full chain with flattenDepth=Infinity (default)",
     kFolding},
    {"v3.0/encode/key-folding", "encodes standard nesting with flattenDepth=0 (no folding)",
     kFolding},
    {"v3.0/encode/key-folding", "encodes standard nesting with flattenDepth=1 (no practical effect)",
     kFolding},
    {"v3.0/encode/key-folding", "encodes folded chain ending with empty object", kFolding},
    {"v3.0/encode/key-folding", "stops folding at array boundary (not single-key object)",
     kFolding},
    {"v3.0/encode/key-folding", "encodes folded chains preserving sibling field order", kFolding},
    {"v3.0/decode/path-expansion", "expands dotted key to nested object in safe mode", kExpansion},
    {"v3.0/decode/path-expansion", "expands dotted key with inline array", kExpansion},
    {"v3.0/decode/path-expansion", "expands dotted key with tabular array", kExpansion},
    {"v3.0/decode/path-expansion", "expands and deep-merges preserving document-order insertion",
     kExpansion},
    {"v3.0/decode/path-expansion",
     "throws on expansion conflict (object vs primitive) when strict=true", kExpansion},
    {"v3.0/decode/path-expansion",
     "throws on expansion conflict (object vs array) when strict=true", kExpansion},
    {"v3.0/decode/path-expansion",
     "applies LWW when strict=false (primitive overwrites expanded object)", kExpansion},
    {"v3.0/decode/path-expansion",
     "applies LWW when strict=false (expanded object overwrites primitive)", kExpansion},
    {"v3.0/decode/path-expansion", "preserves quoted dotted key as literal when expandPaths=safe",
     kExpansion},
    {"v3.0/decode/path-expansion", "preserves non-IdentifierSegment keys as literals", kExpansion},
    {"v3.0/decode/path-expansion", "expands keys creating empty nested objects", kExpansion},
    {"v3.0/decode/blank-lines", "ignores blank lines inside list array when strict=false",
     kLenient},
    {"v3.0/decode/blank-lines", "ignores blank lines inside tabular array when strict=false",
     kLenient},
    {"v3.0/decode/blank-lines", "ignores multiple blank lines in arrays when strict=false",
     kLenient},
    {"v3.0/decode/indentation-errors", "accepts non-multiple indentation when strict=false",
     kLenient},
    {"v3.0/decode/indentation-errors", "accepts deeply nested non-multiples when strict=false",
     kLenient},
    {"v3.3/decode/objects", "applies last-write-wins for duplicate sibling keys in non-strict mode",
     kLenient},
    {"v3.3/decode/objects",
     "treats extra brackets after valid array segment as literal key (non-strict)", kLenient},
    {"v3.3/decode/objects", "treats non-integer bracket content as literal key (non-strict)",
     kLenient},
    {"v3.3/decode/objects", "treats text between bracket segment and colon as literal key (non-strict)",
     kLenient},
    {"v3.3/decode/objects", "applies LWW for nested duplicate sibling keys in non-strict mode",
     kLenient},
    {"v3.3/decode/objects",
     "applies LWW for duplicate keys within a list-item object in non-strict mode", kLenient},
    {"v3.3/decode/objects", "decodes \\uXXXX in quoted key (U+0004 control character)", kEscapes},
    {"v3.3/decode/objects", "decodes \\uXXXX in quoted key (case-insensitive hex)", kEscapes},
};

bool out_of_scope(const std::string& file, const std::string& name) {
  for (const auto& o : kOutOfScope)
    if (file == o.file && name == o.name) return true;
  return false;
}

Value load(const std::string& file) {
  std::ifstream in(kDataDir + file + ".json", std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto v = nimbrel::json::parse(buffer.str());
  EXPECT_TRUE(v.has_value()) << file;
  return v ? std::move(*v) : Value();
}

bool is_integer_kind(const Value& v) {
  return v.kind() == Kind::kUnsigned || v.kind() == Kind::kNegative;
}

// Value equality with numbers compared by value: the fixtures' JSON cannot tell 1 from 1.0, while
// the decoder takes the kind from the token (checked in test_toon_rules).
// With `ordered`, object members must also come in the same order.
bool same_value(const Value& a, const Value& b, bool ordered = true) {
  if (a.is_number() && b.is_number()) {
    if (is_integer_kind(a) && is_integer_kind(b)) return nimbrel::json::equals(a, b);
    return a.number_as_double() == b.number_as_double();
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!same_value(x[i], y[i], ordered)) return false;
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      const Value* other = ordered ? (x[i].first == y[i].first ? &y[i].second : nullptr)
                                   : y.find(x[i].first);
      if (other == nullptr || !same_value(x[i].second, *other, ordered)) return false;
    }
    return true;
  }
  return nimbrel::json::equals(a, b);
}

struct RunCounts {
  int run = 0;
  int errors = 0;
};

RunCounts run_encode_file(const std::string& file) {
  RunCounts counts;
  Value fixture = load(file);
  for (const Value& t : fixture.get("tests")->as_array()) {
    const std::string& name = t.get("name")->as_string();
    if (out_of_scope(file, name)) continue;
    toon::EncodeOptions options;
    if (const Value* o = t.get("options")) {
      if (const Value* d = o->get("delimiter")) options.delimiter = d->as_string()[0];
      if (const Value* i = o->get("indent")) options.indent = static_cast<int>(i->as_unsigned());
      for (const auto& [key, value] : o->as_object()) {
        bool known = key == "delimiter" || key == "indent" ||
                     (key == "keyFolding" && value.as_string() == "off");
        EXPECT_TRUE(known) << file << ": " << name << ": option " << key;
      }
    }
    ++counts.run;
    const Value& input = *t.get("input");
    auto text = toon::encode(input, options);
    if (!text) {
      ADD_FAILURE() << file << ": " << name << ": " << text.error().message;
      continue;
    }
    EXPECT_EQ(*text, t.get("expected")->as_string()) << file << ": " << name;
    // What the encoder writes reads back as the input.
    toon::DecodeOptions decode_options;
    decode_options.indent = options.indent;
    auto back = toon::decode(*text, decode_options);
    if (!back) {
      ADD_FAILURE() << file << ": " << name << ": " << back.error().message();
      continue;
    }
    // Table rows take the header's member order, so compare objects as unordered maps here.
    EXPECT_TRUE(same_value(*back, input, false)) << file << ": " << name << ": "
                                          << nimbrel::json::to_compact(*back);
  }
  return counts;
}

RunCounts run_decode_file(const std::string& file) {
  RunCounts counts;
  Value fixture = load(file);
  for (const Value& t : fixture.get("tests")->as_array()) {
    const std::string& name = t.get("name")->as_string();
    if (out_of_scope(file, name)) continue;
    toon::DecodeOptions options;
    if (const Value* o = t.get("options")) {
      if (const Value* i = o->get("indent")) options.indent = static_cast<int>(i->as_unsigned());
    }
    ++counts.run;
    const std::string& input = t.get("input")->as_string();
    auto value = toon::decode(input, options);
    const Value* should_error = t.get("shouldError");
    if (should_error && should_error->as_bool()) {
      ++counts.errors;
      if (value) {
        ADD_FAILURE() << file << ": " << name << " gave " << nimbrel::json::to_compact(*value);
      } else {
        EXPECT_FALSE(value.error().description.empty());
      }
      continue;
    }
    if (!value) {
      ADD_FAILURE() << file << ": " << name << ": " << value.error().message();
      continue;
    }
    EXPECT_TRUE(same_value(*value, *t.get("expected")))
        << file << ": " << name << ": got " << nimbrel::json::to_compact(*value);
  }
  return counts;
}

}  // namespace

TEST(ToonConformance, EncodeFixtures) {
  for (const char* f : kEncodeFiles) {
    RunCounts c = run_encode_file(std::string("v3.0/encode/") + f);
    EXPECT_GT(c.run, 0) << f;
  }
}

TEST(ToonConformance, DecodeFixtures) {
  for (const char* f : kDecodeFiles) {
    RunCounts c = run_decode_file(std::string("v3.0/decode/") + f);
    EXPECT_GT(c.run, 0) << f;
  }
}

// Later format versions fixed how a key-value line whose value looks like an array header is read
// (the encoder writes such values, quoted), let quoted keys hold colons, and made more malformed
// headers and duplicate keys errors in strict mode. The decoder follows all of these.
TEST(ToonConformance, LaterDecodeFixesAndStrictChecks) {
  EXPECT_GT(run_decode_file("v3.3/decode/objects").run, 0);
  RunCounts errors = run_decode_file("v3.3/decode/validation-errors");
  EXPECT_EQ(errors.errors, errors.run);
}

// The out-of-scope list names real fixtures, and only fixtures whose options or rules the project
// does not use: every other fixture runs above.
TEST(ToonConformance, OutOfScopeListMatchesFixtures) {
  std::set<std::pair<std::string, std::string>> present;
  std::vector<std::string> files;
  for (const char* f : kEncodeFiles) files.push_back(std::string("v3.0/encode/") + f);
  for (const char* f : kDecodeFiles) files.push_back(std::string("v3.0/decode/") + f);
  files.push_back("v3.3/decode/objects");
  files.push_back("v3.3/decode/validation-errors");
  for (const auto& file : files) {
    Value fixture = load(file);
    for (const Value& t : fixture.get("tests")->as_array()) {
      const std::string& name = t.get("name")->as_string();
      present.emplace(file, name);
      // A fixture with an option the project never sets must be listed.
      if (const Value* o = t.get("options")) {
        const Value* folding = o->get("keyFolding");
        const Value* expand = o->get("expandPaths");
        const Value* strict = o->get("strict");
        bool foreign = (folding && folding->as_string() != "off") ||
                       (expand && expand->as_string() != "off") ||
                       (strict && !strict->as_bool());
        if (foreign) {
          EXPECT_TRUE(out_of_scope(file, name)) << file << ": " << name;
        }
      }
    }
  }
  for (const auto& o : kOutOfScope)
    EXPECT_TRUE(present.count({o.file, o.name})) << "no fixture " << o.file << ": " << o.name;
}
