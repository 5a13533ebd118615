// The key help on the screen: /hotkeys as a system block and the header's hint line, drawn
// into a headless terminal and compared with golden screens.
#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/version.h"
#include "platform/termui/ansi.h"
#include "platform/termui/text.h"
#include "platform/termui/view.h"
#include "testkit/screen_golden.h"
#include "testkit/vterm_screen.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

namespace tu = platform::termui;
using testing::ModelFixture;

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// The model's whole frame on a terminal of its size, the build's version folded.
std::string ScreenOf(UIModel& m) {
  tu::FrameEncoder enc(m.width, m.height);
  testkit::VtermScreen vt(m.width, m.height);
  vt.Feed(enc.Encode(m.View()));
  return ReplaceAll(testkit::ScreenGolden(vt), base::kVersion, "{version}");
}

TEST(KeyHelpScreen, HotkeysAndHeaderGoldens) {
  struct Case {
    int cols, rows;
  } cases[] = {{100, 50}, {60, 40}};
  for (const auto& c : cases) {
    const std::string name = fmt::format("hotkeys_{}x{}.txt", c.cols, c.rows);
    SCOPED_TRACE(name);
    ModelFixture f;
    f.Feed(tu::WindowSizeMsg{c.cols, c.rows});
    ASSERT_EQ(f.m->width, c.cols);
    (void)testing::Run(f.m->HandleSlashCommand("/hotkeys"));
    const std::string got = ScreenOf(*f.m);
    EXPECT_EQ(got, testkit::Golden(std::string(ORU_TUI_TESTDATA) + "/" + name, got));
  }
}

TEST(KeyHelpScreen, HotkeysFollowsTheWidth) {
  ModelFixture f;
  f.m->width = 100;
  (void)testing::Run(f.m->HandleSlashCommand("/help"));
  const std::string wide = tu::StripEscapes(f.m->timeline.blocks.back().content);
  // The transcript is 96 cells wide: Global and Editor fit in its 92, Chat gives way to the tail.
  EXPECT_NE(
      wide.find("\n  ctrl+d       quit                enter       send                   …\n"),
      std::string::npos)
      << wide;
  EXPECT_EQ(wide.find("deliverables"), std::string::npos);
  EXPECT_NE(wide.find("\nTyped entry points\n  /                command menu\n"),
            std::string::npos);
  f.m->width = 20;  // never narrower than 40
  (void)testing::Run(f.m->HandleSlashCommand("/keys"));
  const std::string narrow = tu::StripEscapes(f.m->timeline.blocks.back().content);
  EXPECT_TRUE(narrow.starts_with("Keyboard shortcuts\n  ctrl+d       quit              …\n"))
      << narrow;
  for (auto line : base::ascii::Split(narrow, '\n')) EXPECT_LE(tu::StringWidth(line), 42) << line;
  EXPECT_NE(narrow.find("\n  !!               shell command, kept ou…"), std::string::npos)
      << narrow;
}

}  // namespace
}  // namespace oru::ui::tui
