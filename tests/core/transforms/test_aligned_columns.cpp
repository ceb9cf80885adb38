#include <gtest/gtest.h>

#include <random>
#include <string>

#include "transforms/aligned_columns.h"

using namespace nimbrel::aligned_columns;

namespace {

const std::string kHead = std::string(kMarker) + "\n";

const std::string kPs =
    "USER               PID  %CPU COMMAND\n"
    "root                 1   0.0 /sbin/init splash\n"
    "root               412  12.5 [kworker/0:1]\n"
    "www-data          1042   0.3 nginx: worker process\n";

std::string ls_listing() {
  std::string s = "/srv:\ntotal 12\n";
  for (int i = 0; i < 3; ++i) {
    s += "drwxr-xr-x  3 root root 4096 Aug  5  2019 .\n"
         "drwxrwxrwt 24 root root 4096 Feb  5 06:04 tmp\n"
         "-rwsr-x--T+ 1 root adm    26 May  8  2019 passwd\n"
         "lrwxrwxrwx  1 root root    7 May  8  2019 bin -> usr/bin\n";
  }
  return s;
}

// The text eight times over, so that a block saves more than its layout line costs.
std::string repeated(const std::string& text) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += text;
  return s;
}

std::string encoded(const std::string& text) {
  auto form = encode(text);
  EXPECT_TRUE(form.has_value()) << text;
  if (!form) return {};
  EXPECT_TRUE(is_form(*form));
  auto back = decode(*form);
  EXPECT_TRUE(back.has_value()) << *form;
  if (back) {
    EXPECT_EQ(*back, text) << *form;
  }
  EXPECT_TRUE(round_trips(text, *form)) << *form;
  return *form;
}

}  // namespace

TEST(AlignedColumns, WritesLayoutAndRows) {
  EXPECT_EQ(encoded(kPs), kHead +
                              "#columns 4 rows: <0 >22 >28 <29\n"
                              "USER PID %CPU COMMAND\n"
                              "root 1 0.0 /sbin/init splash\n"
                              "root 412 12.5 [kworker/0:1]\n"
                              "www-data 1042 0.3 nginx: worker process\n");
}

TEST(AlignedColumns, PermissionsInOctal) {
  const std::string form = encoded(ls_listing());
  EXPECT_NE(form.find("\n/srv:\ntotal 12\n#columns 12 rows: p<0 >13 <14 <19 >28 <29 <34 >41 <42"), std::string::npos)
      << form;
  for (const char* row : {"\nd755 3 root root 4096 Aug 5 2019 .", "\nd1777 24 root",
                          "\n-5750+ 1 root adm 26 May", "\nl777 1 root root 7 May 8 2019 bin -> usr/bin"})
    EXPECT_NE(form.find(row), std::string::npos) << row << "\n" << form;
}

TEST(AlignedColumns, ExactBytesComeBack) {
  const std::string cases[] = {
      kPs, ls_listing(),
      kPs.substr(0, kPs.size() - 1),                 // no final line feed
      "a                    1\r\nbb                   2\r\n\r\n\r\nccc                  3\r\nd                    4\r\n",   // CRLF, empty lines between blocks
      // A line that does not fit between two that do stays in the block behind a "\".
      "NAME   READY\nweb-1  1/1\nverylongname-2 0/1\ndb-0   1/1\nx      0/0\n",
      // Lines that start like the form's own are escaped outside blocks.
      "#columns 2 rows: <0 <4\n\\x\nab                    1\ncd                    2\nef                    3\n#columnsX\n",
      // Tabs are cell content; trailing spaces belong to the last cell.
      "a\tb         1   \nc\td         2 \ne\tf         3\n",
      "-rw-r--r--    x\n-rw-r--r--    y\n-rwxr-xr-x    z\n",  // a mode column that is also the first
  };
  for (const std::string& c : cases) {
    if (encode(c)) encoded(c);
    encoded(repeated(c));
  }
}

