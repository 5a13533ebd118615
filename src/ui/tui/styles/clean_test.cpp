#include "ui/tui/styles/clean.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace oru::ui::tui::styles {
namespace {

TEST(Clean, SimulateCarriageReturns) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"10%\r50%\r100%\ndone", "100%\ndone"},
                                         {"abc\rxy", "xy"},
                                         {"a\r\nb", "b"},
                                         {"plain\n", "plain\n"},
                                         {"x\r\n", ""}}) {
    EXPECT_EQ(SimulateCarriageReturns(c.in), c.want) << c.in;
  }
}

TEST(Clean, StripCursorControl) {
  struct Case {
    std::string in, want;
  };
  const std::string link = "\x1b]8;;http://x\x1b\\go\x1b]8;;\x1b\\";
  for (const auto& c : std::vector<Case>{
           {"a\x1b[2Jb\x1b[10;5Hc\x1b[?25ld\x1b" "7e", "abcde"},
           {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},
           {link, link},
           {"\x1b[2 qx", "\x1b[2 qx"},
           // Output may not set the title or the clipboard, nor hide a payload in DCS or APC.
           {"a\x1b]0;evil title\x07" "b\x1b]52;c;aGk=\x1b\\c", "abc"},
           {"a\x1bPq#0;2\x1b\\b\x1b_Gf=1\x1b\\c\x1b^pm\x1b\\d\x1bXsos\x1b\\e", "abcde"},
           // A C1 CSI written as UTF-8 would start a sequence in some terminals.
           {"a\xc2\x9b" "2Jb", "a2Jb"},
           {"50%\r\x1b[K100%", "100%"},
       }) {
    EXPECT_EQ(StripCursorControl(c.in), c.want) << c.in;
  }
}

TEST(Clean, StripANSI) {
  EXPECT_EQ(StripANSI("\x1b[1;31mbold\x1b[0m\ttab\r\n\x1b]0;t\x07x"), "bold\ttab\r\nx");
  EXPECT_EQ(StripANSI("bad \xff byte"), "bad \xef\xbf\xbd byte");
  EXPECT_EQ(StripANSI("c1 \xc2\x9d" "0;t\xc2\x9c end"), "c1 0;t end");
  EXPECT_EQ(StripANSI("lone \x1b"), "lone ");
  EXPECT_EQ(StripANSI("h\xc3\xa9"), "h\xc3\xa9");
}

TEST(Clean, RemapANSI16) {
  const auto& t = ArtifactPalette();
  EXPECT_EQ(RemapANSI16("\x1b[1;31mx", t), "\x1b[1;38;2;204;102;102mx");
  EXPECT_EQ(RemapANSI16("\x1b[102m", t), "\x1b[48;2;185;202;74m");
  EXPECT_EQ(RemapANSI16("\x1b[38;5;1m", t), "\x1b[38;5;1m");
  EXPECT_EQ(RemapANSI16("\x1b[38:2:1:2:3;39m", t), "\x1b[38;2;1;2;3;39m");
  EXPECT_EQ(RemapANSI16("\x1b[;4m", t), "\x1b[0;4m");
  EXPECT_EQ(RemapANSI16("no escapes", t), "no escapes");
  // Repeated and interleaved SGRs, past the number remembered, each keep their own rewrite.
  std::string in, want;
  for (int round = 0; round < 2; ++round) {
    for (int c = 0; c < 20; ++c) {
      in += fmt::format("\x1b[{}m{}\x1b[0m", 90 + c % 8, c);
      want += fmt::format("\x1b[38;2;{};{};{}m{}\x1b[0m", t[8 + c % 8].r, t[8 + c % 8].g,
                          t[8 + c % 8].b, c);
      in += fmt::format("\x1b[1;{}m|", 200 + c);
      want += fmt::format("\x1b[1;{}m|", 200 + c);
    }
  }
  EXPECT_EQ(RemapANSI16(in, t), want);
}

TEST(Clean, PaintBackground) {
  platform::termui::Rgb c{1, 2, 3};
  const std::string bg = "\x1b[48;2;1;2;3m";
  EXPECT_EQ(PaintBackground("x\x1b[0my", c), bg + "x\x1b[0m" + bg + "y");
  EXPECT_EQ(PaintBackground("x\x1b[0m\x1b[48;5;2my", c), bg + "x\x1b[0m\x1b[48;5;2my");
  EXPECT_EQ(PaintBackground("x\x1b[41my\x1b[49mz", c), bg + "x\x1b[41my\x1b[49m" + bg + "z");
  // A colour component of 48 is not a background code.
  EXPECT_EQ(PaintBackground("\x1b[38;2;48;0;0mx", c), "\x1b[38;2;48;0;0m" + bg + "x");
  EXPECT_EQ(PaintBackground("a\x1b[1m\nb", c), bg + "a\x1b[1m\n" + bg + "b");
  EXPECT_EQ(PaintBackground("x\x1b[0my", std::nullopt), "x\x1b[0my");
  EXPECT_EQ(PaintBackground("plain", c), "plain");
}

// The scan for escapes reads sixteen bytes at a time: each one is found at every offset within
// and across those blocks, and in the bytes left over at the end.
TEST(Clean, EscapesAtEveryOffset) {
  const auto& t = ArtifactPalette();
  const platform::termui::Rgb c{1, 2, 3};
  const std::string bg = "\x1b[48;2;1;2;3m";
  for (size_t n = 0; n < 40; ++n) {
    const std::string p(n, 'p');
    const std::string painted = n ? bg + p : "";
    EXPECT_EQ(StripCursorControl(p + "\x1b[2J" + p + "\x1b]0;t\x07" + p + "\xc2\x9bx"), p + p + p + "x")
        << n;
    EXPECT_EQ(StripANSI(p + "\x1b[1m" + p + "\xc3\xa9\xff" + p), p + p + "\xc3\xa9\xef\xbf\xbd" + p)
        << n;
    EXPECT_EQ(RemapANSI16(p + "\x1b[31m" + p, t), p + "\x1b[38;2;204;102;102m" + p) << n;
    EXPECT_EQ(PaintBackground(p + "\x1b[0m" + p + "\n" + p, c),
              painted + "\x1b[0m" + painted + "\n" + painted)
        << n;
  }
}

}  // namespace
}  // namespace oru::ui::tui::styles
