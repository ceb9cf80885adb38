// The store-wide lock of a filesystem retrieval store, and the sweep of the sidecars that killed
// writers leave behind.
//
// The lock is an advisory flock on <root>/.nimbrel.lock: exclusive for a batch, shared for a
// lookup, so it serialises the threads and processes sharing a root. Thread-safety: the functions
// are safe to call concurrently; one StoreLock belongs to one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "errors.h"
#include "store/files.h"

namespace nimbrel {

// Holds the store-wide lock; dropping it closes the lock file, which releases the lock.
class StoreLock {
 public:
  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&&) noexcept = default;

  // The lock file also tells whether the store may hold sidecars that a batch left behind: a batch
  // writes its process id into it before it stages anything and empties it again once all of its
  // files are settled, so a non-empty lock file means that an earlier batch ended before that (its
  // process was killed) or that a sweep kept sidecars whose writer was still alive. Only the holder
  // of the exclusive lock may change it. Writing is best effort: a record that cannot be written
  // only means that the sidecars of a batch killed afterwards are not swept.
  bool unsettled() const;
  void set_unsettled(bool unsettled);

 private:
  friend Result<StoreLock> lock_existing_store(const std::filesystem::path& root);
  friend Result<std::optional<StoreLock>> lock_store_for_reading(const std::filesystem::path& root);
  explicit StoreLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Creates `root` and its missing parents, then takes an exclusive flock on root/.nimbrel.lock
// (created if missing), blocking until it is granted.
Result<StoreLock> lock_store(const std::filesystem::path& root);
// The same without creating `root`: fails when it does not exist.
Result<StoreLock> lock_existing_store(const std::filesystem::path& root);

// The lock of a lookup: a shared flock on root/.nimbrel.lock, so lookups wait for a batch in
// progress but not for each other. The lock file is opened read-only, so a store that the caller
// may read but not write (a shared store, a read-only mount) can be read. Creates the lock file
// when it is missing and the root is writable, never the root. Without the lock (nothing, and no
// error) when the lock file cannot be opened for want of permission or a writable file system:
// such a lookup can miss an entry that a batch is rewriting at that moment (entry files are
// replaced by renaming complete files into place, so it never reads a torn one), and a lookup
// checks the bytes against their hash in any case. Other failures are Io errors.
Result<std::optional<StoreLock>> lock_store_for_reading(const std::filesystem::path& root);

// Settles the sidecars that writers which are gone left in the namespace directories of `root`: a
// staged ("tmp") file is removed; a backup ("bak") is put back when the file it stood for is missing
// (a writer killed in the middle of a replacement) and removed otherwise. Files of writers that may
// still be alive are left alone. Must be called under the exclusive store lock. Returns whether no
// sidecar was left alone. Errors are ignored: whatever cannot be removed now is tried again later.
bool sweep_stale_sidecars(const std::filesystem::path& root);

}  // namespace nimbrel
