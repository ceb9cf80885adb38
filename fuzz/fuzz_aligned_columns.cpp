// The aligned columns form: for any bytes, a form the encoder writes decodes back to them exactly
// (and the round-trip check agrees); the decoder never crashes on anything, and text built to look
// like a form (its first line and a block header, then fuzzed rows) only ever decodes or is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "transforms/aligned_columns.h"

namespace {

using nimbrel::fuzz::check;
namespace ac = nimbrel::aligned_columns;

void check_encoding(std::string_view text) {
  auto form = ac::encode(text);
  if (!form) return;
  check(ac::is_form(*form), "encoded text is not recognised as the form", *form);
  auto back = ac::decode(*form);
  check(back.has_value(), "the encoder's form does not decode", *form);
  check(*back == text, "decode(encode(x)) differs from x", *form);
  check(ac::round_trips(text, *form), "round_trips disagrees with decode", *form);
}

void check_decoding(std::string_view text) {
  auto back = ac::decode(text);
  if (back) check(ac::round_trips(*back, text), "round_trips refuses what decode gave");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbrel::fuzz::Bytes bytes(data, size);
  const uint8_t control = bytes.take();
  const std::string_view rest = bytes.rest();
  check_encoding(std::string_view(reinterpret_cast<const char*>(data), size));
  check_encoding(rest);
  // Shaped like the form: its first line and a block of a few rows over small columns.
  std::string shaped(ac::kMarker);
  shaped += "\n#columns " + std::to_string(1 + control % 4) + " rows: " +
            ((control & 0x10) ? "p<0" : "<0") + ((control & 0x20) ? " >9" : " <5") + " <12\n";
  shaped += rest;
  check_decoding(shaped);
  check_decoding(rest);
  check_encoding(shaped);
  return 0;
}
