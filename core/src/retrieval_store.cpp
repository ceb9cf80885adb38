#include "retrieval_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "json/quoted.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "sha256/sha256.h"
#include "transforms/redaction.h"
#include "utf8/utf8.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

// Numbers the sidecar names of this process; together with the process id it makes every sidecar
// name unique, so concurrent staging never collides. The one piece of process-wide mutable state
// of the store, and atomic.
std::atomic<uint64_t> TEMP_COUNTER{0};

constexpr std::string_view kLockFileName = ".nimbrel.lock";
constexpr std::string_view kHashAlgorithm = "sha256";

// Owns a file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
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
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

bool is_existing_directory(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory itself, not a symbolic link to one.
bool is_real_directory(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void unlink_quietly(const fs::path& p) { ::unlink(p.c_str()); }

// mkdir -p with mode 0777 before umask. Returns 0 or the errno of the first failure; a non-directory
// in the way is EEXIST.
int make_directories(const fs::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == EEXIST) return is_existing_directory(dir) ? 0 : EEXIST;
  if (err != ENOENT) return err;
  const fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return err;
  if (int parent_err = make_directories(parent)) return parent_err;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  err = errno;
  if (err == EEXIST && is_existing_directory(dir)) return 0;
  return err;
}

Result<void> create_store_directories(const fs::path& dir) {
  if (has_nul(dir)) return Fail(NimbrelError::Io(EINVAL));
  if (int err = make_directories(dir)) return Fail(NimbrelError::Io(err));
  return {};
}

// Writes all of `bytes`; 0 or an errno.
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

// A regular file open for reading, with its size.
struct OpenedFile {
  UniqueFd fd;
  uint64_t size = 0;
};

// Reads the rest of an open file into `out`. Returns 0 or the errno of a read error.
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

// The Io error of a lookup that cannot read `p`: "cannot read "<path>": <reason> (os error N)".
NimbrelError cannot_read(const fs::path& p, int err) {
  return NimbrelError::Io("cannot read " + json::quoted_form(p.native()) + ": " +
                          NimbrelError::Io(err).message);
}

// Whether a failed open, stat or lstat of an entry path means that nothing is there: the name (or a
// directory on its way) is absent, or a symbolic link stands at it, which a lookup never follows.
bool means_absent(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// An entry file opened for a lookup, without following a symbolic link at its name and without
// blocking on a FIFO planted there: nothing when no regular file is there, an Io error when one may
// be there but cannot be opened or examined.
Result<std::optional<OpenedFile>> open_entry_file(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (means_absent(errno)) return std::nullopt;
    return Fail(cannot_read(p, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(cannot_read(p, errno));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return OpenedFile{std::move(fd), uint64_t(st.st_size)};
}

// The content of an entry file for a lookup: nothing when no regular file is there.
Result<std::optional<std::string>> read_entry_file(const fs::path& p) {
  auto file = open_entry_file(p);
  if (!file) return Fail(std::move(file.error()));
  if (!*file) return std::nullopt;
  std::string out;
  if (int err = read_all(**file, out)) return Fail(cannot_read(p, err));
  return out;
}

// The decoded keys of the top-level object in `text`, which must be valid JSON whose top level is
// an object. The reader merges repeated keys, so a repeated key is only visible in the text.
std::vector<std::string> top_level_keys(std::string_view text) {
  std::vector<std::string> keys;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      size_t end = i + 1;
      while (text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (depth == 1) {
        size_t next = end + 1;
        while (next < text.size() && (text[next] == ' ' || text[next] == '\t' ||
                                      text[next] == '\n' || text[next] == '\r'))
          ++next;
        if (next < text.size() && text[next] == ':') {
          auto key = json::parse(text.substr(i, end + 1 - i));
          if (key && key->is_string()) keys.push_back(std::move(key->as_string()));
        }
      }
      i = end;
    }
  }
  return keys;
}

// ---- Stale sidecars -------------------------------------------------------------------------------

// The parts of a sidecar name ".<name>.<pid>.<n>.<tmp|bak>" (see unique_sidecar).
struct SidecarName {
  pid_t pid = 0;
  bool backup = false;
  std::string_view target;  // the name of the file the sidecar stands next to
};

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<SidecarName> parse_sidecar_name(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  std::string_view rest = name.substr(1);
  SidecarName out;
  const size_t suffix = rest.rfind('.');
  if (suffix == std::string_view::npos) return std::nullopt;
  if (rest.substr(suffix + 1) == "bak") out.backup = true;
  else if (rest.substr(suffix + 1) != "tmp") return std::nullopt;
  rest = rest.substr(0, suffix);
  const size_t counter = rest.rfind('.');
  if (counter == std::string_view::npos || !all_digits(rest.substr(counter + 1))) return std::nullopt;
  rest = rest.substr(0, counter);
  const size_t pid = rest.rfind('.');
  if (pid == std::string_view::npos || pid == 0) return std::nullopt;
  const std::string_view digits = rest.substr(pid + 1);
  if (!all_digits(digits)) return std::nullopt;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), out.pid);
  if (parsed.ec != std::errc() || out.pid <= 0) return std::nullopt;
  out.target = rest.substr(0, pid);
  return out;
}

// Whether `name` is the name of an entry file: 64 lower-case hex digits, then ".bin" or
// ".meta.json".
bool is_entry_file_name(std::string_view name) {
  constexpr size_t kHexDigits = 64;
  if (name.size() <= kHexDigits) return false;
  for (char c : name.substr(0, kHexDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return name.substr(kHexDigits) == ".bin" || name.substr(kHexDigits) == ".meta.json";
}

// The content of a small file such as one under /proc (whose size reads as 0).
std::optional<std::string> read_small_file(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  if (read_all(OpenedFile{std::move(fd), 0}, out) != 0) return std::nullopt;
  return out;
}

// What /proc tells about a process that has `pid`: whether it is a zombie, and when it started, in
// seconds since the epoch (boot time plus the start in clock ticks after boot; the boot time is
// given in whole seconds, so this can read up to a second early). Nothing where /proc does not
// tell (not Linux, or the process is gone).
struct ProcessInfo {
  bool zombie = false;
  std::optional<double> started_unix;
};

std::optional<ProcessInfo> process_info(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const auto stat = read_small_file(path.c_str());
  if (!stat) return std::nullopt;
  // "pid (command) state ppid ...": the command may hold anything, so fields are counted from the
  // last ')'. The state is the 3rd field, the start time (clock ticks after boot) the 22nd.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (fields.size() < 20) {
    const size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest = rest.substr(begin);
    const size_t end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end);
  }
  if (fields.empty()) return std::nullopt;
  ProcessInfo info;
  info.zombie = fields[0] == "Z" || fields[0] == "X";
  uint64_t start_ticks = 0, boot = 0;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const auto proc_stat = read_small_file("/proc/stat");
  const size_t btime = proc_stat ? proc_stat->find("\nbtime ") : std::string::npos;
  if (fields.size() == 20 && ticks_per_second > 0 && btime != std::string::npos &&
      std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), start_ticks).ec ==
          std::errc() &&
      std::from_chars(proc_stat->data() + btime + 7, proc_stat->data() + proc_stat->size(), boot)
              .ec == std::errc()) {
    info.started_unix = double(boot) + double(start_ticks) / double(ticks_per_second);
  }
  return info;
}

