// The aligned columns form: for any bytes, a form the encoder writes decodes back to them exactly
// (and the round-trip check agrees); the decoder never crashes on anything, and text built to look
// like a form (its first line and a block header, then fuzzed rows) only ever decodes or is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "text_form_checks.h"
#include "transforms/aligned_columns.h"

namespace {

namespace ac = nimbrel::aligned_columns;

constexpr nimbrel::fuzz::TextFormCalls kForm = {ac::encode, ac::is_form, ac::decode,
                                                  ac::round_trips};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbrel::fuzz::Bytes bytes(data, size);
  const uint8_t control = bytes.take();
  const std::string_view rest = bytes.rest();
  check_encoding(kForm, std::string_view(reinterpret_cast<const char*>(data), size));
  check_encoding(kForm, rest);
  // Shaped like the form: its first line and a block of a few rows over small columns.
  std::string shaped(ac::kMarker);
  shaped += "\n#columns " + std::to_string(1 + control % 4) + " rows: " +
            ((control & 0x10) ? "p<0" : "<0") + ((control & 0x20) ? " >9" : " <5") + " <12\n";
  shaped += rest;
  check_decoding(kForm, shaped);
  check_decoding(kForm, rest);
  check_encoding(kForm, shaped);
  return 0;
}
