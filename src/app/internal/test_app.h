// A whole App built by Bootstrap in an isolated home folder, for the App's own tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "app/app.h"
#include "testkit/env_guard.h"

namespace oru::app::testing {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    workspace_ = env_->Home() / "project";
    std::filesystem::create_directories(workspace_);
  }
  void TearDown() override {
    if (app_) (void)app_->Close();
    app_.reset();
    env_.reset();
  }

  // Without watch the file watcher is stopped, so that only the test's own reloads run.
  App& Start(BootstrapOptions o = {}, st::ExecutionPreset preset = {}, bool watch = false) {
    o.Workspace = workspace_.string();
    base::Context ctx = base::Context::Background();
    if (!preset.Empty()) ctx = WithExecutionPresetOverride(ctx, preset);
    auto app = Bootstrap(ctx, std::move(o));
    EXPECT_TRUE(app) << app.error().Message();
    app_ = *app;
    if (!watch && app_->HotReload) app_->HotReload->Stop();
    return *app_;
  }

  std::optional<testkit::EnvGuard> env_;
  std::filesystem::path workspace_;
  std::shared_ptr<App> app_;
};

}  // namespace oru::app::testing
