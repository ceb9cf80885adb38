/*
 * Parses a JSON document, finds its arrays of two or more elements and replaces some of their
 * elements with small marker objects that carry the SHA-256 of the element's compact text, keeping
 * as many elements as a token budget allows. The arrays are reached through objects and
 * single-element arrays only; elements of an eligible array are never searched for further arrays.
 * PrunePlan::prepare does all the work that does not depend on the keep ratio: it collects arrays,
 * applies the preserve paths, scores elements (failure signals, median/MAD outlier score, edge
 * position), hashes them and fixes a diversity-first retention order. prune(plan, ratio) then
 * turns the ratio into a budget, re-admits candidates in that order, rewrites the tree and lists
 * the dropped elements with their JSON pointers. The plan holds the parsed document behind a
 * pointer because the array spans view into it.
 */
#include "transforms/json_prune.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "json/pointer.h"
#include "json/writer.h"
#include "sha256/sha256.h"
#include "utf8/ascii.h"

namespace nimbrel::json_prune {
namespace {

using json::Value;

// Statistics key for elements that are bare numbers, so a numeric array is scored like a single
// field.
constexpr std::string_view kSelfField = "$self";
// The usual factor that scales a median absolute deviation to a standard deviation for normally
// distributed data.
constexpr double kMadScale = 1.4826;
// Score for any value off the median when the MAD is zero; a value equal to the median scores 0.
constexpr double kZeroMadOutlierScore = 1000.0;

bool name_in(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An integer literal (not a double) that fits int64 and lies in 400..599.
bool is_http_failure_code(const Value& v) {
  if (v.kind() == json::Kind::kUnsigned) return v.as_unsigned() >= 400 && v.as_unsigned() <= 599;
  return false;  // negative integers and doubles never match
}

// Whether one member (lower-cased name, value) signals a failure.
bool member_signals(std::string_view lowered, const Value& v) {
  // Names arrive lower-cased, so "OK":false signals, while "success":"false" does not, because it
  // is a string and not a bool.
  if (name_in(lowered, {"ok", "valid", "passed", "success", "healthy"}))
    return v.is_bool() && !v.as_bool();
  // For example "errors":3 signals, but "errors":0 and "errors":["x"] do not.
  if (name_in(lowered, {"error_count", "retry_count", "failure_count", "failures", "errors", "retries"}))
    return v.is_number() && v.number_as_double() > 0.0;
  // For example "code":503 signals, but "code":"503" and "code":503.0 do not.
  if (name_in(lowered, {"status", "status_code", "http_status", "code"})) return is_http_failure_code(v);
  return false;
}

// A marker's compact bytes are these, the hash digits (which need no escaping), and the rest.
std::string marker_bytes_before_hash() {
  // These two pieces plus the 64 hash digits must give exactly the bytes `json::write_compact`
  // produces for `marker_json`, member order included. `assemble_array` concatenates them instead
  // of serialising.
  std::string out = "{";
  json::write_string(kMarkerKey, out);
  out += R"(:{"hash":")";
  return out;
}

std::string marker_bytes_after_hash(std::string_view retrieval_namespace) {
  std::string out = R"(","alg":"sha256","namespace":)";
  json::write_string(retrieval_namespace, out);
  out += "}}";
  return out;
}

// Keeps `current` when `z` is NaN, so the maximum stays a number.
double max_ignoring_nan(double current, double z) { return z > current ? z : current; }

// Whether candidate a goes before candidate b in the retention order.
bool retained_before(const Candidate& a, const Candidate& b) {
  // A failure signal wins first, then a higher outlier score, then being first or last. Full ties
  // answer false, so the stable sorts keep candidate order, and a NaN score falls through to the
  // edge test.
  if (a.signal != b.signal) return a.signal;
  if (a.score > b.score) return true;
  if (b.score > a.score) return false;
  if (a.edge != b.edge) return a.edge;
  return false;
}

int64_t saturating_i64(uint64_t v) {
  return v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                           : int64_t(v);
}

// "{pointer}/{index}".
std::string element_pointer(std::string_view array_pointer, size_t index) {
  std::string p(array_pointer);
  p.push_back('/');
  p += std::to_string(index);
  return p;
}

// The rewrite walk shared by `rewrite_tree` and `prune`. `keep(n, i)` and `marker(n, i)` describe
// element i of eligible array n.
template <typename KeepFn, typename MarkerFn>
Value rewrite_walk(const Value& value, size_t& position, const std::vector<bool>& preserved,
                   const KeepFn& keep, const MarkerFn& marker) {
  // Must meet eligible arrays in exactly the order `collect_eligible_arrays` lists them, so that
  // `position` equals the index into `arrays`, `preserved` and the keep lists.
  switch (value.kind()) {
    case json::Kind::kObject: {
      json::Object out;
      out.reserve(value.as_object().size());
      for (const auto& [name, child] : value.as_object())
        out.push_back_unchecked(name, rewrite_walk(child, position, preserved, keep, marker));
      return Value(std::move(out));
    }
    case json::Kind::kArray: {
      const json::Array& items = value.as_array();
      json::Array out;
      out.reserve(items.size());
      // Empty and one-element arrays are not eligible. The single element is descended into, as
      // collection does (its pointer gains "/0").
      if (items.size() < 2) {
        for (const Value& child : items)
          out.push_back(rewrite_walk(child, position, preserved, keep, marker));
        return Value(std::move(out));
      }
      // The pre-order count of eligible arrays so far; it advances even for protected arrays so
      // later indices stay aligned.
      const size_t n = position++;
      if (n < preserved.size() && preserved[n]) return value;
      // Elements of an eligible array are copied or replaced whole, never walked, matching
      // collection, which does not descend into them.
      for (size_t i = 0; i < items.size(); ++i) out.push_back(keep(n, i) ? items[i] : marker(n, i));
      return Value(std::move(out));
    }
    default:
      return value;
  }
}

}  // namespace