// Whether the writer of a sidecar last modified at `mtime` is gone. The rule:
//  - Writers create and rename sidecars only while they hold the exclusive store lock, and the
//    caller holds it now, so no writer that honours the lock is in the middle of a replacement:
//    every sidecar found is left over. The test below only keeps the sweep off the files of a
//    writer that is alive all the same (one whose cleanup failed, or one that ignores the lock).
//  - The writer is the process with the pid in the sidecar's name, unless that pid was reused.
//    It is gone when no process has the pid, when the process that has it is a zombie (killed but
//    not yet reaped by its parent), or when that process started after the sidecar was last
//    modified: no process writes a file before it starts, so the file is an earlier process's
//    with the same pid. A margin of two seconds covers the coarse start time and small clock
//    steps; a file within it counts as the live process's.
//  - Where /proc does not tell about a live pid, its files are kept.
bool writer_is_gone(pid_t pid, const struct timespec& mtime) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::optional<ProcessInfo> info = process_info(pid);
  if (!info) return false;
  if (info->zombie) return true;
  constexpr double kMarginSeconds = 2.0;
  return info->started_unix && double(mtime.tv_sec) + kMarginSeconds < *info->started_unix;
}

// Owns an open directory stream.
class DirStream {
 public:
  explicit DirStream(const fs::path& p) : dir_(::opendir(p.c_str())) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (dir_) ::closedir(dir_);
  }
  explicit operator bool() const { return dir_ != nullptr; }
  // The next name in the directory (never "." or ".."), or nothing at the end.
  std::optional<std::string> next() {
    while (const dirent* e = ::readdir(dir_)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") return std::string(name);
    }
    return std::nullopt;
  }

 private:
  DIR* dir_;
};

