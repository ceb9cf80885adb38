#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "store/backends.h"
#include "store/files.h"
#include "store/lock.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

struct EntryPaths {
  fs::path dir, data, meta;
};

EntryPaths entry_paths(const fs::path& root, std::string_view namespace_name,
                       std::string_view hash) {
  EntryPaths p;
  p.dir = root / fs::path(std::string(namespace_name));
  p.data = p.dir / (std::string(hash) + ".bin");
  p.meta = p.dir / (std::string(hash) + ".meta.json");
  return p;
}

// Creates the namespace directory; a symbolic link in its place is refused so that no entry is
// written outside the root.
Result<void> prepare_namespace_dir(const fs::path& dir) {
  if (auto made = make_directories(dir); !made) return made;
  if (!is_real_directory(dir)) return Fail(posix_error(dir, ELOOP));
  return {};
}

// One entry of a batch between staging and publishing.
struct PendingEntry {
  EntryPaths paths;
  bool existed = false;  // a complete entry was there before the batch
  fs::path staged_data, staged_meta;
};

void unlink_staged(std::span<const PendingEntry> entries) {
  for (const PendingEntry& e : entries) {
    unlink_quietly(e.staged_data);
    unlink_quietly(e.staged_meta);
  }
}

// Takes back every entry of `published` that did not exist before the batch.
void remove_created(std::span<const PendingEntry> published) {
  for (const PendingEntry& e : published) {
    if (e.existed) continue;
    unlink_quietly(e.paths.meta);
    unlink_quietly(e.paths.data);
  }
}

// Stages both files of one entry (unflushed) under the held store lock. A half entry (a crash
// between publishing its two files) is cleared first. On failure nothing of it is left staged.
Result<PendingEntry> stage_entry(SyncGroup& group, EntryPaths paths, std::string_view bytes,
                                 const EntryMeta& meta) {
  // The entries of a batch mostly share one namespace: its directory is prepared once.
  if (!group.has_directory(paths.dir)) {
    if (auto dir = prepare_namespace_dir(paths.dir); !dir) return Fail(std::move(dir.error()));
    if (auto added = group.add_directory(paths.dir); !added) return Fail(std::move(added.error()));
  }
  PendingEntry entry;
  entry.existed = is_regular_file_no_follow(paths.data) && is_regular_file_no_follow(paths.meta);
  if (!entry.existed) {
    unlink_quietly(paths.data);
    unlink_quietly(paths.meta);
  }
  auto staged_data = group.stage_unflushed(paths.data, bytes);
  if (!staged_data) return Fail(std::move(staged_data.error()));
  auto staged_meta = group.stage_unflushed(paths.meta, encode_entry_meta(meta));
  if (!staged_meta) {
    unlink_quietly(*staged_data);
    return Fail(std::move(staged_meta.error()));
  }
  entry.paths = std::move(paths);
  entry.staged_data = std::move(*staged_data);
  entry.staged_meta = std::move(*staged_meta);
  return entry;
}

// Publishes the data file, then the sidecar, of a staged entry. On failure neither staged file
// is left, and no data file of an entry that did not exist before.
Result<void> publish_entry(const PendingEntry& e) {
  if (auto published = publish_file(e.staged_data, e.paths.data); !published) {
    unlink_quietly(e.staged_meta);
    return published;
  }
  if (auto published = publish_file(e.staged_meta, e.paths.meta); !published) {
    if (!e.existed) unlink_quietly(e.paths.data);
    return published;
  }
  return {};
}

// Writes the entries of a batch under the held store lock, in four steps so that the files are
// flushed to storage together rather than one by one: every file is staged; the staged files are
// flushed; every entry is published (data file, then sidecar, each renamed into place); the
// directories are flushed so that the new names last. A crash at any point leaves each entry
// absent, half (which reads as absent and is cleared by the next store) or complete, never with
// a file whose bytes did not reach storage; leftover staged files are swept by a later batch.
// On failure the entries this batch created are removed and no staged file is left.
Result<void> write_entries(const fs::path& root, std::span<const PreparedItem> items) {
  SyncGroup group;
  std::vector<PendingEntry> pending;
  pending.reserve(items.size());
  for (const PreparedItem& item : items) {
    auto staged = stage_entry(group, entry_paths(root, item.namespace_name, item.hash), item.bytes,
                              item.meta);
    if (!staged) {
      unlink_staged(pending);
      return Fail(std::move(staged.error()));
    }
    pending.push_back(std::move(*staged));
  }
  if (auto synced = group.sync_files(); !synced) {
    unlink_staged(pending);
    return synced;
  }
  const std::span<const PendingEntry> all(pending);
  for (size_t i = 0; i < pending.size(); ++i) {
    if (auto published = publish_entry(pending[i]); !published) {
      remove_created(all.first(i));
      unlink_staged(all.subspan(i + 1));
      return published;
    }
  }
  if (auto synced = group.sync_directories(); !synced) {
    remove_created(all);
    return synced;
  }
  return {};
}

}  // namespace

Result<void> FilesystemBackend::store_batch(std::span<const PreparedItem> items) const {
  auto lock = lock_store(root_);
  if (!lock) return Fail(std::move(lock.error()));
  // A batch that was killed left its sidecars behind, and said so in the lock file: they are
  // swept before this batch stages its own. The record stays set while the batch runs and is
  // cleared at its end unless the sweep had to leave a sidecar alone.
  const bool settled = !lock->unsettled() || sweep_stale_sidecars(root_);
  lock->set_unsettled(true);
  auto written = write_entries(root_, items);
  lock->set_unsettled(!settled);
  return written;
}

Result<Retrieved> FilesystemBackend::retrieve(std::string_view hash,
                                              std::string_view namespace_name) const {
  Retrieved out;
  // A lookup never creates the root: a missing root is simply an empty store.
  if (has_nul(root_)) return out;
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return Fail(cannot_read(root_, errno));
  }
  if (!S_ISDIR(st.st_mode)) return out;
  auto lock = lock_store_for_reading(root_);
  if (!lock) return Fail(std::move(lock.error()));

  const EntryPaths paths = entry_paths(root_, namespace_name, hash);
  // A namespace directory that is a symbolic link leads outside the root: not followed.
  if (::lstat(paths.dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return out;
    return Fail(cannot_read(paths.dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return out;

  auto meta_text = read_regular_file(paths.meta);
  if (!meta_text) return Fail(std::move(meta_text.error()));
  if (!*meta_text) return out;
  const auto meta = decode_entry_meta(**meta_text);
  if (!meta) return out;
  if (is_expired(*meta)) {
    out.status = RetrievalStatus::kExpired;
    return out;
  }
  // Bytes that are not what the entry's name and sidecar say are never handed out. The length is
  // compared before reading, so a data file grown out of all proportion is not read at all.
  auto data = open_regular_file(paths.data);
  if (!data) return Fail(std::move(data.error()));
  if (!*data) return out;
  if ((*data)->size != meta->bytes) {
    out.status = RetrievalStatus::kCorrupt;
    out.problem = "its data file holds " + std::to_string((*data)->size) +
                  " bytes where its metadata records " + std::to_string(meta->bytes);
    return out;
  }
  std::string bytes;
  if (int err = read_all(**data, bytes)) return Fail(cannot_read(paths.data, err));
  if (bytes.size() != meta->bytes || hex_sha256(bytes) != hash) {
    out.status = RetrievalStatus::kCorrupt;
    out.problem = "its data file holds bytes with another SHA-256 hash";
    return out;
  }
  out.status = RetrievalStatus::kFound;
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace nimbrel
