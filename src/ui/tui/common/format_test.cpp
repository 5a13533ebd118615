/*
 * Pins the unit boundaries of the duration text and the size and place of the scrollbar thumb.
 */
#include "ui/tui/common/format.h"

#include <gtest/gtest.h>

namespace oru::ui::tui::common {
namespace {

TEST(FormatDuration, Table) {
  using std::chrono::milliseconds;
  std::pair<int64_t, const char*> cases[] = {{59990, "59.9s"}, {1990, "1.9s"},  {60000, "1m00s"},
                                             {3599000, "59m59s"}, {3600000, "1h00m"}, {-5000, "0.0s"}};
  for (auto [ms, want] : cases) EXPECT_EQ(FormatDuration(milliseconds(ms)), want) << ms;
}

TEST(Scrollbar, ThumbAndTrack) {
  platform::termui::Style none;
  EXPECT_EQ(Scrollbar(none, none, 5, 5, 5, 0), "");
  EXPECT_EQ(Scrollbar(none, none, 0, 50, 5, 0), "");
  // Reduces a bar to one mark per row. Both glyphs take three bytes in UTF-8; newlines and other
  // bytes are skipped.
  auto rows = [](const std::string& s) {
    std::string marks;
    for (size_t i = 0; i < s.size();) {
      if (s.compare(i, 3, "┃") == 0) marks += 'T', i += 3;
      else if (s.compare(i, 3, "│") == 0) marks += '.', i += 3;
      else ++i;
    }
    return marks;
  };
  EXPECT_EQ(rows(Scrollbar(none, none, 10, 100, 10, 0)), "T.........");
  EXPECT_EQ(rows(Scrollbar(none, none, 10, 100, 10, 90)), ".........T");
  // 100 / 1000000 is 0, so the thumb is raised to one row; 500000 * 9 / 999990 then puts it at row
  // 4.
  EXPECT_EQ(rows(Scrollbar(none, none, 10, 1000000, 10, 500000)), "....T.....");
  EXPECT_EQ(rows(Scrollbar(none, none, 4, 8, 4, 2)), ".TT.");
}

}  // namespace
}  // namespace oru::ui::tui::common
