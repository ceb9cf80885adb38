#include "engine.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <utility>

#include "forms.h"
#include "json/reader.h"
#include "modes.h"
#include "pipeline.h"
#include "token_estimator.h"
#include "transforms/aligned_columns.h"
#include "toon/toon.h"
#include "utf8/utf8.h"

namespace nimbrel::engine {
namespace {

// Every alternative counts the raw payload for its report, and the runs count many of the same
// texts (each run minifies a JSON payload the same way before its own rows, and chunked counts cut
// equal stretches into equal chunks). So counts are remembered for the call: the payload's, and
// those of short texts (chunks), with their bytes, up to about the payload's size in all. A remembered
// count is taken only for a text whose bytes are equal, compared in full; everything else is
// counted by the process estimator. One call, one thread.
class RememberingEstimator final : public TokenEstimator {
 public:
  RememberingEstimator(const TokenEstimator& inner, std::string_view payload)
      : inner_(inner), payload_(payload), room_(payload.size()) {}

  EstimatorInfo info() const override { return inner_.info(); }
  bool counts_add_up_over_chunks() const override { return inner_.counts_add_up_over_chunks(); }
  uint64_t count_bytes(std::string_view bytes) const override {
    if (bytes.size() >= kWholeText) {
      if (bytes.size() != payload_.size() ||
          std::memcmp(bytes.data(), payload_.data(), bytes.size()) != 0)
        return inner_.count_bytes(bytes);
      if (!tokens_) tokens_ = inner_.count_bytes(bytes);
      return *tokens_;
    }
    if (auto it = short_.find(bytes); it != short_.end()) return it->second;
    const uint64_t tokens = inner_.count_bytes(bytes);
    if (bytes.size() + kEntryCost <= room_) {
      room_ -= bytes.size() + kEntryCost;
      short_.emplace(std::string(bytes), tokens);
    }
    return tokens;
  }

