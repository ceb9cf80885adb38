// The checks every text form's fuzz target makes: what the encoder writes is recognised, decodes
// back to its input exactly, and the form's round-trip check agrees; whatever the decoder accepts
// round-trips against its own result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "fuzz_support.h"

namespace nimbrel::fuzz {

struct TextFormCalls {
  std::optional<std::string> (*encode)(std::string_view text);
  bool (*is_form)(std::string_view text);
  Result<std::string> (*decode)(std::string_view text);
  bool (*round_trips)(std::string_view source, std::string_view candidate);
};

inline void check_encoding(const TextFormCalls& form, std::string_view text) {
  auto written = form.encode(text);
  if (!written) return;
  check(form.is_form(*written), "encoded text is not recognised as the form", *written);
  auto back = form.decode(*written);
  check(back.has_value(), "the encoder's form does not decode", *written);
  check(*back == text, "decode(encode(x)) differs from x", *written);
  check(form.round_trips(text, *written), "round_trips disagrees with decode", *written);
}

// Decoding never crashes; a text it accepts round-trips against its own result.
inline void check_decoding(const TextFormCalls& form, std::string_view text) {
  auto back = form.decode(text);
  if (back) check(form.round_trips(*back, text), "round_trips refuses what decode gave");
}

}  // namespace nimbrel::fuzz
