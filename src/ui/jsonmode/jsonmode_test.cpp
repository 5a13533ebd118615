#include "ui/jsonmode/jsonmode.h"

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_decode.h"
#include "foundation/standard/approval.h"
#include "foundation/standard/cycle_snapshot.h"
#include "foundation/standard/envelope.h"

namespace oru::ui::jsonmode {
namespace {

using standard::EventKind;

class BufferOutput : public wire::piwire::Output {
 public:
  base::Result<void> WriteAll(std::string_view bytes) override {
    std::lock_guard lk(mu);
    text.append(bytes);
    return base::Ok();
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

template <typename T>
standard::EventEnvelope Env(EventKind kind, const T& payload) {
  standard::EventEnvelope env;
  env.type = standard::ToEventType(kind);
  env.payload = base::RawJson::FromJson(nlohmann::json(payload));
  return env;
}
standard::EventEnvelope Env(EventKind kind) {
  standard::EventEnvelope env;
  env.type = standard::ToEventType(kind);
  return env;
}

// A runtime whose turn plays a fixed script of events.
class FakeApp : public App,
                standard::CommandService,
                standard::QueryService,
                standard::EventSubscriber {
 public:
  base::Result<CreatedSession> CreateSession(const base::Context&,
                                             const std::string& title) override {
    if (!create_error.empty()) return base::Error::New(create_error);
    this->title = title;
    return CreatedSession{.id = standard::SessionID("ses_1"),
                          .created_at = standard::Time(std::chrono::milliseconds(1769846709042))};
  }
  base::Result<void> BindLaunchWorkspace(const standard::SessionID&) override { return base::Ok(); }
  std::string WorkingDirectory() override { return "/work/here"; }
  standard::CommandService& Commands() override { return *this; }
  standard::QueryService& Queries() override { return *this; }
  standard::EventSubscriber& Events() override { return *this; }

  base::Result<standard::CommandAck> Execute(const base::Context&,
                                             const standard::CommandEnvelope& c) override {
    std::lock_guard lk(mu);
    commands.push_back(c);
    if (c.type == standard::kCommandSubmitTurn) {
      if (!accept) {
        return standard::CommandAck{.command_id = c.id, .error = reject_error};
      }
      for (const auto& env : script) channel->Send(env);
    }
    return standard::CommandAck{.command_id = c.id, .accepted = true};
  }
  base::Result<standard::RuntimeProjection> Projection(const base::Context&,
                                                       const standard::SessionID&) override {
    return standard::RuntimeProjection{};
  }
  base::Result<standard::SessionTreeView> SessionTree(const base::Context&,
                                                      const standard::SessionID&) override {
    return standard::SessionTreeView{};
  }
  base::Result<std::vector<standard::SubagentView>> Subagents(const base::Context&,
                                                              const standard::SessionID&) override {
    return std::vector<standard::SubagentView>{};
  }
  base::Result<std::string> Artifact(const base::Context&, const standard::ArtifactID&, int64_t,
                                     int64_t) override {
    return std::string();
  }
  base::Result<std::shared_ptr<base::Channel<standard::EventEnvelope>>> Subscribe(
      const base::Context&, const standard::SessionID&, uint64_t) override {
    return channel;
  }

  std::mutex mu;
  std::string create_error;
  std::string title;
  bool accept = true;
  std::optional<standard::StructuredError> reject_error;
  std::vector<standard::EventEnvelope> script;
  std::vector<standard::CommandEnvelope> commands;
  std::shared_ptr<base::Channel<standard::EventEnvelope>> channel =
      std::make_shared<base::Channel<standard::EventEnvelope>>(1024);
};

const char* kHeader =
    R"({"type":"session","version":3,"id":"ses_1","timestamp":"2026-01-31T08:05:09.042Z","cwd":"/work/here"})"
    "\n";

TEST(JsonModeTest, NoPromptWritesOnlyTheHeader) {
  FakeApp app;
  BufferOutput out, err;
  EXPECT_EQ(jsonmode::Run(base::Context::Background(), app, {.title = "t"}, out, err), kExitOK);
  EXPECT_EQ(out.Text(), kHeader);
  EXPECT_EQ(app.title, "t");
  EXPECT_TRUE(app.commands.empty());
}

TEST(JsonModeTest, PromptRunsUntilSettledEvenWhenTheTurnFails) {
  FakeApp app;
  app.script = {Env(EventKind::kTurnStarted),
                Env(EventKind::kCycleStarted, standard::CycleSnapshot{}),
                Env(EventKind::kTurnFailed)};
  BufferOutput out, err;
  EXPECT_EQ(jsonmode::Run(base::Context::Background(), app, {.prompt = "hi"}, out, err), kExitOK);
  EXPECT_EQ(out.Text().substr(0, std::string(kHeader).size()), kHeader);
  EXPECT_THAT(out.Text(),
              ::testing::EndsWith(R"({"type":"agent_end","messages":[],"willRetry":false})"
                                  "\n"
                                  R"({"type":"agent_settled"})"
                                  "\n"));
  ASSERT_EQ(app.commands.size(), 1u);
  EXPECT_THAT(app.commands[0].id.String(), ::testing::MatchesRegex("cmd-[0-9]+"));
  EXPECT_EQ(app.commands[0].payload.Bytes(), R"({"input":"hi"})");
  EXPECT_EQ(err.Text(), "");
}

TEST(JsonModeTest, Failures) {
  {
    FakeApp app;
    app.accept = false;
    BufferOutput out, err;
    EXPECT_EQ(jsonmode::Run(base::Context::Background(), app, {.prompt = "hi"}, out, err),
              kExitFailure);
    EXPECT_EQ(err.Text(), "prompt rejected\n");
  }
  {
    FakeApp app;
    app.accept = false;
    app.reject_error = standard::StructuredError{.code = "command.conflict", .message = "busy"};
    BufferOutput out, err;
    EXPECT_EQ(jsonmode::Run(base::Context::Background(), app, {.prompt = "hi"}, out, err),
              kExitFailure);
    EXPECT_EQ(err.Text(), "busy\n");
  }
  {
    FakeApp app;
    app.create_error = "disk full";
    BufferOutput out, err;
    EXPECT_EQ(jsonmode::Run(base::Context::Background(), app, {.prompt = "hi"}, out, err),
              kExitFailure);
    EXPECT_EQ(err.Text(), "Create session failed: disk full\n");
    EXPECT_EQ(out.Text(), "");
  }
}

TEST(JsonModeTest, InterruptAndTermination) {
  {
    FakeApp app;  // the turn never settles
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    BufferOutput out, err;
    std::jthread interrupt([cancel = cancel] { cancel(); });
    EXPECT_EQ(jsonmode::Run(ctx, app, {.prompt = "hi"}, out, err), kExitInterrupted);
  }
  {
    FakeApp app;
    auto terminate = std::make_shared<base::Channel<int>>(2);
    terminate->Send(15);
    BufferOutput out, err;
    EXPECT_EQ(jsonmode::Run(base::Context::Background(), app,
                            {.prompt = "hi", .terminate = terminate}, out, err),
              kExitTerminated);
  }
}

TEST(JsonModeTest, ApprovalIsDeclinedSoTheTurnCannotHang) {
  FakeApp app;
  standard::ApprovalRequest tool{.id = standard::ApprovalID("approval-1"),
                                 .tool_call_id = "c1",
                                 .action = std::string(standard::kApprovalActionExecuteTool)};
  standard::ApprovalRequest question{.id = standard::ApprovalID("approval-2"),
                                     .action = std::string(standard::kApprovalActionAskUser)};
  app.script = {Env(EventKind::kTurnStarted), Env(EventKind::kApprovalRequested, tool),
                Env(EventKind::kApprovalRequested, question), Env(EventKind::kTurnAborted)};
  BufferOutput out, err;
  EXPECT_EQ(jsonmode::Run(base::Context::Background(), app, {.prompt = "hi"}, out, err), kExitOK);
  ASSERT_EQ(app.commands.size(), 3u);
  for (int i : {1, 2}) {
    EXPECT_EQ(app.commands[i].type, standard::kCommandApprove);
    auto response = base::DecodeJson<standard::ApprovalResponse>(app.commands[i].payload.Bytes());
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->decision, standard::kApprovalReject);
    EXPECT_TRUE(response->answers.empty());
  }
  EXPECT_EQ(err.Text(),
            "Approval approval-1 rejected: JSON mode cannot ask\n"
            "Question approval-2 left unanswered: JSON mode cannot ask\n");
}

}  // namespace
}  // namespace oru::ui::jsonmode
