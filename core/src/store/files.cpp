/*
 * POSIX file helpers for the retrieval store: reading entries without following symbolic links,
 * creating directory chains, and writing new contents through uniquely named sidecar files that
 * are flushed and then renamed into place. Sidecar names combine the process id with the atomic
 * counter, so concurrent writers never pick the same staging name. SyncGroup batches many files:
 * add_directory opens a directory once and returns the index that every other member takes,
 * stage_unflushed writes sidecars relative to that descriptor, publish_replacing renames them, and
 * sync_files and sync_directories flush file data and directory entries. publish_file is the
 * single-file path: it keeps the earlier file as a backup until the new one is in place.
 */
#include "store/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "json/quoted.h"
#include "utf8/utf8.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

// Numbers the sidecar names of this process; together with the process id it makes every sidecar
// name unique, so concurrent staging never collides. The one piece of process-wide mutable state
// of the store, and atomic.
std::atomic<uint64_t> TEMP_COUNTER{0};

// Uses stat, which follows links, unlike is_real_directory; a symbolic link to a directory
// therefore counts here.
bool is_existing_directory(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a failed open, stat or lstat of an entry path means that nothing is there: the name (or a
// directory on its way) is absent, or a symbolic link stands at it, which a lookup never follows.
bool means_absent(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Creates a new staged sidecar of `path` holding `bytes`, open for writing.
Result<std::pair<fs::path, UniqueFd>> write_staged(const fs::path& path, std::string_view bytes) {
  // The sidecar sits in the same directory as `path`, so the later rename never crosses a file
  // system.
  fs::path staged = unique_sidecar(path, "tmp");
  // c_str would end the name at an embedded NUL, so the system call would act on a different name;
  // such a path is refused as EINVAL.
  if (has_nul(staged)) return Fail(posix_error(staged, EINVAL));
  // O_EXCL turns a name collision (or anything planted at the name) into an error.
  UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return Fail(posix_error(staged, errno));
  // A failed write closes the descriptor and removes the partial sidecar, and the write's errno is
  // reported.
  if (int err = write_all(fd.get(), bytes)) {
    fd.reset();
    unlink_quietly(staged);
    return Fail(posix_error(staged, err));
  }
  // The descriptor stays open so that stage_file can fsync the same file.
  return std::pair(std::move(staged), std::move(fd));
}

}  // namespace

// Sets -1 after closing, so a second reset closes nothing.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

NimbrelError posix_error(const fs::path& path, int err) {
  return NimbrelError::Io(err, path.native());
}

NimbrelError cannot_read(const fs::path& path, int err) {
  NimbrelError error = posix_error(path, err);
  error.message = "cannot read " + json::quoted_form(path.native()) + ": " + error.message;
  return error;
}

bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

bool is_real_directory(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void unlink_quietly(const fs::path& p) { ::unlink(p.c_str()); }

// An empty path succeeds. Example: with only `a` present, mkdir of a/b/c fails with ENOENT, a/b
// fails likewise, and `a` gives EEXIST and is a directory; then a/b and a/b/c are created.
// Recursion stops when the parent is empty or equals `dir` (the root is its own parent).
Result<void> make_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  if (has_nul(dir)) return Fail(posix_error(dir, EINVAL));
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    if (is_existing_directory(dir)) return {};
    return Fail(posix_error(dir, EEXIST));
  }
  const fs::path parent = dir.parent_path();
  if (err != ENOENT || parent.empty() || parent == dir) return Fail(posix_error(dir, err));
  if (auto made = make_directories(parent); !made) return made;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  err = errno;
  // EEXIST on the retry is accepted only for a directory, which covers a concurrent creator.
  if (err == EEXIST && is_existing_directory(dir)) return {};
  return Fail(posix_error(dir, err));
}

// Returns 0 or the errno; short writes continue from the advanced pointer and EINTR retries.
int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= size_t(n);
  }
  return 0;
}

