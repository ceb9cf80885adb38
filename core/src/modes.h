// The transform registry: one constant row per lossless transform, and the selection of the rows
// that one call runs.
//
// A row says for which formats and task scopes its transform is meant, which presets switch it on,
// whether it is experimental, and the largest share of tokens it may remove under each preset. It
// also names what runs it: the transform call, the transform's own safety check on a candidate, and
// whether an applied candidate holds frames that decoding expands. The runner (runner.h) knows no
// transform by name; adding one is its transforms/ files, its id in status.h, one row here, its test.
// Secret redaction (always first) and lossy pruning (always last) are not rows: the runner adds them.
// Thread-safety: constant data and pure functions.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec.h"
#include "json/value.h"
#include "status.h"

namespace nimbrel {

// What a row's transform is given: the work (the output of the last accepted row) and the call's
// format and task scope. `tree` is the work's parse tree when the previous row left it behind; a
// row that would parse the work may take it instead. `left`, when not null, asks a row that builds
// its candidate's parse tree anyway to leave it there for the next row.
struct RowCall {
  std::string_view work;
  InputFormat format;
  TaskScope scope;
  std::optional<json::Value>& tree;
  std::optional<json::Value>* left;
};

// A row's transform: the candidate, or nothing when the transform does not apply to the work (its
// error text is not kept).
using RowTransform = std::optional<std::string> (*)(RowCall& call);

// A row's own safety check on a candidate, beyond the protected segments every row must keep;
// `before` is the work the row ran on. False rolls the row back.
using RowCheck = bool (*)(std::string_view before, std::string_view candidate, InputFormat format);

struct ModeEntry {
  std::string_view version;
  std::span<const TaskScope> scopes;    // kAll in this list means every scope
  std::span<const InputFormat> formats;
  std::array<double, 3> max_savings;    // indexed by Preset ordinal
  TransformKind kind;
  std::array<bool, 3> presets;          // whether the preset selects the row by itself
  bool experimental;
  RowTransform run;
  RowCheck check;                       // nullptr: nothing to check beyond the protected segments
  // The flag of the frames an applied candidate holds that decoding expands; nullptr for none.
  bool codec::OwnFrames::* frames = nullptr;
  // The lossy stage sets the row aside and runs it only for the lossless alternative.
  bool deferred_when_lossy = false;
  // A readable form's row (forms.h): it runs only where the policy allows the readable forms (the
  // companion engine's runs), so that `enabled` cannot put it into the nimbrel module's output.
  bool readable_form = false;

  std::string_view id() const { return name(kind); }
  double max_savings_for(Preset p) const { return max_savings[static_cast<size_t>(p)]; }
};

// The registry, in execution order (a row's index is its kind's ordinal). No row lists kAuto: an
// "auto" payload selects nothing.
extern const std::span<const ModeEntry> kModeTable;

// The row whose id is `id`, or nullptr (redaction and pruning are no rows).
const ModeEntry* find_row(std::string_view id);

// The rows one call runs, in table order. A row is selected when it is switched on (an experimental
// row by `experimental` or its preset, any other row by `enabled` or its preset), is not named in
// `disabled`, is meant for "all" scopes or for `task_scope`, and applies to `format`. Ids compare as
// exact byte strings; unknown ids have no effect.
std::vector<const ModeEntry*> pipeline_for(Preset preset, TaskScope task_scope, InputFormat format,
                                           bool experimental,
                                           const std::vector<std::string>& enabled,
                                           const std::vector<std::string>& disabled);

}  // namespace nimbrel
