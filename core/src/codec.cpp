#include "codec.h"

#include <algorithm>
#include <optional>

#include "json/reader.h"
#include "json/writer.h"
#include "toon/toon.h"
#include "transforms/json_dict.h"
#include "transforms/json_fold.h"
#include "transforms/log_fold.h"
#include "utf8/utf8.h"

namespace nimbrel::codec {
namespace {

// Folded log text starts with its header line; "auto" recognises it by these 16 bytes.
constexpr size_t kLogHeaderLength = log_fold::kHeader.size() + 1;

bool starts_with_log_header(std::string_view input) {
  return input.size() >= kLogHeaderLength &&
         input.substr(0, log_fold::kHeader.size()) == log_fold::kHeader &&
         input[log_fold::kHeader.size()] == '\n';
}

// Decoded text may come from anywhere: whatever decoding copies (dictionary entries, column names
// of fold frames, table field names of TOON, templates of folded log text) may add up to at most
// this multiple of the input's size (and at least 64 MiB), so a small hostile input cannot exhaust
// memory.
constexpr uint64_t kMaxExpansionFactor = 64;
constexpr uint64_t kMinExpansionBytes = uint64_t(64) << 20;

uint64_t expansion_limit(size_t input_size) {
  return std::max<uint64_t>(kMinExpansionBytes, kMaxExpansionFactor * input_size);
}

// TOON decoding with the expansion bound of an input of `input_size` bytes.
std::expected<json::Value, toon::DecodeError> decode_toon_bounded(std::string_view input) {
  toon::DecodeOptions options;
  options.max_table_key_bytes = expansion_limit(input.size());
  return toon::decode(input, options);
}

Result<std::string> unfold_log_bounded(std::string_view input) {
  const uint64_t limit = expansion_limit(input.size());
  auto text = log_fold::unfold_log_bounded(input, limit);
  if (!text)
    return Fail(NimbrelError::InvalidInput("folded log text expands beyond " +
                                           std::to_string(limit) + " bytes"));
  return std::move(*text);
}

// Bytes of column names that unfolding would write: every row of a fold frame repeats all of its
// column names, so a frame with one long name and many short rows multiplies. Counted on anything
// shaped like a frame (an upper bound), stopping early past `limit`.
void fold_key_bytes(const json::Value& v, uint64_t limit, uint64_t* total) {
  if (*total > limit) return;
  if (v.is_array()) {
    for (const auto& item : v.as_array()) fold_key_bytes(item, limit, total);
    return;
  }
  if (!v.is_object()) return;
  const json::Object& o = v.as_object();
  const json::Value* cols = o.find(json_fold::kColsKey);
  const json::Value* rows = o.find(json_fold::kRowsKey);
  if (o.size() == 2 && cols && rows && cols->is_array() && rows->is_array()) {
    uint64_t names = 0;
    for (const auto& c : cols->as_array())
      if (c.is_string()) names += c.as_string().size() + 4;  // quotes, colon, comma
    *total += names * rows->as_array().size();
  }
  for (const auto& member : o) fold_key_bytes(member.second, limit, total);
}

// Expands the dictionary frame, then the field-fold frames, and writes compact JSON. Working on the
// parsed value spares the re-parse between the two steps.
Result<std::string> expand_frames(json::Value value, size_t input_size) {
  const uint64_t limit = expansion_limit(input_size);
  auto restored = json_dict::restore_bounded(std::move(value), limit);
  if (!restored) return Fail(NimbrelError::InvalidInput(restored.error().message));
  uint64_t key_bytes = 0;
  fold_key_bytes(*restored, limit, &key_bytes);
  if (key_bytes > limit)
    return Fail(NimbrelError::InvalidInput("folded columns expand beyond " + std::to_string(limit) +
                                           " bytes"));
  return json::to_compact(json_fold::unfold_value(std::move(*restored)));
}

// Decoding a JSON document that holds no frame is writing its compact form, which is done as it is
// read, without a parse tree, when the document cannot even spell a frame key. Nothing when that
// pass cannot give the answer: a repeated name needs the parsed value (first position, last value),
// and text that does not parse needs the reader's message; the caller then parses.
std::optional<std::string> compact_without_frames(std::string_view input) {
  if (may_hold_frame_keys(input)) return std::nullopt;
  std::string out;
  out.reserve(input.size());
  if (json::rewrite_compact(input, out) != json::KeyScan::kDone) return std::nullopt;
  return out;
}

Result<std::string> decode_toon(std::string_view input) {
  if (auto bad = utf8::validate(input))
    return Fail(NimbrelError::InvalidInput("TOON is not valid UTF-8: " + bad->description()));
  auto value = decode_toon_bounded(input);
  if (!value) return Fail(NimbrelError::InvalidInput("invalid TOON: " + value.error().message()));
  // The decoded value is handed on as a value rather than serialised and parsed again; frames
  // carried inside the TOON are expanded exactly as for JSON input.
  return expand_frames(std::move(*value), input.size());
}

Result<std::string> decode_text(std::string_view input) {
  if (auto bad = utf8::validate(input))
    return Fail(NimbrelError::InvalidInput("text is not valid UTF-8: " + bad->description()));
  return unfold_log_bounded(input);
}

Result<std::string> decode_auto(std::string_view input) {
  if (auto bad = utf8::validate(input))
    return Fail(NimbrelError::InvalidInput("encoded input is not valid UTF-8: " + bad->description()));
  if (starts_with_log_header(input)) return unfold_log_bounded(input);
  // Both readers refuse a byte-order mark; say so rather than that nothing was detected.
  if (input.starts_with("\xEF\xBB\xBF"))
    return Fail(NimbrelError::InvalidInput(
        "encoded input starts with a byte-order mark (U+FEFF); remove it"));
  if (auto direct = compact_without_frames(input)) {
    // JSON without frames; it is decoded as such unless TOON reads it too.
    if (decode_toon_bounded(input))
      return Fail(NimbrelError::InvalidInput(
          "encoded input is ambiguous; pass --from json or --from toon"));
    return std::move(*direct);
  }
  // Both readers run on the whole input; the value of the one that alone accepts it is used
  // directly instead of being read a second time.
  auto as_json = json::parse(input);
  auto as_toon = decode_toon_bounded(input);
  if (as_json && as_toon)
    return Fail(NimbrelError::InvalidInput(
        "encoded input is ambiguous; pass --from json or --from toon"));
  if (as_json) return expand_frames(std::move(*as_json), input.size());
  if (as_toon) return expand_frames(std::move(*as_toon), input.size());
  // TOON that is valid as far as it was read but expands too far is reported as such.
  if (as_toon.error().too_large)
    return Fail(NimbrelError::InvalidInput("invalid TOON: " + as_toon.error().message()));
  return Fail(NimbrelError::InvalidInput(
      "cannot detect encoded input; pass --from json, toon, or text"));
}

// The keys of the frames in a parsed output that `expand_frames` would expand and `own` does not
// account for. A dictionary frame of the engine's own is at the root and restored first, as decoding
// does; what it restores cannot hold another dictionary frame that decoding would see, because only
// the root is ever restored. When the engine's own field fold was applied, its round-trip check
// proved that the payload held no field-fold frame of its own.
void add_json_frame_keys(json::Value value, size_t output_size, OwnFrames own,
                         std::vector<std::string_view>& keys) {
  bool foreign_dict = false, foreign_refs = false, foreign_fold = false;
  if (own.value_dict) {
    if (!own.field_fold)
      foreign_fold = json_fold::contains_frame(json_dict::restore(std::move(value)));
  } else if (json_dict::is_frame(value)) {
    foreign_dict = true;
    foreign_refs = json_dict::has_references(value);
    if (!own.field_fold) {
      // Decoding refuses a frame that expands beyond the limit; then nothing more is expanded.
      auto restored = json_dict::restore_bounded(std::move(value), expansion_limit(output_size));
      foreign_fold = restored && json_fold::contains_frame(*restored);
    }
  } else if (!own.field_fold) {
    foreign_fold = json_fold::contains_frame(value);
  }
  if (foreign_fold) keys.insert(keys.end(), {json_fold::kColsKey, json_fold::kRowsKey});
  if (foreign_dict) keys.insert(keys.end(), {json_dict::kDictKey, json_dict::kDataKey});
  if (foreign_refs) keys.push_back(json_dict::kRefKey);
}

}  // namespace

bool may_hold_frame_keys(std::string_view text) {
  if (text.find("__nb_") != std::string_view::npos) return true;
  // The letters and the underscore of every reserved key lie in U+0050..U+007F, so an escaped
  // spelling holds "\u005", "\u006" or "\u007".
  for (size_t p = text.find("\\u00"); p != std::string_view::npos; p = text.find("\\u00", p + 1))
    if (p + 4 < text.size() && text[p + 4] >= '5' && text[p + 4] <= '7') return true;
  return false;
}

std::vector<std::string_view> foreign_frame_keys(std::string_view output, OwnFrames own) {
  std::vector<std::string_view> keys;
  const bool has_own = own.field_fold || own.value_dict || own.log_fold;
  if (!has_own && !may_hold_frame_keys(output)) return keys;
  // Decoding takes text with the header line for folded log text, whatever follows; it refuses
  // text that is not UTF-8.
  if (starts_with_log_header(output)) {
    if (!own.log_fold && log_fold::is_folded_text(output) && utf8::is_valid(output))
      keys.push_back(log_fold::kHeader);
    return keys;
  }
  if (auto as_json = json::parse(output)) {
    add_json_frame_keys(std::move(*as_json), output.size(), own, keys);
  } else if (output.find("__nb_") != std::string_view::npos) {
    // TOON has no escapes for key characters: its frame keys are spelled out.
    if (auto as_toon = decode_toon_bounded(output))
      add_json_frame_keys(std::move(*as_toon), output.size(), own, keys);
  }
  return keys;
}

std::optional<DecodeFormat> decode_format_from_name(std::string_view name) {
  for (size_t i = 0; i < kDecodeFormatNames.size(); ++i)
    if (kDecodeFormatNames[i] == name) return static_cast<DecodeFormat>(i);
  return std::nullopt;
}

Result<std::string> encode_toon(std::string_view json_text) {
  auto source = json::parse(json_text);
  if (!source)
    return Fail(NimbrelError::InvalidInput("invalid JSON for TOON encoding: " +
                                           source.error().message()));
  auto text = toon::encode(*source);
  if (!text) return Fail(NimbrelError::Internal("TOON encoding failed: " + text.error().message));
  auto decoded = toon::decode(*text);
  if (!decoded)
    return Fail(NimbrelError::Internal("TOON verification failed: " + decoded.error().message()));
  if (!json::equals(*decoded, *source))
    return Fail(NimbrelError::Internal("TOON round-trip verification mismatch"));
  return std::move(*text);
}

Result<std::string> decode_json(std::string_view input) {
  if (input.empty()) return std::string();
  if (auto direct = compact_without_frames(input)) return std::move(*direct);
  auto value = json::parse(input);
  if (!value)
    return Fail(NimbrelError::InvalidInput("invalid Nimbrel JSON frame: invalid json: " +
                                           value.error().message()));
  return expand_frames(std::move(*value), input.size());
}

Result<std::string> decode(std::string_view input, DecodeFormat format) {
  switch (format) {
    case DecodeFormat::kAuto: return decode_auto(input);
    case DecodeFormat::kJson: return decode_json(input);
    case DecodeFormat::kToon: return decode_toon(input);
    case DecodeFormat::kText: return decode_text(input);
  }
  return Fail(NimbrelError::Internal("unknown decode format"));
}

}  // namespace nimbrel::codec