// ---- Candidates and field statistics -------------------------------------------------------------

void collect_eligible_arrays(const Value& value, const std::string& path, const std::string& pointer,
                             std::vector<EligibleArray>& out) {
  // `path` joins member names with dots for matching preserve paths, and `pointer` is the JSON
  // Pointer used to locate dropped items. Array indices appear only in the pointer.
  if (value.is_object()) {
    for (const auto& [name, child] : value.as_object()) {
      std::string child_path = path.empty() ? name : path + "." + name;
      std::string child_pointer = pointer;
      json::append_pointer_token(child_pointer, name);
      collect_eligible_arrays(child, child_path, child_pointer, out);
    }
    return;
  }
  if (!value.is_array()) return;
  const json::Array& items = value.as_array();
  // An eligible array is recorded and not descended into; a root array gets the empty path and
  // pointer.
  if (items.size() >= 2) {
    out.push_back(EligibleArray{path, pointer, std::span<const Value>(items)});
  } else if (items.size() == 1) {
    collect_eligible_arrays(items[0], path, pointer + "/0", out);
  }
}

bool is_preserved(std::string_view path, std::span<const std::string> preserve_paths) {
  // A path is protected when it equals a preserve path or when some preserve path lies strictly
  // below it. With an empty path (a root array) any non-empty preserve path protects it, and a
  // preserve path above this one alone does not.
  const std::string prefix = path.empty() ? std::string() : std::string(path) + ".";
  for (const std::string& p : preserve_paths) {
    if (p == path) return true;
    if (p.size() > prefix.size() && p.starts_with(prefix)) return true;
  }
  return false;
}

