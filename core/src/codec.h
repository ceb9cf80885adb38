// Output codec: TOON output with a round-trip proof, and decoding of every output of the engine
// back to plain data.
//
// `encode_toon` turns the final JSON output of a compression into TOON (two-space indent, comma
// delimiter, no key folding) and returns it only after decoding it again (strict, no path
// expansion) has given back a value equal to the source by JSON value equality. Doubles keep their
// kind in TOON (1.0 is written 1.0, not 1), so every valid JSON document passes the proof.
//
// `decode` undoes what compression did: TOON becomes compact JSON, the dictionary frame and the
// field-fold frames are expanded (also when carried inside TOON), and folded log text is expanded
// to its source text. In "auto" mode folded log text is recognised by its 16-byte header line; any
// other input is tried as JSON and as TOON, and input that both accept (a bare number, for one) is
// refused as ambiguous. What decoding copies (dictionary entries, column names of fold frames,
// field names of TOON tables, templates of folded log text) may add up to the larger of 64 MiB and
// 64 times the input; beyond that the input is refused before it is expanded.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace nimbrel::codec {

enum class DecodeFormat : unsigned char { kAuto, kJson, kToon, kText };

inline constexpr std::array<std::string_view, 4> kDecodeFormatNames = {"auto", "json", "toon",
                                                                        "text"};

inline std::string_view name(DecodeFormat f) { return kDecodeFormatNames[static_cast<size_t>(f)]; }

// The format of an exact (already lower-cased) name, or nothing.
std::optional<DecodeFormat> decode_format_from_name(std::string_view name);

// TOON text of the JSON document `json_text`, verified by decoding it again. Errors:
// InvalidInput "invalid JSON for TOON encoding: {reader message}"; Internal "TOON encoding failed:
// {}", "TOON verification failed: {}", "TOON round-trip verification mismatch".
Result<std::string> encode_toon(std::string_view json_text);

// The decoded data: compact JSON bytes, or text for the "text" branch. See the file comment; the
// messages are those of `decode_json` and "encoded input is not valid UTF-8: {}", "encoded input
// starts with a byte-order mark (U+FEFF); remove it", "encoded input is ambiguous; pass --from json
// or --from toon", "cannot detect encoded input; pass --from json, toon, or text", "TOON is not
// valid UTF-8: {}", "invalid TOON: {}" (which names "table field names expand beyond {N} bytes"),
// "text is not valid UTF-8: {}", "folded log text expands beyond {N} bytes" (all InvalidInput).
Result<std::string> decode(std::string_view input, DecodeFormat format);

// The JSON branch of `decode`: the dictionary frame at the root is expanded, then every field-fold
// frame, and the result is written as compact JSON. Empty input gives empty output. Error:
// InvalidInput "invalid Nimbrel JSON frame: invalid json: {reader message}".
Result<std::string> decode_json(std::string_view input);

// ---- Frames that decoding would expand ----------------------------------------------------------
//
// A payload may already hold objects shaped like the engine's frames, or start with the folded-log
// header. Compression leaves them as they are, but `decode` cannot tell them from frames the engine
// made and expands them too, so the decoded output differs from the payload. These functions let the
// engine notice that and say so in the report.

// The frames the engine itself put into an output: which of its frame transforms were applied.
struct OwnFrames {
  bool field_fold = false;  // json_field_fold
  bool value_dict = false;  // json_value_dict
  bool log_fold = false;    // log_field_fold
};

// A cheap test that can only err towards true: whether `text` may spell a reserved frame key, either
// literally or (in JSON) with some of its characters written as \u escapes.
bool may_hold_frame_keys(std::string_view text);

// The reserved keys of the frames in `output` that `decode` would expand although they are not in
// `own`, in the order "__nb_cols__", "__nb_rows__", "__nb_dict__", "__nb_data__", "__nb_ref__",
// "__nb_logfold1__". It follows decoding exactly: field-fold frames anywhere, a dictionary frame at
// the root only (with "__nb_ref__" when it replaces a reference), and folded log text only when it is
// well-formed; JSON is read as JSON, or else as TOON. Empty when decoding gives back the output's own
// data.
std::vector<std::string_view> foreign_frame_keys(std::string_view output, OwnFrames own);

}  // namespace nimbrel::codec
