// The accessors of the front ends: live configuration, and RPC and JSON mode's view of the App.
#include "app/rpc_accessors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/internal/test_app.h"
#include "testkit/env_guard.h"
#include "testkit/fake_openai_chat.h"

namespace oru::app {
namespace {

namespace fs = std::filesystem;

// Boots a whole App against a local fake chat server. The configuration defines one provider,
// "fake", with one model, "m1", which is also the default; the tests below rely on those names.
class AccessorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    workspace_ = env_->Home() / "project";
    fs::create_directories(workspace_);
    // Started before the configuration is written, because the file needs the server's base URL.
    auto fake = testkit::FakeOpenAIChat::Start();
    ASSERT_TRUE(fake);
    fake_ = std::move(*fake);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Bootstrap reads it.
    std::ofstream(env_->OruHome() / "config.yaml")
        << "default_model: {provider_id: fake, model_id: m1}\nproviders:\n  fake:\n"
           "    protocol: openai-chat-completions\n    base_url: "
        << fake_->BaseURL()
        << "\n    models: {m1: {context_window: 64000, max_output: 4096, capabilities: {tools: "
           "true, streaming: true}}}\n";
    BootstrapOptions o;
    o.Workspace = workspace_.string();
    auto app = Bootstrap(base::Context::Background(), o);
    ASSERT_TRUE(app) << app.error().Message();
    app_ = std::move(*app);
  }
  // Tears down in reverse order of construction, so the App closes while the server and the
  // environment it was started with still exist. The checks and resets also hold when SetUp
  // stopped early and left members empty.
  void TearDown() override {
    if (app_) (void)app_->Close();
    app_.reset();
    fake_.reset();
    env_.reset();
  }

  // Submits input and waits for the turn's end event.
  std::string Turn(const st::SessionID& session, const std::string& input) {
    return testing::RunTurn(*app_, session, input);
  }

  std::optional<testkit::EnvGuard> env_;
  fs::path workspace_;
  std::unique_ptr<testkit::FakeOpenAIChat> fake_;
  std::shared_ptr<App> app_;
};

TEST_F(AccessorsTest, SessionsSeeTheRuntimesTurn) {
  // The reply is queued before the turn is submitted, since the model request is made during the
  // turn.
  fake_->Reply(testkit::ChatReply().Text("Hi there.").Finish("stop").Usage(5, 2).Done());
  auto rpc = NewRPCApp(app_);
  auto opened = rpc->CreateSession(base::Context::Background(), "Scripted", "");
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_TRUE(rpc->BindLaunchWorkspace(opened->id));
  EXPECT_EQ(Turn(opened->id, "hello"), "turn_completed");

  auto state = opened->source->State();
  auto head = opened->source->ActiveBranch().head;
  EXPECT_FALSE(head.Empty());
  // One exchange without tool calls leaves two nodes.
  EXPECT_EQ(state.nodes.size(), 2u);
  EXPECT_EQ(opened->last_seq(), state.last_seq);
  EXPECT_GT(state.last_seq, 0u);
}