// Takes its list by value, so sorting leaves the caller's values alone. For example 1,5,2,8 sorts
// to 1,2,5,8 and gives (2+5)/2 = 3.5.
double exact_median(std::vector<double> values) {
  if (values.empty()) return 0.0;  // callers never pass an empty list
  std::stable_sort(values.begin(), values.end(), [](double a, double b) { return a < b; });
  const size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

// Per field, the median and MAD of its numeric values across the elements. For example 1,2,3,100
// gives median 2.5, deviations 1.5,0.5,0.5,97.5 and MAD 1.0.
FieldStatsMap numeric_field_stats(std::span<const Value> items) {
  std::map<std::string, std::vector<double>, std::less<>> values;
  for (const Value& item : items) {
    if (item.is_number()) {
      values[std::string(kSelfField)].push_back(item.number_as_double());
    } else if (item.is_object()) {
      for (const auto& [name, member] : item.as_object())
        if (member.is_number()) values[name].push_back(member.number_as_double());
    }
  }
  FieldStatsMap stats;
  for (auto& [name, field_values] : values) {
    // With fewer than two values there is nothing to compare against, so the field gets no
    // statistics and scores nothing.
    if (field_values.size() < 2) continue;
    const double median = exact_median(field_values);
    for (double& v : field_values) v = std::fabs(v - median);
    stats.emplace(name, FieldStats{median, exact_median(std::move(field_values))});
  }
  return stats;
}

// Objects with the same key set share a fingerprint whatever their member order, because names are
// sorted before joining. Every non-object is grouped by its kind alone.
std::string structural_fingerprint(const Value& item) {
  switch (item.kind()) {
    case json::Kind::kObject: {
      std::vector<std::string_view> names;
      names.reserve(item.as_object().size());
      for (const auto& member : item.as_object()) names.push_back(member.first);
      std::sort(names.begin(), names.end());  // string_view compares bytes as unsigned char
      std::string out;
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += names[i];
      }
      return out;
    }
    case json::Kind::kArray: return "array";
    case json::Kind::kString: return "string";
    case json::Kind::kBool: return "bool";
    case json::Kind::kNull: return "null";
    default: return "number";
  }
}

bool has_signal(const Value& item) {
  if (!item.is_object()) return false;
  for (const auto& [name, member] : item.as_object())
    if (member_signals(ascii::to_lower(name), member)) return true;
  return false;
}

double z_score(double x, const FieldStats& stats) {
  // For example median 10 and MAD 2 give 16 a score of 6 / 2.9652 ≈ 2.02.
  if (stats.mad > 0.0) return std::fabs(x - stats.median) / (stats.mad * kMadScale);
  return x == stats.median ? 0.0 : kZeroMadOutlierScore;
}

double outlier_score(const Value& item, const FieldStatsMap& stats) {
  // The maximum over the element's scored fields, starting at 0, so an element with no scored
  // field ranks as 0.
  double score = 0.0;
  if (item.is_number()) {
    auto it = stats.find(kSelfField);
    if (it != stats.end()) score = max_ignoring_nan(score, z_score(item.number_as_double(), it->second));
  } else if (item.is_object()) {
    for (const auto& [name, member] : item.as_object()) {
      if (!member.is_number()) continue;
      auto it = stats.find(name);
      if (it != stats.end())
        score = max_ignoring_nan(score, z_score(member.number_as_double(), it->second));
    }
  }
  return score;
}

std::vector<Candidate> build_candidates(std::span<const EligibleArray> arrays,
                                        const std::vector<bool>& preserved,
                                        std::span<const FieldStatsMap> stats) {
  std::vector<Candidate> out;
  // Candidates are appended array by array and element by element, skipping protected arrays. Each
  // unprotected array's elements are therefore contiguous, which `State::first_candidate` relies
  // on.
  for (size_t n = 0; n < arrays.size(); ++n) {
    if (n < preserved.size() && preserved[n]) continue;
    const auto& items = arrays[n].items;
    for (size_t i = 0; i < items.size(); ++i) {
      Candidate c;
      c.bytes = json::to_compact(items[i]);
      c.fingerprint = structural_fingerprint(items[i]);
      // `stats[n]` is empty for protected arrays, but those are skipped above.
      c.score = n < stats.size() ? outlier_score(items[i], stats[n]) : 0.0;
      c.signal = has_signal(items[i]);
      c.edge = i == 0 || i + 1 == items.size();
      c.array = n;
      c.item = i;
      out.push_back(std::move(c));
    }
  }
  return out;
}

