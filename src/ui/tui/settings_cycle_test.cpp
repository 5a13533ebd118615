/*
 * Checks the patch that cycling a settings row yields, one key at a time, and the refusal to reach
 * full access by cycling. Rows are built by hand from key, current value and list of values; for
 * most keys the step starts from the config, for the execution preset from the row.
 */
#include <gtest/gtest.h>

#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;

TEST(SettingsCycleTest, NextValues) {
  ModelFixture f;
  auto& c = f.m->config;
  c.motion = "";
  // Unknown, so it is taken as "default" and the step leads to "always".
  c.scrollbar = "weird";
  c.notifications = "disabled";
  c.send_key = "ctrl+enter";
  c.steering_mode = "";
  c.search_mode = "parallel";
  c.timestamps = true;
  auto patch = [&](std::string key) { return f.m->SettingsCyclePatch({key, "", {}}); };
  EXPECT_EQ(patch("motion")->motion, "reduced");
  EXPECT_EQ(patch("scrollbar")->scrollbar, "always");
  EXPECT_EQ(patch("notifications")->notifications, "auto");  // wraps to the first
  EXPECT_EQ(patch("send_key")->send_key, "enter");
  EXPECT_EQ(patch("steering_mode")->steering_mode, "all");
  EXPECT_EQ(patch("mode")->search_mode, "priority");
  // An unset optional doesn't equal false, so this also proves that the field is present in the
  // patch.
  EXPECT_EQ(patch("timestamps")->timestamps, false);
  EXPECT_FALSE(patch("nonsense"));
  // One field only.
  auto only = patch("motion");
  EXPECT_FALSE(only->scrollbar || only->mouse || only->timestamps);

  f.m->screen.transcript.has_selection = true;
  f.m->mouse_enabled = true;
  EXPECT_EQ(patch("mouse")->mouse, false);
  EXPECT_FALSE(f.m->mouse_enabled);
  EXPECT_FALSE(f.m->screen.transcript.has_selection);
}

TEST(SettingsCycleTest, FullAccessNeedsItsConfirmation) {
  ModelFixture f;
  std::vector<std::string> presets = {"ask", "auto-approve", "full-access"};
  f.m->config.execution_preset = "auto-approve";
  // The step from "auto-approve" would be "full-access", which is not in force yet, so no patch
  // comes back.
  EXPECT_FALSE(f.m->SettingsCyclePatch({"execution_preset", "auto-approve", presets}));
  EXPECT_EQ(f.m->SettingsCyclePatch({"execution_preset", "ask", presets})->execution_preset,
            "auto-approve");
  // The workspace preset now makes full access the one in force, so stepping onto it is allowed
  // although the general preset is still "auto-approve".
  f.m->config.workspace_execution_preset = "full-access";
  EXPECT_EQ(f.m->SettingsCyclePatch({"execution_preset", "full-access", presets})->execution_preset,
            "ask");
  EXPECT_EQ(f.m->SettingsCyclePatch({"execution_preset", "auto-approve", presets})->execution_preset,
            "full-access");
  // Without a mutation service the answer says so.
  auto msgs = testing::Run(f.m->CycleSettingValue({"motion", "", {}}));
  auto settings = testing::Of<SettingsMsg>(msgs);
  ASSERT_EQ(settings.size(), 1u);
  ASSERT_TRUE(settings[0].err);
  EXPECT_EQ(settings[0].err->Message(), "settings mutation service is unavailable");
}

}  // namespace
}  // namespace oru::ui::tui
