// The file primitives of the retrieval store: every failure says which call failed on which path.
#include "store/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "store/lock.h"

#include "../temp_dir.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// Writes the bytes in binary mode, truncating any old content; the temporary stream is closed at
// the end of the statement.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Each failing call, with the errno and path its error must carry. The message stays the operating
// system's text alone, or names the path for a lookup.
TEST(FileErrors, NameThePathTheyFailedOn) {
  TempDir tmp;
  const fs::path root = tmp.path();
  write_file(root / "file", "x");
  // A directory named like a file target, so publishing onto it fails with EISDIR while creating
  // directories below it succeeds.
  fs::create_directories(root / "dir" / "H.bin");
  // Staging into an existing directory must succeed here, because its file is the source for the
  // publish case.
  const fs::path staged_ok = *stage_file(root / "dir" / "other", "y");
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    int expected_errno;
    fs::path expected_path;
    std::string expected_message;
  };
  // Turns a Result of any value type into Result<void> and keeps the error, so every case fits one
  // signature.
  auto ignore_value = [](auto r) -> Result<void> {
    if (!r) return Fail(std::move(r.error()));
    return {};
  };
  const Case cases[] = {
      {"a file in the way of a directory", [&] { return make_directories(root / "file"); }, EEXIST,
       root / "file", "File exists (os error 17)"},
      {"a file in the way of a parent", [&] { return make_directories(root / "file" / "a" / "b"); },
       ENOTDIR, root / "file" / "a" / "b", "Not a directory (os error 20)"},
      {"a missing parent made on the way",
       [&] { return make_directories(root / "dir" / "H.bin" / "x" / "y"); }, 0, {}, ""},
      {"staging into a missing directory",
       [&] { return ignore_value(stage_file(root / "missing" / "H.bin", "x")); }, ENOENT, {},
       "No such file or directory (os error 2)"},
      {"publishing onto a directory", [&] { return publish_file(staged_ok, root / "dir" / "H.bin"); },
       EISDIR, root / "dir" / "H.bin", "Is a directory (os error 21)"},
      {"a store root that is a file", [&] { return ignore_value(lock_store(root / "file")); }, EEXIST,
       root / "file", "File exists (os error 17)"},
      {"reading a directory's lock file under a file",
       [&] { return ignore_value(lock_store_for_reading(root / "file")); }, ENOTDIR,
       root / "file" / ".nimbrel.lock",
       "cannot read \"" + (root / "file" / ".nimbrel.lock").string() +
           "\": Not a directory (os error 20)"},
  };
  // Cases run in order on one shared tree, so the directories the third case makes are still there
  // for the later cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> r = c.call();
    // An expected errno of 0 marks a call that must succeed; the streamed message is only built
    // when the check fails.
    if (c.expected_errno == 0) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::kIo);
    EXPECT_EQ(r.error().os_errno, c.expected_errno);
    EXPECT_EQ(r.error().message, c.expected_message);
    // An empty expected path marks the staging case, whose file name is made fresh and so cannot
    // be known in advance.
    if (!c.expected_path.empty()) {
      EXPECT_EQ(r.error().path, c.expected_path.native());
    } else {
      // A staged file's name is made fresh: it is a hidden sidecar next to the target.
      const fs::path got = r.error().path;
      EXPECT_EQ(got.parent_path(), root / "missing");
      EXPECT_TRUE(got.filename().string().starts_with(".H.bin.")) << got;
    }
  }
}

TEST(FileErrors, AbsentFilesAreNotErrorsForALookup) {
  TempDir tmp;
  write_file(tmp.path() / "f", "data");
  ::symlink("f", (tmp.path() / "link").c_str());
  ::mkfifo((tmp.path() / "fifo").c_str(), 0600);
  EXPECT_EQ(read_regular_file(tmp.path() / "f").value(), "data");
  // A symlink, a FIFO and a path through a regular file all read as absent rather than failing.
  // The lock-file read in the previous test reports the same not-a-directory case as an error.
  for (const char* absent : {"missing", "link", "fifo", "f/below"})
    EXPECT_EQ(read_regular_file(tmp.path() / absent).value(), std::nullopt) << absent;
}

}  // namespace
}  // namespace nimbrel
