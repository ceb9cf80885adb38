#include "modes.h"

#include <algorithm>

namespace nimbrel {
namespace {

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

template <typename T>
bool contains(std::span<const T> items, T item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

bool switched_on(const ModeEntry& row, Preset preset, bool experimental,
                 const std::vector<std::string>& enabled) {
  const bool by_preset = row.presets[static_cast<size_t>(preset)];
  // An experimental row answers to the experimental flag only; `enabled` cannot switch it on.
  if (row.experimental) return experimental || by_preset;
  return listed(enabled, row.id()) || by_preset;
}

bool meant_for(const ModeEntry& row, TaskScope scope) {
  return contains(row.scopes, TaskScope::kAll) || contains(row.scopes, scope);
}

}  // namespace

std::vector<const ModeEntry*> pipeline_for(Preset preset, TaskScope task_scope, InputFormat format,
                                           bool experimental,
                                           const std::vector<std::string>& enabled,
                                           const std::vector<std::string>& disabled) {
  std::vector<const ModeEntry*> rows;
  for (const ModeEntry& row : kModeTable) {
    if (!switched_on(row, preset, experimental, enabled)) continue;
    if (listed(disabled, row.id())) continue;
    if (!meant_for(row, task_scope)) continue;
    if (!contains(row.formats, format)) continue;
    rows.push_back(&row);
  }
  return rows;
}

}  // namespace nimbrel