// Settles the sidecars of gone writers in one namespace directory; false when one was left.
bool sweep_namespace(const fs::path& dir) {
  DirStream stream(dir);
  if (!stream) return false;
  bool settled = true;
  while (const std::optional<std::string> name = stream.next()) {
    const std::optional<SidecarName> sidecar = parse_sidecar_name(*name);
    if (!sidecar) continue;
    const fs::path path = dir / *name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!writer_is_gone(sidecar->pid, st.st_mtim)) {
      settled = false;
      continue;
    }
    if (sidecar->backup && is_entry_file_name(sidecar->target)) {
      // The writer was killed between moving the file aside and moving its replacement in: the
      // backup is the complete earlier file, so it goes back.
      const fs::path target = dir / fs::path(std::string(sidecar->target));
      if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) {
        if (::rename(path.c_str(), target.c_str()) != 0) settled = false;
        continue;
      }
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) settled = false;
  }
  return settled;
}

// ---- Filesystem batch ----------------------------------------------------------------------------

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
  if (auto made = create_store_directories(dir); !made) return made;
  if (!is_real_directory(dir)) return Fail(NimbrelError::Io(ELOOP));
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

// ---- Entry files ---------------------------------------------------------------------------------

std::string hex_sha256(std::string_view bytes) { return sha256::hex_digest(bytes); }

uint64_t unix_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : uint64_t(secs);
}

bool is_expired_at(const EntryMeta& meta, uint64_t now_unix) {
  if (!meta.ttl_seconds) return false;
  const uint64_t age = now_unix > meta.stored_at_unix ? now_unix - meta.stored_at_unix : 0;
  return age >= *meta.ttl_seconds;
}

bool is_expired(const EntryMeta& meta) { return is_expired_at(meta, unix_now()); }

std::string encode_entry_meta(const EntryMeta& meta) {
  json::Object obj;
  obj.push_back_unchecked("stored_at_unix", json::Value::from_unsigned(meta.stored_at_unix));
  obj.push_back_unchecked("ttl_seconds", meta.ttl_seconds
                                             ? json::Value::from_unsigned(*meta.ttl_seconds)
                                             : json::Value());
  obj.push_back_unchecked("bytes", json::Value::from_unsigned(meta.bytes));
  return json::to_pretty(json::Value(std::move(obj)));
}

std::optional<EntryMeta> decode_entry_meta(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;

  int seen_stored_at = 0, seen_ttl = 0, seen_bytes = 0;
  for (const std::string& key : top_level_keys(text)) {
    seen_stored_at += key == "stored_at_unix";
    seen_ttl += key == "ttl_seconds";
    seen_bytes += key == "bytes";
  }
  if (seen_stored_at > 1 || seen_ttl > 1 || seen_bytes > 1) return std::nullopt;

  const json::Value* stored_at = parsed->get("stored_at_unix");
  const json::Value* ttl = parsed->get("ttl_seconds");
  const json::Value* bytes = parsed->get("bytes");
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
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// ---- Files and locking ---------------------------------------------------------------------------

fs::path default_store_path() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) return fs::path(xdg) / "nimbrel" / "retrieve";
  const char* base = std::getenv("HOME");
  if (!base) base = std::getenv("USERPROFILE");
  if (!base) base = ".";
  return fs::path(base) / ".local" / "share" / "nimbrel" / "retrieve";
}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<StoreLock> lock_existing_store(const fs::path& root) {
  if (has_nul(root)) return Fail(NimbrelError::Io(EINVAL));
  const fs::path lock_path = root / kLockFileName;
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return Fail(NimbrelError::Io(errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(NimbrelError::Io(errno));
  }
  return StoreLock(fd.release());
}

Result<std::optional<StoreLock>> lock_store_for_reading(const fs::path& root) {
  if (has_nul(root)) return Fail(NimbrelError::Io(EINVAL));
  const fs::path lock_path = root / kLockFileName;
  UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0 && errno == ENOENT)
    fd = UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS) return std::nullopt;
    return Fail(cannot_read(lock_path, err));
  }
  // flock needs no write access, unlike a POSIX record lock.
  while (::flock(fd.get(), LOCK_SH) != 0) {
    if (errno != EINTR) return Fail(cannot_read(lock_path, errno));
  }
  return StoreLock(fd.release());
}

