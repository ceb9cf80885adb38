// The settings of one compression call.
//
// A `CompressionPolicy` is a plain aggregate: every field starts at its default, and `validate`
// holds it to the rules. Two things describe lossy pruning. `pruning` is the request as the caller
// stated it, which `validate` checks; the flat fields `lossy`, `lossy_ratio`, `preserve_paths`,
// `retrieval_path` and `retrieval_namespace` are what the lossy stage reads (the engine's own tests
// and tools set them directly). `CompressionPolicyBuilder::pruning` is the one place where a
// request becomes those settings, so a caller that starts from a request states it once.
// Fields stay writable after `build`, so the pipeline validates again on entry.
// Thread-safety: value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "status.h"

namespace nimbrel {

// A pruning request as the caller stated it.
struct PruningPolicy {
  std::optional<double> keep_ratio;
  std::vector<std::string> preserve_paths;
  std::optional<std::string> retrieval_store;
  std::optional<std::string> retrieval_namespace;

  // The request's own rules, in order (kind Config): "pruning requires target_tokens or
  // keep_ratio" when it has neither a keep ratio nor `target_tokens`, then the keep ratio's range.
  Result<void> validate(std::optional<uint64_t> target_tokens) const;

  // "keep_ratio must be greater than 0 and at most 1" unless `keep_ratio` is absent or in (0, 1]
  // (a NaN fails). Also checked where a request is first made, before any target is known.
  static Result<void> validate_keep_ratio(std::optional<double> keep_ratio);
};

inline constexpr uint64_t kDefaultRetrievalTtlSeconds = 604800;  // seven days
inline constexpr uint64_t kMinLossyTtlSeconds = 86400;           // one day

struct CompressionPolicy {
  std::optional<uint64_t> target_tokens;
  std::optional<uint64_t> retrieval_ttl_seconds;  // absent reads as kDefaultRetrievalTtlSeconds
  std::optional<PruningPolicy> pruning;
  std::vector<std::string> disabled;
  std::vector<std::string> enabled;
  std::string retrieval_namespace = "default";
  std::string retrieval_backend = "filesystem";
  std::vector<std::string> preserve_paths;
  std::optional<std::string> retrieval_path;
  double lossy_ratio = 0.3;
  Encoding encoding = Encoding::kJson;
  bool protect_last_user_message = true;
  bool experimental = false;
  bool capture_raw = false;
  bool lossy = false;
  bool inspect_only = false;
  // Whether the readable forms' rows may run (when `enabled` lists them): set by the companion
  // engine for its runs, never by the nimbrel module.
  bool readable_forms = false;
  Preset preset = Preset::kBalanced;
  TaskScope task_scope = TaskScope::kAll;

  // The TTL entries are written with.
  uint64_t effective_ttl_seconds() const {
    return retrieval_ttl_seconds.value_or(kDefaultRetrievalTtlSeconds);
  }

  // Checks the rules in order and reports the first that fails (kind Config).
  Result<void> validate() const;
};

// Starts from the defaults; each setter replaces one field, `pruning` also the lossy-stage settings
// it implies, and `build` validates. Setters return the builder so that calls chain.
class CompressionPolicyBuilder {
 public:
  CompressionPolicyBuilder& target_tokens(uint64_t v) { p_.target_tokens = v; return *this; }
  CompressionPolicyBuilder& retrieval_ttl_seconds(uint64_t v) {
    p_.retrieval_ttl_seconds = v;
    return *this;
  }
  // Records the request and turns on the lossy stage with its settings: `lossy_ratio` from the
  // keep ratio (0.0 without one, when a target is set: the keep-ratio search then climbs from
  // there to the largest ratio that meets the target), `preserve_paths`, and the store's root and
  // namespace when the request names them.
  CompressionPolicyBuilder& pruning(PruningPolicy request);
  CompressionPolicyBuilder& disabled(std::vector<std::string> v) {
    p_.disabled = std::move(v);
    return *this;
  }
  CompressionPolicyBuilder& enabled(std::vector<std::string> v) {
    p_.enabled = std::move(v);
    return *this;
  }
  CompressionPolicyBuilder& retrieval_namespace(std::string v) {
    p_.retrieval_namespace = std::move(v);
    return *this;
  }
  CompressionPolicyBuilder& retrieval_backend(std::string v) {
    p_.retrieval_backend = std::move(v);
    return *this;
  }
  CompressionPolicyBuilder& preserve_paths(std::vector<std::string> v) {
    p_.preserve_paths = std::move(v);
    return *this;
  }
  CompressionPolicyBuilder& retrieval_path(std::string v) {
    p_.retrieval_path = std::move(v);
    return *this;
  }
  CompressionPolicyBuilder& lossy_ratio(double v) { p_.lossy_ratio = v; return *this; }
  CompressionPolicyBuilder& encoding(Encoding v) { p_.encoding = v; return *this; }
  CompressionPolicyBuilder& protect_last_user_message(bool v) {
    p_.protect_last_user_message = v;
    return *this;
  }
  CompressionPolicyBuilder& experimental(bool v) { p_.experimental = v; return *this; }
  CompressionPolicyBuilder& capture_raw(bool v) { p_.capture_raw = v; return *this; }
  CompressionPolicyBuilder& lossy(bool v) { p_.lossy = v; return *this; }
  CompressionPolicyBuilder& inspect_only(bool v) { p_.inspect_only = v; return *this; }
  CompressionPolicyBuilder& preset(Preset v) { p_.preset = v; return *this; }
  CompressionPolicyBuilder& task_scope(TaskScope v) { p_.task_scope = v; return *this; }

  // The policy, or the first rule it breaks (`CompressionPolicy::validate`).
  Result<CompressionPolicy> build() &&;

 private:
  CompressionPolicy p_;
};

// Shortest round-trip decimal text of a double as policy messages show it: 1.5 -> "1.5",
// 2.0 -> "2", NaN -> "NaN", infinity -> "inf".
std::string shortest_double_text(double d);

}  // namespace nimbrel
