#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "match/log_vars.h"

using nimbrel::match::find_log_var;
using nimbrel::match::for_each_log_var;
using nimbrel::match::VarMatch;

namespace {

std::vector<std::string> vars_of(std::string_view text) {
  std::vector<std::string> out;
  for_each_log_var(text, [&](VarMatch m) { out.emplace_back(text.substr(m.begin, m.end - m.begin)); });
  return out;
}

using Vars = std::vector<std::string>;

}  // namespace

TEST(LogVars, MatchesLikeTheExpression) {
  struct Case { const char* text; Vars vars; };
  const Case cases[] = {
      {"id=0xFF", {"0xFF"}},
      {"0xg", {"0"}},
      {"release 1.2.3", {"1", "2", "3"}},
      {"0X1F", {"0", "1"}},
      {"0x", {"0"}},
      {"x0x", {"0"}},
      {"00x1", {"00", "1"}},         // the decimal run starting at the first 0 consumes "00"
      {"10x5", {"10", "5"}},
      {"0x0x1", {"0x0", "1"}},
      {"0xdeadBEEFg12", {"0xdeadBEEF", "12"}},
      {"no digits here", {}},
      {"", {}},
      {"١٢٣ ٤", {}},                 // only ASCII digits count
      {"12€34", {"12", "34"}},
      {"v2\n3", {"2", "3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(vars_of(c.text), c.vars) << c.text;
  auto m = find_log_var("ab12cd", 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin, 3u);
  EXPECT_EQ(m->end, 4u);
  EXPECT_FALSE(find_log_var("ab12", 4));
}

// Differential against a backtracking engine with leftmost-first alternation (ECMAScript grammar):
// random lines over an alphabet dense in the characters that matter.
TEST(LogVars, AgreesWithStdRegexOnRandomLines) {
  const std::regex pattern("0x[0-9a-fA-F]+|[0-9]+");
  const char alphabet[] = "0000xxX19aAfFgG .-\xc3\xa9";
  std::mt19937_64 rng(42);
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    size_t n = rng() % 24;
    for (size_t i = 0; i < n; ++i) line.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    Vars expected;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), pattern); it != std::sregex_iterator(); ++it)
      expected.push_back(it->str());
    ASSERT_EQ(vars_of(line), expected) << line;
  }
}
