// The retrieval store: on-disk format, entry files, both backends, fault handling and isolation.
#include "retrieval_store.h"
#include "store/files.h"
#include "store/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "temp_dir.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// ---- Helpers -------------------------------------------------------------------------------------

using test_support::TempDir;

// Reads the whole file in binary mode, so NUL and high bytes come back unchanged. A file that
// cannot be opened inserts no characters, so the result is an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and writes in binary mode. The string_view keeps its length, so embedded NUL bytes and
// bytes such as 0xff are written as given.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every path under `dir`, relative to it, directories marked with a trailing "/".
std::set<std::string> list_tree(const fs::path& dir) {
  // The error_code overloads make a vanished directory or unreadable entry end the walk instead of
  // throwing. A link to a directory gets no trailing "/" because of the is_symlink check, so it is
  // listed as a plain name. The std::set makes comparisons independent of directory order.
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  // The loop ends at the first iteration error, so a partial listing is possible.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_directory(ec) && !it->is_symlink(ec)) rel += '/';
    out.insert(rel);
  }
  return out;
}

// The files (not directories) under `dir`.
std::set<std::string> list_files(const fs::path& dir) {
  // Built on list_tree, so it skips the same entries: paths ending in "/" are the directories it
  // marked.
  std::set<std::string> out;
  for (const std::string& rel : list_tree(dir))
    if (!rel.ends_with('/')) out.insert(rel);
  return out;
}

// Hidden files other than the lock file: staged or backup sidecars left behind.
std::vector<std::string> leftover_sidecars(const fs::path& root) {
  // Matches on the file name only, so a sidecar in any namespace directory is reported with its
  // relative path. Tests expect an empty result after a store, a sweep or a batch that finished.
  std::vector<std::string> out;
  for (const std::string& rel : list_tree(root)) {
    const std::string name = fs::path(rel).filename().string();
    if (!name.empty() && name[0] == '.' && name != ".nimbrel.lock") out.push_back(rel);
  }
  return out;
}