// file.size only sizes the reservation; reading runs to end of file, so a file that grew since its
// fstat is still read whole.
int read_all(const OpenedFile& file, std::string& out) {
  out.clear();
  out.reserve(size_t(file.size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out.append(buf, size_t(n));
  }
}

Result<std::optional<OpenedFile>> open_regular_file(const fs::path& p) {
  // O_NOFOLLOW makes a link fail with ELOOP, reported as absent; O_NONBLOCK keeps the open of a
  // FIFO from waiting for a writer.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (means_absent(errno)) return std::nullopt;
    return Fail(cannot_read(p, errno));
  }
  struct stat st;
  // The type is checked on the opened descriptor, so it is the type of what was actually opened;
  // anything not regular is treated as absent.
  if (::fstat(fd.get(), &st) != 0) return Fail(cannot_read(p, errno));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return OpenedFile{std::move(fd), uint64_t(st.st_size)};
}

// Three outcomes: an error, nothing for an absent or non-regular file, or the full contents.
Result<std::optional<std::string>> read_regular_file(const fs::path& p) {
  auto file = open_regular_file(p);
  if (!file) return Fail(std::move(file.error()));
  if (!*file) return std::nullopt;
  std::string out;
  if (int err = read_all(**file, out)) return Fail(cannot_read(p, err));
  return out;
}

// Follows links and checks no file type; any failure yields nothing, and the size hint of 0
// reserves nothing.
std::optional<std::string> read_small_file(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  if (read_all(OpenedFile{std::move(fd), 0}, out) != 0) return std::nullopt;
  return out;
}

DirStream::DirStream(const fs::path& p) : dir_(::opendir(p.c_str())) {}

DirStream::~DirStream() {
  if (dir_) ::closedir(dir_);
}

// Skips "." and ".."; nothing at the end of the listing.
std::optional<std::string> DirStream::next() {
  while (const dirent* e = ::readdir(dir_)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") return std::string(name);
  }
  return std::nullopt;
}

// Example: name "abc", pid "42", counter 7, suffix "tmp" gives ".abc.42.7.tmp". An empty name or
// invalid UTF-8 becomes "entry". The extra 24 reserved bytes cover the four dots and up to 20
// counter digits.
std::string sidecar_name(std::string_view name, std::string_view pid, std::string_view suffix) {
  const uint64_t n = TEMP_COUNTER.fetch_add(1, std::memory_order_seq_cst);
  if (name.empty() || !utf8::is_valid(name)) name = "entry";
  std::string sidecar;
  sidecar.reserve(name.size() + pid.size() + suffix.size() + 24);
  sidecar += '.';
  sidecar += name;
  sidecar += '.';
  sidecar += pid;
  sidecar += '.';
  sidecar += std::to_string(n);
  sidecar += '.';
  sidecar += suffix;
  return sidecar;
}

fs::path unique_sidecar(const fs::path& path, std::string_view suffix) {
  fs::path result = path;
  result.replace_filename(sidecar_name(path.filename().native(), std::to_string(::getpid()), suffix));
  return result;
}

// The fsync puts the data on disk before any rename can publish it; on failure the sidecar is
// removed.
Result<fs::path> stage_file(const fs::path& path, std::string_view bytes) {
  auto written = write_staged(path, bytes);
  if (!written) return Fail(std::move(written.error()));
  auto& [staged, fd] = *written;
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    fd.reset();
    unlink_quietly(staged);
    return Fail(posix_error(staged, err));
  }
  return std::move(staged);
}

SyncGroup::SyncGroup() : pid_(std::to_string(::getpid())) {}

std::optional<size_t> SyncGroup::find_directory(const fs::path& dir) const {
  for (size_t i = 0; i < directories_.size(); ++i)
    if (directories_[i].path == dir) return i;
  return std::nullopt;
}

// Deduplicates by exact path comparison, so each directory is opened once and keeps its index.
Result<size_t> SyncGroup::add_directory(const fs::path& dir) {
  if (const auto known = find_directory(dir)) return *known;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(posix_error(dir, errno));
  directories_.push_back({dir, std::move(fd)});
  return directories_.size() - 1;
}