 private:
  // Texts this long are remembered only when they are the payload (they are never chunks).
  static constexpr size_t kWholeText = 4096;
  // What an entry takes beside its bytes (node, hash, count), roughly, for the memory bound.
  static constexpr size_t kEntryCost = 64;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const TokenEstimator& inner_;
  std::string_view payload_;
  mutable std::optional<uint64_t> tokens_;
  mutable std::unordered_map<std::string, uint64_t, Hash, std::equal_to<>> short_;
  mutable size_t room_;
};

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool applies_to(const ModeEntry& row, InputFormat format) {
  return std::find(row.formats.begin(), row.formats.end(), format) != row.formats.end();
}

// One run to make: the form it tries (nullptr for the preset's rows alone) and its policy.
struct Plan {
  const ReadableForm* form;
  CompressionPolicy policy;
};

// The preset's rows alone: every readable form switched off. Then one run per form that applies
// and is switched on, with the other forms and the rows it replaces switched off; a form that
// writes TOON only when TOON output is asked for and allowed (its output could not be kept else).
std::vector<Plan> plan_runs(const CompressionPolicy& policy, InputFormat format, bool toon) {
  std::vector<Plan> plans;
  CompressionPolicy preset_only = policy;
  preset_only.encoding = Encoding::kJson;
  for (const ReadableForm& f : readable_forms()) preset_only.disabled.emplace_back(f.id);
  plans.push_back({nullptr, std::move(preset_only)});
  if (policy.lossy) return plans;
  for (const ReadableForm& form : readable_forms()) {
    const ModeEntry* row = row_of(form);
    if (row == nullptr || !applies_to(*row, format)) continue;
    if (!listed(policy.enabled, form.id) || listed(policy.disabled, form.id)) continue;
    if (form.output == FormOutput::kToon && !toon) continue;
    CompressionPolicy own = policy;
    own.encoding = Encoding::kJson;
    own.readable_forms = true;
    for (const ReadableForm& other : readable_forms())
      if (other.id != form.id) own.disabled.emplace_back(other.id);
    for (std::string_view replaced : form.replaces) own.disabled.emplace_back(replaced);
    plans.push_back({&form, std::move(own)});
  }
  return plans;
}

// Whether the TOON text of a JSON document could be taken for the output of a form that writes
// TOON (its data spells that form's marks): such a document is never written as plain TOON, so
// that every TOON the engine writes decodes back to its own data.
bool decodes_as_a_form(std::string_view json_text) {
  for (const ReadableForm& form : readable_forms())
    if (form.output == FormOutput::kToon && form.spelled_in != nullptr && form.spelled_in(json_text))
      return true;
  return false;
}

// The form that carries a text verbatim (see carry_verbatim).
constexpr std::string_view kCarryingForm = "aligned_columns";

std::string form_name(const ReadableForm* form) {
  return std::string(form == nullptr ? kPresetForms : form->id);
}

// Whether the run's form row wrote a candidate that was measured against the work: applied, or
// dropped for saving nothing (not declined by the transform, nor rolled back by its checks).
bool measured(const CompressionReport& report, std::string_view id) {
  for (const TransformReport& t : report.transforms)
    if (t.id == id)
      return t.status == TransformStatus::kApplied || t.status == TransformStatus::kNoOp ||
             (t.status == TransformStatus::kSkipped &&
              t.skipped_reason == SkippedReason::kWouldIncreaseTokens);
  return false;
}

// Whether the run applied its form's row.
bool applied(const CompressionReport& report, std::string_view id) {
  for (const TransformReport& t : report.transforms)
    if (t.id == id) return t.status == TransformStatus::kApplied;
  return false;
}

// A result of one run in one encoding: its output, or none where it was only counted (a TOON text
// that could not be kept, so never verified nor made into an output).
struct Candidate {
  std::optional<CompressionOutput> out;
  Encoding encoding;
  uint64_t tokens;
};

Candidate candidate(CompressionOutput out) {
  const uint64_t tokens = out.report.compressed_tokens;
  const Encoding encoding =
      out.report.output_encoding == "toon" ? Encoding::kToon : Encoding::kJson;
  return {std::move(out), encoding, tokens};
}

// The TOON of a run's JSON output where the encoding is "auto": nothing when it cannot be written
// or is empty (an empty text would decode as text, not as {}); counted only when it counts
// `keep_below` tokens or more (it could not be kept); else verified as `codec::encode_toon` does
// and made into an output as `encode_output_as_toon` does. Verifying only a TOON that may be kept
// spares decoding every TOON that loses.
std::optional<Candidate> toon_candidate(const CompressionOutput& out,
                                        const TokenEstimator& estimator, uint64_t keep_below) {
  auto value = json::parse(out.output);
  if (!value) return std::nullopt;
  auto text = toon::encode(*value);
  if (!text || text->empty()) return std::nullopt;
  const uint64_t tokens = estimator.count_bytes(*text);
  if (tokens >= keep_below) return Candidate{std::nullopt, Encoding::kToon, tokens};
  auto decoded = toon::decode(*text);
  if (!decoded || !json::equals(*decoded, *value)) return std::nullopt;
  CompressionOutput toon = out;
  set_toon_output(toon, std::move(*text), tokens);
  return candidate(std::move(toon));
}

// The candidates of one run in the encodings asked for: the JSON output, its TOON text, or both.
// A TOON text is kept only when it is not empty (an empty text would decode as text, not as {}).
// A run whose form writes TOON gives that TOON alone, where TOON is allowed, and nothing when its
// row did not apply. `best_tokens` is the count of the cheapest output kept so far.
Result<std::vector<Candidate>> candidates_of(CompressionOutput out, const ReadableForm* form,
                                             InputFormat format, EncodingChoice choice,
                                             const TokenEstimator& estimator,
                                             std::optional<uint64_t> best_tokens) {
  std::vector<Candidate> candidates;
  const bool toon_allowed = format == InputFormat::kJson;
  if (choice == EncodingChoice::kToon && !toon_allowed)
    return Fail(NimbrelError::InvalidInput("TOON encoding is only valid for generic JSON input"));
  // A form that writes TOON gives its TOON alone; where its row did not apply, nothing (its run
  // wrote the data as the preset's rows do, without the ones it replaces).
  if (form != nullptr && form->output == FormOutput::kToon) {
    if (choice == EncodingChoice::kJson || !applied(out.report, form->id)) return candidates;
    out.report.output_encoding = "toon";
    candidates.push_back(candidate(std::move(out)));
    return candidates;
  }
  // A document whose TOON would read as a form's output stays JSON, even where TOON is asked for.
  const bool spelled = toon_allowed && choice != EncodingChoice::kJson &&
                       decodes_as_a_form(out.output);
  if (choice == EncodingChoice::kAuto && toon_allowed && !spelled) {
    // The TOON is kept only when it beats every output so far and ties or beats this run's JSON.
    const uint64_t keep_below =
        std::min(best_tokens.value_or(UINT64_MAX), out.report.compressed_tokens + 1);
    if (auto toon = toon_candidate(out, estimator, keep_below)) candidates.push_back(std::move(*toon));
  } else if (choice == EncodingChoice::kToon && !spelled) {
    CompressionOutput toon = out;
    auto encoded = encode_output_as_toon(toon, format, estimator);
    if (!encoded) return Fail(std::move(encoded.error()));
    candidates.push_back(candidate(std::move(toon)));
  }
  if (choice != EncodingChoice::kToon || spelled) candidates.push_back(candidate(std::move(out)));
  return candidates;
}

// Whether decoding might take `text` for some form's output: some form's header test holds.
bool reads_as_a_form(std::string_view text) {
  for (const ReadableForm& form : readable_forms())
    if (form.is_form(text)) return true;
  return false;
}

// The preset's rows leave a text that starts like a form's output (that output fed back in, say)
// as it is, and decoding would then read it as that form. Where "auto" or "text" would not give
// back what the preset's own decoding gives, the output is that text written as aligned columns
// without a block, which carries every line as it is. No other alternative holds such a text:
// every form declines a text that starts with its own first line.
void carry_verbatim(CompressionOutput& out, Choice& choice, const TokenEstimator& estimator) {
  if (!reads_as_a_form(out.output)) return;
  auto plain = codec::decode(out.output, codec::DecodeFormat::kText);
  if (!plain) return;
  auto as_auto = engine::decode(out.output, codec::DecodeFormat::kAuto);
  auto as_text = engine::decode(out.output, codec::DecodeFormat::kText);
  if (as_auto && *as_auto == *plain && as_text && *as_text == *plain) return;
  out.output = aligned_columns::carry(*plain);
  const uint64_t tokens = estimator.count_bytes(out.output);
  CompressionReport& report = out.report;
  report.set_token_counts(report.original_tokens, tokens);
  if (report.budget)
    report.budget = budget_record(report.budget->target_tokens, report.budget->protected_floor,
                                  tokens);
  choice.form = std::string(kCarryingForm);
  choice.tried.push_back({choice.form, Encoding::kJson, tokens});
}

}  // namespace

std::vector<std::string> default_enabled() {
  std::vector<std::string> ids;
  for (const ReadableForm& form : readable_forms())
    if (row_of(form) != nullptr) ids.emplace_back(form.id);
  return ids;
}

Result<Output> compress(Request request) {
  Choice choice;
  if (request.format) {
    choice.format = *request.format;
  } else {
    choice.detected = detect_format(request.payload);
    choice.format = format_for(*choice.detected);
  }
  if (auto valid = request.policy.validate(); !valid) return Fail(std::move(valid.error()));
  const RememberingEstimator estimator(process_estimator(), request.payload);

  std::optional<CompressionOutput> best;
  const bool toon = choice.format == InputFormat::kJson && request.encoding != EncodingChoice::kJson;
  const std::vector<Plan> plans = plan_runs(request.policy, choice.format, toon);
  std::vector<std::string_view> measured_forms;
  // Every run redacts the same payload the same way: the redaction is made once, for all of them.
  const KnownRedaction redacted = redact_once(request.payload, choice.format);
  for (size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].form != nullptr && !plans[i].form->fallback_of.empty() &&
        std::find(measured_forms.begin(), measured_forms.end(), plans[i].form->fallback_of) !=
            measured_forms.end())
      continue;
    CompressionInput input{request.payload, choice.format};
    auto out = compress_with_estimator(std::move(input), plans[i].policy, estimator, redacted);
    if (!out) {
      // The preset's run fails only for the payload or the policy, which every run shares; a
      // form's run cannot fail where that one succeeded, but if it did, the form is left out.
      if (plans[i].form == nullptr) return Fail(std::move(out.error()));
      continue;
    }
    if (plans[i].form != nullptr && measured(out->report, plans[i].form->id))
      measured_forms.push_back(plans[i].form->id);
    std::optional<uint64_t> best_tokens;
    if (best) best_tokens = best->report.compressed_tokens;
    auto candidates = candidates_of(std::move(*out), plans[i].form, choice.format,
                                    request.encoding, estimator, best_tokens);
    if (!candidates) return Fail(std::move(candidates.error()));
    for (Candidate& c : *candidates) {
      choice.tried.push_back({form_name(plans[i].form), c.encoding, c.tokens});
      if (!c.out || (best && best->report.compressed_tokens <= c.tokens)) continue;
      choice.form = form_name(plans[i].form);
      choice.encoding = c.encoding;
      best = std::move(*c.out);
    }
  }
  if (choice.form == kPresetForms && !is_json_family(choice.format))
    carry_verbatim(*best, choice, estimator);
  return Output{std::move(*best), std::move(choice)};
}

