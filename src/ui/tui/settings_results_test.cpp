/*
 * Checks where the outcomes of settings writes and slash commands show up in the model. Each case
 * sends one message through Update and then looks at the config, timeline, menu or error.
 */
#include "ui/tui/settings_results.h"

#include <gtest/gtest.h>

#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;

TEST(SettingsResultsTest, AppliedSettingsConfirmInTheMenuOrTheTranscript) {
  ModelFixture f;
  SettingsSnapshot s;
  s.theme = "light";
  f.m->Update(SettingsMsg{s, std::nullopt, true});
  EXPECT_EQ(f.m->config.theme, "light");
  EXPECT_EQ(f.m->timeline.blocks.back().content, "✓ Settings updated");
  // With a menu open the confirmation must go to its top frame, so the block count has to stay the
  // same.
  size_t blocks = f.m->timeline.blocks.size();
  f.m->menu.Push(MenuFrame{"settings", ""});
  f.m->Update(SettingsMsg{s, std::nullopt, true});
  EXPECT_EQ(f.m->menu.frames.back().notice, "✓ Settings updated");
  EXPECT_EQ(f.m->timeline.blocks.size(), blocks);
}

TEST(SettingsResultsTest, SlashResults) {
  ModelFixture f;
  SlashResult r;
  r.message = "Exported";
  f.m->Update(SlashResultMsg{r, std::nullopt});
  EXPECT_EQ(f.m->timeline.blocks.back().content, "Exported");

  // A session switch keeps the message back until the new history is shown.
  st::RuntimeProjection p;
  p.session_id = st::SessionID("ses_new");
  // A projection in the result is what makes it a session switch; the timeline is emptied and the
  // message waits in pending_notice.
  r.projection = std::make_shared<st::RuntimeProjection>(p);
  r.message = "Forked";
  f.m->Update(SlashResultMsg{r, std::nullopt});
  EXPECT_EQ(f.m->projection.session_id, st::SessionID("ses_new"));
  EXPECT_EQ(f.m->pending_notice, "Forked");
  EXPECT_TRUE(f.m->timeline.blocks.empty());

  SlashResult bad;
  SettingsSnapshot s;
  s.theme = "light";
  bad.settings = std::make_shared<SettingsSnapshot>(s);
  // Settings that come along with an error are still adopted, and the error is kept too.
  f.m->Update(SlashResultMsg{bad, base::Error::New("export failed")});
  EXPECT_EQ(f.m->last_error->Message(), "export failed");
  EXPECT_EQ(f.m->config.theme, "light");
}

}  // namespace
}  // namespace oru::ui::tui