// The name is resolved against the opened directory descriptor, not a path.
Result<std::string> SyncGroup::stage_unflushed(size_t dir, std::string_view name,
                                               std::string_view bytes) {
  const Directory& d = directories_[dir];
  std::string staged = sidecar_name(name, pid_, "tmp");
  if (staged.find('\0') != std::string::npos) return Fail(posix_error(d.path / staged, EINVAL));
  // O_EXCL turns a name collision (or anything planted at the name) into an error.
  UniqueFd fd(::openat(d.fd.get(), staged.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return Fail(posix_error(d.path / staged, errno));
  if (int err = write_all(fd.get(), bytes)) {
    fd.reset();
    remove_quietly(dir, staged);
    return Fail(posix_error(d.path / staged, err));
  }
  // Counted only after a successful write; up to kFlushOneByOne files keep their descriptors for
  // fdatasync, and past that count the list is dropped for per-directory syncfs.
  ++staged_;
  if (staged_ <= kFlushOneByOne) {
    files_.emplace_back(d.path / staged, std::move(fd));
  } else {
    files_.clear();  // the group has grown: its file systems will be flushed whole
  }
  return staged;
}

bool SyncGroup::is_regular_file(size_t dir, std::string_view name) const {
  struct stat st;
  return ::fstatat(directories_[dir].fd.get(), std::string(name).c_str(), &st,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

void SyncGroup::remove_quietly(size_t dir, std::string_view name) const {
  ::unlinkat(directories_[dir].fd.get(), std::string(name).c_str(), 0);
}

// renameat replaces any file already at `name`; on failure the staged sidecar is removed.
Result<void> SyncGroup::publish_replacing(size_t dir, std::string_view staged,
                                          std::string_view name) {
  const int fd = directories_[dir].fd.get();
  const std::string to(name);
  if (::renameat(fd, std::string(staged).c_str(), fd, to.c_str()) != 0) {
    const int err = errno;
    remove_quietly(dir, staged);
    return Fail(posix_error(directories_[dir].path / to, err));
  }
  return {};
}

// staged_ is never reset here, so once the group has passed kFlushOneByOne files it stays on
// syncfs.
Result<void> SyncGroup::sync_files() {
  if (staged_ <= kFlushOneByOne) {
    for (auto& [path, fd] : files_)
      if (::fdatasync(fd.get()) != 0) return Fail(posix_error(path, errno));
    files_.clear();
    return {};
  }
  // syncfs reports the write-back errors of the whole file system since the descriptor was opened,
  // which was before the first file of its directory was staged.
  for (const Directory& dir : directories_)
    if (::syncfs(dir.fd.get()) != 0) return Fail(posix_error(dir.path, errno));
  return {};
}

// Flushing the directories makes the new names and renames durable, not just the file data.
Result<void> SyncGroup::sync_directories() {
  for (const Directory& dir : directories_)
    if (::fsync(dir.fd.get()) != 0) return Fail(posix_error(dir.path, errno));
  return {};
}

// The earlier file is renamed to a backup, then the staged file takes its name; if that fails the
// backup is renamed back, and on success it is deleted. Between the two renames the name is
// briefly absent.
Result<void> publish_file(const fs::path& staged, const fs::path& path) {
  fs::path backup;  // named only when there is an earlier file to keep
  bool moved_away = false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    backup = unique_sidecar(path, "bak");
    // Only files of an entry are ever replaced; a directory here is not ours to move.
    int err = S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (err == 0 && ::rename(path.c_str(), backup.c_str()) != 0) err = errno;
    if (err != 0) {
      unlink_quietly(staged);
      return Fail(posix_error(path, err));
    }
    moved_away = true;
  }
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (moved_away) ::rename(backup.c_str(), path.c_str());
    unlink_quietly(staged);
    return Fail(posix_error(path, err));
  }
  if (moved_away) unlink_quietly(backup);
  return {};
}

}  // namespace nimbrel
