// Code mode in the assembled App: the launch workspace's code graph, the CodeGraph tool's
// querier, other workspaces' graphs and the shut-down of all of them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/internal/test_app.h"
#include "testkit/env_guard.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/eventually.h"
#include "testkit/temp_dir.h"

namespace oru::app {
namespace {

namespace fs = std::filesystem;
namespace cg = platform::codegraph;

// The source file is neither added nor committed, so the tests rely on the graph reading the
// working tree. A failed assertion here returns from this helper alone; the calling test runs on.
void GitRepo(const fs::path& dir, const std::string& name, const std::string& source) {
  fs::create_directories(dir);
  ASSERT_EQ(std::system(("git init -q " + dir.string()).c_str()), 0);
  std::ofstream(dir / name) << source;
}

// Gives each test its own environment and a project path that is not created yet. The test decides
// before Start whether that path becomes a Git repository or a plain folder.
class CodeIntelligence : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    workspace_ = env_->Home() / "project";
  }
  void TearDown() override { env_.reset(); }

  // Workspace is overwritten whatever the caller passes; the other options are kept. A failed
  // start is recorded without ending the test and yields null, so callers assert on the pointer
  // before using it.
  std::shared_ptr<App> Start(BootstrapOptions o = {}) {
    o.Workspace = workspace_.string();
    auto app = Bootstrap(base::Context::Background(), o);
    // The message after << is evaluated only when the expectation fails, so error() is not touched
    // on success.
    EXPECT_TRUE(app.has_value()) << app.error().Message();
    return app ? *app : nullptr;
  }

  // The CodeGraph tool as a session bound to dir would run it.
  static std::string Ask(App& a, const std::string& dir, const std::string& args) {
    auto tool = a.Tools->Get("CodeGraph");
    // Works on a copy of the App's tool context, so changing the directory and the code flag for
    // this question does not affect the App or later calls.
    tools::ToolContext t = a.ToolContext;
    t.work_dir = dir;
    t.code_enabled = a.CodeModeEnabledFor(dir);
    auto bound = std::dynamic_pointer_cast<tools::Rebindable>(tool);
    // The tool bound to this context replaces the local pointer alone; the entry in the App's
    // registry is not reassigned.
    if (bound) tool = bound->Rebind(t);
    st::ToolRequest r;
    r.name = "CodeGraph";
    r.arguments = base::RawJson::Unchecked(args);
    auto result = tool->Execute(base::Context::Background(), r);
    // A failure comes back as plain text too, so polling loops can search it and try again, and
    // tests can match the wording of a refusal.
    return result ? result->content.at(0).text->text : result.error().Message();
  }

  std::optional<testkit::EnvGuard> env_;
  fs::path workspace_;
};

// Follows the graph from launch to shutdown: the runner, its database file and its answers, then a
// second workspace with a graph of its own.
TEST_F(CodeIntelligence, LaunchWorkspaceInGitHasAGraphTheToolQueries) {
  GitRepo(workspace_, "main.go", "package main\n\nfunc Launch() {}\n");
  auto app = Start();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->CodeGraph);
  ASSERT_TRUE(app->CodeMode);
  // The App's field was copied from the mode during assembly, and both must still name the same
  // runner.
  EXPECT_EQ(app->CodeMode->GraphRunner(), app->CodeGraph);
  EXPECT_TRUE(fs::exists(cg::DatabasePath(app->OruHome, app->WorkspaceDir)));
  EXPECT_TRUE(app->CodeModeEnabledFor(""));
  EXPECT_TRUE(app->CodeGraphStatus().enabled);

  ASSERT_TRUE(testkit::Eventually([&] {
    return Ask(*app, app->WorkspaceDir, R"({"operation":"search","target":"Launch"})")
               .find("main.go:3  function func Launch()") != std::string::npos;
  }));

  // A session in another registered workspace gets that workspace's own graph.
  const fs::path other = env_->Home() / "other";
  GitRepo(other, "lib.go", "package lib\n\nfunc Elsewhere() {}\n");
  ASSERT_TRUE(app->EnsureWorkspace(other.string()).has_value());
  // No call here starts the second graph explicitly; asking the tool about that directory is what
  // brings it up. If the wait runs out, a status answer is added to the failure text.
  ASSERT_TRUE(testkit::Eventually([&] {
    return Ask(*app, fs::canonical(other).string(),
               R"({"operation":"search","target":"Elsewhere"})")
               .find("lib.go:3") != std::string::npos;
  })) << Ask(*app, fs::canonical(other).string(), R"({"operation":"status"})");
  EXPECT_TRUE(fs::exists(cg::DatabasePath(app->OruHome, other.string())));
  auto ws = app->WorkspaceByPath(fs::canonical(other).string());
  ASSERT_TRUE(ws.has_value());
  EXPECT_TRUE(app->CodeGraphStatusFor(ws->id).enabled);

  EXPECT_TRUE(app->Close().has_value());
  // The App object still exists after Close, but its mode no longer hands out a launch runner.
  EXPECT_EQ(app->CodeMode->GraphRunner(), nullptr);
}