json::Value to_json(const Choice& choice) {
  json::Array tried;
  for (const Tried& t : choice.tried) {
    json::Object o;
    o.push_back_unchecked("form", json::Value::string(t.form));
    o.push_back_unchecked("encoding", json::Value::string(name(t.encoding)));
    o.push_back_unchecked("tokens", json::Value::from_unsigned(t.tokens));
    tried.push_back(json::Value(std::move(o)));
  }
  json::Object o;
  o.push_back_unchecked("detected_format", choice.detected
                                               ? json::Value::string(name(*choice.detected))
                                               : json::Value());
  o.push_back_unchecked("format", json::Value::string(name(choice.format)));
  o.push_back_unchecked("form", json::Value::string(choice.form));
  o.push_back_unchecked("encoding", json::Value::string(name(choice.encoding)));
  o.push_back_unchecked("alternatives", json::Value(std::move(tried)));
  return json::Value(std::move(o));
}

// ---- Decoding -------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kLogFoldHeader = "__nb_logfold1__\n";

const ReadableForm* form_of(std::string_view text, FormOutput output) {
  for (const ReadableForm& form : readable_forms())
    if (form.output == output && form.is_form(text)) return &form;
  return nullptr;
}

Result<std::string> decode_text(std::string_view input) {
  if (const ReadableForm* form = form_of(input, FormOutput::kText)) return form->decode(input);
  return codec::decode(input, codec::DecodeFormat::kText);
}

