/*
 * Implements the store's front end: the entry sidecar format, expiry arithmetic, path-component
 * checks, the default root, and RetrievalStore itself. open and the two factories choose a
 * Backend; store_batch validates and hashes every item before the backend writes anything, store
 * is store_batch with one item, and retrieve screens names before asking the backend. Reading and
 * writing are left to the backend.
 */
#include "retrieval_store.h"

#include <chrono>
#include <cstdlib>

#include "json/quoted.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "match/secrets.h"
#include "sha256/sha256.h"
#include "store/backends.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

// The only algorithm open accepts, and the one stamped on every marker.
constexpr std::string_view kHashAlgorithm = "sha256";

}  // namespace

// ---- Entry files ---------------------------------------------------------------------------------

std::string hex_sha256(std::string_view bytes) { return sha256::hex_digest(bytes); }

uint64_t unix_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // A clock set before the epoch gives a negative count, clamped to 0 rather than wrapped to a
  // huge unsigned value.
  return secs < 0 ? 0 : uint64_t(secs);
}

bool is_expired_at(const EntryMeta& meta, uint64_t now_unix) {
  if (!meta.ttl_seconds) return false;
  // With stored_at_unix 1000 and a TTL of 60, the entry is live at 1059 (age 59) and expired at
  // 1060; a TTL of 0 is expired at once.
  const uint64_t age = now_unix > meta.stored_at_unix ? now_unix - meta.stored_at_unix : 0;
  return age >= *meta.ttl_seconds;
}

bool is_expired(const EntryMeta& meta) { return is_expired_at(meta, unix_now()); }

std::string encode_entry_meta(const EntryMeta& meta) {
  json::Object obj;
  obj.push_back_unchecked("stored_at_unix", json::Value::from_unsigned(meta.stored_at_unix));
  // An absent TTL is written as null rather than left out, and decode_entry_meta reads null back
  // as absent, so the round trip is exact.
  obj.push_back_unchecked("ttl_seconds", meta.ttl_seconds
                                             ? json::Value::from_unsigned(*meta.ttl_seconds)
                                             : json::Value());
  obj.push_back_unchecked("bytes", json::Value::from_unsigned(meta.bytes));
  return json::to_pretty(json::Value(std::move(obj)));
}

std::optional<EntryMeta> decode_entry_meta(std::string_view text) {
  // The store writes each key once; a repeated one means a damaged or forged sidecar.
  const auto parsed = json::parse(text, {.reject_repeated_keys = true});
  if (!parsed || !parsed->is_object()) return std::nullopt;

  const json::Value* stored_at = parsed->get("stored_at_unix");
  const json::Value* ttl = parsed->get("ttl_seconds");
  const json::Value* bytes = parsed->get("bytes");
  // Each value must be exactly the unsigned kind; any other kind makes the whole sidecar
  // unreadable rather than being converted.
  if (!stored_at || stored_at->kind() != json::Kind::kUnsigned) return std::nullopt;
  if (!bytes || bytes->kind() != json::Kind::kUnsigned) return std::nullopt;
  if (ttl && !ttl->is_null() && ttl->kind() != json::Kind::kUnsigned) return std::nullopt;

  EntryMeta meta;
  meta.stored_at_unix = stored_at->as_unsigned();
  meta.bytes = bytes->as_unsigned();
  if (ttl && !ttl->is_null()) meta.ttl_seconds = ttl->as_unsigned();
  return meta;
}

bool is_plain_name(std::string_view name) {
  // The set is built with an explicit length of 3 so the NUL byte is in it; a plain literal would
  // end at the NUL.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// ---- The store ---------------------------------------------------------------------------------

fs::path default_store_path() {
  // Only whether the variable is set matters: an empty value gives the relative path
  // nimbrel/retrieve.
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) return fs::path(xdg) / "nimbrel" / "retrieve";
  const char* base = std::getenv("HOME");
  if (!base) base = std::getenv("USERPROFILE");
  if (!base) base = ".";
  return fs::path(base) / ".local" / "share" / "nimbrel" / "retrieve";
}

Result<void> validate_store_input(std::string_view bytes, std::string_view namespace_name) {
  // The secret check runs first, so such bytes fail with a Safety error even when the namespace is
  // also invalid.
  if (match::contains_secret_through_escapes(bytes))
    return Fail(NimbrelError::Safety("refusing to persist bytes that match a secret-redaction pattern"));
  if (!is_plain_name(namespace_name))
    return Fail(NimbrelError::InvalidInput("invalid retrieval namespace: " +
                                           json::quoted_form(namespace_name)));
  return {};
}

