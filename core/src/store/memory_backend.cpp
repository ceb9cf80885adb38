/*
 * Keeps entries keyed by namespace and hash behind one mutex, held by a batch for all its items,
 * so a lookup sees a batch whole or not at all.
 */
#include "store/backends.h"

namespace nimbrel {

Result<void> MemoryBackend::store_batch(std::span<const PreparedItem> items) const {
  std::lock_guard lock(mutex_);
  for (const PreparedItem& item : items) {
    // A later item with the same namespace and hash replaces the earlier entry, also within one
    // batch.
    entries_.insert_or_assign(
        {std::string(item.namespace_name), std::string(item.hash)},
        Entry{std::string(item.bytes), item.meta.ttl_seconds, item.meta.stored_at_unix});
  }
  return {};
}

Result<Retrieved> MemoryBackend::retrieve(std::string_view hash,
                                          std::string_view namespace_name) const {
  Retrieved out;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::pair(std::string(namespace_name), std::string(hash)));
  if (it == entries_.end()) return out;
  const Entry& entry = it->second;
  if (is_expired({entry.stored_at_unix, entry.ttl_seconds, entry.bytes.size()})) {
    out.status = RetrievalStatus::kExpired;
    return out;
  }
  out.status = RetrievalStatus::kFound;
  out.bytes = entry.bytes;
  return out;
}

}  // namespace nimbrel
