#include "ui/tui/view.h"

#include <gtest/gtest.h>

#include "platform/termui/text.h"

namespace oru::ui::tui {
namespace {

TEST(Truncate, Table) {
  struct Case {
    std::string in;
    int width;
    std::string want;
  } cases[] = {
      {"abcdef", 4, "abc…"},
      {"abc", 3, "abc"},
      {"abc", 1, "…"},
      {"abc", 0, ""},
      {"日本語です", 5, "日本…"},          // wide: 2 cells each
      {"日本語", 6, "日本語"},
      {"e\u0301e\u0301e\u0301x", 3, "e\u0301e\u0301…"},  // combining marks stay on their base
      {"👩‍👩‍👧ab", 3, "👩‍👩‍👧…"},  // one emoji sequence, 2 cells
      {"±±±±", 3, "±±…"},               // East Asian ambiguous counts one
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.in, c.width), c.want) << c.in << " " << c.width;
}

TEST(OneLine, CollapsesWhiteSpace) {
  EXPECT_EQ(OneLine("  a\n\tb   c  ", 20), "a b c");
  EXPECT_EQ(OneLine("hello world", 6), "hello…");
  EXPECT_EQ(OneLine("x", 0), "");
}

TEST(FitSides, Table) {
  EXPECT_EQ(FitSides("left", "right", 20), "left" + std::string(11, ' ') + "right");
  EXPECT_EQ(FitSides("a long left side", "right", 12), "a lon… right");
  EXPECT_EQ(FitSides("\x1b[1mbold\x1b[0m", "r", 8), "\x1b[1mbold\x1b[0m   r");
  EXPECT_EQ(FitSides("left", "toolongright", 5), " toolongright");
  EXPECT_EQ(FitSides("a", "b", 0), "");
  EXPECT_EQ(platform::termui::StringWidth(FitSides("日本語日本語", "r", 8)), 8);
}

TEST(Formats, TokenCountAndCapacity) {
  std::pair<int64_t, const char*> counts[] = {{0, "0"},       {999, "999"},       {1000, "1k"},
                                              {1500, "1.5k"}, {1999, "2.0k"},     {10500, "10k"},
                                              {999999, "999k"}, {1500000, "1.5m"}, {2000000, "2m"}};
  for (auto [n, want] : counts) EXPECT_EQ(FormatTokenCount(n), want) << n;
  std::pair<int64_t, const char*> caps[] = {{0, "--"},          {128000, "128k"}, {131072, "131.1k"},
                                            {1048576, "1.0m"}, {2000000, "2m"},  {1500, "1.5k"}};
  for (auto [n, want] : caps) EXPECT_EQ(FormatTokenCapacity(n), want) << n;
}

TEST(Formats, ToolDuration) {
  std::pair<int64_t, const char*> cases[] = {
      {0, "0ms"},          {999, "999ms"},     {1000, "1.0s"},        {59999, "60.0s"},
      {60000, "1m"},       {61000, "1m 1s"},   {3600000, "1h"},       {86400000, "1d"},
      {90000000, "1d 1h"}, {31536000000, "1y"}, {33264000000, "1y 20d"}};
  for (auto [ms, want] : cases) EXPECT_EQ(FormatToolDuration(ms), want) << ms;
}

}  // namespace
}  // namespace oru::ui::tui