// ---- Retention order and allowance ---------------------------------------------------------------

std::vector<size_t> diversity_walk_order(std::span<const Candidate> candidates,
                                         std::span<const size_t> droppable) {
  // One group per fingerprint, in byte-wise fingerprint order, each in candidate order.
  std::map<std::string_view, std::vector<size_t>> groups;
  // The map keys view the candidates' fingerprint strings, so `candidates` must outlive this call.
  for (size_t index : droppable) groups[candidates[index].fingerprint].push_back(index);

  auto before = [&](size_t a, size_t b) { return retained_before(candidates[a], candidates[b]); };
  std::vector<std::vector<size_t>*> order;
  order.reserve(groups.size());
  for (auto& [fingerprint, members] : groups) {
    std::stable_sort(members.begin(), members.end(), before);
    order.push_back(&members);
  }
  // Groups are ordered by their best member. The initial byte-wise fingerprint order breaks ties.
  std::stable_sort(order.begin(), order.end(),
                   [&](const auto* a, const auto* b) { return before(a->front(), b->front()); });

  std::vector<size_t> result;
  result.reserve(droppable.size());
  // Round-robin: each pass takes the next-best member of every group still holding one. For
  // example groups A(3) and B(1) give A0, B0, A1, A2, so every structure is tried before any gets
  // a second element.
  for (size_t cursor = 0; !order.empty(); ++cursor) {
    for (const auto* group : order) result.push_back((*group)[cursor]);
    // Removes groups whose members are all taken, so the next pass can index `cursor + 1` in each
    // remaining group.
    std::erase_if(order, [&](const auto* group) { return group->size() <= cursor + 1; });
  }
  return result;
}

int64_t allowance_tokens(uint64_t items_tokens, uint64_t marker_tokens, double keep_ratio) {
  // std::clamp leaves NaN as NaN, which yields 0 below.
  const double ratio = std::clamp(keep_ratio, 0.0, 1.0);
  // Savings are what turning every droppable candidate into a marker saves. For example items 1000
  // and markers 200 at ratio 0.25 give round(800 × 0.25) = 200.
  const double savings = items_tokens >= marker_tokens ? double(items_tokens - marker_tokens)
                                                       : -double(marker_tokens - items_tokens);
  const double rounded = std::round(savings * ratio);  // halves away from zero
  if (std::isnan(rounded)) return 0;
  // 2^63 and -2^63 as doubles; values at or beyond them would overflow the conversion, so they
  // saturate.
  if (rounded >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(rounded);
}

int64_t budget_tokens(int64_t allowance, uint64_t marker_tokens) {
  // The walk starts from all droppable candidates as markers (M_tok tokens), so the budget is that
  // total plus the allowance.
  int64_t sum;
  if (__builtin_add_overflow(allowance, saturating_i64(marker_tokens), &sum))
    return std::numeric_limits<int64_t>::max();
  return sum;
}

// Margin the summed cheap estimate must leave under the budget, growing with acceptances: after 10
// it is 32 + 5 = 37 tokens.
int64_t estimate_slack(int64_t kept) { return 32 + kept / 2; }

// ---- Markers, rewrite, dropped items ---------------------------------------------------------------

Value marker_json(std::string_view hash, std::string_view retrieval_namespace) {
  // Member order hash, alg, namespace must stay in step with `marker_bytes_before_hash` and
  // `marker_bytes_after_hash`.
  json::Object ref;
  ref.push_back_unchecked("hash", Value::string(hash));
  ref.push_back_unchecked("alg", Value::string("sha256"));
  ref.push_back_unchecked("namespace", Value::string(retrieval_namespace));
  json::Object marker;
  marker.push_back_unchecked(std::string(kMarkerKey), Value(std::move(ref)));
  return Value(std::move(marker));
}

std::string marker_bytes(std::string_view hash, std::string_view retrieval_namespace) {
  std::string out = marker_bytes_before_hash();
  out += hash;
  out += marker_bytes_after_hash(retrieval_namespace);
  return out;
}

// `position` must start at 0 for the indices to match `collect_eligible_arrays`.
Value rewrite_tree(const Value& value, size_t& position, const std::vector<bool>& preserved,
                   const std::vector<std::vector<bool>>& keeps,
                   const std::vector<std::vector<Value>>& markers) {
  // Indices outside the lists count as not kept.
  auto keep = [&](size_t n, size_t i) { return n < keeps.size() && i < keeps[n].size() && keeps[n][i]; };
  auto marker = [&](size_t n, size_t i) -> Value {
    if (n < markers.size() && i < markers[n].size()) return markers[n][i];
    return Value();  // lists that do not describe the document; unreachable from prune
  };
  return rewrite_walk(value, position, preserved, keep, marker);
}

std::string assemble(std::span<const Value> items, const std::vector<bool>& keeps,
                     std::span<const Value> markers) {
  // Writes only as many elements as the shortest of the three lists.
  const size_t n = std::min({items.size(), keeps.size(), markers.size()});
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    json::write_compact(keeps[i] ? items[i] : markers[i], out);
  }
  out.push_back(']');
  return out;
}

