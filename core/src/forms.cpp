#include "forms.h"

#include <array>

#include "modes.h"

namespace nimbrel {
namespace {

// A text form replaces the log fold: it reads the payload's own lines.
[[maybe_unused]] constexpr std::string_view kTextRows[] = {"log_field_fold"};

constexpr std::array<ReadableForm, 0> kForms = {{
}};

}  // namespace

std::span<const ReadableForm> readable_forms() { return kForms; }

const ModeEntry* row_of(const ReadableForm& form) {
  for (const ModeEntry& row : kModeTable)
    if (row.id() == form.id) return &row;
  return nullptr;
}

}  // namespace nimbrel
