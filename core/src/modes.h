// The transform registry: one constant row per lossless transform, and the selection of the rows
// that one call runs.
//
// A row says for which formats and task scopes its transform is meant, which presets switch it on,
// whether it is experimental, and the largest share of tokens it may remove under each preset.
// Secret redaction (always first) and lossy pruning (always last) are not rows: the runner adds them.
// Thread-safety: constant data and a pure function.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace nimbrel {

struct ModeEntry {
  std::string_view version;
  std::span<const TaskScope> scopes;    // kAll in this list means every scope
  std::span<const InputFormat> formats;
  std::array<double, 3> max_savings;    // indexed by Preset ordinal
  TransformKind kind;
  std::array<bool, 3> presets;          // whether the preset selects the row by itself
  bool experimental;

  std::string_view id() const { return name(kind); }
  double max_savings_for(Preset p) const { return max_savings[static_cast<size_t>(p)]; }
};

namespace modes_detail {
inline constexpr TaskScope kAllScopes[] = {TaskScope::kAll};
inline constexpr TaskScope kLogCompactionScopes[] = {TaskScope::kGeneral, TaskScope::kChangeSummary};
inline constexpr TaskScope kDiffScopes[] = {TaskScope::kCodeReview, TaskScope::kChangeSummary};
inline constexpr InputFormat kJsonFamily[] = {InputFormat::kOpenaiJson, InputFormat::kAnthropicJson,
                                              InputFormat::kJson};
inline constexpr InputFormat kGenericJson[] = {InputFormat::kJson};
inline constexpr InputFormat kChatJson[] = {InputFormat::kOpenaiJson, InputFormat::kAnthropicJson};
inline constexpr InputFormat kLogText[] = {InputFormat::kPlainText, InputFormat::kCommandOutput};
inline constexpr InputFormat kDiffText[] = {InputFormat::kPlainText, InputFormat::kCommandOutput,
                                            InputFormat::kGitDiff};
}  // namespace modes_detail

// The registry, in execution order. No row lists kAuto: an "auto" payload selects nothing.
inline constexpr std::array<ModeEntry, 7> kModeTable = {{
    {kTransformVersion, modes_detail::kAllScopes, modes_detail::kJsonFamily, {1.0, 1.0, 1.0},
     TransformKind::kJsonMinify, {true, true, true}, false},
    {kTransformVersion, modes_detail::kAllScopes, modes_detail::kGenericJson, {0.0, 1.0, 1.0},
     TransformKind::kJsonFieldFold, {false, true, true}, false},
    {kTransformVersion, modes_detail::kAllScopes, modes_detail::kGenericJson, {0.0, 1.0, 1.0},
     TransformKind::kJsonValueDict, {false, true, true}, false},
    {kTransformVersion, modes_detail::kAllScopes, modes_detail::kChatJson, {0.15, 0.3, 0.5},
     TransformKind::kSchemaCompaction, {false, false, false}, false},
    {kTransformVersion, modes_detail::kAllScopes, modes_detail::kLogText, {0.0, 1.0, 1.0},
     TransformKind::kLogFieldFold, {false, true, true}, false},
    {kTransformVersion, modes_detail::kLogCompactionScopes, modes_detail::kLogText,
     {0.0, 0.65, 0.75}, TransformKind::kLogCompaction, {false, false, false}, false},
    {kTransformVersion, modes_detail::kDiffScopes, modes_detail::kDiffText, {0.0, 0.6, 0.7},
     TransformKind::kDiffCompaction, {false, false, false}, true},
}};

// The rows one call runs, in table order. A row is selected when it is switched on (an experimental
// row by `experimental` or its preset, any other row by `enabled` or its preset), is not named in
// `disabled`, is meant for "all" scopes or for `task_scope`, and applies to `format`. Ids compare as
// exact byte strings; unknown ids have no effect.
std::vector<const ModeEntry*> pipeline_for(Preset preset, TaskScope task_scope, InputFormat format,
                                           bool experimental,
                                           const std::vector<std::string>& enabled,
                                           const std::vector<std::string>& disabled);

}  // namespace nimbrel
