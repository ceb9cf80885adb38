// The quoted form messages use to show caller-supplied text.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::json {

// `s` between double quotes; '"' and '\\' get a backslash; tab, CR, LF and NUL become \t \r \n \0;
// every other control character, non-printable character or combining mark becomes \u{hex} with its
// lower-case code point. Invalid UTF-8 bytes are shown as \x{hex}.
std::string quoted_form(std::string_view s);

}  // namespace nimbrel::json
