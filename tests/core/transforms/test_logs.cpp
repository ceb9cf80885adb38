#include <gtest/gtest.h>

#include "transforms/logs.h"

using nimbrel::logs::compact;

TEST(LogCompaction, CollapsesRunsOfThreeOrMore) {
  struct Case { std::string in, out; };
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "same line\n";
  const Case cases[] = {
      {"a\na\na\n", "a\n[repeated 3x]\na"},
      {"a\na\nb", "a\na\nb"},  // a run of 2 stays whole
      {"a\nb\na", "a\nb\na"},
      {"x\r\nx\r\nx\r\ny\r\n", "x\n[repeated 3x]\nx\ny"},
      {"a\r\nb\r\n", "a\nb"},
      {"no repeats\nhere", "no repeats\nhere"},
      {"no repeats\nhere\n", "no repeats\nhere"},
      {"\n", ""},
      {"", ""},
      {"\n\n\n\n", "\n[repeated 4x]\n"},  // empty lines form runs too
      {"\n\nz", "\n\nz"},
      {thousand, "same line\n[repeated 1000x]\nsame line"},
      {"a \na\na\na", "a \na\n[repeated 3x]\na"},  // trailing spaces make a different line
      {"a\ra\na\na", "a\ra\na\na"},                 // a lone CR is line content
      {"b\na\na\na\nb\nb\nb\nb", "b\na\n[repeated 3x]\na\nb\n[repeated 4x]\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.in), c.out) << c.in;
}
