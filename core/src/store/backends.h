// The two backends of RetrievalStore behind its one interface. RetrievalStore validates and hashes
// a batch, and checks that the names of a lookup are plain, before it hands them to its backend.
//
// Thread-safety: both backends may be shared between threads (see retrieval_store.h).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "retrieval_store.h"

namespace nimbrel {

// One item of a batch, validated and hashed; the views are borrowed for the duration of the call.
struct PreparedItem {
  std::string_view bytes;
  std::string_view namespace_name;  // a plain name
  std::string_view hash;            // hex_sha256(bytes)
  EntryMeta meta;
};

class RetrievalStore::Backend {
 public:
  virtual ~Backend() = default;
  // Stores every item or none of the new ones (see RetrievalStore::store_batch).
  virtual Result<void> store_batch(std::span<const PreparedItem> items) const = 0;
  // Looks up an entry; both names are plain (see RetrievalStore::retrieve).
  virtual Result<Retrieved> retrieve(std::string_view hash, std::string_view namespace_name) const = 0;
};

// Entries in a map of its own, under one mutex held for a whole batch or lookup. Expired entries
// stay in the map.
class MemoryBackend final : public RetrievalStore::Backend {
 public:
  Result<void> store_batch(std::span<const PreparedItem> items) const override;
  Result<Retrieved> retrieve(std::string_view hash, std::string_view namespace_name) const override;

 private:
  struct Entry {
    std::string bytes;
    std::optional<uint64_t> ttl_seconds;
    uint64_t stored_at_unix = 0;
  };
  mutable std::mutex mutex_;
  mutable std::map<std::pair<std::string, std::string>, Entry, std::less<>> entries_;  // (ns, hash)
};

// Entries as files under a root directory (the layout is in retrieval_store.h), under the
// store-wide lock of store/lock.h.
class FilesystemBackend final : public RetrievalStore::Backend {
 public:
  explicit FilesystemBackend(std::filesystem::path root) : root_(std::move(root)) {}
  Result<void> store_batch(std::span<const PreparedItem> items) const override;
  Result<Retrieved> retrieve(std::string_view hash, std::string_view namespace_name) const override;

 private:
  std::filesystem::path root_;
};

}  // namespace nimbrel
