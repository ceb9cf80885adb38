// The POSIX file primitives of the retrieval store: owned descriptors, directory creation, reading
// and writing whole files, and replacing a file by staging a complete copy and renaming it into
// place. Nothing here knows about entries, namespaces or locking.
//
// Every failure is an Io error that names the path it failed on, like LevelDB's
// PosixError(context, errno): its message is the operating system's text ("Permission denied
// (os error 13)"), and `os_errno` and `path` say which call failed on which file.
//
// Thread-safety: the functions are safe to call concurrently; sidecar names never repeat within a
// process. A SyncGroup belongs to one thread.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"

namespace nimbrel {

// Owns a file descriptor (-1: none) and closes it.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_;
};

// The Io error of a system call that failed with `err` on `path`.
NimbrelError posix_error(const std::filesystem::path& path, int err);

// The Io error of a lookup that cannot read `path`: the message reads
// "cannot read "<path>": <reason> (os error N)".
NimbrelError cannot_read(const std::filesystem::path& path, int err);

// Whether the path holds a NUL byte, which no system call can take.
bool has_nul(const std::filesystem::path& p);

// A directory itself, not a symbolic link to one.
bool is_real_directory(const std::filesystem::path& p);
// A regular file itself, not a symbolic link to one.
bool is_regular_file_no_follow(const std::filesystem::path& p);

// unlink(2), its failure ignored: for clean-up that is retried later or does not matter.
void unlink_quietly(const std::filesystem::path& p);

// mkdir -p with mode 0777 before the umask. The error names the directory that could not be made;
// a non-directory in the way is EEXIST.
Result<void> make_directories(const std::filesystem::path& dir);

// Writes all of `bytes`; 0 or an errno.
int write_all(int fd, std::string_view bytes);

// A regular file open for reading, with its size when opened.
struct OpenedFile {
  UniqueFd fd;
  uint64_t size = 0;
};

// Reads the rest of an open file into `out` (cleared first). 0 or the errno of a read error.
int read_all(const OpenedFile& file, std::string& out);

// Opens a file for a lookup, without following a symbolic link at its name and without blocking on
// a FIFO planted there: nothing when no regular file is there (the name, or a directory on its way,
// is absent, or a link or another kind of file stands there), a cannot_read error when one may be
// there but cannot be opened or examined.
Result<std::optional<OpenedFile>> open_regular_file(const std::filesystem::path& p);
// The same, read whole.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& p);

// The content of a small file such as one under /proc (whose size reads as 0); nothing when it
// cannot be read.
std::optional<std::string> read_small_file(const char* path);

// Owns an open directory stream.
class DirStream {
 public:
  explicit DirStream(const std::filesystem::path& p);
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream();
  explicit operator bool() const { return dir_ != nullptr; }
  // The next name in the directory (never "." or ".."), or nothing at the end.
  std::optional<std::string> next();

 private:
  DIR* dir_;
};

// A fresh hidden name next to `path`: its final component replaced by
// ".<name>.<pid>.<n>.<suffix>", where name is that component ("entry" when there is none or it is
// not UTF-8) and n is taken from a process-wide counter, so names never repeat within a process.
std::filesystem::path unique_sidecar(const std::filesystem::path& path, std::string_view suffix);
// The final component of unique_sidecar's name for a file called `name`, with the process id given
// as digits.
std::string sidecar_name(std::string_view name, std::string_view pid, std::string_view suffix);

// Writes `bytes` to a new "tmp" sidecar of `path` (exclusive creation), flushes it to storage and
// returns its name. On failure the sidecar is removed.
Result<std::filesystem::path> stage_file(const std::filesystem::path& path, std::string_view bytes);

// Makes many staged files durable together, which costs far less than flushing each file as it is
// written: the files are written first (stage_unflushed), then flushed at once (sync_files), then
// published, then the directories that name them are flushed (sync_directories). A small group
// flushes each file's data (fdatasync, back to back); a larger one flushes the file systems of
// their directories once each (syncfs), which reports every write-back error since the directory
// was added.
//
// Files are named relative to a directory the group holds open, so that each call looks up one
// name rather than a whole path; errors still name the whole path.
class SyncGroup {
 public:
  SyncGroup();

  // Opens `dir` and takes note of it (once); returns its number in the group. Must come before
  // the first file staged in it.
  Result<size_t> add_directory(const std::filesystem::path& dir);
  // The number add_directory gave `dir`, if it did.
  std::optional<size_t> find_directory(const std::filesystem::path& dir) const;
  const std::filesystem::path& directory_path(size_t dir) const { return directories_[dir].path; }

  // Writes `bytes` to a new "tmp" sidecar of the file `name` in directory `dir` (see
  // unique_sidecar; exclusive creation) without flushing it: the staged file joins the group.
  // Returns the sidecar's name. On failure the sidecar is removed.
  Result<std::string> stage_unflushed(size_t dir, std::string_view name, std::string_view bytes);

  // Whether a regular file itself (not a symbolic link) is at `name`; false when nothing is there.
  bool is_regular_file(size_t dir, std::string_view name) const;
  // unlink of `name`, its failure ignored.
  void remove_quietly(size_t dir, std::string_view name) const;
  // Renames the staged file to `name`, replacing a file there without keeping it: for names whose
  // earlier file need not survive a failure. A directory at `name` fails with EISDIR. On failure
  // the staged file is removed; the error names `name`.
  Result<void> publish_replacing(size_t dir, std::string_view staged, std::string_view name);

  // Flushes the data of every file staged so far to storage.
  Result<void> sync_files();
  // Flushes every added directory, so that the names published in it last.
  Result<void> sync_directories();

 private:
  // Up to this many files are flushed one by one; beyond, their file systems are flushed whole.
  static constexpr size_t kFlushOneByOne = 8;

  struct Directory {
    std::filesystem::path path;
    UniqueFd fd;
  };
  std::vector<Directory> directories_;
  std::vector<std::pair<std::filesystem::path, UniqueFd>> files_;  // while there are few
  size_t staged_ = 0;
  std::string pid_;  // this process's id, for sidecar names
};

// Moves the staged file to `path`, atomically replacing what is there; an earlier file is kept as a
// "bak" sidecar until the rename succeeds and put back when it fails. The staged file never
// survives a failure. A directory at `path` is never moved away: that fails with EISDIR.
Result<void> publish_file(const std::filesystem::path& staged, const std::filesystem::path& path);

}  // namespace nimbrel