// A JSON form's output is a document of its own shape; what the preset's rows wrote inside it
// (fold and dictionary frames) is expanded after.
Result<std::string> decode_json_text(std::string_view input) {
  if (const ReadableForm* form = form_of(input, FormOutput::kJson)) {
    auto plain = form->decode(input);
    if (!plain) return plain;
    return codec::decode_json(*plain);
  }
  return codec::decode_json(input);
}

Result<std::string> decode_toon(std::string_view input) {
  if (const ReadableForm* form = form_of(input, FormOutput::kToon)) return form->decode(input);
  return codec::decode(input, codec::DecodeFormat::kToon);
}

// Whether `input` is TOON exactly as the engine writes it: it decodes, and encoding its value again
// gives the same text. Text that merely happens to parse as TOON (a line "key: value" followed by a
// line feed) is not taken for TOON.
bool is_engine_toon(std::string_view input) {
  toon::DecodeOptions options;
  options.max_table_key_bytes = std::max<uint64_t>(uint64_t{64} << 20, 64 * input.size());
  auto value = toon::decode(input, options);
  if (!value) return false;
  auto again = toon::encode(*value);
  return again && *again == input;
}

// "auto": a text that starts like a form but does not decode as one is text the engine left as it
// was (the forms decline such text, or escape it), so it comes back unchanged.
Result<std::string> decode_auto(std::string_view input) {
  if (!utf8::is_valid(input)) return codec::decode(input, codec::DecodeFormat::kAuto);  // its error
  if (input.empty()) return std::string();
  for (FormOutput output : {FormOutput::kText, FormOutput::kToon}) {
    if (const ReadableForm* form = form_of(input, output)) {
      if (auto decoded = form->decode(input)) return decoded;
    }
  }
  if (input.starts_with(kLogFoldHeader)) {
    if (auto decoded = codec::decode(input, codec::DecodeFormat::kText)) return decoded;
  }
  if (json::validate(input)) return decode_json_text(input);
  if (is_engine_toon(input)) return codec::decode(input, codec::DecodeFormat::kToon);
  return std::string(input);
}

}  // namespace

Result<std::string> decode(std::string_view input, codec::DecodeFormat format) {
  switch (format) {
    case codec::DecodeFormat::kText: return decode_text(input);
    case codec::DecodeFormat::kJson: return decode_json_text(input);
    case codec::DecodeFormat::kToon: return decode_toon(input);
    case codec::DecodeFormat::kAuto: break;
  }
  return decode_auto(input);
}

}  // namespace nimbrel::engine
