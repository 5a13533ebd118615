#include "testkit/screen_golden.h"

#include <gtest/gtest.h>

namespace oru::testkit {
namespace {

// Runs carry the background's colour as they carry the foreground's, so that two runs differing
// only in background are told apart; the default background adds nothing.
TEST(ScreenGolden, RunsNameTheBackgroundColour) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"\x1b[48;2;1;2;3mab\x1b[0mc", "|abc\n  0-1 bg=#010203\n"},
      {"\x1b[48;5;236mab\x1b[48;5;238mcd", "|abcd\n  0-1 bg=#2c2c2c\n  2-3 bg=#424242\n"},
      {"\x1b[38;2;9;9;9;48;2;1;1;1;1ma", "|a\n  0-0 fg=#090909 bg=#010101 bold\n"},
      {"\x1b[38;2;9;9;9ma\x1b[49mb", "|ab\n  0-1 fg=#090909\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    VtermScreen s(4, 2);
    s.Feed(c.text);
    EXPECT_EQ(ScreenGolden(s), c.want);
  }
}

}  // namespace
}  // namespace oru::testkit