TEST(AlignedColumns, Declines) {
  const std::string cases[] = {
      "", "one line", "a b\n",
      "free text that is not\nlaid out in columns at all\n",
      kHead + "x y\nx y\n",
  };
  for (const std::string& c : cases) EXPECT_FALSE(encode(c).has_value()) << c;
}

TEST(AlignedColumns, MalformedFormsAreRefused) {
  const std::string cases[] = {
      std::string(kMarker),                      // no body
      kHead + "#columns 2 rows: <0 <4",          // no rows
      kHead + "#columns 2 rows: <0 <4\nab 1",    // one row missing
      kHead + "#columns 0 rows: <0 <4\nx",
      kHead + "#columns 1 rows: <0\nab",         // one column
      kHead + "#columns 1 rows: <0 >4\nab 1",    // last column right-aligned
      kHead + "#columns 1 rows: <0 p<4\nab 1",
      kHead + "#columns 1 rows: <0 <04\nab 1",
      kHead + "#columns 1 rows: <0 <1\nab 1",    // cells would touch
      kHead + "#columns 1 rows: <0 >1 <9\nab 1 x",  // right-aligned cell longer than its end
      kHead + "#columns 1 rows: <0 <4\nab",      // too few cells
      kHead + "#columns 1 rows: <0 <4\nab  1",   // empty cell
      kHead + "#columns 1 rows: p<0 <11\n-0755 x",  // octal with a zero special digit
      kHead + "#columns 1 rows: p<0 <11\n-75 x",
      kHead + "#columns 1 rows: p<0 <11\nx755 x",
      kHead + "#columns 1 rows: p<0 <11\n-755++ x",
  };
  for (const std::string& c : cases) {
    auto out = decode(c);
    EXPECT_FALSE(out.has_value()) << c;
    if (!out) {
      EXPECT_EQ(out.error().message, "aligned_columns: malformed text");
    }
  }
  EXPECT_FALSE(is_form("#aligned_columns: something else\nx"));
}

TEST(AlignedColumns, ExpansionIsBounded) {
  auto out = decode(kHead + "#columns 1 rows: <0 <4000000000\na b");
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().message.starts_with("aligned_columns: expands beyond "));
}

// Property: random tables (some cells wider than their column, some lines free text) come back.
TEST(AlignedColumns, RandomTablesRoundTrip) {
  const char* cells[] = {"a", "bb", "ccc", "-rw-r--r--", "drwxr-sr-x", "1", "22", "333", "\\",
                         "#columns", "x\ty", "é", "\r", "-rwsrwsrwt"};
  size_t encoded_count = 0;
  for (uint64_t seed = 0; seed < 1500; ++seed) {
    std::mt19937_64 rng(seed);
    std::string text;
    const int lines = 2 + static_cast<int>(rng() % 25);
    const int columns = 2 + static_cast<int>(rng() % 4);
    for (int l = 0; l < lines; ++l) {
      if (rng() % 9 == 0) {
        text += "free text " + std::to_string(rng() % 100);
      } else {
        std::string line;
        for (int c = 0; c < columns; ++c) {
          std::string cell = cells[rng() % std::size(cells)];
          const size_t width = 8 + 4 * static_cast<size_t>(c);
          const bool right = c % 2 == 1;
          if (!line.empty()) line += ' ';
          if (cell.size() < width - 1 && right) line.append(width - 1 - cell.size(), ' ');
          line += cell;
          if (cell.size() < width - 1 && !right) line.append(width - 1 - cell.size(), ' ');
        }
        text += line;
      }
      if (l + 1 < lines || rng() % 2) text += '\n';
    }
    auto form = encode(text);
    if (!form) continue;
    ++encoded_count;
    auto back = decode(*form);
    ASSERT_TRUE(back.has_value()) << "seed " << seed << "\n" << *form;
    ASSERT_EQ(*back, text) << "seed " << seed << "\n" << *form;
  }
  EXPECT_GT(encoded_count, 150u);
}
