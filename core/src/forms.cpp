#include "forms.h"

#include <array>

#include "modes.h"
#include "transforms/jsonl_table.h"
#include "transforms/keyed_fold.h"
#include "transforms/toon_tables.h"

namespace nimbrel {
namespace {

// A text form replaces the log fold: it reads the payload's own lines. A JSON form replaces the
// field fold and the value dictionary: it writes the data itself.
constexpr std::string_view kTextRows[] = {"log_field_fold"};
constexpr std::string_view kJsonRows[] = {"json_field_fold", "json_value_dict"};

constexpr std::array<ReadableForm, 3> kForms = {{
    {"json_lines_table", FormOutput::kText, kTextRows, jsonl_table::is_table, jsonl_table::decode},
    {"json_keyed_fold", FormOutput::kToon, kJsonRows, keyed_fold::is_form, keyed_fold::decode},
    {"toon_tables", FormOutput::kToon, kJsonRows, toon_tables::is_form, toon_tables::decode},
}};

}  // namespace

std::span<const ReadableForm> readable_forms() { return kForms; }

const ModeEntry* row_of(const ReadableForm& form) { return find_row(form.id); }

}  // namespace nimbrel
