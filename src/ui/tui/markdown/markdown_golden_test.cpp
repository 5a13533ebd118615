/*
 * Renders one answer that mixes most block kinds at a narrow and a wide width and compares each
 * screen text with a stored file. The layouts are thus checked as a whole, not rule by rule.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testkit/screen_golden.h"
#include "ui/tui/markdown/renderer.h"
#include "ui/tui/styles/styles.h"

namespace oru::ui::tui::markdown {
namespace {

// The quoted sentence is 65 characters long, so it wraps at width 40 and stays on one line at 100.
const char kAnswer[] =
    "# Result\n\n"
    "The change touches **three** files, keeps `Render` pure and drops the *old* ~~cache~~ path; see "
    "[the notes](https://example.org/notes) for the reasons.\n\n"
    "- first point about the design\n- second point with *emphasis*\n  - a nested point\n- [x] a finished task\n\n"
    "1. build\n2. test\n\n"
    "> Quoted advice that runs long enough to wrap at the narrow width.\n\n"
    "| file | lines | note |\n|---|--:|---|\n| a.cpp | 12 | new |\n| b.cpp | 40 | changed |\n\n"
    "```cpp\nint Sum(const std::vector<int>& v) {\n  int total = 0;  // running\n"
    "  for (int x : v) total += x * 2;\n  return total;\n}\n```\n\n"
    "## Next\n\nThat is all.\n";

TEST(Markdown, GoldenScreens) {
  auto st = styles::New(styles::DarkPalette());
  for (int width : {40, 100}) {
    std::string name = fmt::format("answer_{}.txt", width);
    // Names the width at fault when an assertion in the loop fails.
    SCOPED_TRACE(name);
    auto r = NewRenderer(width, true, st.Markdown, "oru");
    ASSERT_TRUE(r);
    std::string got = testkit::TextGolden(r->Render(kAnswer), width);
    // The file name carries the width, so each width has its own expected text.
    EXPECT_EQ(got, testkit::Golden(std::string(ORU_MARKDOWN_TESTDATA) + "/" + name, got));
  }
}

}  // namespace
}  // namespace oru::ui::tui::markdown
