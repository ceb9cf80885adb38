// Retrieval references: the three accepted forms, field extraction and the six error messages.
#include "retrieval_reference.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace nimbrel {
namespace {

// 64 lowercase hexadecimal characters, the length a SHA-256 hex hash requires. kUpper is the same
// text in upper case, and parsing either yields this lowercase form.
const std::string kHash = "2e2bfe5abfeb851156e8cfc2d940e382b8aa2dff196e8a2d8c24039108973d7f";
const std::string kUpper = "2E2BFE5ABFEB851156E8CFC2D940E382B8AA2DFF196E8A2D8C24039108973D7F";

// A nullopt namespace is what the parser returns when the reference carries no string namespace.
RetrievalReference ref(std::string hash, std::optional<std::string> ns = std::nullopt) {
  return {std::move(hash), std::move(ns)};
}

// Accepted forms: a bare hash with surrounding ASCII or Unicode white space trimmed and case
// folded; a JSON object, either wrapped in "$nb_ref" or bare, whose extra members are ignored and
// whose namespace is kept only when it is a string; and a text marker whose fields may appear in
// any order, even inside prose.
TEST(ParseRetrievalReference, AcceptsEveryFormOfAValidReference) {
  struct Case {
    std::string reference;
    RetrievalReference expected;
  };
  const std::string full = R"({"$nb_ref":{"hash":")" + kHash + R"(","alg":"sha256","namespace":"default"}})";
  // A null or numeric namespace is dropped rather than refused, and a numeric alg is accepted as
  // SHA-256.
  const Case cases[] = {
      {kHash, ref(kHash)},
      {" \t\r\n" + kHash + "\n\n ", ref(kHash)},
      {"\u00a0\u3000" + kHash + "\u2028\u0085", ref(kHash)},  // Unicode white space trims too
      {kUpper, ref(kHash)},
      // JSON markers: whole, inner object, reordered, extra members, white space.
      {full, ref(kHash, "default")},
      {R"({"hash":")" + kHash + R"(","alg":"sha256","namespace":"default"})", ref(kHash, "default")},
      {R"({"namespace":"default","hash":")" + kUpper + R"(","alg":"sha256"})", ref(kHash, "default")},
      {"\n  " + full + "  \n", ref(kHash, "default")},
      {R"({"$nb_ref": {"hash": ")" + kHash + R"(", "extra": [1, 2]}, "other": 1})", ref(kHash)},
      {R"({"hash":")" + kHash + R"(","namespace":null})", ref(kHash)},
      {R"({"hash":")" + kHash + R"(","namespace":7})", ref(kHash)},
      {R"({"hash":")" + kHash + R"(","alg":1})", ref(kHash)},  // a non-string alg means SHA-256
      // Text markers, also inside prose; "]" ends a value.
      {"[nimbrel:retrieve hash=" + kHash + " namespace=logs]", ref(kHash, "logs")},
      {"[nimbrel:retrieve hash=" + kHash + " alg=sha256 namespace=logs]", ref(kHash, "logs")},
      {"[nimbrel:retrieve hash=" + kHash + "]", ref(kHash)},
      {"see [nimbrel:retrieve namespace=a.b hash=" + kUpper + "] for the rest", ref(kHash, "a.b")},
  };
  for (const Case& c : cases) {
    auto parsed = parse_retrieval_reference(c.reference);
    // A failure streams the parser's own message next to the input.
    ASSERT_TRUE(parsed) << c.reference << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << c.reference;
  }
}

TEST(ParseRetrievalReference, RejectsWithTheRightMessage) {
  // The reader sees the trimmed text.
  const std::string reader_error = json::parse(R"({"hash":)").error().message();
  struct Case {
    std::string reference;
    std::string message;
  };
  // Invalid hashes are quoted back with JSON-style escapes, and white space alone reduces to "".
  // Only "{" opens a JSON marker, so "null" and arrays are treated as hashes. The alg must be
  // exactly "sha256". Namespaces that are empty, ".", "..", or contain a slash or backslash are
  // refused. A text marker without a hash gets its own message, while an empty hash= value gets
  // the hash message.
  const Case cases[] = {
      {"", R"("" is not a valid SHA-256 hex hash)"},
      {" \n\t\u3000 ", R"("" is not a valid SHA-256 hex hash)"},
      {kHash.substr(1), "\"" + kHash.substr(1) + "\" is not a valid SHA-256 hex hash"},
      {kHash + "0", "\"" + kHash + "0\" is not a valid SHA-256 hex hash"},
      {"g" + kHash.substr(1), "\"g" + kHash.substr(1) + "\" is not a valid SHA-256 hex hash"},
      {"null", R"("null" is not a valid SHA-256 hex hash)"},
      {"a\"b\tc", R"("a\"b\tc" is not a valid SHA-256 hex hash)"},
      {R"({"$nb_ref": {"alg": "sha256"}})", "retrieval JSON marker has no string hash field"},
      {R"({"hash": 5})", "retrieval JSON marker has no string hash field"},
      {R"({"$nb_ref": 5})", "retrieval JSON marker has no string hash field"},
      // Only "{" opens a JSON marker: a JSON array is read as a raw hash.
      {R"([")" + kHash + R"("])", R"("[\")" + kHash + R"(\"]" is not a valid SHA-256 hex hash)"},
      {R"({"hash": )", "invalid retrieval JSON marker: " + reader_error},
      {R"({"hash":")" + kHash + R"(","alg":"md5"})",
       R"(unsupported retrieval hash algorithm "md5"; expected "sha256")"},
      // The algorithm is checked before the hash.
      {R"({"hash":"xyz","alg":"SHA256"})",
       R"(unsupported retrieval hash algorithm "SHA256"; expected "sha256")"},
      {R"({"hash":")" + kHash + R"(","namespace":"a/b"})", R"(invalid retrieval namespace: "a/b")"},
      {R"({"hash":")" + kHash + R"(","namespace":""})", R"(invalid retrieval namespace: "")"},
      {R"({"hash":")" + kHash + R"(","namespace":".."})", R"(invalid retrieval namespace: "..")"},
      {R"({"hash":")" + kHash + R"(","namespace":"a\\b"})", R"(invalid retrieval namespace: "a\\b")"},
      {"[nimbrel:retrieve namespace=logs]", "retrieval marker has no hash=<hex> field"},
      {"[nimbrel:retrieve hash= namespace=logs]", R"("" is not a valid SHA-256 hex hash)"},
      {"[nimbrel:retrieve hash=" + kHash + " alg=MD5]",
       R"(unsupported retrieval hash algorithm "MD5"; expected "sha256")"},
      {"[nimbrel:retrieve hash=" + kHash + " namespace=.]", R"(invalid retrieval namespace: ".")"},
      // A text that starts with "{" is JSON, even when it also holds a text marker.
      {"{ [nimbrel:retrieve hash=" + kHash + "]", "invalid retrieval JSON marker: " +
                                                      json::parse("{ [nimbrel").error().message()},
  };
  // Every rejection must use kInvalidInput, whichever rule fired.
  for (const Case& c : cases) {
    auto parsed = parse_retrieval_reference(c.reference);
    ASSERT_FALSE(parsed) << c.reference;
    EXPECT_EQ(parsed.error().kind, ErrorKind::kInvalidInput);
    EXPECT_EQ(parsed.error().message, c.message) << c.reference;
  }
}

// Finds the first occurrence of name followed by "=" as a plain substring, so a match can sit
// inside a longer word. The value runs until white space (Unicode included), "]" or the end of the
// text. Spaces around "=" prevent a match, and other non-ASCII characters stay in the value.
TEST(ExtractMarkerField, TakesTheFirstPlainSubstringMatch) {
  struct Case {
    std::string text, name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"[x hash=abc alg=sha256]", "hash", "abc"},
      {"[x hash=abc]", "hash", "abc"},
      {"hash=abc", "hash", "abc"},
      {"hash=", "hash", ""},
      {"hash=]", "hash", ""},
      {"hash=a\u00a0b", "hash", "a"},  // any Unicode white space ends the value
      {"hash=a\u3000b", "hash", "a"},
      {"hash=a\u00e9b c", "hash", "a\u00e9b"},
      {"rehash=first hash=second", "hash", "first"},  // may match inside a longer word
      {"alg=x namespace=ns", "space", "ns"},
      {"no field here", "hash", std::nullopt},
      {"hash = abc", "hash", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = extract_marker_field(c.text, c.name);
    // The result is turned into std::optional<std::string> so it compares directly with the
    // expected value.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.value) << c.text;
  }
}

// Shows that validate_reference folds the hash to lowercase and keeps the namespace as given. A
// namespace containing NUL is refused, and the NUL is echoed escaped as \0.
TEST(ValidateReference, FoldsCaseAndKeepsTheNamespace) {
  auto ok = validate_reference(kUpper, "sha256", "ns");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, ref(kHash, "ns"));
  // Built with an explicit length of 3 so the embedded NUL stays in the namespace instead of
  // ending it.
  auto nul = validate_reference(kHash, "sha256", std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, R"(invalid retrieval namespace: "a\0b")");
}

}  // namespace
}  // namespace nimbrel