Value revert_markers(Value&& value, const Replacements& replacements) {
  // Applied in iteration order, each to the tree as changed so far. A pointer that resolves to
  // nothing is skipped.
  for (const auto& [pointer, replacement] : replacements)
    if (Value* target = json::resolve_pointer(value, pointer)) *target = replacement;
  return std::move(value);
}

Value revert_markers(const Value& value, const Replacements& replacements) {
  // Copies, then reuses the moving overload.
  return revert_markers(Value(value), replacements);
}

// ---- PrunePlan -----------------------------------------------------------------------------------

// Per-candidate data that does not depend on the keep ratio, beside the `Candidate` itself.
struct CandidateCost {
  // Hex SHA-256 of the candidate's compact bytes, always 64 digits, so identical elements share a
  // hash.
  std::string hash;
  int64_t item_tokens = 0;
  int64_t marker_tokens = 0;
  // True only when the item costs more tokens than its marker. Other candidates are always kept.
  bool droppable = false;
};

struct PrunePlan::State {
  // kNothing covers empty input, no eligible array and no droppable candidate; for all of them
  // prune returns nullopt.
  enum class Kind { kNothing, kInvalid, kReady } kind = Kind::kNothing;
  std::optional<json::ParseError> parse_error;

  std::string retrieval_namespace;
  // Not owned; the estimator must outlive the plan.
  const TokenEstimator* estimator = nullptr;
  // Held behind a pointer: `arrays` view into it, so its nodes must not move.
  std::unique_ptr<const Value> document;
  std::vector<EligibleArray> arrays;
  std::vector<bool> preserved;
  // Left at 0 for protected arrays, which have no candidates, so `candidate` and `cost` must never
  // be called for them.
  std::vector<size_t> first_candidate;  // per array: index of its element 0 in `candidates`
  std::vector<Candidate> candidates;
  std::vector<CandidateCost> costs;     // parallel to `candidates`
  std::vector<size_t> order;            // droppable candidates in retention order
  std::string marker_prefix;            // marker bytes before the hash digits
  std::string marker_suffix;            // marker bytes after the hash digits
  // The same for every candidate because the hash always has 64 digits.
  int64_t marker_length = 0;
  // These three sums cover droppable candidates only.
  uint64_t marker_tokens_sum = 0;       // M_tok
  uint64_t marker_bytes_sum = 0;        // M_bytes
  uint64_t item_tokens_sum = 0;         // I_tok
  // All elements of eligible arrays, protected ones included.
  uint64_t candidate_items = 0;
  uint64_t preserved_items = 0;

