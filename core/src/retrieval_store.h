// The retrieval store: keeps byte strings by namespace and SHA-256 hash so that they can be given
// back later (items dropped by lossy pruning, raw payloads).
//
// Two backends share one interface (each a type of its own, store/backends.h), over the file
// primitives of store/files.h and the lock of store/lock.h. The filesystem store is durable and shared by every process of
// a user; the memory store lives as long as its value. On disk, under the root:
//
//   .nimbrel.lock                  empty lock file, created on first use, never removed
//   <namespace>/<hash>.bin         the stored bytes, exactly as given
//   <namespace>/<hash>.meta.json   the entry's metadata (EntryMeta), pretty JSON
//   <namespace>/.<name>.<pid>.<n>.tmp|bak   sidecars that exist only while a file is replaced
//                                  (or until a later batch sweeps them, when their writer was killed)
//
// An entry exists when both of its files exist and the sidecar reads back. Files are replaced by
// staging a complete copy, flushing it to storage (a batch flushes all of its staged files
// together) and renaming it into place, so a reader holding the store lock
// sees either the whole earlier file or the whole new one. Directories are created 0777 and files
// 0666, both reduced by the umask.
//
// Names never escape the root: a namespace must be a single plain directory name, hashes are made
// here (or, on lookup, refused when they contain a separator), data and sidecar files are opened
// without following a symbolic link at their own name, and a namespace directory that is a symbolic
// link is refused.
//
// Thread-safety: the free functions are safe to call concurrently. A RetrievalStore may be shared
// between threads: the memory backend holds its map's lock for a whole batch or lookup; the
// filesystem backend holds the store-wide advisory lock (flock on .nimbrel.lock) for a whole batch
// or lookup, which also serialises processes sharing the root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"

namespace nimbrel {

// ---- Entry files ---------------------------------------------------------------------------------

// 64 lower-case hex digits: the SHA-256 (FIPS 180-4) digest of `bytes`.
std::string hex_sha256(std::string_view bytes);

// The metadata sidecar of one entry.
struct EntryMeta {
  uint64_t stored_at_unix = 0;          // seconds since the epoch when stored
  std::optional<uint64_t> ttl_seconds;  // absent: never expires
  uint64_t bytes = 0;                   // length of the stored bytes

  friend bool operator==(const EntryMeta&, const EntryMeta&) = default;
};

// Seconds since the Unix epoch by the wall clock; 0 when the clock reads earlier than the epoch.
uint64_t unix_now();

// Whether the entry's time to live has run out: never without a TTL; otherwise when
// now - stored_at_unix >= ttl_seconds, the age taken as 0 when the clock is behind stored_at_unix.
bool is_expired(const EntryMeta& meta);
// The same against a given clock reading.
bool is_expired_at(const EntryMeta& meta, uint64_t now_unix);

// The sidecar text: the keys "stored_at_unix", "ttl_seconds" (null when absent) and "bytes" in this
// order, pretty-printed with two-space indentation, no final newline.
std::string encode_entry_meta(const EntryMeta& meta);

// Reads a sidecar text back with the JSON reader. The three keys may come in any order and other
// keys are ignored; "ttl_seconds" null or missing means absent. Nothing (unreadable) for text that
// is not a JSON object, a missing "stored_at_unix" or "bytes", a key given twice in any object of
// the text, or a value that is not an unsigned 64-bit integer (or null for the TTL).
std::optional<EntryMeta> decode_entry_meta(std::string_view text);

// Whether `name` may be used as one path component under the root: non-empty, no "/", no
// backslash, no NUL byte, and neither "." nor "..". Namespaces must pass this.
bool is_plain_name(std::string_view name);

// ---- The store ---------------------------------------------------------------------------------

// The root used when the caller names none: $XDG_DATA_HOME/nimbrel/retrieve when XDG_DATA_HOME is
// set (even empty); else <base>/.local/share/nimbrel/retrieve with base = $HOME, else $USERPROFILE,
// else ".". Creates nothing.
std::filesystem::path default_store_path();

// The receipt of one stored item.
struct RetrievalMarker {
  std::string hash;            // hex_sha256 of the bytes
  std::string namespace_name;  // as passed
  std::string hash_algorithm;  // always "sha256"
  uint64_t bytes = 0;          // length of the stored bytes
  std::optional<uint64_t> ttl_seconds;

