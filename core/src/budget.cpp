/*
 * Checks CompressionPolicy values and builds them, and formats doubles for the error text.
 * validate tests the pruning request first, then the disabled list, the lossy_ratio range, and
 * finally the backend and TTL of the lossy stage, returning the first failure. The builder's
 * pruning setter copies the request into the flat lossy fields before storing it, and build
 * validates and then moves the policy out.
 */
#include "budget.h"

#include <charconv>
#include <cmath>

namespace nimbrel {

std::string shortest_double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // In fixed notation -5e-324 takes 327 characters and the largest double 309 digits, both within
  // 400.
  char buf[400];
  // With a format but no precision, to_chars gives the shortest round-trip digits in fixed
  // notation, so 2.0 becomes "2" and 1e21 becomes 1 followed by 21 zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

// A double-quoted string with '"', '\\' and control characters escaped with a backslash.
std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >> 4) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

Result<void> PruningPolicy::validate_keep_ratio(std::optional<double> keep_ratio) {
  // The negated comparison also fails NaN, because every comparison with NaN is false.
  if (keep_ratio && !(*keep_ratio > 0.0 && *keep_ratio <= 1.0))
    return Fail(NimbrelError::Config("keep_ratio must be greater than 0 and at most 1"));
  return {};
}

Result<void> PruningPolicy::validate(std::optional<uint64_t> target_tokens) const {
  if (!keep_ratio && !target_tokens)
    return Fail(NimbrelError::Config("pruning requires target_tokens or keep_ratio"));
  return validate_keep_ratio(keep_ratio);
}

Result<void> CompressionPolicy::validate() const {
  if (pruning) {
    if (auto ok = pruning->validate(target_tokens); !ok) return ok;
  }
  // Only disabled is searched, and only for an exact match.
  for (const auto& id : disabled) {
    if (id == "secret_redaction")
      return Fail(NimbrelError::Config(
          "secret_redaction cannot be disabled via CompressionPolicy.disabled"));
  }
  if (!(lossy_ratio >= 0.0 && lossy_ratio <= 1.0))
    return Fail(NimbrelError::Config("lossy_ratio must be between 0.0 and 1.0, got " +
                                     shortest_double_text(lossy_ratio)));
  // Lossy pruning needs the backend to be exactly "filesystem". The effective TTL must then be at
  // least one day, so a retrieval_ttl_seconds of 3600 fails with "(got 3600)".
  if (lossy) {
    if (retrieval_backend == "filesystem") {
      uint64_t ttl = effective_ttl_seconds();
      if (ttl < kMinLossyTtlSeconds)
        return Fail(NimbrelError::Config(
            "lossy pruning requires retrieval_ttl_seconds >= " + std::to_string(kMinLossyTtlSeconds) +
            " (got " + std::to_string(ttl) + "); a near-immediate expiry has no real recoverability"));
    } else {
      return Fail(NimbrelError::Config(
          "lossy pruning requires a durable retrieval backend (\"filesystem\"); " +
          debug_quoted(retrieval_backend) + " would make dropped items unrecoverable"));
    }
  }
  return {};
}

CompressionPolicyBuilder& CompressionPolicyBuilder::pruning(PruningPolicy request) {
  p_.lossy = true;
  // Without a keep ratio this is 0.0, and validate then demands target_tokens.
  p_.lossy_ratio = request.keep_ratio.value_or(0.0);
  // The fields are read before the move below, which would leave request's vector and strings
  // moved-from.
  p_.preserve_paths = request.preserve_paths;
  if (request.retrieval_store) p_.retrieval_path = request.retrieval_store;
  if (request.retrieval_namespace) p_.retrieval_namespace = *request.retrieval_namespace;
  p_.pruning = std::move(request);
  return *this;
}

Result<CompressionPolicy> CompressionPolicyBuilder::build() && {
  // Callable only on an rvalue builder, whose p_ is moved out on success.
  if (auto ok = p_.validate(); !ok) return Fail(std::move(ok.error()));
  return std::move(p_);
}

}  // namespace nimbrel