  const Candidate& candidate(size_t n, size_t i) const { return candidates[first_candidate[n] + i]; }
  const CandidateCost& cost(size_t n, size_t i) const { return costs[first_candidate[n] + i]; }

  // Appends the marker bytes of element i of array n to `out`.
  void append_marker(size_t n, size_t i, std::string& out) const {
    out += marker_prefix;
    out += cost(n, i).hash;
    out += marker_suffix;
  }

  // The compact bytes of array n with kept elements as themselves and the others as markers; the
  // same bytes as `assemble` on the values, built from the serializations already at hand.
  std::string assemble_array(size_t n, const std::vector<bool>& keeps) const {
    const size_t count = arrays[n].items.size();
    std::string out;
    // Sized as if every element were a marker; kept elements may grow it.
    out.reserve(count * size_t(marker_length + 1) + 2);
    out.push_back('[');
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) out.push_back(',');
      if (keeps[i]) out += candidate(n, i).bytes;
      else append_marker(n, i, out);
    }
    out.push_back(']');
    return out;
  }
};

PrunePlan::PrunePlan(std::unique_ptr<State> state) : state_(std::move(state)) {}
PrunePlan::PrunePlan(PrunePlan&&) noexcept = default;
PrunePlan& PrunePlan::operator=(PrunePlan&&) noexcept = default;
PrunePlan::~PrunePlan() = default;

const std::vector<EligibleArray>& PrunePlan::arrays() const { return state_->arrays; }
const std::vector<Candidate>& PrunePlan::candidates() const { return state_->candidates; }
const std::vector<size_t>& PrunePlan::walk_order() const { return state_->order; }
uint64_t PrunePlan::marker_tokens() const { return state_->marker_tokens_sum; }
uint64_t PrunePlan::item_tokens() const { return state_->item_tokens_sum; }

PrunePlan PrunePlan::prepare(std::string_view input, std::span<const std::string> preserve_paths,
                             std::string_view retrieval_namespace, const TokenEstimator& estimator) {
  auto s = std::make_unique<State>();
  s->estimator = &estimator;
  s->retrieval_namespace = std::string(retrieval_namespace);
  // Empty input stays kNothing.
  if (input.empty()) return PrunePlan(std::move(s));

  auto parsed = json::parse(input);
  if (!parsed) {
    s->kind = State::Kind::kInvalid;
    s->parse_error = std::move(parsed.error());
    return PrunePlan(std::move(s));
  }
  // Moved to the heap before collection so the spans in `arrays` point at its final place.
  s->document = std::make_unique<const Value>(std::move(*parsed));
  collect_eligible_arrays(*s->document, "", "", s->arrays);
  if (s->arrays.empty()) return PrunePlan(std::move(s));

  // Protection and statistics per array. Protected arrays are left as they are, so their elements
  // need neither statistics nor markers.
  std::vector<FieldStatsMap> stats(s->arrays.size());
  for (size_t n = 0; n < s->arrays.size(); ++n) {
    // Protected arrays get no statistics; their `stats` entry stays empty and they yield no
    // candidates.
    const bool protect = is_preserved(s->arrays[n].path, preserve_paths);
    s->preserved.push_back(protect);
    s->candidate_items += s->arrays[n].items.size();
    if (protect) s->preserved_items += s->arrays[n].items.size();
    else stats[n] = numeric_field_stats(s->arrays[n].items);
  }
  s->candidates = build_candidates(s->arrays, s->preserved, stats);
  s->first_candidate.assign(s->arrays.size(), 0);
  // Records where element 0 of each unprotected array sits. Every such array has exactly one
  // candidate with item 0.
  for (size_t k = s->candidates.size(); k-- > 0;)
    if (s->candidates[k].item == 0) s->first_candidate[s->candidates[k].array] = k;

  // Hashes and token counts, once per candidate.
  s->marker_prefix = marker_bytes_before_hash();
  s->marker_suffix = marker_bytes_after_hash(retrieval_namespace);
  // 64 is the hex length of a SHA-256 digest.
  s->marker_length = int64_t(s->marker_prefix.size() + 64 + s->marker_suffix.size());
  std::vector<size_t> droppable;
  s->costs.resize(s->candidates.size());
  std::string marker;
  for (size_t k = 0; k < s->candidates.size(); ++k) {
    CandidateCost& cost = s->costs[k];
    cost.hash = sha256::hex_digest(s->candidates[k].bytes);
    marker = s->marker_prefix;
    marker += cost.hash;
    marker += s->marker_suffix;
    cost.marker_tokens = saturating_i64(estimator.count_bytes(marker));
    cost.item_tokens = saturating_i64(estimator.count_bytes(s->candidates[k].bytes));
    // For example an item of 10 tokens against a marker of 30 is never dropped and adds nothing to
    // the sums.
    cost.droppable = cost.item_tokens > cost.marker_tokens;
    if (!cost.droppable) continue;
    droppable.push_back(k);
    s->marker_tokens_sum += uint64_t(cost.marker_tokens);
    s->marker_bytes_sum += uint64_t(s->marker_length);
    s->item_tokens_sum += uint64_t(cost.item_tokens);
  }
  // Nothing would shrink, so the plan stays kNothing.
  if (droppable.empty()) return PrunePlan(std::move(s));
  s->order = diversity_walk_order(s->candidates, droppable);
  s->kind = State::Kind::kReady;
  return PrunePlan(std::move(s));
}