Result<StoreLock> lock_store(const fs::path& root) {
  if (auto made = create_store_directories(root); !made) return Fail(std::move(made.error()));
  return lock_existing_store(root);
}

bool StoreLock::unsettled() const {
  struct stat st;
  return ::fstat(fd_, &st) == 0 && st.st_size > 0;
}

void StoreLock::set_unsettled(bool unsettled) {
  if (!unsettled) {
    (void)::ftruncate(fd_, 0);
    return;
  }
  // Written over what is there, then cut to length: the file is never empty in between.
  const std::string record = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd_, record.data(), record.size(), 0) == ssize_t(record.size()))
    (void)::ftruncate(fd_, off_t(record.size()));
}

bool sweep_stale_sidecars(const fs::path& root) {
  DirStream stream(root);
  if (!stream) return false;
  bool settled = true;
  while (const std::optional<std::string> name = stream.next()) {
    const fs::path dir = root / *name;
    // Namespaces are real directories; a symbolic link is never followed out of the root.
    if (is_real_directory(dir) && !sweep_namespace(dir)) settled = false;
  }
  return settled;
}

fs::path unique_sidecar(const fs::path& path, std::string_view suffix) {
  const uint64_t n = TEMP_COUNTER.fetch_add(1, std::memory_order_seq_cst);
  std::string name = path.filename().native();
  if (name.empty() || !utf8::is_valid(name)) name = "entry";
  std::string sidecar;
  sidecar.reserve(name.size() + suffix.size() + 32);
  sidecar += '.';
  sidecar += name;
  sidecar += '.';
  sidecar += std::to_string(::getpid());
  sidecar += '.';
  sidecar += std::to_string(n);
  sidecar += '.';
  sidecar += suffix;
  fs::path result = path;
  result.replace_filename(sidecar);
  return result;
}

Result<fs::path> stage_file(const fs::path& path, std::string_view bytes) {
  fs::path staged = unique_sidecar(path, "tmp");
  if (has_nul(staged)) return Fail(NimbrelError::Io(EINVAL));
  // O_EXCL turns a name collision (or anything planted at the name) into an error.
  UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return Fail(NimbrelError::Io(errno));
  int err = write_all(fd.get(), bytes);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err != 0) {
    fd.reset();
    unlink_quietly(staged);
    return Fail(NimbrelError::Io(err));
  }
  return staged;
}

Result<void> publish_file(const fs::path& staged, const fs::path& path) {
  const fs::path backup = unique_sidecar(path, "bak");
  bool moved_away = false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // Only files of an entry are ever replaced; a directory here is not ours to move.
    int err = S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (err == 0 && ::rename(path.c_str(), backup.c_str()) != 0) err = errno;
    if (err != 0) {
      unlink_quietly(staged);
      return Fail(NimbrelError::Io(err));
    }
    moved_away = true;
  }
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (moved_away) ::rename(backup.c_str(), path.c_str());
    unlink_quietly(staged);
    return Fail(NimbrelError::Io(err));
  }
  if (moved_away) unlink_quietly(backup);
  return {};
}

// ---- Store operations ----------------------------------------------------------------------------

