/*
 * Renders one small Go change in the unified view at 80 cells and in the split view at 120, and
 * compares each with a stored screen, so an unintended change of layout shows up.
 */
#include <gtest/gtest.h>

#include "testkit/screen_golden.h"
#include "ui/tui/diff/view.h"

namespace oru::ui::tui::diff {
namespace {

// The texts differ in two changed lines and one added line, so the split view has both paired
// insertions and one without a partner.
const char kBefore[] =
    "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(\"hello\")\n\tx := 1\n\treturn\n}\n";
const char kAfter[] =
    "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(\"hello, world\")\n\tx := 2\n\ty := x * 3\n"
    "\treturn\n}\n";

// The unified and split views of one Go change, as the chat draws an edit.
TEST(DiffView, GoldenScreens) {
  auto st = styles::New(styles::DarkPalette());
  struct Case {
    std::string name;
    bool split;
    int width;
  } cases[] = {{"unified_80.txt", false, 80}, {"split_120.txt", true, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Diff d;
    d.SetStyle(PaletteStyle(st.palette))
        .ChromaStyle(st.ChromaTheme())
        .Width(c.width)
        .Split(c.split)
        .FileName("main.go")
        .Before("main.go", kBefore)
        .After("main.go", kAfter);
    std::string got = testkit::TextGolden(d.String(), c.width);
    EXPECT_EQ(got, testkit::Golden(std::string(ORU_DIFF_TESTDATA) + "/" + c.name, got));
  }
}

}  // namespace
}  // namespace oru::ui::tui::diff
