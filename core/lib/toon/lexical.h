// Token-level rules shared by the TOON encoder and decoder, so both directions agree on which
// strings need quotes, which keys may stand bare and which tokens are numbers.
// Internal to the toon block. Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace nimbrel::toon::lexical {

// True for keys that may be written without quotes: ^[A-Za-z_][A-Za-z0-9_.]*$.
bool is_bare_key(std::string_view key);

// True when the string value `s` must be quoted to read back as the same string where
// `delimiter` separates values: empty; white space (as JavaScript's trim sees it) at either end;
// equal to true, false or null; numeric-looking (/^-?\d+(\.\d+)?(e[+-]?\d+)?$/i, which includes
// leading-zero digit runs such as 05); containing : " \ [ ] { } LF CR TAB or the delimiter; or
// starting with '-'.
bool needs_quotes(std::string_view s, char delimiter);

// Appends `s` between double quotes with \\ \" \n \r \t escaped.
void append_quoted(std::string_view s, std::string& out);

// The number an unquoted token denotes, or nothing when it is not a JSON number literal or its
// value overflows a double. Integer literals without fraction or exponent within 64 bits keep
// integer kind ("-0" is unsigned 0); everything else is a double, with -0.0 read as 0.0. A double
// read from an integer literal beyond 64 bits keeps the literal (see json::Value).
std::optional<json::Value> parse_number(std::string_view token);

}  // namespace nimbrel::toon::lexical
