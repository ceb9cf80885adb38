// The companion engine: the whole compression policy with the readable forms (forms.h) on, the
// choice among them per payload, detection of an undeclared format, and decoding of every output.
//
// `compress` runs the pipeline (pipeline.h) once per alternative and keeps the cheapest result in
// tokens: the preset's own rows alone (what the nimbrel module writes for the same call), and one
// run per readable form that applies to the format and is switched on by the policy's `enabled`
// list (and not named in `disabled`). Every alternative passes the runner's checks, its own round
// trip included, so whichever is kept decodes back to the redacted payload. Where the encoding is
// "auto" and the format is "json", each JSON result is also written as TOON and the cheaper of the
// two is kept; "toon" writes every result as TOON. A form that writes TOON itself runs only where
// TOON is asked for and allowed, and gives its TOON alone (nothing when its row did not apply); a
// fallback form (`ReadableForm::fallback_of`) runs only when the form it stands in for declined.
// Ties keep the earlier alternative, the preset's rows first, so the engine is never worse than the
// nimbrel module on the same call. The one exception: a text kept as the preset's rows left it that
// starts like a form's output (such output fed back in), which `decode` would read as that form, is
// written as aligned columns without a block, which carries it line for line; the choice then
// names "aligned_columns" and records that run as a last alternative.
//
// With lossy pruning, only the preset's rows run (a pruned document is already the cheapest form
// the lossy stage found); TOON is still compared where the encoding asks.
//
// Thread-safety: safe to call concurrently; each call owns everything it makes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "budget.h"
#include "codec.h"
#include "detect.h"
#include "errors.h"
#include "input.h"
#include "json/value.h"

namespace nimbrel::engine {

enum class EncodingChoice : unsigned char { kJson, kToon, kAuto };

inline constexpr std::string_view kEncodingChoiceNames[] = {"json", "toon", "auto"};

// The name of the alternative that runs the preset's rows alone.
inline constexpr std::string_view kPresetForms = "nimbrel";

struct Request {
  std::string payload;
  // The declared format; absent: detected from the payload.
  std::optional<InputFormat> format;
  // A validated policy; its `encoding` is ignored (see `encoding`), its `enabled` list switches the
  // readable forms on.
  CompressionPolicy policy;
  EncodingChoice encoding = EncodingChoice::kAuto;
};

// One alternative the engine measured.
struct Tried {
  std::string form;  // kPresetForms or a readable form's id
  Encoding encoding;
  uint64_t tokens;
};

// What the engine decided, for the report.
struct Choice {
  std::optional<DetectedFormat> detected;  // when the format was not declared
  InputFormat format;
  std::string form;
  Encoding encoding = Encoding::kJson;
  std::vector<Tried> tried;  // in the order run
};

struct Output {
  CompressionOutput result;  // the kept alternative's output and report
  Choice choice;
};

// Errors: those of the pipeline for the preset's run (policy, invalid JSON, lossy stage, TOON
// encoding), and InvalidInput "TOON encoding is only valid for generic JSON input" when "toon" is
// asked for another format.
Result<Output> compress(Request request);

// The choice as a JSON object: "detected_format" (a name or null), "format", "form", "encoding"
// and "alternatives" (each with "form", "encoding" and "tokens").
json::Value to_json(const Choice& choice);

// The ids of every readable form the registry holds: what `enabled` lists by default.
std::vector<std::string> default_enabled();

// Every output of `compress` back to plain data: text byte for byte as it was after redaction,
// JSON as compact JSON (TOON included). "auto" takes a readable form's output by its header, then
// folded log text, then JSON, then TOON when the text is exactly what the engine writes for its
// data, and otherwise returns the text unchanged (an output that no transform changed). The other
// formats as `codec::decode`, "text" also for the readable forms' output. Errors: those of
// `codec::decode` and of the forms' decoders.
Result<std::string> decode(std::string_view input, codec::DecodeFormat format);

}  // namespace nimbrel::engine
