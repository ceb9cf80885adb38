#include "transforms/json.h"

namespace nimbrel::json {

std::expected<std::string, ParseError> minify_json(std::string_view input) {
  if (input.empty()) return std::string();
  // Validation guarantees balanced quotes, so the byte scan below tracks strings correctly.
  if (auto ok = validate(input); !ok) return std::unexpected(std::move(ok.error()));

  std::string out;
  out.reserve(input.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : input) {
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    out.push_back(c);
    if (escaped) {
      escaped = false;  // this byte was the escaped character, even if it is a quote
    } else if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      escaped = true;
    }
  }
  // The output is kept (as a candidate, then as the work) while the next steps run, so it gives
  // back the room reserved for it: pretty-printed input often loses half its bytes.
  out.shrink_to_fit();
  return out;
}

bool round_trips_through(std::string_view source, std::string_view output, Value (*reverse)(Value)) {
  auto out = parse(output);
  if (!out) return false;
  // The source is compared as it is read, so only the reversed tree is held.
  return matches(source, reverse(std::move(*out)));
}

}  // namespace nimbrel::json
