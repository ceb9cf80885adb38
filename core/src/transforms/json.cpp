#include "transforms/json.h"

#include <cstring>

namespace nimbrel::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// One past the closing quote of the string literal that opens at `open`: the first quote after it
// not escaped by an odd run of backslashes. `end` when the literal is not closed.
const char* literal_end(const char* open, const char* end) {
  for (const char* q = open + 1;; ++q) {
    q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(end - q)));
    if (q == nullptr) return end;
    const char* b = q;
    while (b - 1 > open && b[-1] == '\\') --b;
    if ((q - b) % 2 == 0) return q + 1;
  }
}

}  // namespace

std::expected<std::string, ParseError> minify_json(std::string_view input) {
  if (input.empty()) return std::string();
  // Validation guarantees balanced quotes, so the byte scan tracks strings correctly.
  if (auto ok = validate(input); !ok) return std::unexpected(std::move(ok.error()));
  return minify_valid_json(input);
}

std::string minify_valid_json(std::string_view input) {
  // Drops white space outside string literals and copies each literal whole.
  std::string out(input.size(), '\0');
  char* w = out.data();
  const char* p = input.data();
  const char* const end = p + input.size();
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      const char* close = literal_end(p, end);
      std::memcpy(w, p, static_cast<size_t>(close - p));
      w += close - p;
      p = close;
    } else {
      if (!is_ws(c)) *w++ = c;
      ++p;
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  // The output is kept (as a candidate, then as the work) while the next steps run, so it gives
  // back the room reserved for it: pretty-printed input often loses half its bytes.
  out.shrink_to_fit();
  return out;
}

bool is_minified_form(std::string_view valid_json, std::string_view candidate) {
  const char* p = valid_json.data();
  const char* const end = p + valid_json.size();
  const char* q = candidate.data();
  const char* const candidate_end = q + candidate.size();
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      const char* close = literal_end(p, end);
      const auto n = static_cast<size_t>(close - p);
      if (static_cast<size_t>(candidate_end - q) < n || std::memcmp(p, q, n) != 0) return false;
      p = close;
      q += n;
    } else if (is_ws(c)) {
      ++p;
    } else {
      if (q == candidate_end || *q != c) return false;
      ++p;
      ++q;
    }
  }
  return q == candidate_end;
}

bool round_trips_through(std::string_view source, std::string_view output, Value (*reverse)(Value)) {
  auto out = parse(output);
  if (!out) return false;
  // The source is compared as it is read, so only the reversed tree is held.
  return matches(source, reverse(std::move(*out)));
}

}  // namespace nimbrel::json
