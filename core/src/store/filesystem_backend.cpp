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

// The names of an entry's two files in its namespace directory.
std::string data_file_name(std::string_view hash) { return std::string(hash) + ".bin"; }
std::string meta_file_name(std::string_view hash) { return std::string(hash) + ".meta.json"; }

fs::path namespace_path(const fs::path& root, std::string_view namespace_name) {
  return root / fs::path(std::string(namespace_name));
}

EntryPaths entry_paths(const fs::path& root, std::string_view namespace_name,
                       std::string_view hash) {
  EntryPaths p;
  p.dir = namespace_path(root, namespace_name);
  p.data = p.dir / data_file_name(hash);
  p.meta = p.dir / meta_file_name(hash);
  return p;
}

// Creates the namespace directory; a symbolic link in its place is refused so that no entry is
// written outside the root.
Result<void> prepare_namespace_dir(const fs::path& dir) {
  if (auto made = make_directories(dir); !made) return made;
  if (!is_real_directory(dir)) return Fail(posix_error(dir, ELOOP));
  return {};
}

// One entry of a batch between staging and publishing. Names are relative to its directory in the
// batch's SyncGroup.
struct PendingEntry {
  size_t dir = 0;
  std::string data, meta;  // "<hash>.bin", "<hash>.meta.json"
  bool existed = false;    // a complete entry was there before the batch
  std::string staged_data, staged_meta;
};

void unlink_staged(const SyncGroup& group, std::span<const PendingEntry> entries) {
  for (const PendingEntry& e : entries) {
    group.remove_quietly(e.dir, e.staged_data);
    group.remove_quietly(e.dir, e.staged_meta);
  }
}

// Takes back every entry of `published` that did not exist before the batch.
void remove_created(const SyncGroup& group, std::span<const PendingEntry> published) {
  for (const PendingEntry& e : published) {
    if (e.existed) continue;
    group.remove_quietly(e.dir, e.meta);
    group.remove_quietly(e.dir, e.data);
  }
}

// The number of the namespace directory of `namespace_name` in the group, prepared and opened
// when the batch first comes to it (the entries of a batch mostly share one namespace).
Result<size_t> namespace_dir(SyncGroup& group, const fs::path& root,
                             std::string_view namespace_name) {
  const fs::path dir = namespace_path(root, namespace_name);
  if (const auto known = group.find_directory(dir)) return *known;
  if (auto prepared = prepare_namespace_dir(dir); !prepared) return Fail(std::move(prepared.error()));
  return group.add_directory(dir);
}

// Stages both files of one entry (unflushed) under the held store lock. A half entry (a crash
// between publishing its two files) is cleared first. On failure nothing of it is left staged.
Result<PendingEntry> stage_entry(SyncGroup& group, const fs::path& root, const PreparedItem& item) {
  auto dir = namespace_dir(group, root, item.namespace_name);
  if (!dir) return Fail(std::move(dir.error()));
  PendingEntry entry;
  entry.dir = *dir;
  entry.data = data_file_name(item.hash);
  entry.meta = meta_file_name(item.hash);
  // The data file is published first, so a sidecar without it is left from a replacement or by
  // hand; where the data file is absent its sidecar is cleared without looking at it.
  if (!group.is_regular_file(entry.dir, entry.data)) {
    group.remove_quietly(entry.dir, entry.meta);
  } else if (group.is_regular_file(entry.dir, entry.meta)) {
    entry.existed = true;
  } else {
    group.remove_quietly(entry.dir, entry.data);
    group.remove_quietly(entry.dir, entry.meta);
  }
  auto staged_data = group.stage_unflushed(entry.dir, entry.data, item.bytes);
  if (!staged_data) return Fail(std::move(staged_data.error()));
  auto staged_meta = group.stage_unflushed(entry.dir, entry.meta, encode_entry_meta(item.meta));
  if (!staged_meta) {
    group.remove_quietly(entry.dir, *staged_data);
    return Fail(std::move(staged_meta.error()));
  }
  entry.staged_data = std::move(*staged_data);
  entry.staged_meta = std::move(*staged_meta);
  return entry;
}

// Publishes the data file, then the sidecar, of a staged entry. The files of an entry that
// existed are replaced keeping the earlier ones until the new ones are in place; those of a new
// entry are renamed straight into place (nothing there needs keeping: a half entry's file at most,
// or the entry an earlier item of the same batch published). On failure neither staged file is
// left, and no data file of an entry that did not exist before.
Result<void> publish_entry(SyncGroup& group, const PendingEntry& e) {
  if (!e.existed) {
    if (auto published = group.publish_replacing(e.dir, e.staged_data, e.data); !published) {
      group.remove_quietly(e.dir, e.staged_meta);
      return published;
    }
    if (auto published = group.publish_replacing(e.dir, e.staged_meta, e.meta); !published) {
      group.remove_quietly(e.dir, e.data);
      return published;
    }
    return {};
  }
  const fs::path& dir = group.directory_path(e.dir);
  if (auto published = publish_file(dir / e.staged_data, dir / e.data); !published) {
    group.remove_quietly(e.dir, e.staged_meta);
    return published;
  }
  return publish_file(dir / e.staged_meta, dir / e.meta);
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
    auto staged = stage_entry(group, root, item);
    if (!staged) {
      unlink_staged(group, pending);
      return Fail(std::move(staged.error()));
    }
    pending.push_back(std::move(*staged));
  }
  if (auto synced = group.sync_files(); !synced) {
    unlink_staged(group, pending);
    return synced;
  }
  const std::span<const PendingEntry> all(pending);
  for (size_t i = 0; i < pending.size(); ++i) {
    if (auto published = publish_entry(group, pending[i]); !published) {
      remove_created(group, all.first(i));
      unlink_staged(group, all.subspan(i + 1));
      return published;
    }
  }
  if (auto synced = group.sync_directories(); !synced) {
    remove_created(group, all);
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
