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

// Writes one entry (both files) under the held store lock. Returns whether a complete entry existed
// before. On failure it leaves no staged file behind, and no data file of an entry that did not
// exist before.
Result<bool> write_entry(const EntryPaths& paths, std::string_view bytes, const EntryMeta& meta) {
  if (auto dir = prepare_namespace_dir(paths.dir); !dir) return Fail(std::move(dir.error()));

  const bool existed = is_regular_file_no_follow(paths.data) && is_regular_file_no_follow(paths.meta);
  if (!existed) {
    // A half entry (a crash between publishing its two files) is cleared before it is rewritten.
    unlink_quietly(paths.data);
    unlink_quietly(paths.meta);
  }

  auto staged_data = stage_file(paths.data, bytes);
  if (!staged_data) return Fail(std::move(staged_data.error()));
  auto staged_meta = stage_file(paths.meta, encode_entry_meta(meta));
  if (!staged_meta) {
    unlink_quietly(*staged_data);
    return Fail(std::move(staged_meta.error()));
  }
  if (auto published = publish_file(*staged_data, paths.data); !published) {
    unlink_quietly(*staged_meta);
    return Fail(std::move(published.error()));
  }
  if (auto published = publish_file(*staged_meta, paths.meta); !published) {
    if (!existed) unlink_quietly(paths.data);
    return Fail(std::move(published.error()));
  }
  return existed;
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
  std::vector<EntryPaths> created;  // entries that did not exist before this batch
  for (const PreparedItem& item : items) {
    EntryPaths paths = entry_paths(root_, item.namespace_name, item.hash);
    auto written = write_entry(paths, item.bytes, item.meta);
    if (!written) {
      // All or nothing for new entries: take back every entry this batch created.
      for (const EntryPaths& p : created) {
        unlink_quietly(p.meta);
        unlink_quietly(p.data);
      }
      lock->set_unsettled(!settled);
      return Fail(std::move(written.error()));
    }
    if (!*written) created.push_back(std::move(paths));
  }
  lock->set_unsettled(!settled);
  return {};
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
