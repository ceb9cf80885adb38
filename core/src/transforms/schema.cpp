/*
 * Parses a JSON document, cuts every array stored under an object key "examples" down to its first
 * `max_examples` items, and writes the result as compact JSON. compact_schema runs the parse, then
 * shorten_examples, then the writer; shorten_examples recurses through arrays and object members.
 */
#include "transforms/schema.h"

#include "json/reader.h"
#include "json/writer.h"

namespace nimbrel::schema {

void shorten_examples(json::Value& value, size_t max_examples) {
  if (value.is_array()) {
    for (json::Value& item : value.as_array()) shorten_examples(item, max_examples);
    return;
  }
  if (!value.is_object()) return;
  json::Object& members = value.as_object();
  if (json::Value* examples = members.find("examples"); examples && examples->is_array()) {
    json::Array& list = examples->as_array();
    // Only longer lists are cut, so a list never grows: with five examples and max_examples 2, the
    // first two remain; max_examples 0 empties the list.
    if (list.size() > max_examples) list.resize(max_examples);
  }
  // The kept examples are visited too, so lists nested inside them are shortened as well.
  for (auto& member : members) shorten_examples(member.second, max_examples);
}

std::expected<std::string, SchemaCompactionError> compact_schema(std::string_view input,
                                                                 size_t max_examples) {
  auto parsed = json::parse(input);
  // On a parse failure nothing is shortened or written; the reader's message is returned behind
  // the prefix.
  if (!parsed) return std::unexpected(SchemaCompactionError{"invalid json: " + parsed.error().message()});
  shorten_examples(*parsed, max_examples);
  std::string out;
  out.reserve(input.size());
  json::write_compact(*parsed, out);
  return out;
}

}  // namespace nimbrel::schema
