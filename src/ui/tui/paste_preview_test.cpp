/*
 * Drives the paste preview through key and paste messages: first with nothing to show, then with a
 * paste longer than the preview's limit. The same fixture is kept throughout, so each step builds
 * on the composer state left by the one before.
 */
#include <gtest/gtest.h>

#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

TEST(PastePreviewTest, OpensAtThePlaceholderAndCapsLines) {
  testing::ModelFixture f;
  f.Key("p", platform::termui::kModAlt);
  EXPECT_EQ(f.m->toast_text, "No pasted block at the cursor");
  EXPECT_EQ(f.m->modal, "none");

  std::string big;
  for (int i = 1; i <= 405; ++i) big += "line " + std::to_string(i) + "\n";
  f.Feed(platform::termui::PasteMsg{big});
  ASSERT_FALSE(f.m->composer.pastes.empty());
  f.Key("p", platform::termui::kModAlt);  // the cursor sits right after the placeholder
  ASSERT_EQ(f.m->modal, "paste_preview");
  std::string body = f.m->PastePreviewBody(6);
  // 405 newlines split the text into 406 lines, the last one empty.
  EXPECT_TRUE(body.starts_with("406 lines · " + std::to_string(big.size()) + " bytes\n\nline 1\n"));
  EXPECT_TRUE(body.ends_with("\nline …\n… 6 more lines (the preview stops at 400)")) << body.substr(body.size() - 80);
  f.m->composer.pastes.clear();
  EXPECT_EQ(f.m->PastePreviewBody(80), "This pasted block is no longer available.");
}

}  // namespace
}  // namespace oru::ui::tui
