// Log field fold: log lines become shared templates plus one short record per line, and back.
//
// Each line (terminator included; a "\r" is ordinary content) is split into a template, in which
// every variable (see match/log_vars.h: "0x" + hex digits, or decimal digits) is replaced by one
// NUL placeholder, and the list of the variables' texts. The folded text is
//
//   __nb_logfold1__\n
//   ["template 0","template 1",...]        one compact JSON array, NUL written as \u0000
//   \n{template number}[ {variable}]...    one record per source line, no final line feed
//
// `fold_log` declines (returns its input) on an empty text, a text holding a NUL byte, fewer than 3
// lines, or when no template is shared by two lines. `unfold_log` rebuilds the source byte for byte
// and returns its input unchanged when it is not a well-formed folded text.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nimbrel::log_fold {

inline constexpr std::string_view kHeader = "__nb_logfold1__";
inline constexpr char kPlaceholder = '\0';

// Never fails. Takes valid UTF-8.
std::string fold_log(std::string_view text);

// Never fails; malformed input comes back unchanged.
std::string unfold_log(std::string_view text);

// The unfolded text would be `length` bytes long, beyond the caller's bound.
struct UnfoldTooLarge {
  uint64_t length;
};

// `unfold_log` for text from outside: a small folded text can repeat a long template once per
// short record line, so the result is refused when it would be longer than `max_bytes`. Malformed
// input comes back unchanged, whatever its size.
std::expected<std::string, UnfoldTooLarge> unfold_log_bounded(std::string_view text,
                                                              uint64_t max_bytes);

// Whether `unfold_log` would expand `text` rather than return it unchanged: the header line, a
// template line and only well-formed records. Builds nothing.
bool is_folded_text(std::string_view text);

// False when either text is not valid UTF-8; otherwise whether unfolding `folded` gives `source`.
bool round_trips(std::string_view source, std::string_view folded);

}  // namespace nimbrel::log_fold
