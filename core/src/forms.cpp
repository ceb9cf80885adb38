#include "forms.h"

#include <array>

#include "modes.h"
#include "transforms/aligned_columns.h"
#include "transforms/jsonl_table.h"
#include "transforms/keyed_fold.h"
#include "transforms/log_templates.h"
#include "transforms/toon_tables.h"

namespace nimbrel {
namespace {

// A text form replaces the log fold: it reads the payload's own lines. A JSON form replaces the
// field fold and the value dictionary: it writes the data itself.
constexpr std::string_view kTextRows[] = {"log_field_fold"};
constexpr std::string_view kJsonRows[] = {"json_field_fold", "json_value_dict"};

constexpr std::array<ReadableForm, 5> kForms = {{
    {"json_lines_table", FormOutput::kText, kTextRows, jsonl_table::is_table, jsonl_table::decode},
    {"json_keyed_fold", FormOutput::kToon, kJsonRows, keyed_fold::is_form, keyed_fold::decode},
    // Plain TOON of the data: the keyed fold writes the same tables one space narrower, so this
    // runs only where that one declined (a document that holds its marks).
    {"toon_tables", FormOutput::kToon, kJsonRows, toon_tables::is_form, toon_tables::decode,
     nullptr, "json_keyed_fold"},
    {"log_templates", FormOutput::kText, kTextRows, log_templates::is_form, log_templates::decode},
    {"aligned_columns", FormOutput::kText, kTextRows, aligned_columns::is_form,
     aligned_columns::decode},
}};

}  // namespace

std::span<const ReadableForm> readable_forms() { return kForms; }

const ModeEntry* row_of(const ReadableForm& form) { return find_row(form.id); }

}  // namespace nimbrel
