#include "match/log_vars.h"

namespace nimbrel::match {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<VarMatch> find_log_var(std::string_view text, size_t from) {
  const size_t n = text.size();
  size_t i = from;
  while (i < n && !is_digit(text[i])) ++i;
  if (i >= n) return std::nullopt;
  // The hexadecimal alternative is tried first and needs "0x" plus at least one hex digit.
  if (text[i] == '0' && i + 2 < n && text[i + 1] == 'x' && is_hex_digit(text[i + 2])) {
    size_t end = i + 3;
    while (end < n && is_hex_digit(text[end])) ++end;
    return VarMatch{i, end};
  }
  size_t end = i + 1;
  while (end < n && is_digit(text[end])) ++end;
  return VarMatch{i, end};
}

}  // namespace nimbrel::match
