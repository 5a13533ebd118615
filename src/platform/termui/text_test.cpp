#include <gtest/gtest.h>

#include "platform/termui/ansi.h"
#include "platform/termui/cell.h"
#include "platform/termui/text.h"

namespace oru::platform::termui {
namespace {

TEST(TextTest, WidthCountsCellsNotBytesOrEscapes) {
  struct Case {
    std::string_view text;
    int width;
  } cases[] = {
      {"abc", 3},
      {"\x1b[1;31mred\x1b[0m", 3},
      {"\xe6\xbc\xa2\xe5\xad\x97", 4},  // two wide ideographs
      {"e\xcc\x81", 1},                 // e + combining acute: one cluster
      {"\xc2\xb1", 1},                  // ambiguous width counts one
      {"\xe2\x9d\xa4\xef\xb8\x8f", 2},  // heart with emoji presentation
      {"\x1b]8;;http://x\x07link\x1b]8;;\x07", 4},
      {"a\xffz", 3},  // invalid byte shows as U+FFFD
      {"\x07\x08", 0},
      {"x#\xef\xb8\x8f", 3},                   // the mark joins the ASCII before it
      {"\x1b[1mab\x1b[0me\xcc\x81\x1b[3", 3},  // a cut-off escape takes no cells
      {"\x1b[1;2$1mab", 4},                     // broken off: the rest is text
      {"\x1b[?25h\x1b[38:2::1:2:3mok", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(StringWidth(c.text), c.width) << c.text;
}

TEST(TextTest, TruncateCutAndWrapKeepEscapes) {
  EXPECT_EQ(Truncate("\x1b[1mhello\x1b[0m", 3, "."), "\x1b[1mhe.\x1b[0m");
  EXPECT_EQ(Truncate("ab", 5, "."), "ab");
  // A wide character that does not fit whole is left out.
  EXPECT_EQ(Truncate("a\xe6\xbc\xa2", 2), "a");
  EXPECT_EQ(Cut("\x1b[31mabcdef\x1b[0m", 2, 4), "\x1b[31mcd");
  EXPECT_EQ(Wrap("hello big world", 9), (std::vector<std::string>{"hello big", "world"}));
  EXPECT_EQ(Wrap("abcdefgh", 3), (std::vector<std::string>{"abc", "def", "gh"}));
  EXPECT_EQ(Wrap("\x1b[1mab cd\x1b[0m\nx", 3),
            (std::vector<std::string>{"\x1b[1mab", "cd\x1b[0m", "x"}));
}

// Lines that already fit come back whole; what Wrap drops or replaces stays dropped or
// replaced in them.
TEST(TextTest, WrapOfALineThatFits) {
  const struct {
    std::string text;
    int width;
    std::vector<std::string> lines;
  } cases[] = {
      {"", 4, {""}},
      {"abc", 3, {"abc"}},
      {"abcd", 3, {"abc", "d"}},
      {"\x1b[31mabc\x1b[0m", 3, {"\x1b[31mabc\x1b[0m"}},
      {"ab\tc", 4, {"abc"}},
      {"ab\n", 5, {"ab", ""}},
      {"a\x80" "b", 5, {"a\xef\xbf\xbd" "b"}},
      {"\xe6\xbc\xa2\xe5\xad\x97", 4, {"\xe6\xbc\xa2\xe5\xad\x97"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.text, c.width), c.lines) << c.text;
}

TEST(TextTest, StripEscapesLeavesNothingThatDrivesTheTerminal) {
  EXPECT_EQ(StripEscapes("a\x1b[2Jb\x1b]0;title\x07"
                         "c\x1bPq#0\x1b\\d\r\x9b"
                         "e\n"),
            "ab"
            "c"
            "d\xef\xbf\xbd"
            "e\n");
  EXPECT_EQ(StripEscapes("x\xc2\x9b"
                         "31m"),
            "x31m");  // C1 CSI in UTF-8 form
}

TEST(TokenizerTest, LimitsParametersAndStringData) {
  std::string csi = "\x1b[";
  for (int i = 0; i < 40; ++i) csi += "1;";
  csi += "m";
  Token tok;
  ASSERT_EQ(ScanToken(csi, true, tok), csi.size());
  EXPECT_EQ(tok.nparams, kMaxParams);
  std::string osc = "\x1b]52;c;" + std::string(100 * 1024, 'A') + "\x07";
  ASSERT_EQ(ScanToken(osc, true, tok), osc.size());
  EXPECT_EQ(tok.kind, TokenKind::kOsc);
  EXPECT_TRUE(tok.truncated);
  EXPECT_EQ(tok.data.size(), kMaxStringData);
  // Cut short: more may come.
  EXPECT_EQ(ScanToken("\x1b[1;", false, tok), 0u);
  EXPECT_EQ(ScanToken("\xe6\xbc", false, tok), 0u);
  EXPECT_EQ(ScanToken("\xe6\xbc", true, tok), 2u);
  EXPECT_EQ(tok.kind, TokenKind::kInvalid);
}

TEST(CellBufferTest, ReadsAndWritesSgrAndDropsOtherEscapes) {
  CellBuffer buf(20, 2);
  buf.SetContent(
      "\x1b[1;4;38;5;200;48;2;1;2;3mA\x1b[22;91mB\x1b[0m\x1b[2J\x1b]0;t\x07"
      "C\n"
      "\x1b[38:2::10:20:30;3;7;9;2mD");
  const Cell& a = buf.At(0, 0);
  EXPECT_EQ(a.style.attrs, kBold | kUnderline);
  EXPECT_EQ(a.style.fg, Color::Indexed(200));
  EXPECT_EQ(a.style.bg, Color::Rgb(1, 2, 3));
  EXPECT_EQ(buf.At(1, 0).style.fg, Color::Indexed(9));
  EXPECT_EQ(buf.At(1, 0).style.attrs, kUnderline);
  EXPECT_EQ(buf.At(2, 0).text, "C");
  EXPECT_EQ(buf.At(2, 0).style, Style{});
  const Cell& d = buf.At(0, 1);
  EXPECT_EQ(d.style.fg, Color::Rgb(10, 20, 30));
  EXPECT_EQ(d.style.attrs, kItalic | kReverse | kStrikethrough | kFaint);
  EXPECT_EQ(buf.Row(0), "\x1b[0;1;4;38;5;200;48;2;1;2;3mA\x1b[0;4;91;48;2;1;2;3mB\x1b[0mC");
  // What a row writes reads back to the same cells.
  CellBuffer again(20, 1);
  again.SetContent(buf.Row(1));
  EXPECT_EQ(again.At(0, 0), d);
}

TEST(CellBufferTest, WideCellsAndCutRows) {
  CellBuffer buf(5, 1);
  buf.SetContent(
      "a\xe6\xbc\xa2"
      "bcdef");
  EXPECT_EQ(buf.At(1, 0).width, 2);
  EXPECT_EQ(buf.At(2, 0).width, 0);
  EXPECT_EQ(buf.Row(0),
            "a\xe6\xbc\xa2"
            "bc");
  // A wide character overwritten on its right half loses its left half.
  buf.SetString(2, 0, "x");
  EXPECT_EQ(buf.Row(0), "a xbc");
}

}  // namespace
}  // namespace oru::platform::termui
