// JSON writers.
//
// Compact text is what the engine writes whenever it serialises a value, and what pruning hashes, so
// it is deterministic: no white space; members in stored order; in strings only '"' and '\\' are
// escaped with a backslash, control characters as \b \t \n \f \r or \u00XX (lower-case hex), all
// other characters as UTF-8. Doubles use the fewest significant digits that read back to the same
// double, in plain decimal when the decimal exponent is in [-5, 15] (integral values keep ".0"),
// otherwise as d[.ddd]e±X (1e+16, 1.5e-7); non-finite doubles are written as null. A double read
// from an integer literal beyond 64 bits is written as that literal, digit for digit.
// Pretty text is the same with two-space indentation and ": " after keys.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace nimbrel::json {

void write_compact(const Value& v, std::string& out);
std::string to_compact(const Value& v);

void write_pretty(const Value& v, std::string& out);
std::string to_pretty(const Value& v);

// Appends `s` (valid UTF-8) as a JSON string literal, quotes included.
void write_string(std::string_view s, std::string& out);
// Appends a double in the compact number form above.
void write_double(double d, std::string& out);

}  // namespace nimbrel::json
