#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testkit/screen_golden.h"
#include "ui/tui/logo/logo.h"

namespace oru::ui::tui::logo {
namespace {

// Narrowest, first width with the full stretch, and a common terminal.
TEST(Wordmark, GoldenScreens) {
  auto st = styles::New(styles::DarkPalette());
  for (int width : {39, 52, 80}) {
    std::string name = fmt::format("wordmark_{}.txt", width);
    SCOPED_TRACE(name);
    std::string got = testkit::TextGolden(Render(width, {"(◕‿◕) halvorn", "v1.2.3", st.Logo}), width);
    EXPECT_EQ(got, testkit::Golden(std::string(ORU_LOGO_TESTDATA) + "/" + name, got));
  }
}

}  // namespace
}  // namespace oru::ui::tui::logo
