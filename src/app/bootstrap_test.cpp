// Start-up and shut-down of the whole App in an isolated home folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "testkit/env_guard.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/temp_dir.h"

namespace oru::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    workspace_ = env_->Home() / "project";
    fs::create_directories(workspace_);
  }
  void TearDown() override { env_.reset(); }

  void UserConfig(const std::string& yaml) {
    std::ofstream(env_->OruHome() / "config.yaml") << yaml;
  }
  // A provider "fake" at the local fake server, the default model on it.
  void FakeProvider(const testkit::FakeOpenAIChat& fake, const std::string& extra = "") {
    env_->Set("FAKE_KEY", "sk-fake-secret-key");
    UserConfig("default_model: {provider_id: fake, model_id: m1}\nproviders:\n  fake:\n    protocol: "
               "openai-chat-completions\n    base_url: " +
               fake.BaseURL() + "\n    credential: {source: env, key: FAKE_KEY}\n    models: {m1: {context_window: "
               "64000, max_output: 4096, capabilities: {tools: true, streaming: true}}}\n" + extra);
  }

  BootstrapOptions Options() {
    BootstrapOptions o;
    o.Workspace = workspace_.string();
    return o;
  }

  std::optional<testkit::EnvGuard> env_;
  fs::path workspace_;
};

TEST_F(BootstrapTest, BuildsAndClosesOnce) {
  auto app = Bootstrap(base::Context::Background(), Options());
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  App& a = **app;
  EXPECT_EQ(a.WorkspaceDir, fs::canonical(workspace_).string());
  EXPECT_EQ(a.OruHome, env_->OruHome().string());
  EXPECT_TRUE(fs::exists(env_->OruHome() / "oru.db"));
  EXPECT_TRUE(a.Runtime);
  ASSERT_FALSE(a.PrivateTemp.empty());
  EXPECT_THAT(fs::path(a.PrivateTemp).filename().string(), HasSubstr("oru-sandbox-"));
  EXPECT_TRUE(fs::is_directory(a.PrivateTemp));
  EXPECT_TRUE(a.Close().has_value());
  EXPECT_FALSE(fs::exists(a.PrivateTemp));
  EXPECT_TRUE(a.Close().has_value());
}

// One turn through the assembled App: the model loads a deferred tool with ToolSearch, calls it,
// and answers.
TEST_F(BootstrapTest, TurnThroughTheAssembledApp) {
  auto fake = testkit::FakeOpenAIChat::Start();
  ASSERT_TRUE(fake.has_value());
  (*fake)->RequireKey("sk-fake-secret-key");
  (*fake)->Reply(testkit::ChatReply()
                     .ToolCall(0, "c0", "ToolSearch", R"({"query":"select:WriteArtifact"})")
                     .Finish("tool_calls"));
  (*fake)->Reply(testkit::ChatReply()
                     .ToolCall(0, "c1", "WriteArtifact",
                               R"({"name":"notes","content":"remember this"})")
                     .Finish("tool_calls"));
  (*fake)->Reply(testkit::ChatReply().Text("Stored.").Finish("stop"));
  FakeProvider(**fake);
  auto app = Bootstrap(base::Context::Background(), Options());
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  App& a = **app;
  auto bg = base::Context::Background();
  auto session = a.Sessions->CreateSession(bg, "t").value()->ID();
  auto [ctx, cancel] = base::WithCancel(bg);
  auto feed = a.Runtime->Events().Subscribe(ctx, session, 0).value();
  st::CommandEnvelope c;
  c.id = st::CommandID("cmd-1");
  c.session_id = session;
  c.type = st::kCommandSubmitTurn;
  c.payload = base::RawJson::Unchecked(R"({"input":"keep a note"})");
  ASSERT_TRUE(a.Runtime->Commands().Execute(bg, c).value().accepted);
  std::vector<std::string> seen;
  bool completed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!completed && std::chrono::steady_clock::now() < deadline) {
    auto e = feed->ReceiveFor(std::chrono::milliseconds(100));
    if (!e) continue;
    seen.push_back(e->type.String());
    completed = e->type.String() == "turn_completed" || e->type.String() == "turn_failed";
  }
  ASSERT_TRUE(completed) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen.back(), "turn_completed") << ::testing::PrintToString(seen);
  cancel();
  auto events = a.Sessions->OpenSessionRead(session).value()->EventsAfter(0).value();
  std::string results;
  for (const auto& e : events) {
    if (e.type.String() == "tool_result_committed") results += e.payload.Bytes();
  }
  EXPECT_THAT(results, HasSubstr("notes"));
  EXPECT_THAT(results, ::testing::Not(HasSubstr("\"is_error\":true")));
  auto requests = (*fake)->ChatRequests();
  ASSERT_EQ(requests.size(), 3u);
  // Offered by name only at first, then whole once loaded.
  EXPECT_THAT(requests[0].body, ::testing::Not(HasSubstr("\"name\":\"WriteArtifact\"")));
  EXPECT_THAT(requests[1].body, HasSubstr("\"name\":\"WriteArtifact\""));
  EXPECT_THAT(requests[2].body, HasSubstr("\"tool_call_id\":\"c1\""));
  // The artifact landed in the session's own folder of the run data folder.
  EXPECT_TRUE(fs::exists(env_->OruHome() / "artifacts" / session.String()));
  // The credential met at start-up is never shown in the clear.
  EXPECT_EQ(a.Redactor->RedactString("key sk-fake-secret-key"), "key [REDACTED]");
  EXPECT_TRUE(a.Close().has_value());
}

}  // namespace
}  // namespace oru::app