RetrievalStore::RetrievalStore(fs::path root, bool memory, std::unique_ptr<const Backend> backend)
    : root_(std::move(root)), memory_(memory), backend_(std::move(backend)) {}
RetrievalStore::RetrievalStore(RetrievalStore&&) noexcept = default;
RetrievalStore& RetrievalStore::operator=(RetrievalStore&&) noexcept = default;
RetrievalStore::~RetrievalStore() = default;

RetrievalStore RetrievalStore::memory() {
  return RetrievalStore(fs::path(), true, std::make_unique<MemoryBackend>());
}

RetrievalStore RetrievalStore::filesystem(fs::path root) {
  // The backend is built from root before root is moved into the store, which keeps it for root().
  auto backend = std::make_unique<FilesystemBackend>(root);
  return RetrievalStore(std::move(root), false, std::move(backend));
}

Result<RetrievalStore> RetrievalStore::open(std::string_view backend,
                                            std::string_view hash_algorithm,
                                            std::optional<std::string_view> path) {
  // The algorithm is checked before the backend name, so a bad algorithm is the error reported
  // even for an unknown backend.
  if (hash_algorithm != kHashAlgorithm)
    return Fail(NimbrelError::Config("retrieval hash_algorithm " + json::quoted_form(hash_algorithm) +
                                     " is not implemented yet in v0.2; only \"sha256\" is supported"));
  if (backend == "filesystem")
    return filesystem(path ? fs::path(std::string(*path)) : default_store_path());
  if (backend == "memory") return memory();
  if (backend == "sqlite")
    return Fail(NimbrelError::Config(
        "retrieval backend \"sqlite\" is not implemented yet in v0.2; use \"memory\" or \"filesystem\""));
  return Fail(NimbrelError::Config("unknown retrieval backend " + json::quoted_form(backend) +
                                   "; expected \"memory\" or \"filesystem\" (\"sqlite\" is a "
                                   "documented v0.2 scope cut)"));
}

Result<std::vector<RetrievalMarker>> RetrievalStore::store_batch(
    std::span<const StoreItem> items) const {
  // Everything is validated and hashed before the first byte is written.
  std::vector<RetrievalMarker> markers;
  std::vector<EntryMeta> metas;
  markers.reserve(items.size());
  metas.reserve(items.size());
  for (const StoreItem& item : items) {
    if (auto valid = validate_store_input(item.bytes, item.namespace_name); !valid)
      return Fail(std::move(valid.error()));
    // unix_now is read per item, so items of one batch may record stored times a second apart.
    metas.push_back({unix_now(), item.ttl_seconds, item.bytes.size()});
    markers.push_back({hex_sha256(item.bytes), std::string(item.namespace_name),
                       std::string(kHashAlgorithm), item.bytes.size(), item.ttl_seconds});
  }

  // Prepared items are built only after every item has passed, pairing item, marker and metadata
  // by index.
  std::vector<PreparedItem> prepared;
  prepared.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    prepared.push_back({items[i].bytes, markers[i].namespace_name, markers[i].hash, metas[i]});
  // Markers are returned only when the backend reports the batch stored.
  if (auto stored = backend_->store_batch(prepared); !stored) return Fail(std::move(stored.error()));
  return markers;
}

Result<RetrievalMarker> RetrievalStore::store(std::string_view bytes,
                                              std::string_view namespace_name,
                                              std::optional<uint64_t> ttl_seconds) const {
  const StoreItem item{bytes, namespace_name, ttl_seconds};
  auto markers = store_batch(std::span(&item, 1));
  if (!markers) return Fail(std::move(markers.error()));
  // One item in gives exactly one marker out, so front() exists.
  return std::move(markers->front());
}

Result<Retrieved> RetrievalStore::retrieve(std::string_view hash,
                                           std::string_view namespace_name) const {
  Retrieved out;
  // A hash or namespace that could act as a path component (empty, ".", "..", or holding a
  // separator or NUL) yields the default kNotFound without calling the backend; hex digits are not
  // checked here.
  if (!is_plain_name(hash) || !is_plain_name(namespace_name)) return out;

  return backend_->retrieve(hash, namespace_name);
}

}  // namespace nimbrel
