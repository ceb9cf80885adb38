// JSON reader: never crashes; whatever it accepts writes back to text that reads to an equal value,
// and the passes that build nothing agree with the building one: the validating pass accepts the
// same texts, the matching pass finds the text equal to its parsed value, the key pass lists the
// parsed value's names, and the rewriting pass writes its compact form (or stops at a repeated
// name).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace {

using nimbrel::json::KeyScan;
using nimbrel::json::Value;

struct Names : nimbrel::json::KeyVisitor {
  std::vector<std::string> seen;
  void key(std::string_view name) override { seen.emplace_back(name); }
};

void collect_names(const Value& v, std::vector<std::string>& out) {
  if (v.is_array()) {
    for (const Value& item : v.as_array()) collect_names(item, out);
  } else if (v.is_object()) {
    for (const auto& [key, member] : v.as_object()) {
      out.push_back(key);
      collect_names(member, out);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = nimbrel::json::parse(text);
  if (v.has_value() != nimbrel::json::validate(text).has_value()) std::abort();
  std::string rewritten;
  const KeyScan rewrite = nimbrel::json::rewrite_compact(text, rewritten);
  Names names;
  const KeyScan keys = nimbrel::json::visit_keys(text, names);
  if (rewrite != keys) std::abort();  // both stop at the same repeated name or error
  if (!v) {
    if (rewrite == KeyScan::kDone) std::abort();
    if (nimbrel::json::matches(text, Value())) std::abort();
    return 0;
  }
  if (!nimbrel::json::matches(text, *v)) std::abort();
  std::string compact = nimbrel::json::to_compact(*v);
  if (rewrite == KeyScan::kInvalid) std::abort();
  if (rewrite == KeyScan::kDone) {
    if (rewritten != compact) std::abort();
    std::vector<std::string> expected;
    collect_names(*v, expected);
    if (names.seen != expected) std::abort();
  }
  auto again = nimbrel::json::parse(compact);
  if (!again || !nimbrel::json::equals(*v, *again)) std::abort();
  if (nimbrel::json::to_compact(*again) != compact) std::abort();
  if (!nimbrel::json::matches(compact, *v)) std::abort();
  auto pretty = nimbrel::json::parse(nimbrel::json::to_pretty(*v));
  if (!pretty || !nimbrel::json::equals(*v, *pretty)) std::abort();
  return 0;
}
