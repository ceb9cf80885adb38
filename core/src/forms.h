// The readable forms: lossless rewrites that no preset selects, which the companion engine
// (engine.h) tries on every payload of their formats and keeps when they are the cheapest.
//
// Each form is a registry row (modes.h) that writes a text a model reads without a decoder: a
// header line naming the columns or a template, then one line per row. This table adds what the
// engine needs beside the row: whether the form writes text or a JSON document, which of the
// preset-selected rows its run switches off (a form works on the payload itself, not on another
// row's output), how to recognise its output, and how to decode it. Adding a form is one line here.
//
// Thread-safety: constant data.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "errors.h"

namespace nimbrel {

struct ModeEntry;

// What a form writes: text (decoded as text), a JSON document, or TOON (decoded as TOON). A form
// that writes TOON is a candidate only where TOON output is allowed.
enum class FormOutput : unsigned char { kText, kJson, kToon };

struct ReadableForm {
  std::string_view id;  // its registry row's id
  FormOutput output;
  // Preset-selected rows that its run switches off.
  std::span<const std::string_view> replaces;
  // Whether a text is this form's output, by its header; a false answer is always right.
  bool (*is_form)(std::string_view text);
  // The text (or compact JSON) the output was made from, exactly.
  Result<std::string> (*decode)(std::string_view text);
  // For a form that writes TOON: whether a JSON document spells the form's marks, so that plain
  // TOON of it would be taken for the form's output (a cheap test that may err towards true).
  bool (*spelled_in)(std::string_view json_text) = nullptr;
  // A form whose run is skipped when the run of this earlier form measured a candidate (applied or
  // not): it writes the same data in a way that is never smaller, a plainer spelling kept for what
  // the other declines.
  std::string_view fallback_of = {};
};

// Every readable form, in the order the engine tries them.
std::span<const ReadableForm> readable_forms();

// The registry row of a form, or nullptr while the registry has none of that id.
const ModeEntry* row_of(const ReadableForm& form);

}  // namespace nimbrel
