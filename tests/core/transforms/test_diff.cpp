#include <gtest/gtest.h>

#include "transforms/diff.h"

using nimbrel::diff::compact_diff;

namespace {

const char kHunk[] =
    "@@ -1,7 +1,7 @@\n"
    " one\n two\n three\n"
    "-old\n"
    "+new\n"
    " four\n five\n six\n";

}  // namespace

TEST(DiffCompaction, KeepsSkeletonAndChangedLines) {
  struct Case { std::string in; bool keep; std::string out; };
  const Case cases[] = {
      {kHunk, true,
       "@@ -1,7 +1,7 @@\n[3 context lines dropped]\n-old\n+new\n[3 context lines dropped]"},
      {kHunk, false, "@@ -1,7 +1,7 @@\n[8 lines dropped]"},
      {"diff --git a/x b/x\nnew file mode 100644\nsimilarity index 90%\nindex 1234..5678 100644\n"
       "--- a/x\n+++ b/x\n",
       false, "diff --git a/x b/x\n[2 lines dropped]\nindex 1234..5678 100644\n--- a/x\n+++ b/x"},
      // A removed line starting with "-- " is structural; "---"/"+++" alone are changed lines.
      {"@@ x\n--- comment\n---\n+++\n", false, "@@ x\n--- comment\n[2 lines dropped]"},
      {"@@ x\n--- comment\n---\n+++\n", true, "@@ x\n--- comment\n---\n+++"},
      // Short prefixes are not matched past the end of the line.
      {"@\ndiff\nindex\n", true, "[3 context lines dropped]"},
      // Empty lines and the no-newline notice are dropped; CRLF becomes LF; trailing drops end in a
      // marker.
      {"@@ a\r\n+x\r\n\r\n\\ No newline at end of file\r\n", true,
       "@@ a\n+x\n[2 context lines dropped]"},
      {"just\nsome\nprose\n", true, "[3 context lines dropped]"},
      {"just\nsome\nprose", false, "[3 lines dropped]"},
      {"", true, ""},
      {"+a\n+b\n", false, "[2 lines dropped]"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_diff(c.in, c.keep), c.out) << c.in << " keep=" << c.keep;
}

TEST(DiffCompaction, ProseOfManyLinesBecomesOneMarker) {
  std::string prose;
  for (int i = 0; i < 40; ++i) prose += "a line of prose\n";
  EXPECT_EQ(compact_diff(prose, true), "[40 context lines dropped]");
  EXPECT_EQ(compact_diff(prose, false), "[40 lines dropped]");
}
