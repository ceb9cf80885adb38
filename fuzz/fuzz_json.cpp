// JSON reader: never crashes; whatever it accepts writes back to text that reads to an equal value,
// and the validating pass agrees with the building one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = nimbrel::json::parse(text);
  if (v.has_value() != nimbrel::json::validate(text).has_value()) std::abort();
  if (!v) return 0;
  std::string compact = nimbrel::json::to_compact(*v);
  auto again = nimbrel::json::parse(compact);
  if (!again || !nimbrel::json::equals(*v, *again)) std::abort();
  if (nimbrel::json::to_compact(*again) != compact) std::abort();
  auto pretty = nimbrel::json::parse(nimbrel::json::to_pretty(*v));
  if (!pretty || !nimbrel::json::equals(*v, *pretty)) std::abort();
  return 0;
}