namespace {

// The acceptance walk: sets the keep flags of the candidates re-admitted within `budget`.
class AcceptanceWalk {
 public:
  AcceptanceWalk(const PrunePlan::State& plan, std::vector<std::vector<bool>>& keeps)
      : plan_(plan),
        keeps_(keeps),
        exact_checks_(plan.arrays.size(), 0),
        without_count_(plan.arrays.size()) {}

  // Starts from every droppable candidate written as a marker and, in retention order, swaps
  // markers back for items while the total stays within `budget`.
  void run(int64_t budget) {
    int64_t tokens = saturating_i64(plan_.marker_tokens_sum);
    int64_t bytes = saturating_i64(plan_.marker_bytes_sum);
    int64_t kept = 0;
    for (size_t k : plan_.order) {
      const Candidate& c = plan_.candidates[k];
      const CandidateCost& cost = plan_.costs[k];
      // The byte total if c is re-admitted: one marker out, its item in.
      const int64_t new_bytes = bytes - plan_.marker_length + int64_t(c.bytes.size());
      const int64_t estimate = tokens - cost.marker_tokens + cost.item_tokens;
      bool accept = false;
      // Two cheap acceptance tests: the new byte total against the budget, or the summed
      // per-candidate estimate plus slack. Neither counts the assembled array, so the cached count
      // is invalidated.
      if (new_bytes <= budget || estimate + estimate_slack(kept) <= budget) {
        accept = true;
        tokens = estimate;
        without_count_[c.array].reset();  // the array changed without being counted
      } else if (exact_checks_[c.array] < kMaxExactChecksPerArray) {
        ++exact_checks_[c.array];
        const auto [with, without] = exact_counts(c);
        // The measured difference of c's array, applied to the running total.
        if (tokens + (with - without) <= budget) {
          accept = true;
          tokens += with - without;
          without_count_[c.array] = with;  // the array now stands as measured "with"
        }
      }
      // A rejection does not end the walk; a later, smaller candidate may still fit.
      if (!accept) continue;
      keeps_[c.array][c.item] = true;
      bytes = new_bytes;
      ++kept;
    }
  }

