#include "testkit/vterm_screen.h"

#include <gtest/gtest.h>

namespace oru::testkit {
namespace {

// Application program commands are ignored as a terminal that does not speak them would, even
// when a write ends inside one; other escapes still work.
TEST(VtermScreen, ApplicationProgramCommandsAreIgnored) {
  VtermScreen s(40, 3);
  s.Feed("a\x1b_Gi=31,a=q;AAAA\x1b\\b");
  s.Feed("c\x1b_Gi=1;");
  s.Feed("AA\x1b");
  s.Feed("\\d\x1b");
  s.Feed("[1mE");
  EXPECT_EQ(s.Row(0), "abcdE");
  EXPECT_TRUE(s.Cell(4, 0).bold);
}

// A character cut by the end of a write, after any of its bytes, shows whole.
TEST(VtermScreen, CharactersCutBetweenWritesShowWhole) {
  const std::string text = "x\xe3\x81\x82y\xf0\x9f\x98\x80z\xc3\xa9";  // xあy😀zé
  for (size_t cut = 1; cut < text.size(); ++cut) {
    VtermScreen s(40, 3);
    s.Feed(text.substr(0, cut));
    s.Feed(text.substr(cut));
    EXPECT_EQ(s.Row(0), "x\xe3\x81\x82y\xf0\x9f\x98\x80z\xc3\xa9") << "cut at " << cut;
  }
}

// A frame handed over in parts shows only once its synchronized update ends, however the
// writes cut it, marks included.
TEST(VtermScreen, SynchronizedUpdatesShowWhole) {
  const std::string frame =
      "\x1b[?2026h\x1b[H\x1b[2Jnew top\r\n\x1b[1mnew bottom\x1b]0;after\x07\x1b[?25l\x1b[?2026l";
  for (size_t cut = 1; cut < frame.size(); ++cut) {
    VtermScreen s(20, 3);
    s.Feed("old top\r\nold bottom\x1b]0;before\x07");
    s.Feed(frame.substr(0, cut));
    EXPECT_EQ(s.Text(), "old top\nold bottom\n") << "cut at " << cut;
    EXPECT_FALSE(s.Cell(0, 1).bold) << "cut at " << cut;
    EXPECT_EQ(s.Title(), "before") << "cut at " << cut;
    EXPECT_TRUE(s.CursorVisible()) << "cut at " << cut;
    EXPECT_EQ(s.CursorCol(), 10) << "cut at " << cut;
    s.Feed(frame.substr(cut));
    EXPECT_EQ(s.Text(), "new top\nnew bottom\n") << "cut at " << cut;
    EXPECT_TRUE(s.Cell(0, 1).bold) << "cut at " << cut;
    EXPECT_EQ(s.Title(), "after") << "cut at " << cut;
    EXPECT_FALSE(s.CursorVisible()) << "cut at " << cut;
  }
}

// An update that does not end shows as it stands once the hold time is over; the terminal
// answers queries inside an update at once.
TEST(VtermScreen, UnendedUpdateShowsAfterTheHold) {
  VtermScreen s(20, 2);
  s.Feed("old\x1b[?2026h\rnew\x1b[6n");
  EXPECT_EQ(s.Row(0), "old");
  EXPECT_EQ(s.TakeReplies(), "\x1b[1;4R");
  s.SetSyncHold(std::chrono::milliseconds(0));
  EXPECT_EQ(s.Row(0), "new");
  s.Feed("\x1b[?2026l\x1b[?2026h\rnext\x1b[?2026l");
  EXPECT_EQ(s.Row(0), "next");
}

}  // namespace
}  // namespace oru::testkit
