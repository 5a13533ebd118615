// Settings changed in a user interface reach the live configuration and the runtime at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "app/app.h"
#include "app/internal/test_app.h"

namespace oru::app {
namespace {

namespace fs = std::filesystem;

// Drives App::ApplySettingsInMemory on a started App and checks what comes out in the config
// snapshot, the Runtime's own config and the shared memory flag. Apply sends one patch and returns
// the snapshot taken after it. Patches within a test build on each other, so the order of the
// steps matters.
class SettingsTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    Start();
  }
  config::AppConfig Apply(SettingsPatch p) {
    app_->ApplySettingsInMemory(std::move(p));
    return app_->ConfigSnapshot();
  }
};

// The first row holds accepted values in odd case or spacing; the second holds unknown or empty
// ones, which fall back to the defaults.
TEST_F(SettingsTest, NormalisedLookSettings) {
  struct Case {
    std::string scrollbar, motion, send_key;
    std::string want_scrollbar, want_motion, want_send_key;
  };
  for (const Case& c : std::vector<Case>{
           {"never", " Reduced ", "CTRL+ENTER", "never", "reduced", "ctrl+enter"},
           {"sometimes", "", "shift", "default", "full", "enter"},
       }) {
    auto cfg = Apply({.Scrollbar = c.scrollbar, .Motion = c.motion, .SendKey = c.send_key});
    EXPECT_EQ(cfg.tui.scrollbar, c.want_scrollbar);
    EXPECT_EQ(cfg.tui.motion, c.want_motion);
    EXPECT_EQ(cfg.tui.send_key, c.want_send_key);
  }
}

TEST_F(SettingsTest, CompactionThresholdsStayOrdered) {
  // Fixes the upper thresholds, so that the sums below do not depend on the default config.
  app_->UpdateConfig([](config::AppConfig& c) {
    c.context.hard_threshold = 0.85;
    c.context.emergency_threshold = 0.95;
  });
  auto low = Apply({.CompactionThreshold = 0.01});
  EXPECT_DOUBLE_EQ(low.context.soft_threshold, 0.05);
  auto mid = Apply({.CompactionThreshold = 0.9});
  // 0.9 passes hard at 0.85, so hard moves to 0.94. That is still under 0.95, so emergency stays.
  EXPECT_DOUBLE_EQ(mid.context.hard_threshold, 0.9 + 0.04);
  EXPECT_DOUBLE_EQ(mid.context.emergency_threshold, 0.95);
  auto high = Apply({.CompactionThreshold = 2.0});
  // 2.0 is clamped to 0.95, which passes the 0.94 left by the step before; hard goes to 0.99 and
  // then emergency to 1.0.
  EXPECT_DOUBLE_EQ(high.context.soft_threshold, 0.95);
  EXPECT_DOUBLE_EQ(high.context.hard_threshold, 0.99);
  EXPECT_DOUBLE_EQ(high.context.emergency_threshold, 1.0);
}

TEST_F(SettingsTest, RuntimeFieldsReachTheRuntime) {
  app_->Runtime->UpdateConfig(
      [](agent::runtime::RuntimeConfig& r) { r.provider_retry_max_attempts = 5; });
  Apply({.ProviderRetryEnabled = true});
  // Enabling must not overwrite a count that is already positive.
  EXPECT_EQ(app_->Runtime->ConfigSnapshot().provider_retry_max_attempts, 5);
  Apply({.ProviderRetryEnabled = false});
  EXPECT_EQ(app_->Runtime->ConfigSnapshot().provider_retry_max_attempts, 0);
  Apply({.ProviderRetryEnabled = true});
  // The 5 was lost when retries were switched off, so enabling starts again from 3.
  EXPECT_EQ(app_->Runtime->ConfigSnapshot().provider_retry_max_attempts, 3);

  // Makes the stored switch and the Runtime's value differ, to show that the Runtime gets the two
  // combined.
  app_->UpdateConfig([](config::AppConfig& c) { c.memory.use_memories = false; });
  auto cfg = Apply(
      {.ThinkingLevel = st::ReasoningEffort("low"), .SteeringMode = "all", .MemoryEnabled = true});
  EXPECT_EQ(cfg.runtime.reasoning_effort.String(), "low");
  EXPECT_TRUE(cfg.memory.enabled);
  const auto r = app_->Runtime->ConfigSnapshot();
  EXPECT_EQ(r.reasoning_effort.String(), "low");
  EXPECT_EQ(r.steering_mode, "all");
  EXPECT_FALSE(r.memory_enabled);  // use_memories is off
  EXPECT_TRUE(app_->MemoryEnabled->load());
}

TEST_F(SettingsTest, DisabledServersAndTheRevision) {
  Apply({.MCPServer = "b", .MCPEnabled = false});
  Apply({.MCPServer = "a", .MCPEnabled = false});
  // Disabling "a" a second time must not list it twice.
  auto cfg = Apply({.MCPServer = "a", .MCPEnabled = false});
  EXPECT_EQ(cfg.mcp.disabled_servers, (std::vector<std::string>{"a", "b"}));
  cfg = Apply({.MCPServer = "a", .MCPEnabled = true});
  EXPECT_EQ(cfg.mcp.disabled_servers, (std::vector<std::string>{"b"}));

  // Taken after the server changes, so that the theme alone accounts for the new revision.
  const uint64_t before = app_->ConfigRevision();
  cfg = Apply({.Theme = "solarized"});
  EXPECT_NE(app_->ConfigRevision(), before);
  EXPECT_EQ(app_->ConfigRevision(), config::CalculateRevision(cfg));
}

}  // namespace
}  // namespace oru::app
