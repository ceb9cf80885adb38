// Lossy JSON pruning: replaces items of a document's arrays with small marker objects so that the
// document fits a token allowance, and hands the dropped items to the caller for the retrieval store.
//
// Three stages:
//   1. Candidates. `collect_eligible_arrays` finds every array of two or more elements (depth first,
//      members in stored order, never inside another eligible array); `is_preserved` tells which of
//      them the caller protects; every element of an unprotected array becomes a `Candidate` with its
//      compact bytes, structural fingerprint, outlier score (robust z-score against the array's
//      per-field median/MAD), failure signal and edge flag.
//   2. Retention order. Candidates whose marker would not save tokens are always kept. The others are
//      grouped by fingerprint and visited in rotation (`diversity_walk_order`), best of every shape
//      first, and re-admitted while they fit `budget_tokens`: a byte test, an estimate test with
//      slack, and at most 16 exact whole-array counts per array.
//   3. Rewrite. Every element that was not re-admitted is replaced by `marker_json(hash, namespace)`
//      and reported as a `DroppedItem` (hash, compact bytes, JSON Pointer).
//
// Repeated pruning at several keep ratios (the lossy stage's keep-ratio search):
//
//   Everything except the acceptance walk and the rewrite is independent of the keep ratio: parsing,
//   collecting arrays, field statistics, hashing each element, counting each element's and each
//   marker's tokens, fingerprints, scores and the retention order. `PrunePlan::prepare` does that work
//   once; `prune(plan, keep_ratio)` then only walks, rewrites and collects the dropped items.
//
//     PrunePlan plan = PrunePlan::prepare(work, policy.preserve_paths, policy.retrieval_namespace,
//                                         estimator);
//     PruneResult first = prune(plan, policy.lossy_ratio);
//     ... for each search step: PruneResult r = prune(plan, mid);
//
//   `prune(plan, r)` returns exactly what `prune(input, options with keep_ratio r, estimator)` returns
//   for every r, including the "nothing" for a ratio at or above 1.0 on an invalid document (the plan
//   remembers the parse error and reports it only for ratios below 1.0). The plan borrows the
//   estimator: it must outlive the plan. `input` is not retained (the plan keeps its own parsed
//   document). A moved-from plan must not be used.
//
//   What a prune still costs: one walk over the droppable candidates, at most 16 exact checks per
//   array (each counts the whole array once, plus once more when the array changed since its last
//   exact check), one copy of the document with markers, and the dropped-item list.
//
// Determinism: the same input, options and estimator give the same outcome (the estimator's
// `count_bytes` must itself be a pure function of its bytes).
//
// Thread-safety: all free functions are pure. A `PrunePlan` is immutable after `prepare`; several
// threads may call `prune` on the same plan at once if the estimator allows concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "token_estimator.h"

