// The keyed fold and TOON of the data: `decode` never crashes on any bytes, and whatever `encode`
// writes for a JSON document decodes to the same data with its keys in the same order. Besides the
// input as it is, the input's lines are also tried as the records of a keyed object
// ({"k0":<line>,"k1":<line>,…}) and as the values of records keyed by an id field, so that both
// forms meet keyed objects of every shape; and with the members of every other object of each
// array reversed, so that they meet records that list their keys in different orders.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json/reader.h"
#include "json/writer.h"
#include "transforms/keyed_fold.h"
#include "transforms/toon_tables.h"

namespace {

using nimbrel::fuzz::check;
namespace json = nimbrel::json;
namespace keyed_fold = nimbrel::keyed_fold;
namespace toon_tables = nimbrel::toon_tables;

// The decoded JSON holds the data of `source` in its order (values compared as values: TOON
// writes -0.0 as 0.0, which JSON equality takes for the same number).
bool same_data(const json::Value& source, const nimbrel::Result<std::string>& decoded) {
  if (!decoded) return false;
  auto value = json::parse(*decoded);
  return value && toon_tables::same_in_order(source, *value);
}

void check_forms(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return;
  if (auto folded = keyed_fold::encode(text)) {
    check(keyed_fold::round_trips(text, *folded), "keyed fold does not round-trip", *folded);
    check(same_data(*parsed, keyed_fold::decode(*folded)), "keyed fold decodes to other data",
          *folded);
    // Text without indented lines is the same TOON at any indentation.
    check(keyed_fold::is_form(*folded) || folded->find("\n ") == std::string::npos,
          "keyed fold output not recognised", *folded);
  }
  if (auto toon = toon_tables::encode(text)) {
    check(toon_tables::round_trips(text, *toon), "TOON of the data does not round-trip", *toon);
    check(same_data(*parsed, toon_tables::decode(*toon)), "TOON of the data decodes to other data",
          *toon);
  }
}

// The input's lines as records: {"k0":{"id":"k0","v":<line>},…} or {"k0":<line>,…}.
std::string keyed(std::string_view payload, bool with_id) {
  std::string out = "{";
  size_t n = 0;
  size_t start = 0;
  while (start <= payload.size()) {
    size_t nl = payload.find('\n', start);
    if (nl == std::string_view::npos) nl = payload.size();
    const std::string key = "k" + std::to_string(n);
    if (n++ > 0) out += ',';
    out += "\"" + key + "\":";
    if (with_id) out += "{\"id\":\"" + key + "\",\"v\":";
    out += payload.substr(start, nl - start);
    if (with_id) out += "}";
    start = nl + 1;
  }
  return out + "}";
}

// Reverses the members of every second object in each array, recursively.
void reorder(json::Value& v, bool reverse_this) {
  if (v.is_array()) {
    bool even = true;
    for (json::Value& item : v.as_array()) {
      reorder(item, !even);
      even = !even;
    }
  } else if (v.is_object()) {
    auto& members = v.as_object().members();
    if (reverse_this) std::reverse(members.begin(), members.end());
    for (auto& member : members) reorder(member.second, false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbrel::fuzz::Bytes bytes(data, size);
  const uint8_t mode = bytes.take();
  const std::string_view payload = bytes.rest();
  (void)keyed_fold::decode(payload);
  (void)toon_tables::decode(payload);
  check_forms(payload);
  if (mode & 1) check_forms(keyed(payload, (mode & 2) != 0));
  if (auto value = json::parse(payload)) {
    reorder(*value, false);
    check_forms(json::to_compact(*value));
  }
  return 0;
}
