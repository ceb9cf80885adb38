// The JSON lines table: `decode` never crashes on any bytes, and whatever `encode` writes for a
// UTF-8 text decodes back to that text byte for byte. Besides the input as it is, the input's lines
// are also tried as values inside records ({"n":…,"v":<line>}), so that the encoder meets records of
// every shape, and the input itself is decoded as a table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "transforms/jsonl_table.h"
#include "utf8/utf8.h"

namespace {

using nimbrel::fuzz::check;
namespace jsonl_table = nimbrel::jsonl_table;

void check_round_trip(std::string_view text) {
  if (!nimbrel::utf8::is_valid(text)) return;
  auto table = jsonl_table::encode(text);
  if (!table) return;
  auto back = jsonl_table::decode(*table);
  check(back.has_value(), "a table the encoder wrote does not decode", *table);
  check(*back == text, "the table does not decode to its text", *table);
}

// Each line of `payload` as the value of a record; a control byte picks the spacing.
std::string as_records(std::string_view payload, bool spaced) {
  std::string out;
  size_t n = 0;
  size_t start = 0;
  while (start <= payload.size()) {
    size_t nl = payload.find('\n', start);
    if (nl == std::string_view::npos) nl = payload.size();
    out += spaced ? "{\"n\": " : "{\"n\":";
    out += std::to_string(n++);
    out += spaced ? ", \"v\": " : ",\"v\":";
    out += payload.substr(start, nl - start);
    out += "}\n";
    start = nl + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbrel::fuzz::Bytes bytes(data, size);
  const uint8_t mode = bytes.take();
  const std::string_view payload = bytes.rest();
  (void)jsonl_table::decode(payload);
  check_round_trip(payload);
  if (mode & 1) check_round_trip(as_records(payload, (mode & 2) != 0));
  return 0;
}