// Uses lstat, so a symbolic link reports its own mode rather than its target's. Masking with 07777
// drops the file-type bits, leaving permission, setuid, setgid and sticky bits to compare with
// umask arithmetic.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Restores an environment variable when the test ends.
class EnvRestorer {
 public:
  // Captures the value at construction. An empty saved_ means the variable was unset, and the
  // destructor then unsets it again. name_ is only a pointer, so the caller passes string literals
  // that outlive the object.
  explicit EnvRestorer(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvRestorer() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// nullptr unsets the variable, while "" sets it to the empty string. DefaultStorePath relies on
// the two being different.
void set_env(const char* name, const char* value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

// Builds a fresh filesystem store per call. The .value() throws if retrieve returns an error
// instead of a status, so callers expecting kNotFound also check that no error is raised.
Retrieved retrieve_from(const fs::path& root, std::string_view hash, std::string_view ns) {
  return RetrievalStore::filesystem(root).retrieve(hash, ns).value();
}

// Checks the status and the exact bytes, NUL bytes included, since the comparison uses std::string
// length.
void expect_found(const Retrieved& r, std::string_view bytes) {
  EXPECT_EQ(r.status, RetrievalStatus::kFound);
  EXPECT_EQ(r.bytes, bytes);
}

// ---- Entry files ---------------------------------------------------------------------------------

TEST(DefaultStorePath, FollowsTheEnvironment) {
  // The three restorers put all three variables back after the loop, whatever the cases set.
  EnvRestorer xdg("XDG_DATA_HOME"), home("HOME"), profile("USERPROFILE");
  struct Case {
    const char* xdg;
    const char* home;
    const char* profile;
    const char* expected;
  };
  // Precedence traced row by row. XDG_DATA_HOME wins when set, even to "", which yields the
  // relative "nimbrel/retrieve" rather than falling back to HOME. Without it, HOME, then
  // USERPROFILE, then "." is joined with ".local/share".
  const Case cases[] = {
      {"/d", "/h", "/u", "/d/nimbrel/retrieve"},
      {"", "/h", nullptr, "nimbrel/retrieve"},
      {nullptr, "/h", "/u", "/h/.local/share/nimbrel/retrieve"},
      {nullptr, nullptr, "/u", "/u/.local/share/nimbrel/retrieve"},
      {nullptr, nullptr, nullptr, "./.local/share/nimbrel/retrieve"},
  };
  for (const Case& c : cases) {
    set_env("XDG_DATA_HOME", c.xdg);
    set_env("HOME", c.home);
    set_env("USERPROFILE", c.profile);
    EXPECT_EQ(default_store_path().string(), c.expected);
  }
}

// Expects 64 lower-case hex digits. The second input is the same JSON as in the layout test, so
// that test's file names use this digest.
TEST(HexSha256, IsTheLowerCaseDigest) {
  EXPECT_EQ(hex_sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_sha256(R"({"id":5,"ms":9})"),
            "2e2bfe5abfeb851156e8cfc2d940e382b8aa2dff196e8a2d8c24039108973d7f");
}

// Two-space indentation, keys in the order stored_at_unix, ttl_seconds, bytes, and no trailing
// newline. A missing TTL is written as null. The UINT64_MAX round trip shows every field passes
// through unsigned 64-bit integers without loss.
TEST(EntryMeta, IsWrittenAsPrettyJsonInFixedKeyOrder) {
  EXPECT_EQ(encode_entry_meta({1700000000, 604800, 57}),
            "{\n  \"stored_at_unix\": 1700000000,\n  \"ttl_seconds\": 604800,\n  \"bytes\": 57\n}");
  EXPECT_EQ(encode_entry_meta({0, std::nullopt, 0}),
            "{\n  \"stored_at_unix\": 0,\n  \"ttl_seconds\": null,\n  \"bytes\": 0\n}");
  const EntryMeta max{UINT64_MAX, UINT64_MAX, UINT64_MAX};
  EXPECT_EQ(decode_entry_meta(encode_entry_meta(max)), max);
}

TEST(EntryMeta, ReadsBackTolerantlyButRejectsWrongShapes) {
  struct Case {
    const char* text;
    std::optional<EntryMeta> expected;
  };
  const Case cases[] = {
      {R"({"bytes": 3, "ttl_seconds": 10, "stored_at_unix": 5})", EntryMeta{5, 10, 3}},
      {R"({"stored_at_unix": 5, "bytes": 3})", EntryMeta{5, std::nullopt, 3}},
      {R"({"stored_at_unix": 5, "ttl_seconds": null, "bytes": 3, "extra": [1, {"bytes": "x"}]})",
       EntryMeta{5, std::nullopt, 3}},
      // The store writes every key once: a repeated key anywhere means a damaged or forged file.
      {R"({"x": {"bytes": 1, "bytes": 2}, "stored_at_unix": 5, "bytes": 3})", std::nullopt},
      {R"({"x": 1, "x": 2, "stored_at_unix": 5, "bytes": 3})", std::nullopt},
      {R"({"ttl_seconds": 10, "bytes": 3})", std::nullopt},
      {R"({"stored_at_unix": 5, "ttl_seconds": 10})", std::nullopt},
      {R"({"stored_at_unix": 5, "bytes": 3, "bytes": 3})", std::nullopt},
      {R"({"stored_at_unix": 5, "stored\u005fat_unix": 5, "bytes": 3})", std::nullopt},
      {R"({"stored_at_unix": 5, "ttl_seconds": null, "ttl_seconds": 1, "bytes": 3})", std::nullopt},
      {R"({"stored_at_unix": -5, "bytes": 3})", std::nullopt},
      {R"({"stored_at_unix": 5.0, "bytes": 3})", std::nullopt},
      {R"({"stored_at_unix": 18446744073709551616, "bytes": 3})", std::nullopt},
      {R"({"stored_at_unix": "5", "bytes": 3})", std::nullopt},
      {R"({"stored_at_unix": 5, "ttl_seconds": "10", "bytes": 3})", std::nullopt},
      {R"({"stored_at_unix": 5, "ttl_seconds": -1, "bytes": 3})", std::nullopt},
      {R"({"stored_at_unix": 5, "bytes": null})", std::nullopt},
      {R"([5, 10, 3])", std::nullopt},
      {R"({"stored_at_unix": 5, "bytes": 3)", std::nullopt},
      {"", std::nullopt},
  };
  // An optional EntryMeta compares equal to std::nullopt only when decoding failed.
  for (const Case& c : cases) EXPECT_EQ(decode_entry_meta(c.text), c.expected) << c.text;
}

// Age is now minus stored_at, clamped to 0, and an entry is expired once age >= ttl. For stored_at
// now-10 with TTL 10, age 10 >= 10, so expired. For now-9, age 9 < 10, so not expired. Stored 500
// s in the future gives age 0, so TTL 1 keeps it and TTL 0 still expires it.
TEST(IsExpired, ComparesAgeWithTtl) {
  const uint64_t now = 1'000'000;
  EXPECT_FALSE(is_expired_at({0, std::nullopt, 1}, now));        // no TTL: never
  EXPECT_TRUE(is_expired_at({now, 0, 1}, now));                  // TTL 0: at once
  EXPECT_FALSE(is_expired_at({now - 9, 10, 1}, now));
  EXPECT_TRUE(is_expired_at({now - 10, 10, 1}, now));            // age == TTL
  EXPECT_FALSE(is_expired_at({now + 500, 1, 1}, now));           // stored in the future: age 0
  EXPECT_TRUE(is_expired_at({now + 500, 0, 1}, now));
  // is_expired uses unix_now() for the current time, so TTL 0 is expired and TTL 3600 is not,
  // whenever the test runs.
  EXPECT_TRUE(is_expired({unix_now(), 0, 1}));
  EXPECT_FALSE(is_expired({unix_now(), 3600, 1}));
}

// Names take the form "." + file name + "." + pid + "." + counter + "." + suffix, in the target's
// own directory. One counter serves both suffixes and rises by one per call, so the .bak after the
// .tmp gets n1 + 1.
TEST(UniqueSidecar, MakesHiddenNumberedNamesNextToThePath) {
  const std::string pid = std::to_string(::getpid());
  const fs::path first = unique_sidecar("/r/ns/H.bin", "tmp");
  const fs::path second = unique_sidecar("/r/ns/H.bin", "bak");
  EXPECT_EQ(first.parent_path(), fs::path("/r/ns"));
  const std::string prefix = ".H.bin." + pid + ".";
  const std::string a = first.filename().string(), b = second.filename().string();
  ASSERT_TRUE(a.starts_with(prefix) && a.ends_with(".tmp")) << a;
  ASSERT_TRUE(b.starts_with(prefix) && b.ends_with(".bak")) << b;
  // stoull parses the counter digits and stops at the "." before the suffix.
  const uint64_t n1 = std::stoull(a.substr(prefix.size())), n2 = std::stoull(b.substr(prefix.size()));
  EXPECT_EQ(n2, n1 + 1);

  // A file name that is not valid UTF-8 is replaced by "entry" in the sidecar name. A path with a
  // trailing slash still puts the sidecar in that directory.
  const std::string bad = unique_sidecar(fs::path("/r/ns/\xff\xfe.bin"), "tmp").filename().string();
  EXPECT_TRUE(bad.starts_with(".entry." + pid + ".")) << bad;
  EXPECT_EQ(unique_sidecar("/r/ns/", "tmp").parent_path(), fs::path("/r/ns"));
}

// stage_file writes the bytes to a sidecar beside the target and returns its path. publish_file
// moves it into place. The 11-byte literal with an embedded NUL checks that the length is kept.
TEST(StageAndPublish, ReplaceAFileWithoutLeavingSidecars) {
  TempDir tmp;
  const fs::path target = tmp.path() / "H.bin";
  auto staged = stage_file(target, std::string("first\0bytes", 11));
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(staged->parent_path(), tmp.path());
  EXPECT_EQ(read_file(*staged), std::string("first\0bytes", 11));
  ASSERT_TRUE(publish_file(*staged, target));
  EXPECT_EQ(list_tree(tmp.path()), std::set<std::string>{"H.bin"});

  // Publishing over an existing file goes through a backup sidecar. The second listing checks that
  // the backup is removed once the replacement is in place.
  auto again = stage_file(target, "second");
  ASSERT_TRUE(again);
  ASSERT_TRUE(publish_file(*again, target));
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(list_tree(tmp.path()), std::set<std::string>{"H.bin"});  // no .bak left
}

// Errors carry kind kIo and the message "<OS text> (os error N)", here ENOENT (2) for a missing
// parent directory.
TEST(StageAndPublish, FailuresLeaveTheEarlierStateAndNoStagedFile) {
  TempDir tmp;
  // Staging into a missing directory reports the OS error.
  auto missing = stage_file(tmp.path() / "nope" / "H.bin", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kIo);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  // A directory where the file must go is neither moved away nor replaced.
  const fs::path target = tmp.path() / "H.bin";
  // The stage succeeds because the sidecar goes in tmp, beside "H.bin". Only the publish meets the
  // directory, failing with EISDIR (21). The listing shows the directory and its contents
  // untouched and the staged file removed.
  fs::create_directory(target);
  write_file(target / "inside", "keep");
  auto staged = stage_file(target, "x");
  ASSERT_TRUE(staged);
  auto published = publish_file(*staged, target);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message, "Is a directory (os error 21)");
  EXPECT_EQ(list_tree(tmp.path()), (std::set<std::string>{"H.bin/", "H.bin/inside"}));
}

// The umask is restored before any assertion, so a failure cannot leave it changed. Here 0666 &
// ~027 = 0640.
TEST(StageFile, RespectsTheUmask) {
  TempDir tmp;
  const mode_t old = ::umask(027);
  auto staged = stage_file(tmp.path() / "f", "x");
  ::umask(old);
  ASSERT_TRUE(staged);
  EXPECT_EQ(mode_of(*staged), 0640u);
}

// lock_store creates the root and its parents, plus an empty ".nimbrel.lock" file.
TEST(LockStore, CreatesTheRootAndAnEmptyLockFile) {
  TempDir tmp;
  const fs::path root = tmp.path() / "a" / "b";
  {
    auto lock = lock_store(root);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(list_tree(tmp.path()), (std::set<std::string>{"a/", "a/b/", "a/b/.nimbrel.lock"}));
    EXPECT_EQ(fs::file_size(root / ".nimbrel.lock"), 0u);
  }
  // The root must be a directory.
  write_file(tmp.path() / "file", "");
  // A root that is a regular file fails with kIo. lock_existing_store fails on a missing root and
  // does not create it.
  auto blocked = lock_store(tmp.path() / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::kIo);
  EXPECT_FALSE(lock_existing_store(tmp.path() / "missing"));
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

// The lock excludes other processes until the handle is dropped.
TEST(LockStore, SerialisesProcesses) {
  // The child opens the lock file again, giving a separate open file description, so its
  // nonblocking flock conflicts with the parent's lock and fails with EWOULDBLOCK. Exit status 0
  // reports "busy".
  TempDir tmp;
  auto lock = lock_store(tmp.path());
  ASSERT_TRUE(lock);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open((tmp.path() / ".nimbrel.lock").c_str(), O_RDWR);
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::_exit(busy ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  { StoreLock dropped = std::move(*lock); }
  const int fd = ::open((tmp.path() / ".nimbrel.lock").c_str(), O_RDWR);
  // The moved-into StoreLock is destroyed in its own scope, releasing the lock, so a fresh
  // descriptor can now take it exclusively. The moved-from *lock no longer holds it.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// A lookup's lock is shared: other lookups go ahead, a batch waits. It needs no write access.
TEST(LockStore, LookupsShareTheLockAndExcludeBatches) {
  // The lock file is made read-only (0444) to show that the reading lock opens it without write
  // access. The outer result is success and the inner optional is set because the root exists.
  TempDir tmp;
  { ASSERT_TRUE(lock_store(tmp.path())); }
  ::chmod((tmp.path() / ".nimbrel.lock").c_str(), 0444);
  auto lock = lock_store_for_reading(tmp.path());
  ASSERT_TRUE(lock) << lock.error().message;
  ASSERT_TRUE(lock->has_value());
  const pid_t child = ::fork();
  // The child gets a shared lock alongside the parent's, then releases it. An exclusive attempt
  // must fail with EWOULDBLOCK, which is how a batch's exclusive lock would wait.
  if (child == 0) {
    const int fd = ::open((tmp.path() / ".nimbrel.lock").c_str(), O_RDONLY);
    const bool shared = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::flock(fd, LOCK_UN);
    const bool exclusive_busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::_exit(shared && exclusive_busy ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A lookup never creates the root.
  EXPECT_FALSE(lock_store_for_reading(tmp.path() / "missing"));
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

// ---- Opening -------------------------------------------------------------------------------------

TEST(Open, NamesBackendsExactly) {
  // The algorithm is checked before the backend: "nonsense" with "md5" gets the algorithm message.
  // Backend names are case-sensitive, "sqlite" is known but unimplemented, and quotes in a name
  // are echoed with a backslash escape. Every refusal has kind kConfig.
  struct Case {
    const char* backend;
    const char* algorithm;
    const char* message;  // nullptr: opens
  };
  const Case cases[] = {
      {"memory", "sha256", nullptr},
      {"filesystem", "sha256", nullptr},
      {"filesystem", "SHA256",
       R"(retrieval hash_algorithm "SHA256" is not implemented yet in v0.2; only "sha256" is supported)"},
      {"nonsense", "md5",
       R"(retrieval hash_algorithm "md5" is not implemented yet in v0.2; only "sha256" is supported)"},
      {"sqlite", "sha256",
       R"(retrieval backend "sqlite" is not implemented yet in v0.2; use "memory" or "filesystem")"},
      {"Filesystem", "sha256",
       R"(unknown retrieval backend "Filesystem"; expected "memory" or "filesystem" ("sqlite" is a documented v0.2 scope cut))"},
      {"MEMORY", "sha256",
       R"(unknown retrieval backend "MEMORY"; expected "memory" or "filesystem" ("sqlite" is a documented v0.2 scope cut))"},
      {"a\"b", "sha256",
       R"(unknown retrieval backend "a\"b"; expected "memory" or "filesystem" ("sqlite" is a documented v0.2 scope cut))"},
  };
  for (const Case& c : cases) {
    auto store = RetrievalStore::open(c.backend, c.algorithm, std::nullopt);
    if (!c.message) {
      EXPECT_TRUE(store) << c.backend;
      continue;
    }
    ASSERT_FALSE(store) << c.backend;
    EXPECT_EQ(store.error().kind, ErrorKind::kConfig);
    EXPECT_EQ(store.error().message, c.message);
  }
}

// Opening the filesystem backend records the root but creates nothing on disk. With no root given,
// it uses default_store_path(), here XDG_DATA_HOME/nimbrel/retrieve. The memory backend ignores
// the root argument.
TEST(Open, TouchesNothingAndPicksTheRoot) {
  TempDir tmp;
  const fs::path root = tmp.path() / "store";
  auto fs_store = RetrievalStore::open("filesystem", "sha256", root.string());
  ASSERT_TRUE(fs_store);
  EXPECT_FALSE(fs_store->is_memory());
  EXPECT_EQ(fs_store->root(), root);
  EXPECT_FALSE(fs::exists(root));

  EnvRestorer xdg("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
  auto by_default = RetrievalStore::open("filesystem", "sha256", std::nullopt);
  ASSERT_TRUE(by_default);
  EXPECT_EQ(by_default->root(), tmp.path() / "nimbrel" / "retrieve");

  auto mem = RetrievalStore::open("memory", "sha256", "/ignored");
  ASSERT_TRUE(mem);
  EXPECT_TRUE(mem->is_memory());
}

// ---- Validation ----------------------------------------------------------------------------------

const std::string kSecret = "key sk-abcdefghijklmnopqrstuvwxyz0123";

// Both backends run the same checks. Bytes matching a secret pattern are refused with kSafety,
// even when JSON escapes (\/) split the text.
TEST(Validation, RefusesSecretsAndNamesThatAreNotPlain) {
  TempDir tmp;
  const fs::path root = tmp.path() / "store";
  // The braced list holds two stores, and the loop binds a const reference to each in turn.
  for (const RetrievalStore& store : {RetrievalStore::filesystem(root), RetrievalStore::memory()}) {
    // Also when JSON escapes spell the credential.
    for (std::string_view bytes : {std::string_view(kSecret),
                                   std::string_view(R"({"u":"https:\/\/bob:hunter2@example.com"})")}) {
      auto secret = store.store(bytes, "default", std::nullopt);
      ASSERT_FALSE(secret) << bytes;
      EXPECT_EQ(secret.error().kind, ErrorKind::kSafety);
      EXPECT_EQ(secret.error().message,
                "refusing to persist bytes that match a secret-redaction pattern");
    }

    struct Case {
      std::string ns;
      const char* message;
    };
    // Refused namespaces: empty, containing "/" or "\", exactly "." or "..", absolute, or
    // containing NUL. Each gets kInvalidInput, with the name quoted and escaped: a backslash
    // doubled, NUL shown as \0.
    const Case cases[] = {
        {"", R"(invalid retrieval namespace: "")"},
        {"a/b", R"(invalid retrieval namespace: "a/b")"},
        {"a\\b", R"(invalid retrieval namespace: "a\\b")"},
        {".", R"(invalid retrieval namespace: ".")"},
        {"..", R"(invalid retrieval namespace: "..")"},
        {"/abs", R"(invalid retrieval namespace: "/abs")"},
        {"../../etc", R"(invalid retrieval namespace: "../../etc")"},
        {std::string("a\0b", 3), R"(invalid retrieval namespace: "a\0b")"},
    };
    for (const Case& c : cases) {
      auto stored = store.store("data", c.ns, std::nullopt);
      ASSERT_FALSE(stored) << c.ns;
      EXPECT_EQ(stored.error().kind, ErrorKind::kInvalidInput);
      EXPECT_EQ(stored.error().message, c.message);
    }
    // Refusals happen before the root is created, so the filesystem root still does not exist.
    if (!store.is_memory()) EXPECT_FALSE(fs::exists(root)) << "a refused store wrote something";

    // Only the forms listed above are refused: dots elsewhere, leading dots other than "." and
    // "..", and spaces are allowed.
    for (const char* ns : {"...", "a.b", ".hidden", "ns with space"}) {
      auto stored = store.store("data", ns, std::nullopt);
      ASSERT_TRUE(stored) << ns;
      expect_found(store.retrieve(stored->hash, ns).value(), "data");
    }
  }
}

// The whole batch is checked before anything is written. A secret in the third item, or a bad
// namespace in the second, leaves the first item unstored and the root uncreated.
TEST(Validation, ABatchWithOneBadItemStoresNothing) {
  TempDir tmp;
  const fs::path root = tmp.path() / "store";
  for (const RetrievalStore& store : {RetrievalStore::filesystem(root), RetrievalStore::memory()}) {
    const StoreItem secret_third[] = {{"one", "default", std::nullopt},
                                      {"two", "default", std::nullopt},
                                      {kSecret, "default", std::nullopt}};
    auto refused = store.store_batch(secret_third);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::kSafety);
    const StoreItem bad_namespace_second[] = {{"one", "default", std::nullopt},
                                              {"two", "..", std::nullopt}};
    EXPECT_FALSE(store.store_batch(bad_namespace_second));
    for (const char* bytes : {"one", "two"})
      EXPECT_EQ(store.retrieve(hex_sha256(bytes), "default").value().status, RetrievalStatus::kNotFound);
  }
  EXPECT_FALSE(fs::exists(root));
}

// ---- The filesystem store ------------------------------------------------------------------------

TEST(FilesystemStore, WritesTheDocumentedLayoutByteForByte) {
  // The layout is root/.nimbrel.lock (empty), plus root/<namespace>/<hash>.bin with the raw bytes
  // and <hash>.meta.json beside it. The marker echoes hash, namespace, algorithm, byte count (15)
  // and TTL.
  TempDir tmp;
  const fs::path root = tmp.path() / "data" / "retrieve";
  const std::string bytes = R"({"id":5,"ms":9})";
  const std::string hash = "2e2bfe5abfeb851156e8cfc2d940e382b8aa2dff196e8a2d8c24039108973d7f";
  const uint64_t before = unix_now();
  auto marker = RetrievalStore::filesystem(root).store(bytes, "logs", 604800);
  const uint64_t after = unix_now();
  ASSERT_TRUE(marker) << marker.error().message;
  EXPECT_EQ(*marker, (RetrievalMarker{hash, "logs", "sha256", bytes.size(), 604800}));

  EXPECT_EQ(list_tree(tmp.path()),
            (std::set<std::string>{"data/", "data/retrieve/", "data/retrieve/.nimbrel.lock",
                                   "data/retrieve/logs/", "data/retrieve/logs/" + hash + ".bin",
                                   "data/retrieve/logs/" + hash + ".meta.json"}));
  EXPECT_EQ(read_file(root / ".nimbrel.lock"), "");
  EXPECT_EQ(read_file(root / "logs" / (hash + ".bin")), bytes);

  const std::string meta = read_file(root / "logs" / (hash + ".meta.json"));
  const std::string head = "{\n  \"stored_at_unix\": ";
  const std::string tail = ",\n  \"ttl_seconds\": 604800,\n  \"bytes\": 15\n}";
  ASSERT_TRUE(meta.starts_with(head) && meta.ends_with(tail)) << meta;
  // stoull reads the timestamp digits and stops at the comma. The value must lie between the clock
  // readings taken around the store.
  const uint64_t stored_at = std::stoull(meta.substr(head.size()));
  EXPECT_GE(stored_at, before);
  EXPECT_LE(stored_at, after);
  EXPECT_EQ(meta, head + std::to_string(stored_at) + tail);
}

// Directories are 0777 & ~mask and files 0666 & ~mask. For 027 that is 0750 and 0640, and the root
// and lock file follow the same rule. The umask is restored before the first assertion.
TEST(FilesystemStore, RespectsTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}, mode_t{027}}) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const mode_t old = ::umask(mask);
    auto marker = RetrievalStore::filesystem(root).store("bytes", "ns", std::nullopt);
    ::umask(old);
    ASSERT_TRUE(marker);
    const mode_t dir_mode = 0777 & ~mask, file_mode = 0666 & ~mask;
    EXPECT_EQ(mode_of(root), dir_mode) << std::oct << mask;
    EXPECT_EQ(mode_of(root / "ns"), dir_mode);
    EXPECT_EQ(mode_of(root / ".nimbrel.lock"), file_mode);
    EXPECT_EQ(mode_of(root / "ns" / (marker->hash + ".bin")), file_mode);
    EXPECT_EQ(mode_of(root / "ns" / (marker->hash + ".meta.json")), file_mode);
  }
}

// Storing the same bytes again rewrites the metadata, so the TTL of 60 becomes null. The namespace
// still holds exactly one .bin/.meta.json pair and no sidecars.
TEST(FilesystemStore, RestoringRewritesTheSidecarAndLeavesOneEntry) {
  TempDir tmp;
  const RetrievalStore store = RetrievalStore::filesystem(tmp.path());
  const std::string binary("\0\xff\n\x01payload", 11);
  auto first = store.store(binary, "ns", 60);
  auto second = store.store(binary, "ns", std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->hash, second->hash);
  const fs::path meta = tmp.path() / "ns" / (first->hash + ".meta.json");
  EXPECT_EQ(decode_entry_meta(read_file(meta))->ttl_seconds, std::nullopt);
  EXPECT_EQ(list_tree(tmp.path() / "ns").size(), 2u);
  EXPECT_TRUE(leftover_sidecars(tmp.path()).empty());
  expect_found(store.retrieve(first->hash, "ns").value(), binary);
}

// There is one marker per item, in item order, even for duplicates. The third item repeats the
// first, so it gets its own marker with TTL 2, but directory "x" holds only one pair. An empty
// batch yields an empty vector.
TEST(FilesystemStore, MarkersFollowItemOrderAndDuplicatesAreStoredOnce) {
  TempDir tmp;
  const StoreItem items[] = {{"b", "x", 1}, {"a", "y", std::nullopt}, {"b", "x", 2}};
  auto markers = RetrievalStore::filesystem(tmp.path()).store_batch(items);
  ASSERT_TRUE(markers);
  ASSERT_EQ(markers->size(), 3u);
  EXPECT_EQ((*markers)[0], (RetrievalMarker{hex_sha256("b"), "x", "sha256", 1, 1}));
  EXPECT_EQ((*markers)[1], (RetrievalMarker{hex_sha256("a"), "y", "sha256", 1, std::nullopt}));
  EXPECT_EQ((*markers)[2].ttl_seconds, 2u);
  EXPECT_EQ(list_tree(tmp.path() / "x").size(), 2u);
  EXPECT_TRUE(RetrievalStore::filesystem(tmp.path()).store_batch({}).value().empty());
}

// TTL 0 expires at once. retrieve reports kExpired with empty bytes and leaves both files on disk.
TEST(FilesystemStore, RetrieveReportsExpiryAndKeepsTheFiles) {
  TempDir tmp;
  const RetrievalStore store = RetrievalStore::filesystem(tmp.path());
  auto marker = store.store("short-lived", "ns", 0);
  ASSERT_TRUE(marker);
  const Retrieved r = store.retrieve(marker->hash, "ns").value();
  EXPECT_EQ(r.status, RetrievalStatus::kExpired);
  EXPECT_EQ(r.bytes, "");
  EXPECT_TRUE(fs::exists(tmp.path() / "ns" / (marker->hash + ".bin")));
  EXPECT_TRUE(fs::exists(tmp.path() / "ns" / (marker->hash + ".meta.json")));
}

// Each damaged sidecar, including one with a duplicate key and one that is not valid text, reads
// as kNotFound rather than corrupt or an error.
TEST(FilesystemStore, AMissingOrBrokenSidecarReadsAsNotFound) {
  TempDir tmp;
  const RetrievalStore store = RetrievalStore::filesystem(tmp.path());
  auto marker = store.store("payload", "ns", std::nullopt);
  ASSERT_TRUE(marker);
  const fs::path data = tmp.path() / "ns" / (marker->hash + ".bin");
  const fs::path meta = tmp.path() / "ns" / (marker->hash + ".meta.json");
  const std::string good_meta = read_file(meta);

  for (const char* broken : {"", "{", "[]", R"({"stored_at_unix": 1})",
                             R"({"stored_at_unix": 1, "bytes": 7, "bytes": 7})", "\xff\xfe"}) {
    write_file(meta, broken);
    EXPECT_EQ(store.retrieve(marker->hash, "ns").value().status, RetrievalStatus::kNotFound) << broken;
  }
  // A data file with no sidecar is also not found. The next store overwrites the stale data and
  // writes fresh metadata with TTL 5, which differs from the original null-TTL sidecar.
  fs::remove(meta);
  EXPECT_EQ(store.retrieve(marker->hash, "ns").value().status, RetrievalStatus::kNotFound);
  // The next store clears the lone data file and writes a fresh pair.
  write_file(data, "stale");
  ASSERT_TRUE(store.store("payload", "ns", 5));
  EXPECT_EQ(read_file(data), "payload");
  EXPECT_EQ(decode_entry_meta(read_file(meta))->ttl_seconds, 5u);
  EXPECT_NE(read_file(meta), good_meta);

  // A sidecar with no data file is not found either, and none of these steps leaves a sidecar
  // behind.
  fs::remove(data);
  EXPECT_EQ(store.retrieve(marker->hash, "ns").value().status, RetrievalStatus::kNotFound);
  EXPECT_TRUE(leftover_sidecars(tmp.path()).empty());
}

// Each case rewrites the data file and either restores the good sidecar or writes one with another
// length. The lookup must report kCorrupt with a problem text and hand out no bytes.
TEST(FilesystemStore, BytesThatAreNotWhatTheEntrySaysAreCorruptAndNotHandedOut) {
  TempDir tmp;
  const RetrievalStore store = RetrievalStore::filesystem(tmp.path());
  const std::string bytes = "the stored bytes";
  auto marker = store.store(bytes, "ns", std::nullopt);
  ASSERT_TRUE(marker);
  const fs::path data = tmp.path() / "ns" / (marker->hash + ".bin");
  const fs::path meta = tmp.path() / "ns" / (marker->hash + ".meta.json");
  const std::string good_meta = read_file(meta);

  struct Case {
    std::string data;                     // written to the data file
    std::optional<uint64_t> meta_length;  // a sidecar recording this length instead
    const char* problem;
  };
  // Length is compared before the hash. 15, 32 or 0 bytes against 16 report the length, and a 17
  // recorded against 16 real bytes does too. Same-length upper-case bytes, or 10 bytes with a
  // sidecar saying 10, pass the length check and fail on the hash.
  const Case cases[] = {
      {"THE STORED BYTES", std::nullopt, "its data file holds bytes with another SHA-256 hash"},
      {"the stored byte", std::nullopt, "its data file holds 15 bytes where its metadata records 16"},
      {bytes + bytes, std::nullopt, "its data file holds 32 bytes where its metadata records 16"},
      {"", std::nullopt, "its data file holds 0 bytes where its metadata records 16"},
      // A sidecar rewritten to match truncated bytes does not make them right.
      {"the stored", 10, "its data file holds bytes with another SHA-256 hash"},
      {bytes, 17, "its data file holds 16 bytes where its metadata records 17"},
  };
  for (const Case& c : cases) {
    write_file(data, c.data);
    // With meta_length set, a fresh sidecar records that length with no TTL. Otherwise the
    // original sidecar is restored.
    write_file(meta, c.meta_length ? encode_entry_meta({unix_now(), std::nullopt, *c.meta_length})
                                   : good_meta);
    const Retrieved r = store.retrieve(marker->hash, "ns").value();
    EXPECT_EQ(r.status, RetrievalStatus::kCorrupt) << c.data;
    EXPECT_EQ(r.problem, c.problem) << c.data;
    EXPECT_EQ(r.bytes, "");
  }
  // An expired entry is reported expired without its data being read.
  write_file(meta, encode_entry_meta({1, 60, bytes.size()}));
  EXPECT_EQ(store.retrieve(marker->hash, "ns").value().status, RetrievalStatus::kExpired);
  // Storing the bytes again repairs the entry.
  ASSERT_TRUE(store.store(bytes, "ns", std::nullopt));
  expect_found(store.retrieve(marker->hash, "ns").value(), bytes);
}

// A missing root gives kNotFound and creates nothing. A root that is a regular file also gives
// kNotFound rather than an error, since retrieve_from calls .value().
TEST(FilesystemStore, ALookupNeverCreatesTheRoot) {
  TempDir tmp;
  const fs::path root = tmp.path() / "not" / "there";
  EXPECT_EQ(retrieve_from(root, hex_sha256("x"), "default").status, RetrievalStatus::kNotFound);
  EXPECT_TRUE(list_tree(tmp.path()).empty());
  write_file(tmp.path() / "file", "");
  EXPECT_EQ(retrieve_from(tmp.path() / "file", hex_sha256("x"), "default").status,
            RetrievalStatus::kNotFound);
}

// ---- Isolation: nothing reaches outside the root -------------------------------------------------

// Plants a complete, valid entry for `bytes` in `dir`.
std::string plant_entry(const fs::path& dir, std::string_view bytes) {
  fs::create_directories(dir);
  const std::string hash = hex_sha256(bytes);
  write_file(dir / (hash + ".bin"), bytes);
  write_file(dir / (hash + ".meta.json"), encode_entry_meta({unix_now(), std::nullopt, bytes.size()}));
  return hash;
}

// Valid entries exist both outside and inside the root, so any lookup that escaped the root would
// find one. A kNotFound therefore shows the name was refused.
TEST(Isolation, TraversalNamesAreNotFoundWithoutTouchingTheDisk) {
  TempDir tmp;
  const fs::path root = tmp.path() / "store";
  const std::string hash = plant_entry(tmp.path() / "outside", "secret-ish");
  plant_entry(root / "ns", "inside");
  const std::string abs_ns = (tmp.path() / "outside").string();

  struct Case {
    std::string hash, ns;
  };
  // Hash forms include path components, absolute paths, "." or "..", empty text and a trailing
  // NUL. Namespace forms include the same plus a backslash. The 17-byte namespace keeps the text
  // after its NUL.
  const Case cases[] = {
      {hash, "../outside"},
      {hash, abs_ns},
      {hash, ".."},
      {hash, "."},
      {hash, ""},
      {hash, "..\\outside"},
      {std::string("../../outside/") + hash, "ns"},
      {(tmp.path() / "outside" / hash).string(), "ns"},
      {"..", "ns"},
      {".", "ns"},
      {"", "ns"},
      {hash + std::string("\0x", 2), "ns"},
      {hash, std::string("ns\0/../../outside", 17)},
  };
  // Invalid names give a kNotFound status from retrieve in both backends, not an error as store
  // gives.
  for (const Case& c : cases) {
    EXPECT_EQ(retrieve_from(root, c.hash, c.ns).status, RetrievalStatus::kNotFound)
        << c.hash << " in " << c.ns;
    EXPECT_EQ(RetrievalStore::memory().retrieve(c.hash, c.ns).value().status, RetrievalStatus::kNotFound);
  }
}

// The link replaces a valid data file, so only the link's presence explains kNotFound.
TEST(Isolation, SymbolicLinksAtEntryNamesAreNotFollowed) {
  TempDir tmp;
  const fs::path root = tmp.path() / "store";
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "target", "must not change");

  // A link planted at the data file's name: a lookup does not read through it...
  const std::string bytes = "entry bytes";
  const std::string hash = plant_entry(root / "ns", bytes);
  fs::remove(root / "ns" / (hash + ".bin"));
  fs::create_symlink(outside / "target", root / "ns" / (hash + ".bin"));
  EXPECT_EQ(retrieve_from(root, hash, "ns").status, RetrievalStatus::kNotFound);
  // ...and a store replaces the link instead of writing through it.
  ASSERT_TRUE(RetrievalStore::filesystem(root).store(bytes, "ns", std::nullopt));
  EXPECT_FALSE(fs::is_symlink(root / "ns" / (hash + ".bin")));
  EXPECT_EQ(read_file(outside / "target"), "must not change");
  expect_found(retrieve_from(root, hash, "ns"), bytes);

  // A namespace directory that is a link leads outside the root: refused both ways.
  const std::string linked_hash = plant_entry(outside, "linked");
  // A namespace directory that is a link fails the lookup with kNotFound and the store with kIo.
  // The outside directory still holds 3 files: the target and the pair planted there.
  fs::create_directory_symlink(outside, root / "linked");
  EXPECT_EQ(retrieve_from(root, linked_hash, "linked").status, RetrievalStatus::kNotFound);
  auto stored = RetrievalStore::filesystem(root).store("new bytes", "linked", std::nullopt);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, ErrorKind::kIo);
  EXPECT_EQ(list_tree(outside).size(), 3u);  // target + the planted pair, nothing new
}

// Opening a FIFO for reading would block until a writer appears, so a hang here means the lookup
// opened it. The test expects kNotFound.
TEST(Isolation, AFifoAtAnEntryNameDoesNotBlockALookup) {
  TempDir tmp;
  const std::string hash = plant_entry(tmp.path() / "ns", "x");
  fs::remove(tmp.path() / "ns" / (hash + ".meta.json"));
  ASSERT_EQ(::mkfifo((tmp.path() / "ns" / (hash + ".meta.json")).c_str(), 0600), 0);
  EXPECT_EQ(retrieve_from(tmp.path(), hash, "ns").status, RetrievalStatus::kNotFound);
}

// ---- Sidecars left by killed writers -------------------------------------------------------------

// The pid of a process that has ended and been reaped.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Sets both access and modification time, acting on a link itself rather than its target.
void set_mtime(const fs::path& p, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Sidecar names follow ".<target>.<pid>.<n>.<suffix>". h gets sidecars of several kinds, while
// lone's data file is turned into a backup.
TEST(SweepStaleSidecars, SettlesWhatGoneWritersLeftAndNothingElse) {
  TempDir tmp;
  const fs::path root = tmp.path();
  const fs::path ns = root / "ns";
  const std::string old_bytes = "earlier bytes", lone_bytes = "lone bytes";
  const std::string h = plant_entry(ns, old_bytes);
  const std::string lone = plant_entry(ns, lone_bytes);
  const pid_t dead = ended_process();
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  siginfo_t ended{};  // waits until the child has ended, leaving it a zombie (not reaped)
  // WNOWAIT waits for the exit without reaping, so the pid stays a zombie. The loop retries when a
  // signal interrupts waitid.
  while (::waitid(P_PID, zombie, &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
  const std::string me = std::to_string(::getpid());
  // Builds a name in the same shape unique_sidecar produces.
  auto sidecar = [&](std::string_view target, pid_t pid, int n, std::string_view suffix) {
    return "." + std::string(target) + "." + std::to_string(pid) + "." + std::to_string(n) + "." +
           std::string(suffix);
  };

  // Left by gone writers: removed.
  const std::string dead_tmp = sidecar(h + ".bin", dead, 0, "tmp");
  const std::string zombie_tmp = sidecar(h + ".meta.json", zombie, 1, "tmp");
  const std::string dead_bak = sidecar(h + ".bin", dead, 2, "bak");  // its file is in place
  const std::string reused = sidecar(h + ".bin", ::getpid(), 3, "tmp");  // older than this process
  const std::string odd_target = sidecar("entry", dead, 4, "bak");
  for (const auto& name : {dead_tmp, zombie_tmp, dead_bak, reused, odd_target})
    write_file(ns / name, "left over");
  set_mtime(ns / reused, 1000);
  // A backup whose file is missing (killed between the two renames of a replacement): put back.
  fs::rename(ns / (lone + ".bin"), ns / sidecar(lone + ".bin", dead, 5, "bak"));
  // A live writer's file, and files that are not sidecars: kept.
  const std::string live = sidecar(h + ".bin", ::getpid(), 6, "tmp");
  const std::vector<std::string> kept = {live, ".hidden", ".x.tmp", "." + me + ".tmp",
                                         ".a." + me + ".x.tmp", ".a.b." + me + ".1.old"};
  for (const auto& name : kept) write_file(ns / name, "keep");
  // A sidecar-shaped file directly in the root stays, because only namespace directories are
  // swept.
  write_file(root / sidecar("y", dead, 7, "tmp"), "keep: not in a namespace");

  // The sweep returns false when it left a possibly live writer's file, and the lone backup has
  // been renamed back so both entries read correctly.
  EXPECT_FALSE(sweep_stale_sidecars(root));  // the live writer's file was left alone
  std::set<std::string> expected = {"ns/" + h + ".bin", "ns/" + h + ".meta.json",
                                    "ns/" + lone + ".bin", "ns/" + lone + ".meta.json",
                                    sidecar("y", dead, 7, "tmp")};
  for (const auto& name : kept) expected.insert("ns/" + name);
  EXPECT_EQ(list_files(root), expected);
  expect_found(retrieve_from(root, h, "ns"), old_bytes);
  expect_found(retrieve_from(root, lone, "ns"), lone_bytes);

  fs::remove(ns / live);
  // With the live file gone, everything settles and the sweep returns true. The zombie is then
  // reaped.
  EXPECT_TRUE(sweep_stale_sidecars(root));
  ::waitpid(zombie, nullptr, 0);
}

// A store that finished cleanly leaves the lock file empty.
TEST(SweepStaleSidecars, TheNextBatchAfterAKilledOneSweeps) {
  TempDir tmp;
  const RetrievalStore store = RetrievalStore::filesystem(tmp.path());
  ASSERT_TRUE(store.store("first", "ns", std::nullopt));
  const fs::path lock = tmp.path() / ".nimbrel.lock";
  EXPECT_EQ(fs::file_size(lock), 0u);  // a batch that ended cleanly leaves nothing to sweep

  // A writer killed while staging: its sidecar, and its pid in the lock file.
  const pid_t dead = ended_process();
  const fs::path staged = tmp.path() / "ns" / (".x.bin." + std::to_string(dead) + ".0.tmp");
  write_file(staged, "half written");
  write_file(lock, std::to_string(dead) + "\n");
  ASSERT_TRUE(store.store("second", "other", std::nullopt));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(fs::file_size(lock), 0u);

  // A sidecar whose writer may be alive is left, and the lock file keeps saying so.
  const fs::path live = tmp.path() / "ns" / (".x.bin." + std::to_string(::getpid()) + ".0.tmp");
  write_file(live, "a live writer's");
  write_file(lock, "1\n");
  ASSERT_TRUE(store.store("third", "ns", std::nullopt));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_GT(fs::file_size(lock), 0u);
  fs::remove(live);
  ASSERT_TRUE(store.store("fourth", "ns", std::nullopt));
  EXPECT_EQ(fs::file_size(lock), 0u);
  EXPECT_TRUE(leftover_sidecars(tmp.path()).empty());
}

// ---- Faults: a batch whose third item fails at the disk ------------------------------------------

struct FaultCase {
  // Shown in SCOPED_TRACE so a failure names its case.
  const char* name;
  // Prepares the root so that writing the third item fails; returns false to skip.
  std::function<bool(const fs::path& root, const std::string& third_hash)> arrange;
  // When set, the batch runs in a forked child under RLIMIT_FSIZE, so the limit never reaches the
  // test process.
  bool in_child_with_file_size_limit = false;
  // Must equal the whole error message, "<OS text> (os error N)".
  const char* expected_message;
};

// 8192 bytes exceed the 4096-byte limit set below, while the first two items are far smaller. Only
// staging the third item can hit the limit.
const std::string kThirdBytes(8192, 'z');  // larger than the file size limit below

TEST(Faults, AFailedBatchRemovesItsNewEntriesAndKeepsOldOnes) {
  // Failures: a file where the "third" directory must go gives EEXIST (17); a directory at the
  // data file's name gives EISDIR (21); the size limit gives EFBIG (27); a read-and-execute-only
  // namespace directory gives EACCES (13).
  const FaultCase cases[] = {
      {"file where the namespace directory goes",
       [](const fs::path& root, const std::string&) {
         write_file(root / "third", "blocker");
         return true;
       },
       false, "File exists (os error 17)"},
      {"directory where the data file goes",
       [](const fs::path& root, const std::string& hash) {
         fs::create_directories(root / "third" / (hash + ".bin") / "sub");
         return true;
       },
       false, "Is a directory (os error 21)"},
      {"file size limit reached while staging", [](const fs::path&, const std::string&) { return true; },
       true, "File too large (os error 27)"},
      {"namespace directory not writable",
       [](const fs::path& root, const std::string&) {
         // Returning false skips the case, because the superuser passes permission checks.
         if (::geteuid() == 0) return false;  // permissions do not bind root
         fs::create_directories(root / "third");
         fs::permissions(root / "third", fs::perms::owner_read | fs::perms::owner_exec);
         return true;
       },
       false, "Permission denied (os error 13)"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = tmp.path();
    const RetrievalStore store = RetrievalStore::filesystem(root);
    // A pre-existing entry, rewritten by the batch, must survive the failure.
    ASSERT_TRUE(store.store("old entry", "first", 100));
    const std::string third_hash = hex_sha256(kThirdBytes);
    if (!c.arrange(root, third_hash)) continue;
    const std::set<std::string> before = list_files(root);

    const StoreItem batch[] = {{"old entry", "first", 200},
                               {"new entry", "first", std::nullopt},
                               {kThirdBytes, "third", std::nullopt}};
    std::optional<NimbrelError> error;
    if (c.in_child_with_file_size_limit) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored on the line above, so exceeding the limit makes the write fail with
        // EFBIG instead of killing the child. The exit code reports the outcome: 0 expected, 1
        // unexpected success, 2 wrong error.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto r = store.store_batch(batch);
        ::_exit(r ? 1 : r.error().kind == ErrorKind::kIo && r.error().message == c.expected_message ? 0 : 2);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "1: batch succeeded, 2: wrong error";
    } else {
      auto r = store.store_batch(batch);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::kIo);
      EXPECT_EQ(r.error().message, c.expected_message);
    }

    // Exactly the files that were there before: no new entry, no staged or backup file. (A
    // namespace directory the batch created may stay; it holds nothing.)
    EXPECT_EQ(list_files(root), before);
    // The rewritten entry still reads back, and the batch's new entry in the same namespace is
    // gone.
    expect_found(store.retrieve(hex_sha256("old entry"), "first").value(), "old entry");
    EXPECT_EQ(store.retrieve(hex_sha256("new entry"), "first").value().status, RetrievalStatus::kNotFound);
  }
}

// ---- The memory store ----------------------------------------------------------------------------

TEST(MemoryStore, StoresRetrievesAndExpires) {
  // The memory backend follows the same rules in-process: TTL 0 is expired at once, another
  // namespace is not found, and storing again replaces the entry and its TTL. Each memory() call
  // starts empty.
  const RetrievalStore store = RetrievalStore::memory();
  auto kept = store.store("kept", "ns", std::nullopt);
  auto gone = store.store("gone", "ns", 0);
  ASSERT_TRUE(kept && gone);
  expect_found(store.retrieve(kept->hash, "ns").value(), "kept");
  EXPECT_EQ(store.retrieve(gone->hash, "ns").value().status, RetrievalStatus::kExpired);
  EXPECT_EQ(store.retrieve(kept->hash, "other").value().status, RetrievalStatus::kNotFound);
  // Re-storing replaces the entry, TTL included.
  ASSERT_TRUE(store.store("gone", "ns", std::nullopt));
  expect_found(store.retrieve(gone->hash, "ns").value(), "gone");
  // Separate stores share nothing.
  EXPECT_EQ(RetrievalStore::memory().retrieve(kept->hash, "ns").value().status, RetrievalStatus::kNotFound);
}

TEST(MemoryStore, IsSafeToShareBetweenThreads) {
  // Four threads each run 200 operations over 17 distinct items, storing or retrieving by the
  // parity of i + t. A lookup may find nothing yet, but with no TTL it must never see kExpired or
  // different bytes. Failures are counted in an atomic so threads do not call gtest assertions.
  const RetrievalStore store = RetrievalStore::memory();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string bytes = "item " + std::to_string(i % 17);
        if ((i + t) % 2 == 0) {
          if (!store.store(bytes, "ns", std::nullopt)) ++failures;
        } else {
          const Retrieved r = store.retrieve(hex_sha256(bytes), "ns").value();
          if (r.status == RetrievalStatus::kExpired ||
              (r.status == RetrievalStatus::kFound && r.bytes != bytes))
            ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- Several processes on one root ---------------------------------------------------------------

TEST(MultiProcess, ConcurrentStoresAndLookupsNeverSeeATornEntry) {
  // The pool holds 10 items in "even" and "odd" namespaces. Indices 0, 3, 6 and 9 hold 150000 + i
  // fill bytes plus their digit (i = 3 gives 150004 bytes); the rest hold 64 + 37i plus the digit
  // (i = 1 gives 102).
  TempDir tmp;
  const fs::path root = tmp.path() / "shared";
  // Overlapping items: every process stores and reads the same pool, some large enough that a
  // reader without the lock would have a real chance to see a partial file.
  std::vector<std::pair<std::string, std::string>> pool;  // (namespace, bytes)
  for (int i = 0; i < 10; ++i) {
    const size_t size = i % 3 == 0 ? 150000 + size_t(i) : 64 + size_t(i) * 37;
    std::string bytes(size, char('a' + i));
    bytes += std::to_string(i);
    pool.emplace_back(i % 2 ? "odd" : "even", std::move(bytes));
  }

  constexpr int kProcesses = 4;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Each child seeds its generator from its index, so runs repeat the same sequence per
      // process. Half the steps store a two-item batch, the second item with a one-day TTL that
      // cannot lapse during the test. The other half look items up.
      std::mt19937 rng(unsigned(p) * 7919u + 1u);
      const RetrievalStore store = RetrievalStore::filesystem(root);
      for (int step = 0; step < 40; ++step) {
        const auto& [ns, bytes] = pool[rng() % pool.size()];
        if (rng() % 2 == 0) {
          const auto& [ns2, bytes2] = pool[rng() % pool.size()];
          const StoreItem batch[] = {{bytes, ns, std::nullopt}, {bytes2, ns2, 86400}};
          if (!store.store_batch(batch)) ::_exit(3);
        } else {
          const Retrieved r = store.retrieve(hex_sha256(bytes), ns).value();
          if (r.status == RetrievalStatus::kExpired) ::_exit(4);
          if (r.status == RetrievalStatus::kFound && r.bytes != bytes) ::_exit(5);
        }
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  // Exit codes: 3 means a batch failed, 4 an entry read as expired, 5 different bytes were
  // returned. Not found is allowed, since a lookup can run before any store.
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "3: store failed, 4: expired, 5: torn or wrong bytes; status " << status;
  }

  // After all children end, no sidecars may remain. Every pool entry is either absent or complete,
  // with a byte count in the metadata equal to the bytes' length.
  EXPECT_TRUE(leftover_sidecars(root).empty());
  const RetrievalStore store = RetrievalStore::filesystem(root);
  for (const auto& [ns, bytes] : pool) {
    const Retrieved r = store.retrieve(hex_sha256(bytes), ns).value();
    EXPECT_NE(r.status, RetrievalStatus::kExpired);
    if (r.status == RetrievalStatus::kFound) {
      EXPECT_EQ(r.bytes, bytes);
      EXPECT_EQ(decode_entry_meta(read_file(root / ns / (hex_sha256(bytes) + ".meta.json")))->bytes,
                bytes.size());
    }
  }
}

}  // namespace
}  // namespace nimbrel
