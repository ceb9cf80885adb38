// The generic safety invariants a candidate output must keep before it replaces the payload.
//
// Besides a transform's own round-trip test, the runner and the lossy stage check that the output is
// still one valid JSON document, that every object key of the input is still there in the same order,
// and that every protected segment still occurs verbatim. All functions are pure and never fail: an
// unparsable document simply fails the invariant. Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace nimbrel {

// True when `bytes` parse as exactly one JSON document (white space around it allowed).
bool json_still_valid(std::string_view bytes);

// Appends every object member name of `value`, depth first in document order, a parent's name before
// the names inside its value, repeated names as often as they occur. The views borrow from `value`.
void collect_key_order(const json::Value& value, std::vector<std::string_view>& keys);

// True when both documents parse and list the same member names in the same order (values are not
// compared). False when either does not parse.
bool json_key_order_preserved(std::string_view before, std::string_view after);

// The same for a `before` already known to be one valid JSON document (the runner's work on a
// JSON-family payload), which is not validated again.
bool json_key_order_preserved_from_valid(std::string_view before, std::string_view after);

// True when every non-empty segment occurs somewhere in `bytes` as a contiguous byte sequence.
bool protected_segments_present(const std::vector<std::string>& segments, std::string_view bytes);

}  // namespace nimbrel
