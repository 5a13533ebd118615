#include "platform/termui/view.h"

#include <gtest/gtest.h>

#include "testkit/vterm_screen.h"

namespace oru::platform::termui {
namespace {

size_t Count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t i = s.find(what); i != std::string_view::npos; i = s.find(what, i + 1)) ++n;
  return n;
}

TEST(FrameEncoderTest, OneChangedRowRewritesOnlyThatRow) {
  FrameEncoder enc(20, 5);
  testkit::VtermScreen term(20, 5);
  View v;
  v.alt_screen = true;
  v.content = "first\nsecond\nthird";
  term.Feed(enc.Encode(v));
  EXPECT_TRUE(term.AltScreen());
  EXPECT_EQ(term.Text(), "first\nsecond\nthird\n\n");

  v.content = "first\n\x1b[1mSECOND\x1b[0m\nthird";
  std::string out = enc.Encode(v);
  EXPECT_EQ(Count(out, ";1H"), 1u) << out;
  EXPECT_NE(out.find("\x1b[2;1H"), std::string::npos);
  term.Feed(out);
  EXPECT_EQ(term.Text(), "first\nSECOND\nthird\n\n");
  EXPECT_TRUE(term.Cell(0, 1).bold);
  EXPECT_FALSE(term.Cell(0, 2).bold);

  // Nothing changed: nothing written.
  EXPECT_EQ(enc.Encode(v), "");
  // A shorter row clears what the old one left.
  v.content = "first\nS\nthird";
  term.Feed(enc.Encode(v));
  EXPECT_EQ(term.Row(1), "S");
}

// A style left open runs on into the rows below: a row whose text stays the same is drawn again
// when the style it starts in changes, and after a resize.
TEST(FrameEncoderTest, RowsFollowTheStyleFromAbove) {
  FrameEncoder enc(20, 4);
  testkit::VtermScreen term(20, 4);
  View v;
  v.content = "\x1b[1mtop\nmiddle\nlast";
  term.Feed(enc.Encode(v));
  EXPECT_TRUE(term.Cell(0, 1).bold);
  EXPECT_TRUE(term.Cell(0, 2).bold);
  v.content = "top\nmiddle\nlast";
  term.Feed(enc.Encode(v));
  EXPECT_FALSE(term.Cell(0, 1).bold);
  EXPECT_FALSE(term.Cell(0, 2).bold);
  v.content = "top\n\x1b[1mmiddle\nlast";
  term.Feed(enc.Encode(v));
  EXPECT_FALSE(term.Cell(0, 0).bold);
  EXPECT_TRUE(term.Cell(0, 2).bold);
  testkit::VtermScreen wide(30, 4);
  enc.Resize(30, 4);
  wide.Feed(enc.Encode(v));
  EXPECT_EQ(wide.Text(), "top\nmiddle\nlast\n");
  EXPECT_TRUE(wide.Cell(0, 2).bold);
}

TEST(FrameEncoderTest, WideAndCombiningCellsLandWhereTheTerminalPutsThem) {
  FrameEncoder enc(10, 3);
  testkit::VtermScreen term(10, 3);
  View v;
  v.content =
      "a\xe6\xbc\xa2"
      "b\ne\xcc\x81x\n\xe6\xbc\xa2\xe6\xbc\xa2\xe6\xbc\xa2\xe6\xbc\xa2\xe6\xbc\xa2\xe6\xbc\xa2";
  v.cursor = Cursor{.x = 3, .y = 1};
  v.window_title = "t\x1b]0;evil\x07itle";
  term.Feed(enc.Encode(v));
  EXPECT_EQ(term.Cell(1, 0).text, "\xe6\xbc\xa2");
  EXPECT_EQ(term.Cell(1, 0).width, 2);
  EXPECT_EQ(term.Cell(3, 0).text, "b");
  EXPECT_EQ(term.Cell(0, 1).text, "e\xcc\x81");
  EXPECT_EQ(term.Cell(1, 1).text, "x");
  // Five wide characters fill the ten columns; the sixth is cut.
  EXPECT_EQ(term.Row(2), "\xe6\xbc\xa2\xe6\xbc\xa2\xe6\xbc\xa2\xe6\xbc\xa2\xe6\xbc\xa2");
  EXPECT_EQ(term.CursorRow(), 1);
  EXPECT_EQ(term.CursorCol(), 3);
  EXPECT_TRUE(term.CursorVisible());
  EXPECT_EQ(term.Title(), "title");

  // Replacing a wide character by narrow ones leaves no half behind.
  v.content = "abcd\ne\xcc\x81x";
  term.Feed(enc.Encode(v));
  EXPECT_EQ(term.Row(0), "abcd");
  EXPECT_EQ(term.Row(2), "");
}

TEST(FrameEncoderTest, RestoreLeavesEveryMode) {
  FrameEncoder enc(10, 3);
  testkit::VtermScreen term(10, 3);
  View v;
  v.alt_screen = true;
  v.mouse_mode = MouseMode::kCellMotion;
  v.report_focus = true;
  v.content = "x";
  std::string out = enc.Encode(v);
  EXPECT_NE(out.find("\x1b[?1002h"), std::string::npos);
  EXPECT_NE(out.find("\x1b[?1006h"), std::string::npos);
  EXPECT_NE(out.find("\x1b[?1004h"), std::string::npos);
  EXPECT_NE(out.find("\x1b[?2004h"), std::string::npos);
  term.Feed(out);
  EXPECT_FALSE(term.CursorVisible());
  std::string restore = enc.Restore();
  for (auto seq :
       {"\x1b[?1002l", "\x1b[?1006l", "\x1b[?1004l", "\x1b[?2004l", "\x1b[?1049l", "\x1b[?25h"}) {
    EXPECT_NE(restore.find(seq), std::string::npos) << seq;
  }
  term.Feed(restore);
  EXPECT_FALSE(term.AltScreen());
  EXPECT_TRUE(term.CursorVisible());
  // After a release the next frame sets everything again and draws whole.
  out = enc.Encode(v);
  EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(out.find("\x1b[1;1H"), std::string::npos);
}

}  // namespace
}  // namespace oru::platform::termui
