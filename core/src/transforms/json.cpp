#include "transforms/json.h"

#include <cstring>

namespace nimbrel::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// One past the closing quote of the string literal whose text starts at `from`; the input's size
// when the literal is not closed.
size_t literal_end(std::string_view in, size_t from) {
  for (size_t i = from; i < in.size(); ++i) {
    if (in[i] == '"') return i + 1;
    if (in[i] == '\\') ++i;  // the escaped byte, even a quote, belongs to the literal
  }
  return in.size();
}

}  // namespace

std::expected<std::string, ParseError> minify_json(std::string_view input) {
  if (input.empty()) return std::string();
  // Validation guarantees balanced quotes, so the byte scan tracks strings correctly.
  if (auto ok = validate(input); !ok) return std::unexpected(std::move(ok.error()));
  return minify_valid_json(input);
}

std::string minify_valid_json(std::string_view input) {
  // Copies each run between white space whole: a run of tokens outside strings, or a string
  // literal with whatever it holds.
  std::string out(input.size(), '\0');
  char* w = out.data();
  size_t i = 0;
  while (i < input.size()) {
    if (is_ws(input[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < input.size() && !is_ws(input[end]))
      end = input[end] == '"' ? literal_end(input, end + 1) : end + 1;
    std::memcpy(w, input.data() + i, end - i);
    w += end - i;
    i = end;
  }
  out.resize(static_cast<size_t>(w - out.data()));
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
