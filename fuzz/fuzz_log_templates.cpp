// The log templates form: for any bytes, a form the encoder writes decodes back to them exactly
// (and the round-trip check agrees); the decoder never crashes on anything, and text built to look
// like a form (the form's first line, then fuzzed header and rows) only ever decodes or is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "transforms/log_templates.h"

namespace {

using nimbrel::fuzz::check;
namespace lt = nimbrel::log_templates;

void check_encoding(std::string_view text) {
  auto form = lt::encode(text);
  if (!form) return;
  check(lt::is_form(*form), "encoded text is not recognised as the form", *form);
  auto back = lt::decode(*form);
  check(back.has_value(), "the encoder's form does not decode", *form);
  check(*back == text, "decode(encode(x)) differs from x", *form);
  check(lt::round_trips(text, *form), "round_trips disagrees with decode", *form);
}

// Decoding never crashes; a text it accepts round-trips against its own result.
void check_decoding(std::string_view text) {
  auto back = lt::decode(text);
  if (back) check(lt::round_trips(*back, text), "round_trips refuses what decode gave");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbrel::fuzz::Bytes bytes(data, size);
  const uint8_t control = bytes.take();
  const std::string_view rest = bytes.rest();
  check_encoding(std::string_view(reinterpret_cast<const char*>(data), size));
  check_encoding(rest);
  // Shaped like the form: a well-formed first line with small counts, then the fuzzed bytes.
  std::string shaped(lt::kMarker);
  shaped += std::to_string(1 + control % 3) + " templates, " + std::to_string((control >> 2) % 3) +
            " values, fields split by " + ((control & 0x80) ? "tabs\n" : "spaces\n");
  shaped += rest;
  check_decoding(shaped);
  check_decoding(rest);
  check_encoding(shaped);
  return 0;
}
