#include "store/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "store/files.h"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockFileName = ".nimbrel.lock";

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

}  // namespace

Result<StoreLock> lock_existing_store(const fs::path& root) {
  if (has_nul(root)) return Fail(posix_error(root, EINVAL));
  const fs::path lock_path = root / kLockFileName;
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return Fail(posix_error(lock_path, errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(posix_error(lock_path, errno));
  }
  return StoreLock(std::move(fd));
}

Result<std::optional<StoreLock>> lock_store_for_reading(const fs::path& root) {
  if (has_nul(root)) return Fail(posix_error(root, EINVAL));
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
  return StoreLock(std::move(fd));
}

Result<StoreLock> lock_store(const fs::path& root) {
  if (auto made = make_directories(root); !made) return Fail(std::move(made.error()));
  return lock_existing_store(root);
}

bool StoreLock::unsettled() const {
  struct stat st;
  return ::fstat(fd_.get(), &st) == 0 && st.st_size > 0;
}

void StoreLock::set_unsettled(bool unsettled) {
  if (!unsettled) {
    (void)::ftruncate(fd_.get(), 0);
    return;
  }
  // Written over what is there, then cut to length: the file is never empty in between.
  const std::string record = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd_.get(), record.data(), record.size(), 0) == ssize_t(record.size()))
    (void)::ftruncate(fd_.get(), off_t(record.size()));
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

}  // namespace nimbrel