  friend bool operator==(const RetrievalMarker&, const RetrievalMarker&) = default;
};

// One item of a batch; the views are borrowed for the duration of the call.
struct StoreItem {
  std::string_view bytes;
  std::string_view namespace_name;
  std::optional<uint64_t> ttl_seconds;
};

// kCorrupt: the entry is there, but its data file does not hold what its name and sidecar say (other
// bytes than the hash names, or another length than the sidecar records).
enum class RetrievalStatus : unsigned char { kFound, kExpired, kNotFound, kCorrupt };

struct Retrieved {
  RetrievalStatus status = RetrievalStatus::kNotFound;
  std::string bytes;    // the stored bytes when found, else empty
  std::string problem;  // for kCorrupt: what is wrong, a phrase such as "its bytes ..."
};

// Refuses what must not be stored: bytes in which a credential pattern matches, also when JSON
// escapes spell it (match::contains_secret_through_escapes; Safety error
// "refusing to persist bytes that match a secret-redaction pattern"), and a namespace that is not a
// plain name (InvalidInput error "invalid retrieval namespace: <quoted namespace>").
Result<void> validate_store_input(std::string_view bytes, std::string_view namespace_name);

class RetrievalStore {
 public:
  // backend "filesystem" (root `path`, or default_store_path() when absent) or "memory" (`path`
  // ignored), hash algorithm "sha256"; exact, case-sensitive names. Config errors otherwise.
  // Touches nothing on disk.
  static Result<RetrievalStore> open(std::string_view backend, std::string_view hash_algorithm,
                                     std::optional<std::string_view> path);
  // An empty in-memory store of its own.
  static RetrievalStore memory();
  static RetrievalStore filesystem(std::filesystem::path root);

  RetrievalStore(RetrievalStore&&) noexcept;
  RetrievalStore& operator=(RetrievalStore&&) noexcept;
  ~RetrievalStore();

  bool is_memory() const { return memory_; }
  // The root of a filesystem store (empty for the memory backend).
  const std::filesystem::path& root() const { return root_; }

  // Stores every item or none of the new ones. All items are validated and hashed first; the first
  // invalid one fails the call with nothing written. On disk, under one store lock, each entry's
  // files are staged and published (a half entry left by a crash is cleared first); when one fails,
  // the entries this batch created are removed again and the Io error is returned. Entries that
  // existed before keep whatever was published for them. Markers come in item order.
  Result<std::vector<RetrievalMarker>> store_batch(std::span<const StoreItem> items) const;

  // store_batch with one item.
  Result<RetrievalMarker> store(std::string_view bytes, std::string_view namespace_name,
                                std::optional<uint64_t> ttl_seconds) const;

  // Found with the stored bytes, expired, not found, or corrupt. Names that are not plain (see
  // is_plain_name) are not found without touching the disk; a missing root is not found and is not
  // created; an entry with a file missing (or a symbolic link or other non-file at its name), or
  // with a sidecar that does not read back, is not found. Found bytes always hash to `hash` and
  // have the length the sidecar records: a data file that does not is corrupt, and its bytes are
  // not handed out. Only the filesystem backend fails, with an Io error naming the path, when the
  // store cannot be read (no permission to a directory or file of the entry, a read error), so
  // that "not found" always means absent. Works on a store the caller cannot write to.
  Result<Retrieved> retrieve(std::string_view hash, std::string_view namespace_name) const;

 // What a backend does with a batch that has been validated and hashed, and with a lookup of
  // plain names; defined in store/backends.h.
  class Backend;

 private:
  RetrievalStore(std::filesystem::path root, bool memory, std::unique_ptr<const Backend> backend);

  std::filesystem::path root_;
  bool memory_;
  std::unique_ptr<const Backend> backend_;
};

}  // namespace nimbrel
