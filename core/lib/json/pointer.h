// JSON Pointer (RFC 6901).
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace nimbrel::json {

// The value `pointer` addresses inside `root`, or nullptr. "" is the root itself; array indices are
// decimal without leading zeros; "~1" stands for '/' and "~0" for '~' in a token.
const Value* resolve_pointer(const Value& root, std::string_view pointer);
Value* resolve_pointer(Value& root, std::string_view pointer);

// Appends "/" and `token` escaped ('~' -> "~0", '/' -> "~1") to `pointer`.
void append_pointer_token(std::string& pointer, std::string_view token);

}  // namespace nimbrel::json
