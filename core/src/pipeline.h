// The one door into the engine: every compression and inspection of a payload passes here.
//
// `compress` validates the policy, checks that a JSON-family payload parses, counts the raw
// payload's tokens, optionally captures the raw payload in the retrieval store, runs the transforms
// and finally applies the requested output encoding. Thread-safety: safe to call concurrently; the
// only shared state is the process-wide estimator (built once, then read-only).
#pragma once

#include "budget.h"
#include "errors.h"
#include "input.h"
#include "report.h"
#include "token_estimator.h"
#include "transforms/redaction.h"

namespace nimbrel {

// Uses the process-wide estimator: the exact o200k_base tokenizer, or the byte heuristic when the
// tokenizer cannot be built.
Result<CompressionOutput> compress(CompressionInput input, const CompressionPolicy& policy);

// The same with a caller-chosen estimator (borrowed for the call).
Result<CompressionOutput> compress_with_estimator(CompressionInput input,
                                                  const CompressionPolicy& policy,
                                                  const TokenEstimator& estimator);

// A payload's redaction, made once by a caller that compresses the payload under several
// policies: whether it leaves the payload as it is (its text then dropped) and its outcome.
struct KnownRedaction {
  bool unchanged = false;
  RedactionResult result;
};

// The redaction every run makes of a payload of `format`.
KnownRedaction redact_once(std::string_view payload, InputFormat format);

// The same as above for such a caller: `redacted` is `redact_once` of `input.payload` and its
// format, and stands in for the run's own redaction (the outcome is the same; the work is done
// once).
Result<CompressionOutput> compress_with_estimator(CompressionInput input,
                                                  const CompressionPolicy& policy,
                                                  const TokenEstimator& estimator,
                                                  const KnownRedaction& redacted);

// Replaces the JSON output of a call by its TOON text and records the change in tokens: the
// report's counts, its encoding record (with a warning when TOON is larger) and its budget record.
// Error: InvalidInput "TOON encoding is only valid for generic JSON input" for another format, and
// the errors of `codec::encode_toon`.
Result<void> encode_output_as_toon(CompressionOutput& out, InputFormat format,
                                   const TokenEstimator& estimator);

// The second half of the above for a caller that made and verified the TOON text itself (to
// count it before deciding to keep it): `toon` is `codec::encode_toon` of the output, counting
// `tokens_after` tokens.
void set_toon_output(CompressionOutput& out, std::string toon, uint64_t tokens_after);

}  // namespace nimbrel
