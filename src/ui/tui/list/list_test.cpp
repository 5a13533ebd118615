#include "ui/tui/list/list.h"

#include <gtest/gtest.h>

namespace oru::ui::tui::list {
namespace {

int ScoreOf(std::string_view q, std::string_view c) {
  auto m = Find(q, {c});
  return m.empty() ? -1 : m[0].Score;
}

TEST(ListFindTest, Scores) {
  struct Case {
    std::string_view query, candidate;
    int score;
  } cases[] = {
      // prefix of a 10-rune candidate: 30000 + 250 + 100 + 20 - 0 - 4
      {"abcdef", "abcdefghij", 30366},
      // after the "/" at rune 5 of 14 runes: 20000 + 250 + 60 + 15 - 0 - 8
      {"abcdef", "xxxx/abcdefzzz", 20317},
      // equal apart from case: the 40000 band
      {"README", "readme", 40000 + 250 + 100 + 20},
      // scattered inside a word: 10000 + 0 + 0 + (20-1) - gap 2 - length 3
      {"ace", "xabcde", 10000 + 19 - 2 - 3},
      {"zz", "abc", -1},
      {"", "abc", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScoreOf(c.query, c.candidate), c.score) << c.query << " " << c.candidate;
  }
}

TEST(ListFindTest, OrdersByScoreKeepingInputOrderOnTies) {
  auto m = Find("ab", {"xaxb", "ab", "zzab", "yaxb"});
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].Index, 1);
  // "xaxb" and "yaxb" score the same: input order stays.
  std::vector<int> rest;
  for (size_t i = 1; i < m.size(); ++i) rest.push_back(m[i].Index);
  auto xa = std::find(rest.begin(), rest.end(), 0);
  auto ya = std::find(rest.begin(), rest.end(), 3);
  EXPECT_LT(xa, ya);
}

TEST(ListFindTest, IndexesAreRunePositions) {
  auto m = Find("éb", {"aÉxb"});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Indexes, (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace oru::ui::tui::list