 private:
  // Tokens of c's array with c kept and without it, the rest in its current state. The count of the
  // array as it stands is remembered between exact checks of the same array: a rejection leaves the
  // array as it was and an acceptance makes the "with" count current, so only cheap-test acceptances
  // force a recount. The estimator is pure, so the result is the same as counting twice every time.
  std::pair<int64_t, int64_t> exact_counts(const Candidate& c) {
    // The flag is set only for the "with" count and cleared again; `run` sets it for good only on
    // acceptance.
    std::vector<bool>& flags = keeps_[c.array];
    flags[c.item] = true;
    const int64_t with = count(plan_.assemble_array(c.array, flags));
    flags[c.item] = false;
    std::optional<int64_t>& without = without_count_[c.array];
    if (!without) without = count(plan_.assemble_array(c.array, flags));
    return {with, *without};
  }

  int64_t count(const std::string& bytes) const {
    return saturating_i64(plan_.estimator->count_bytes(bytes));
  }

  const PrunePlan::State& plan_;
  std::vector<std::vector<bool>>& keeps_;
  std::vector<int> exact_checks_;
  std::vector<std::optional<int64_t>> without_count_;  // per array: its count as it stands
};

}  // namespace

PruneResult prune(const PrunePlan& plan, double keep_ratio) {
  const PrunePlan::State& s = *plan.state_;
  // Checked before validity, so a ratio of 1 or more returns nullopt even for unparsable input. A
  // NaN ratio passes here and later yields an allowance of 0.
  if (keep_ratio >= 1.0) return std::nullopt;
  if (s.kind == PrunePlan::State::Kind::kInvalid) return std::unexpected(JsonPruneError{*s.parse_error});
  if (s.kind != PrunePlan::State::Kind::kReady) return std::nullopt;

  // Keep flags: protected arrays have none; candidates that a marker would not shrink start kept.
  std::vector<std::vector<bool>> keeps(s.arrays.size());
  // Protected arrays keep empty flag lists; `rewrite_walk` returns them unchanged before ever
  // asking for a flag.
  for (size_t n = 0; n < s.arrays.size(); ++n) {
    if (s.preserved[n]) continue;
    keeps[n].resize(s.arrays[n].items.size());
    for (size_t i = 0; i < keeps[n].size(); ++i) keeps[n][i] = !s.cost(n, i).droppable;
  }

  const int64_t allowance = allowance_tokens(s.item_tokens_sum, s.marker_tokens_sum, keep_ratio);
  AcceptanceWalk(s, keeps).run(budget_tokens(allowance, s.marker_tokens_sum));

  PruneOutcome outcome;
  // Dropped items are listed array by array in element order, each with its pointer into the
  // original document.
  for (size_t n = 0; n < s.arrays.size(); ++n) {
    for (size_t i = 0; i < keeps[n].size(); ++i) {
      if (keeps[n][i]) continue;
      outcome.dropped.push_back(DroppedItem{s.cost(n, i).hash, s.candidate(n, i).bytes,
                                            element_pointer(s.arrays[n].pointer, i)});
    }
  }
  // With nothing dropped, the document is reported as unchanged.
  if (outcome.dropped.empty()) return std::nullopt;

  size_t position = 0;
  outcome.value = rewrite_walk(
      *s.document, position, s.preserved, [&](size_t n, size_t i) { return keeps[n][i]; },
      [&](size_t n, size_t i) { return marker_json(s.cost(n, i).hash, s.retrieval_namespace); });
  outcome.eligible_arrays = s.arrays.size();
  outcome.candidate_items = s.candidate_items;
  outcome.preserved_items = s.preserved_items;
  outcome.pruned_items = outcome.dropped.size();
  // Retained counts every kept element of unprotected arrays, including those never droppable.
  outcome.retained_items = s.candidate_items - outcome.pruned_items - s.preserved_items;
  return outcome;
}

PruneResult prune(std::string_view input, const LossyOptions& options, const TokenEstimator& estimator) {
  // Skips parsing when the result would be nullopt anyway, so invalid input with a ratio of 1 or
  // more gives no error.
  if (input.empty() || options.keep_ratio >= 1.0) return std::nullopt;
  return prune(PrunePlan::prepare(input, options.preserve_paths, options.retrieval_namespace, estimator),
               options.keep_ratio);
}

}  // namespace nimbrel::json_prune
