// TOON encoder and decoder.
//
// As TOON: whatever the decoder accepts encodes (with every delimiter) to text that decodes to an
// equal value, numbers of the same kind (an integral double such as 1.0 stays a double), and
// encoding is stable.
// As JSON: every document the JSON reader accepts goes through the codec's verified `encode_toon`,
// which never refuses one, and whose text decodes to an equal value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec.h"
#include "fuzz_support.h"
#include "json/reader.h"
#include "json/writer.h"
#include "toon/toon.h"

namespace {

using nimbrel::fuzz::check;
using nimbrel::fuzz::fail;
namespace json = nimbrel::json;
namespace toon = nimbrel::toon;

void check_toon_round_trip(std::string_view text) {
  auto first = toon::decode(text);
  if (!first) {
    check(!first.error().description.empty(), "toon decode error without a description");
    return;
  }
  auto encoded = toon::encode(*first);
  if (!encoded) fail("toon encode refused a decoded value", encoded.error().message);
  auto second = toon::decode(*encoded);
  if (!second) fail("toon re-decode failed", second.error().message() + "\n" + *encoded);
  check(json::equals(*first, *second), "toon decode->encode->decode changed the value", *encoded);
  auto again = toon::encode(*second);
  check(again && *again == *encoded, "toon encoding not stable", *encoded);

  // Other delimiters describe the same value.
  for (char delimiter : {'|', '\t'}) {
    toon::EncodeOptions options;
    options.delimiter = delimiter;
    auto other = toon::encode(*second, options);
    if (!other) fail("toon encode refused a delimiter", other.error().message);
    auto back = toon::decode(*other);
    if (!back) fail("toon decode of another delimiter failed", back.error().message() + "\n" + *other);
    check(json::equals(*second, *back), "toon delimiter round trip changed the value", *other);
  }
}

void check_json_to_toon(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return;
  auto toon_text = nimbrel::codec::encode_toon(text);
  if (!toon_text) fail("encode_toon failed on valid JSON", toon_text.error().message);
  auto back = toon::decode(*toon_text);
  if (!back) fail("encode_toon output does not decode", back.error().message());
  check(json::equals(*value, *back), "encode_toon output decodes to another value", *toon_text);
  auto decoded = nimbrel::codec::decode(*toon_text, nimbrel::codec::DecodeFormat::kToon);
  if (!decoded) fail("codec decode of encode_toon output failed", decoded.error().message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_toon_round_trip(text);
  check_json_to_toon(text);
  return 0;
}