// The page lands in the workspace unless the path is absolute; a ".jsonl" name becomes ".html";
// an unknown session writes nothing.
TEST_F(AccessorsTest, SessionPageExport) {
  // The angle brackets let the export be checked for HTML escaping.
  fake_->Reply(testkit::ChatReply().Text("Hi <there>.").Finish("stop").Done());
  auto rpc = NewRPCApp(app_);
  auto opened = rpc->CreateSession(base::Context::Background(), "Page", "");
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_TRUE(rpc->BindLaunchWorkspace(opened->id));
  ASSERT_EQ(Turn(opened->id, "hello"), "turn_completed");
  const fs::path ws = fs::path(app_->WorkspaceDir);
  const std::string id = opened->id.String();
  // Beside the workspace, not inside it, so this case fails if an absolute path is joined to the
  // workspace folder.
  const fs::path elsewhere = workspace_.parent_path() / "out" / "page.html";
  fs::create_directories(elsewhere.parent_path());
  struct Case {
    std::string path;
    fs::path want;
  } cases[] = {{"", ws / ("oru-session-" + id + ".html")},
               {"exports/../log.JSONL", ws / "log.html"},
               {elsewhere.string(), elsewhere}};
  for (const auto& c : cases) {
    auto written = rpc->ExportSessionHTML(opened->id, c.path);
    ASSERT_TRUE(written) << c.path << ": " << written.error().Message();
    EXPECT_EQ(*written, c.want.string());
    std::stringstream page;
    page << std::ifstream(c.want).rdbuf();
    EXPECT_THAT(page.str(), ::testing::HasSubstr("Hi &lt;there&gt;."));
    // The comparison is exact: owner read and write, with no bit for group or others, as the page
    // holds a conversation.
    EXPECT_EQ(fs::status(c.want).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(rpc->ExportSessionHTML(foundation::standard::SessionID("ses_missing"), "missing.html"));
  EXPECT_FALSE(fs::exists(ws / "missing.html"));
}

// The catalogue knows many providers; a client can switch only to the configured one's.
TEST_F(AccessorsTest, SelectableModelsAreThoseOfRegisteredProviders) {
  // Guards the test itself: with a catalogue of one model, the filtered list below would prove
  // nothing.
  ASSERT_GT(app_->AvailableModels().size(), 1u);
  auto rpc = NewRPCApp(app_);
  std::vector<std::string> refs;
  for (const auto& m : rpc->AvailableModels()) refs.push_back(m.ref.String());
  EXPECT_THAT(refs, ::testing::ElementsAre("fake/m1"));
}

// RPC's switch is the configured one, and turning it off reaches the live configuration.
TEST_F(AccessorsTest, AutoCompactionSwitch) {
  auto rpc = NewRPCApp(app_);
  // The configuration written by SetUp does not mention the switch, so this is its default.
  EXPECT_TRUE(rpc->AutoCompact());
  rpc->SetAutoCompact(false);
  EXPECT_FALSE(rpc->AutoCompact());
  // Read from the App rather than through rpc, which shows the change was not kept in the RPC view
  // alone.
  EXPECT_FALSE(app_->ConfigSnapshot().context.auto_compact);
  rpc->SetAutoCompact(true);
  EXPECT_TRUE(rpc->AutoCompact());
}

// The revision is derived from the configuration's content, so a snapshot can be checked by
// recalculating it. The pair is read in one call, so that value and revision belong together.
TEST_F(AccessorsTest, ConfigChangesCarryTheirRevision) {
  auto [before, before_rev] = app_->ConfigStateSnapshot();
  EXPECT_EQ(before_rev, config::CalculateRevision(before));
  app_->UpdateConfig([](config::AppConfig& c) { c.runtime.steering_mode = "all"; });
  auto [after, after_rev] = app_->ConfigStateSnapshot();
  EXPECT_EQ(after.runtime.steering_mode, "all");
  // Holds only because "all" differs from the steering mode the App started with; setting an equal
  // value would leave the content, and so the revision, unchanged.
  EXPECT_NE(after_rev, before_rev);
  EXPECT_EQ(after_rev, config::CalculateRevision(after));
  EXPECT_EQ(app_->ConfigRevision(), after_rev);
}

// The function is static, so no App or fixture is needed.
TEST(ProviderCredentialFree, OnlyTheLocalProvidersByExactName) {
  for (auto id : {"vllm", "ollama", "lmstudio", "llama-cpp", "custom"}) {
    EXPECT_TRUE(App::ProviderCredentialFree(id)) << id;
  }
  // Near misses: a capital letter, a trailing space and the empty name all fail, so the name is
  // neither case-folded nor trimmed before the lookup.
  for (auto id : {"Ollama", "openai", "", "custom "}) {
    EXPECT_FALSE(App::ProviderCredentialFree(id)) << id;
  }
}

}  // namespace
}  // namespace oru::app
