// A whole App built by Bootstrap in an isolated home folder, for the App's own tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "testkit/env_guard.h"

namespace oru::app::testing {

// Submits input to the session and waits up to 20 s for its turn's end event (nothing on a
// refusal or time-out).
inline std::optional<st::EventEnvelope> RunTurnToEnd(App& app, const st::SessionID& session,
                                                     const std::string& input) {
  auto bg = base::Context::Background();
  auto [ctx, cancel] = base::WithCancel(bg);
  // Only this turn's events: a replay of an earlier turn's end must not answer for it.
  auto after = app.Runtime->Sessions()->LastDurableSeq(bg, session);
  EXPECT_TRUE(after) << after.error().Message();
  auto feed = app.Runtime->Events().Subscribe(ctx, session, after.value_or(0)).value();
  st::CommandEnvelope c{.id = st::CommandID("cmd-" + input),
                        .session_id = session,
                        .type = st::kCommandSubmitTurn,
                        .payload = base::RawJson::Unchecked(nlohmann::json{{"input", input}}.dump())};
  auto accepted = app.Runtime->Commands().Execute(bg, c);
  EXPECT_TRUE(accepted && accepted->accepted);
  if (!accepted || !accepted->accepted) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = feed->ReceiveFor(std::chrono::milliseconds(100));
    if (e && e->type.String().starts_with("turn_") && e->type.String() != "turn_started") {
      cancel();
      return e;
    }
  }
  cancel();
  return std::nullopt;
}

// The type of the turn's end event, or "timeout".
inline std::string RunTurn(App& app, const st::SessionID& session, const std::string& input) {
  auto end = RunTurnToEnd(app, session, input);
  return end ? end->type.String() : "timeout";
}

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
