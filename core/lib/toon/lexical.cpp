/*
 * Implements the token-level TOON rules: whether a key may stand bare, whether a string value
 * needs quotes, how a quoted string is written, and how an unquoted token is read as a number.
 * needs_quotes runs a compile-time byte table, then the literal words, then a numeric-shape test,
 * and last a trim-space test on the first and last code points decoded with the utf8 helpers.
 * parse_number checks the JSON number grammar by hand and reads short integers through from_chars
 * into 64 bits. Every other number is read as a double, with a "C"-locale strtod used only when
 * from_chars reports the value out of range. The only state kept between calls is the C locale,
 * created once.
 */
#include "toon/lexical.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>

#include "utf8/utf8.h"

namespace nimbrel::toon::lexical {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bytes that force quotes wherever they occur in a string value.
struct ForceQuoteTable {
  // Indexed by the byte as unsigned char, so bytes 0x80 and above stay false in this table and
  // multi-byte UTF-8 content alone does not trigger it.
  bool hit[256] = {};
  constexpr ForceQuoteTable() {
    for (unsigned char c : std::string_view(":\"\\[]{}\n\r\t")) hit[c] = true;
  }
};
constexpr ForceQuoteTable kForceQuote;

// The white space JavaScript's String.prototype.trim removes. The reference encoders quote a string
// with such a character at either end, because their decoders trim unquoted tokens with it.
bool is_trim_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

// Requires a non-empty s. An ill-formed lead yields U+FFFD, which is not trim space, so broken
// bytes do not force quotes through this check.
char32_t first_code_point(std::string_view s) {
  size_t bad = 0;
  size_t len = utf8::sequence_length(s, 0, &bad);
  return len ? utf8::decode_at(s, 0, len) : 0xFFFD;
}

// Requires a non-empty s. Steps back over at most three continuation bytes to a lead byte, then
// accepts the sequence only if it ends exactly at the end of s. For "a" followed by E3 80 80,
// start lands on E3, the length of 3 matches, and the result is U+3000.
char32_t last_code_point(std::string_view s) {
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    --start;
  size_t bad = 0;
  size_t len = utf8::sequence_length(s, start, &bad);
  return len == s.size() - start ? utf8::decode_at(s, start, len) : 0xFFFD;
}

// /^-?\d+(?:\.\d+)?(?:e[+-]?\d+)?$/i
bool looks_numeric(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  size_t digits = i;
  while (i < n && is_digit(s[i])) ++i;
  // At least one integer digit is required, so "-" and ".5" are not numeric.
  if (i == digits) return false;
  if (i < n && s[i] == '.') {
    size_t frac = ++i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == frac) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == exp) return false;
  }
  return i == n;
}

// strtod in the "C" locale, whatever the process locale is.
double strtod_c(const char* s) {
  // Created on the first call and kept for the process, so a process locale with a comma decimal
  // separator cannot misread "1.5".
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return strtod_l(s, nullptr, c_locale);
}

}  // namespace

bool is_bare_key(std::string_view key) {
  if (key.empty() || !(is_alpha(key[0]) || key[0] == '_')) return false;
  for (char c : key.substr(1))
    if (!(is_alpha(c) || is_digit(c) || c == '_' || c == '.')) return false;
  return true;
}

bool needs_quotes(std::string_view s, char delimiter) {
  // A leading '-' already covers every negative number, so looks_numeric below only needs to see
  // digit-led strings.
  if (s.empty() || s[0] == '-') return true;
  for (char c : s)
    if (kForceQuote.hit[static_cast<unsigned char>(c)] || c == delimiter) return true;
  if (s == "true" || s == "false" || s == "null") return true;
  // The shape test is looser than parse_number and ignores its leading-zero rule, so any string
  // that reads as a number, such as "1.5E+3", is quoted.
  if (is_digit(s[0]) && looks_numeric(s)) return true;
  return is_trim_space(first_code_point(s)) || is_trim_space(last_code_point(s));
}

void append_quoted(std::string_view s, std::string& out) {
  out.push_back('"');
  // run marks the first byte not yet copied, so unescaped stretches go out in one append. For
  // example, a"b becomes "a\"b" with one append on each side of the escape.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char esc;
    switch (s[i]) {
      case '\\': esc = '\\'; break;
      case '"': esc = '"'; break;
      case '\n': esc = 'n'; break;
      case '\r': esc = 'r'; break;
      case '\t': esc = 't'; break;
      // Skips the copy below and leaves the byte in the pending run.
      default: continue;
    }
    out.append(s.data() + run, i - run);
    out.push_back('\\');
    out.push_back(esc);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::optional<json::Value> parse_number(std::string_view token) {
  // JSON number grammar: -?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?
  size_t i = 0, n = token.size();
  bool negative = false;
  if (i < n && token[i] == '-') {
    negative = true;
    ++i;
  }
  const size_t int_start = i;
  // A leading 0 stands alone, so "01" stops after the 0 and then fails the whole-token check.
  if (i < n && token[i] == '0') {
    ++i;
  } else if (i < n && token[i] >= '1' && token[i] <= '9') {
    while (i < n && is_digit(token[i])) ++i;
  } else {
    return std::nullopt;
  }
  const size_t int_end = i;
  bool is_float = false;
  if (i < n && token[i] == '.') {
    is_float = true;
    size_t frac = ++i;
    while (i < n && is_digit(token[i])) ++i;
    if (i == frac) return std::nullopt;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    is_float = true;
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    size_t exp = i;
    while (i < n && is_digit(token[i])) ++i;
    if (i == exp) return std::nullopt;
  }
  if (i != n) return std::nullopt;

  if (!is_float) {
    // Only the digits between int_start and int_end are read, without the sign, so the magnitude
    // fills the full unsigned range.
    uint64_t mag = 0;
    const char* first = token.data() + int_start;
    const char* last = token.data() + int_end;
    auto [ptr, ec] = std::from_chars(first, last, mag);
    if (ec == std::errc() && ptr == last) {
      if (!negative || mag == 0) return json::Value::from_unsigned(mag);
      // A negative magnitude up to 2^63 fits. 0 - mag wraps in uint64_t and the cast gives the
      // two's-complement value, so -9223372036854775808 reads as INT64_MIN. Larger magnitudes, and
      // uint64_t overflow, fall through to the double path.
      if (mag <= (uint64_t(1) << 63)) return json::Value::from_negative(static_cast<int64_t>(0 - mag));
    }
    // Beyond 64 bits: a double that keeps its digits, as the JSON reader reads it.
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + n, d);
  // from_chars leaves d unmodified when out of range, so the token is read again with strtod_c.
  // Overflow such as 1e400 gives infinity and then nullopt, while underflow such as 1e-400 gives
  // zero.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero or a subnormal; overflow leaves the token a string.
    d = strtod_c(std::string(token).c_str());
    if (std::isinf(d)) return std::nullopt;
  } else if (ec != std::errc() || ptr != token.data() + n) {
    return std::nullopt;
  }
  if (d == 0) d = 0.0;  // -0.0 reads as 0.0
  // Only integer literals whose magnitude exceeded 64 bits get here, and they carry their token
  // text along with the double.
  if (!is_float) return json::Value::from_integer_literal(d, token);
  return json::Value::from_double(d);
}

}  // namespace nimbrel::toon::lexical