namespace nimbrel::json_prune {

// ---- Candidates and field statistics -------------------------------------------------------------

// One array of the document that may lose items. `items` views the elements inside the document the
// array was collected from, which must outlive it.
struct EligibleArray {
  std::string path;                    // dotted path, only for matching preserve_paths
  std::string pointer;                 // JSON Pointer of the array; "" for the root
  std::span<const json::Value> items;  // the array's elements, in order
};

struct FieldStats {
  double median = 0.0;
  double mad = 0.0;  // median absolute deviation from `median`, unscaled
};

// Field name -> statistics, ordered byte-wise. "$self" stands for bare-number elements.
using FieldStatsMap = std::map<std::string, FieldStats, std::less<>>;

struct Candidate {
  std::string bytes;        // compact serialization of the element
  std::string fingerprint;  // structural_fingerprint of the element
  double score = 0.0;       // outlier score, >= 0
  bool signal = false;      // the element carries a failure or error signal
  bool edge = false;        // first or last element of its array
  size_t array = 0;         // index of its array in the eligible-array list
  size_t item = 0;          // index of the element within that array
};

// Appends the eligible arrays of `value` to `out` in document order. `path` and `pointer` are those
// of `value` itself (both empty for a whole document).
void collect_eligible_arrays(const json::Value& value, const std::string& path,
                             const std::string& pointer, std::vector<EligibleArray>& out);

// Whether `preserve_paths` protects the eligible array at dotted path `path`: an entry protects the
// array it names and every array containing what it names (rows.id protects rows).
bool is_preserved(std::string_view path, std::span<const std::string> preserve_paths);

// Median and MAD of every numeric field that has at least two numeric values among `items`.
FieldStatsMap numeric_field_stats(std::span<const json::Value> items);

// The median of a non-empty list; the mean of the two middle values for an even count.
double exact_median(std::vector<double> values);

// Sorted member names joined with "," for objects; "array", "string", "number", "bool", "null".
std::string structural_fingerprint(const json::Value& item);

// Whether an object element carries a failure signal (ok:false, errors>0, status 4xx/5xx, ...).
bool has_signal(const json::Value& item);

// The robust z-score of `x` against `stats`: |x - median| / (mad * 1.4826); for a zero MAD, 0 when x
// equals the median and 1000 otherwise.
double z_score(double x, const FieldStats& stats);

// The largest z-score of the element's numeric values that have statistics; 0 for other elements.
double outlier_score(const json::Value& item, const FieldStatsMap& stats);

// One candidate per element of every array whose `preserved` flag is false, arrays in list order.
// `stats[n]` are the field statistics of `arrays[n]` (unused for protected arrays).
std::vector<Candidate> build_candidates(std::span<const EligibleArray> arrays,
                                        const std::vector<bool>& preserved,
                                        std::span<const FieldStatsMap> stats);

// ---- Retention order and allowance ---------------------------------------------------------------

// The order in which the droppable candidates (indices into `candidates`, in candidate order) are
// considered for re-admission: per fingerprint sorted by signal, score, edge; groups ordered by their
// heads, then visited in rotation.
std::vector<size_t> diversity_walk_order(std::span<const Candidate> candidates,
                                         std::span<const size_t> droppable);

// Extra tokens the retained droppable items may use: (items_tokens - marker_tokens) * keep_ratio,
// the ratio clamped to [0, 1], rounded half away from zero, saturated to int64; NaN gives 0.
int64_t allowance_tokens(uint64_t items_tokens, uint64_t marker_tokens, double keep_ratio);

// allowance + marker_tokens, saturating: the token total the droppable items may use.
int64_t budget_tokens(int64_t allowance, uint64_t marker_tokens);

// The slack of the estimate test after `kept` acceptances: 32 + kept/2.
int64_t estimate_slack(int64_t kept);

// Exact whole-array measurements allowed per eligible array and prune.
inline constexpr int kMaxExactChecksPerArray = 16;

// ---- Markers, rewrite, dropped items ---------------------------------------------------------------

inline constexpr std::string_view kMarkerKey = "$nb_ref";

// {"$nb_ref":{"hash":hash,"alg":"sha256","namespace":retrieval_namespace}}
json::Value marker_json(std::string_view hash, std::string_view retrieval_namespace);

// The compact serialization of marker_json(hash, retrieval_namespace), written directly.
std::string marker_bytes(std::string_view hash, std::string_view retrieval_namespace);

// A copy of `value` in which every element of an unprotected eligible array whose keep flag is false
// is replaced by its marker. `position` counts eligible arrays met so far (start at 0); `preserved`,
// `keeps` and `markers` must describe the eligible arrays of `value` in collection order.
json::Value rewrite_tree(const json::Value& value, size_t& position, const std::vector<bool>& preserved,
                         const std::vector<std::vector<bool>>& keeps,
                         const std::vector<std::vector<json::Value>>& markers);

// Compact serialization of the array whose element i is items[i] if keeps[i] else markers[i].
std::string assemble(std::span<const json::Value> items, const std::vector<bool>& keeps,
                     std::span<const json::Value> markers);

struct DroppedItem {
  std::string hash;     // 64 lower-case hex digits, as in the marker
  std::string bytes;    // compact serialization of the element (what the store keeps)
  std::string pointer;  // JSON Pointer of the element in the document, e.g. "/rows/7"
};

// JSON Pointer text -> value to put back.
using Replacements = std::map<std::string, json::Value>;

// A copy of `value` with the value at each pointer of `replacements` replaced; pointers that do not
// resolve are skipped. The second form reuses the caller's document instead of copying it.
json::Value revert_markers(const json::Value& value, const Replacements& replacements);
json::Value revert_markers(json::Value&& value, const Replacements& replacements);

// ---- prune -----------------------------------------------------------------------------------------

struct LossyOptions {
  std::vector<std::string> preserve_paths;
  std::string retrieval_namespace = "default";  // written into every marker
  double keep_ratio = 0.0;  // share of achievable savings given back; >= 1 disables pruning
};

// The result of a pruning that dropped at least one item.
struct PruneOutcome {
  json::Value value;                 // the rewritten document
  std::vector<DroppedItem> dropped;  // arrays in list order, items in array order
  uint64_t eligible_arrays = 0;
  uint64_t candidate_items = 0;  // elements of all eligible arrays, protected ones included
  uint64_t preserved_items = 0;  // elements of protected arrays
  uint64_t retained_items = 0;   // candidate_items - pruned_items - preserved_items
  uint64_t pruned_items = 0;     // dropped.size()
};

// The input is not one valid JSON value.
struct JsonPruneError {
  json::ParseError error;
  std::string message() const { return error.message(); }
};

// An outcome; nothing when there was nothing to do or nothing was dropped; or the parse error.
using PruneResult = std::expected<std::optional<PruneOutcome>, JsonPruneError>;

// All keep-ratio independent work of pruning one document (see the file comment).
class PrunePlan {
 public:
  // Never fails: an empty or invalid input gives a plan whose every prune reports that.
  static PrunePlan prepare(std::string_view input, std::span<const std::string> preserve_paths,
                           std::string_view retrieval_namespace, const TokenEstimator& estimator);

  PrunePlan(PrunePlan&&) noexcept;
  PrunePlan& operator=(PrunePlan&&) noexcept;
  ~PrunePlan();

  // Introspection for tests and benchmarks.
  const std::vector<EligibleArray>& arrays() const;
  const std::vector<Candidate>& candidates() const;
  // Candidate indices in retention order (droppable candidates only).
  const std::vector<size_t>& walk_order() const;
  // Token sums over the droppable candidates: their markers and the items themselves.
  uint64_t marker_tokens() const;
  uint64_t item_tokens() const;

  struct State;  // opaque; defined in the source file

 private:
  explicit PrunePlan(std::unique_ptr<State> state);
  friend PruneResult prune(const PrunePlan& plan, double keep_ratio);
  std::unique_ptr<State> state_;
};

// Prunes the planned document at `keep_ratio`: only the acceptance walk, the rewrite and the
// dropped-item list are computed here.
PruneResult prune(const PrunePlan& plan, double keep_ratio);

// One-shot pruning: nothing for an empty input or keep_ratio >= 1 (without parsing), else
// prune(PrunePlan::prepare(...), keep_ratio).
PruneResult prune(std::string_view input, const LossyOptions& options, const TokenEstimator& estimator);

}  // namespace nimbrel::json_prune
