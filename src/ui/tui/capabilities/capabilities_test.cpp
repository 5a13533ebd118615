/*
 * Checks the terminal probe in both directions: the bytes sent for a given environment, and the
 * state left once replies arrive. Outgoing text is compared byte for byte, so the order of the
 * queries counts. Replies run as raw bytes through the decoder into Update, and an earlier state
 * can be passed along to show which fields a later reply resets. OSC 99 detection is also tested
 * alone, on text that skips the decoder.
 */
#include "ui/tui/capabilities/capabilities.h"

#include <gtest/gtest.h>

#include "platform/termui/decoder.h"

namespace oru::ui::tui::capabilities {
namespace {

namespace termui = platform::termui;

// Sent in all the cases below, even where the version, pixel size and graphics queries are held
// back.
const std::string kBase = "\x1b[c\x1b[?4m\x1b[?1004$p\x1b]99;i=oru-osc99-query:p=?;\x07";
const std::string kKitty = "\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\";

// The burst, and the kitty query asked once more when it got no answer (inside tmux only).
TEST(Capabilities, QueryBurst) {
  // The kitty query in tmux's passthrough wrapper: each ESC inside is doubled, and the final ESC
  // backslash closes the wrapper, not the query.
  const std::string tmux_kitty =
      "\x1bPtmux;\x1b\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\x1b\\\x1b\\";
  struct Case {
    std::vector<std::string> env;
    std::string want;
    std::string again;
  };
  // Over SSH the short burst is used even inside tmux, and then nothing is asked again. Keys must
  // match whole, so TMUXX and XTMUX do not count as tmux.
  std::vector<Case> cases = {
      {{}, kBase + "\x1b[>q\x1b[14t" + kKitty, ""},
      {{"TERM_PROGRAM=Apple_Terminal"}, kBase, ""},
      {{"TERM_PROGRAM=Apple_Terminal", "SSH_TTY=/dev/pts/1", "TERM=xterm-kitty"}, kBase, ""},
      {{"SSH_TTY=/dev/pts/1", "TERM=xterm-256color"}, kBase, ""},
      {{"SSH_TTY=", "TERM=xterm-kitty"}, kBase + "\x1b[>q\x1b[14t" + kKitty, ""},
      {{"SSH_TTY=x"}, kBase, ""},
      // The last entry for a key wins.
      {{"TERM_PROGRAM=Apple", "TERM_PROGRAM=iTerm"}, kBase + "\x1b[>q\x1b[14t" + kKitty, ""},
      {{"TMUX=/tmp/tmux-0/default,1,0"}, kBase + "\x1b[>q\x1b[14t" + tmux_kitty, tmux_kitty},
      {{"TMUX=/tmp/tmux-0/default,1,0", "SSH_TTY=x"}, kBase, ""},
      {{"TMUXX=1", "XTMUX=1"}, kBase + "\x1b[>q\x1b[14t" + kKitty, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryBytes(c.env), c.want) << testing::PrintToString(c.env);
    EXPECT_EQ(KittyQueryAgain(c.env), c.again) << testing::PrintToString(c.env);
  }
}

// The terminal's answers, fed through the real input decoder as they would arrive.
Capabilities Fold(std::string_view bytes, Capabilities c = {}) {
  // Flush hands over what the decoder may still hold at the end of the input. c is taken by value,
  // so nesting one Fold in another chains replies.
  termui::Decoder d;
  auto emit = [&](termui::Msg m) { c.Update(m); };
  d.Feed(bytes, emit);
  d.Flush(emit);
  return c;
}

TEST(Capabilities, AnswersFoldIn) {
  // A reported 2 means the mode is known but switched off, which still counts as support; 0 means
  // the terminal does not know it.
  EXPECT_TRUE(Fold("\x1b[?1004;2$y").ReportFocusEvents);
  EXPECT_FALSE(Fold("\x1b[?1004;0$y", Fold("\x1b[?1004;1$y")).ReportFocusEvents);
  EXPECT_FALSE(Fold("\x1b[?2004;1$y").ReportFocusEvents);
  EXPECT_FALSE(Fold("\x1b[1004;1$y").ReportFocusEvents);  // an ANSI mode, not the DEC one
  EXPECT_FALSE(Fold("\x1b[?62;22c").SixelGraphics);
  EXPECT_TRUE(Fold("\x1b[?62;4;22c").SixelGraphics);
  EXPECT_TRUE(Fold("\x1b[?62;22c", Fold("\x1b[?62;4c")).SixelGraphics);  // only ever turns true
  EXPECT_TRUE(Fold("\x1b_Gi=31;OK\x1b\\").KittyGraphics);
  EXPECT_EQ(Fold("\x1bP>|kitty(0.31)\x1b\\").TerminalVersion, "kitty(0.31)");
  EXPECT_TRUE(Fold("\x1b[?1u").KeyboardEnhancements);
  EXPECT_FALSE(Fold("\x1b[?0u", Fold("\x1b[?1u")).KeyboardEnhancements);
  // This reply gives the height before the width.
  auto px = Fold("\x1b[4;600;812t");
  EXPECT_EQ(px.PixelX, 812);
  EXPECT_EQ(px.PixelY, 600);
  // Zero rows cannot be divided by, so the cell size stays (0, 0).
  px.Update(termui::WindowSizeMsg{80, 0});
  EXPECT_EQ(px.CellSize(), (std::pair<int, int>{0, 0}));
  px.Update(termui::WindowSizeMsg{80, 24});
  // 812 / 80 = 10.15 is cut to 10, and 600 / 24 = 25.
  EXPECT_EQ(px.CellSize(), (std::pair<int, int>{10, 25}));
  Capabilities c;
  c.Update(termui::ColorProfileMsg{termui::Profile::kTrueColor});
  c.Update(termui::EnvironmentMsg{{"A=1"}});
  c.Update(termui::KeyMsg{});
  EXPECT_TRUE(c.SupportsTrueColor());
  EXPECT_EQ(c.Env, std::vector<std::string>{"A=1"});
  c.Update(termui::ColorProfileMsg{termui::Profile::kAnsi256});
  EXPECT_FALSE(c.SupportsTrueColor());
  // OSC 99 answers through the decoder and as a reply message of their own.
  EXPECT_TRUE(Fold("\x1b]99;i=oru-osc99-query:p=?;p=body,title\x1b\\").OSC99Notifications);
  EXPECT_FALSE(Fold("\x1b]99;i=oru-osc99-query:p=?;p=body\x07").OSC99Notifications);
  c.Update(OSC99Reply{"\x1b]99;i=oru-osc99-query:p=?;a=x:p=title\x07"});
  EXPECT_TRUE(c.OSC99Notifications);
}

TEST(Capabilities, OSC99Detection) {
  struct Case {
    std::string text;
    bool want;
  };
  // The reply must echo both the id and p=?, in either order, and list title under the key p
  // itself, so xp=title does not count.
  std::vector<Case> cases = {
      {"\x1b]99;i=oru-osc99-query:p=?;p=body,title\x07", true},
      {"\x1b]99;p=?:i=oru-osc99-query;w=1:p=title\x1b\\", true},
      {"\x1b]99;99;i=oru-osc99-query:p=?;p=title\x07", true},
      {"\x1b]99;i=oru-osc99-query:p=?;p=body\x07", false},
      {"\x1b]99;i=other:p=?;p=title\x07", false},
      {"\x1b]99;i=oru-osc99-query;p=title\x07", false},
      {"\x1b]99;i=oru-osc99-query:p=?\x07", false},
      {"\x1b]98;i=oru-osc99-query:p=?;p=title\x07", false},
      {"\x1b]99;i=oru-osc99-query:p=?;ptitle:xp=title\x07", false},
      {"\x1b]99;i=oru-osc99-query:p=?;p=title", false},  // cut off
      // A later answer replaces an earlier one.
      {"\x1b]99;i=oru-osc99-query:p=?;p=title\x07\x1b]99;i=oru-osc99-query:p=?;p=body\x07", false},
      {"noise\x1b[31m\x1b]99;i=oru-osc99-query:p=?;p=title\x07", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectOSC99Support(c.text), c.want) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace oru::ui::tui::capabilities
