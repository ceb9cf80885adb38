// Log templates: a readable lossless form of log text. Lines that share a shape become rows of a
// template; a value that repeats often (a user agent, a URL, a host) is written once in a value
// list and named by "@n" in the rows.
//
//   #log_templates: 1 templates, 1 values, fields split by spaces
//   #T1 {} - - {} {} {} {} "-" {}
//   #@1 "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"
//   T1 10.0.0.1 [10/Oct/2000:13:55:36 -0700] "GET /a HTTP/1.1" 200 512 @1
//   a line that fits no template stays as it was
//
// A line is cut into tokens and the whitespace between them. "By spaces": a token is a run of
// characters other than space, tab and carriage return, or a quoted string ("...") or bracketed
// text ([...]) that ends at the first closing mark followed by white space or the line's end. "By
// tabs" (chosen when most lines hold a tab): every tab cuts, so fields may hold spaces. Lines with
// the same tokens count, the same white space and the same few-valued words form a template: the
// tokens they all share stay in it, every other token is a slot "{}" (a "{" or "}" of the text is
// doubled there). A row is its template's name, then one field per slot, each after one separator
// (space or tab). A field "@n" is value n of the list; a field that starts with "@" is written with
// one more "@". A line that is kept as it was gets a "\" in front when it starts with "\" or looks
// like a row (a "T", digits, then a separator or the line's end). Lines are cut at "\n" only, so an
// empty line, a "\r" before the "\n" and a missing final line feed all come back as they were.
//
// `encode` declines (nullopt) when the text is empty, already starts with the form's first line,
// is 4 GiB or more, or no template saves bytes. `decode` rebuilds the source byte for byte.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace nimbrel::log_templates {

inline constexpr std::string_view kMarker = "#log_templates: ";

// The form of `text`, or nothing when it would not save bytes. Any bytes.
std::optional<std::string> encode(std::string_view text);

// Whether `text` starts with the form's first line (a well-formed one); builds nothing.
bool is_form(std::string_view text);

// The text the form was made from. Errors (InvalidInput): "log_templates: malformed text" when
// `text` is not well-formed, "log_templates: expands beyond {N} bytes" when the result would be
// larger than 64 times the input (and at least 64 MiB).
Result<std::string> decode(std::string_view text);

// Whether decoding `candidate` gives `source` exactly; compares as it decodes, builds nothing.
bool round_trips(std::string_view source, std::string_view candidate);

}  // namespace nimbrel::log_templates