Result<void> validate_store_input(std::string_view bytes, std::string_view namespace_name) {
  if (contains_secret_through_escapes(bytes))
    return Fail(NimbrelError::Safety("refusing to persist bytes that match a secret-redaction pattern"));
  if (!is_plain_name(namespace_name))
    return Fail(NimbrelError::InvalidInput("invalid retrieval namespace: " +
                                           json::quoted_form(namespace_name)));
  return {};
}

struct RetrievalStore::MemoryMap {
  struct Entry {
    std::string bytes;
    std::optional<uint64_t> ttl_seconds;
    uint64_t stored_at_unix = 0;
  };
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Entry, std::less<>> entries;  // (namespace, hash)
};

RetrievalStore::RetrievalStore(fs::path root, std::unique_ptr<MemoryMap> memory)
    : root_(std::move(root)), memory_(std::move(memory)) {}
RetrievalStore::RetrievalStore(RetrievalStore&&) noexcept = default;
RetrievalStore& RetrievalStore::operator=(RetrievalStore&&) noexcept = default;
RetrievalStore::~RetrievalStore() = default;

RetrievalStore RetrievalStore::memory() {
  return RetrievalStore(fs::path(), std::make_unique<MemoryMap>());
}

RetrievalStore RetrievalStore::filesystem(fs::path root) {
  return RetrievalStore(std::move(root), nullptr);
}

Result<RetrievalStore> RetrievalStore::open(std::string_view backend,
                                            std::string_view hash_algorithm,
                                            std::optional<std::string_view> path) {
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
    metas.push_back({unix_now(), item.ttl_seconds, item.bytes.size()});
    markers.push_back({hex_sha256(item.bytes), std::string(item.namespace_name),
                       std::string(kHashAlgorithm), item.bytes.size(), item.ttl_seconds});
  }

  if (memory_) {
    std::lock_guard lock(memory_->mutex);
    for (size_t i = 0; i < items.size(); ++i) {
      memory_->entries.insert_or_assign(
          {markers[i].namespace_name, markers[i].hash},
          MemoryMap::Entry{std::string(items[i].bytes), metas[i].ttl_seconds,
                           metas[i].stored_at_unix});
    }
    return markers;
  }

  auto lock = lock_store(root_);
  if (!lock) return Fail(std::move(lock.error()));
  // A batch that was killed left its sidecars behind, and said so in the lock file: they are
  // swept before this batch stages its own. The record stays set while the batch runs and is
  // cleared at its end unless the sweep had to leave a sidecar alone.
  const bool settled = !lock->unsettled() || sweep_stale_sidecars(root_);
  lock->set_unsettled(true);
  std::vector<EntryPaths> created;  // entries that did not exist before this batch
  for (size_t i = 0; i < items.size(); ++i) {
    EntryPaths paths = entry_paths(root_, markers[i].namespace_name, markers[i].hash);
    auto written = write_entry(paths, items[i].bytes, metas[i]);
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
  return markers;
}

Result<RetrievalMarker> RetrievalStore::store(std::string_view bytes,
                                              std::string_view namespace_name,
                                              std::optional<uint64_t> ttl_seconds) const {
  const StoreItem item{bytes, namespace_name, ttl_seconds};
  auto markers = store_batch(std::span(&item, 1));
  if (!markers) return Fail(std::move(markers.error()));
  return std::move(markers->front());
}

Result<Retrieved> RetrievalStore::retrieve(std::string_view hash,
                                           std::string_view namespace_name) const {
  Retrieved out;
  if (!is_plain_name(hash) || !is_plain_name(namespace_name)) return out;

  if (memory_) {
    std::lock_guard lock(memory_->mutex);
    auto it = memory_->entries.find(std::pair(std::string(namespace_name), std::string(hash)));
    if (it == memory_->entries.end()) return out;
    const MemoryMap::Entry& entry = it->second;
    if (is_expired({entry.stored_at_unix, entry.ttl_seconds, entry.bytes.size()})) {
      out.status = RetrievalStatus::kExpired;
      return out;
    }
    out.status = RetrievalStatus::kFound;
    out.bytes = entry.bytes;
    return out;
  }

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
    if (means_absent(errno)) return out;
    return Fail(cannot_read(paths.dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return out;

  auto meta_text = read_entry_file(paths.meta);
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
  auto data = open_entry_file(paths.data);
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
