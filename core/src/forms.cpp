#include "forms.h"

#include <array>

#include "modes.h"
#include "transforms/jsonl_table.h"

namespace nimbrel {
namespace {

// A text form replaces the log fold: it reads the payload's own lines. A JSON form replaces the
// field fold and the value dictionary: it writes the data itself.
constexpr std::string_view kTextRows[] = {"log_field_fold"};
[[maybe_unused]] constexpr std::string_view kJsonRows[] = {"json_field_fold", "json_value_dict"};

constexpr std::array<ReadableForm, 1> kForms = {{
    {"json_lines_table", FormOutput::kText, kTextRows, jsonl_table::is_table, jsonl_table::decode},
}};

}  // namespace

std::span<const ReadableForm> readable_forms() { return kForms; }

const ModeEntry* row_of(const ReadableForm& form) { return find_row(form.id); }

}  // namespace nimbrel