// A write in the launch workspace is told how many files depend on the written one.
TEST_F(CodeIntelligence, WritesReportTheGraphsImpact) {
  // The file main.go calls Shared from lib.go, so rewriting lib.go affects exactly one other file,
  // the 1 expected in the text below.
  GitRepo(workspace_, "lib.go", "package main\n\nfunc Shared() int { return 1 }\n");
  std::ofstream(workspace_ / "main.go") << "package main\n\nfunc main() { Shared() }\n";
  auto app = Start();
  ASSERT_TRUE(app && app->CodeGraph);
  // Both files must be in the graph before the write. With main.go still missing, the dependency
  // on lib.go would not be known and the count would differ.
  ASSERT_TRUE(testkit::Eventually([&] { return app->CodeGraph->Status().files == 2; }));
  st::ToolRequest r;
  r.name = "Write";
  // Building the arguments with the JSON library escapes the path and the line breaks in the
  // content.
  r.arguments = base::RawJson::Unchecked(
      nlohmann::json{{"file_path", (fs::path(app->WorkspaceDir) / "lib.go").string()},
                     {"content", "package main\n\nfunc Shared() int { return 2 }\n"}}
          .dump());
  auto result = app->Tools->Get("Write")->Execute(base::Context::Background(), r);
  ASSERT_TRUE(result.has_value());
  std::string text;
  // A result can hold several blocks, and those without text are skipped, so the check does not
  // depend on which block carries the impact line.
  for (const auto& c : result->content) {
    if (c.text) text += c.text->text;
  }
  EXPECT_NE(text.find("affected files: 1 (CodeGraph impact)"), std::string::npos) << text;
  EXPECT_TRUE(app->Close().has_value());
}

// A plain folder still gets a mode object, but no runner, no database directory and a default
// status. The tool, when run directly, explains why it refuses.
TEST_F(CodeIntelligence, OutsideGitThereIsNoGraph) {
  fs::create_directories(workspace_);
  std::ofstream(workspace_ / "main.go") << "package main\n";
  auto app = Start();
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->CodeGraph);
  EXPECT_FALSE(fs::exists(fs::path(app->OruHome) / "code"));
  EXPECT_EQ(app->CodeGraphStatus(), st::CodeGraphStatus{});
  EXPECT_FALSE(app->CodeModeEnabledFor(""));
  EXPECT_FALSE(app->ToolContext.code_enabled);
  EXPECT_EQ(app->CodeMode->GraphQuerier(app->WorkspaceDir), nullptr);
  EXPECT_EQ(Ask(*app, app->WorkspaceDir, R"({"operation":"status"})"),
            "Tool error: the code surface is unavailable in this workspace (not a Git working "
            "tree)");
  EXPECT_TRUE(app->Close().has_value());
}

TEST_F(CodeIntelligence, SessionDirHoldsTheGraphDatabase) {
  GitRepo(workspace_, "main.go", "package main\n");
  testkit::TempDir sessions("oru-sessions-");
  BootstrapOptions o;
  // The "run" directory is not created by the test, so startup has to make it. The database must
  // land there and leave the default home without a "code" folder.
  o.SessionDir = (sessions.Path() / "run").string();
  auto app = Start(o);
  ASSERT_TRUE(app);
  EXPECT_TRUE(fs::exists(cg::DatabasePath(o.SessionDir, app->WorkspaceDir)));
  EXPECT_FALSE(fs::exists(env_->OruHome() / "code"));
  EXPECT_TRUE(app->Close().has_value());
}

// A session in a folder outside git cannot reach a code tool, even by calling it unasked.
TEST_F(CodeIntelligence, CodeToolsAreWithdrawnOutsideGit) {
  fs::create_directories(workspace_);
  // Two replies are scripted: the first calls the tool under the id "g", the second ends the turn
  // once the tool result has been sent back.
  auto fake = testkit::FakeOpenAIChat::Start();
  ASSERT_TRUE(fake.has_value());
  (*fake)->Reply(testkit::ChatReply()
                     .ToolCall(0, "g", "CodeGraph", R"({"operation":"status"})")
                     .Finish("tool_calls"));
  (*fake)->Reply(testkit::ChatReply().Text("Done.").Finish("stop"));
  env_->Set("FAKE_KEY", "sk-fake");
  // Written before Start so that the App comes up with the fake server as its default model. The
  // file names the variable that holds the key, not the key itself.
  std::ofstream(env_->OruHome() / "config.yaml")
      << "default_model: {provider_id: fake, model_id: m1}\nproviders:\n  fake:\n    protocol: "
         "openai-chat-completions\n    base_url: "
      << (*fake)->BaseURL()
      << "\n    credential: {source: env, key: FAKE_KEY}\n    models: {m1: {context_window: "
         "64000, max_output: 4096, capabilities: {tools: true, streaming: true}}}\n";
  auto app = Start();
  ASSERT_TRUE(app);
  auto session = app->Sessions->CreateSession(base::Context::Background(), "t").value()->ID();
  ASSERT_EQ(testing::RunTurn(*app, session, "graph status"), "turn_completed");
  std::string result;
  // The outcome is read from the stored session events, starting at 0, and picked out by the
  // scripted call id.
  auto events = app->Sessions->OpenSessionRead(session).value()->EventsAfter(0).value();
  for (const auto& e : events) {
    if (e.type.String() != "tool_result_committed") continue;
    auto j = nlohmann::json::parse(e.payload.Bytes());
    if (j.value("call_id", "") == "g") result = j.dump();
  }
  // "Not found" shows that the tool is missing from the session's set, unlike the refusal in
  // OutsideGitThereIsNoGraph, where the tool itself is run.
  EXPECT_NE(result.find("tool not found: CodeGraph"), std::string::npos) << result;
  // This matches the compact form that dump() writes, with no space after the colon.
  EXPECT_NE(result.find("is_error\":true"), std::string::npos) << result;
  EXPECT_TRUE(app->Close().has_value());
}

}  // namespace
}  // namespace oru::app
