// The log templates form: for any bytes, a form the encoder writes decodes back to them exactly
// (and the round-trip check agrees); the decoder never crashes on anything, and text built to look
// like a form (the form's first line, then fuzzed header and rows) only ever decodes or is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "text_form_checks.h"
#include "transforms/log_templates.h"

namespace {

namespace lt = nimbrel::log_templates;

constexpr nimbrel::fuzz::TextFormCalls kForm = {lt::encode, lt::is_form, lt::decode,
                                                  lt::round_trips};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbrel::fuzz::Bytes bytes(data, size);
  const uint8_t control = bytes.take();
  const std::string_view rest = bytes.rest();
  check_encoding(kForm, std::string_view(reinterpret_cast<const char*>(data), size));
  check_encoding(kForm, rest);
  // Shaped like the form: a well-formed first line with small counts, then the fuzzed bytes.
  std::string shaped(lt::kMarker);
  shaped += std::to_string(1 + control % 3) + " templates, " + std::to_string((control >> 2) % 3) +
            " values, fields split by " + ((control & 0x80) ? "tabs\n" : "spaces\n");
  shaped += rest;
  check_decoding(kForm, shaped);
  check_decoding(kForm, rest);
  check_encoding(kForm, shaped);
  return 0;
}
