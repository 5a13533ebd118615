// The built-in tool table: which tools a configuration registers, their overrides, and the
// refusals of registration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "app/app.h"
#include "app/internal/tools.h"
#include "testkit/env_guard.h"

namespace oru::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The smallest tool a registry will take: a name and a description. It stands in for real tools
// where just the registration is tested, so Execute returns an empty result.
class namedTool : public sd::Tool {
 public:
  explicit namedTool(std::string name) : name_(std::move(name)) {}
  sd::ToolDefinition Definition() const override {
    sd::ToolDefinition d;
    d.name = name_;
    d.description = "a test tool";
    return d;
  }
  base::Result<sd::ToolResult> Execute(const base::Context&, const sd::ToolRequest&) override {
    return sd::ToolResult{};
  }

 private:
  std::string name_;
};

// Lists what a registry holds, sorted so that a comparison does not depend on registration order.
// Deferred tools get a suffix, so a change from deferred to directly offered also fails the
// comparison.
std::vector<std::string> Names(tools::Registry& registry) {
  std::vector<std::string> out;
  for (const auto& d : registry.Definitions()) {
    out.push_back(registry.IsDeferred(d.name) ? d.name + " (deferred)" : d.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ToolTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    // The project folder must exist, because start-up refuses a missing workspace.
    fs::create_directories(env_->Home() / "project");
  }
  void TearDown() override { env_.reset(); }

  // Replaces config.yaml and starts an App on it. A failed start is reported here and gives null,
  // so callers assert on the pointer before they use it.
  std::shared_ptr<App> Start(const std::string& yaml) {
    std::ofstream(env_->OruHome() / "config.yaml") << yaml;
    BootstrapOptions o;
    o.Workspace = (env_->Home() / "project").string();
    auto app = Bootstrap(base::Context::Background(), o);
    // An EXPECT, because ASSERT returns without a value and so does not compile in a function that
    // returns one. The error is read just when the check fails.
    EXPECT_TRUE(app.has_value()) << app.error().Message();
    return app ? *app : nullptr;
  }

  std::optional<testkit::EnvGuard> env_;
};

TEST_F(ToolTableTest, RegisteredSetPerConfiguration) {
  // In the byte order that Names sorts by, where capitals come before small letters: "bash"
  // follows "WriteArtifact (deferred)". A new built-in tool has to be added at its sorted place.
  const std::vector<std::string> builtin = {"AskUserQuestion (deferred)",
                                            "BashOutput",
                                            "Changes",
                                            "CodeGraph (deferred)",
                                            "CodeHistory (deferred)",
                                            "Glob",
                                            "Grep",
                                            "KillBash",
                                            "Outline (deferred)",
                                            "PresentFiles (deferred)",
                                            "Read",
                                            "ReadArtifact (deferred)",
                                            "ReadGoal (deferred)",
                                            "SearchSymbols (deferred)",
                                            "TodoRead (deferred)",
                                            "TodoWrite (deferred)",
                                            "ToolSearch",
                                            "UpdateGoal (deferred)",
                                            "Write",
                                            "WriteArtifact (deferred)",
                                            "bash",
                                            "edit",
                                            "fix (deferred)",
                                            "run_code (deferred)"};
  std::vector<std::string> without_jobs;
  // Keeps the sorted order while dropping the two job tools, so 24 names become 22.
  for (const auto& n : builtin)
    if (n != "BashOutput" && n != "KillBash") without_jobs.push_back(n);
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> want;
  };
  // The project here is not made a git work tree, yet run_code is in the expected list: the
  // registry holds it either way, and it is withheld from sessions elsewhere.
  const std::vector<Case> cases = {
      {"defaults", "", builtin},
      {"processes and memory on", "tools: {process: {enabled: true}}\nmemory: {enabled: true}\n",
       builtin},
      {"processes off", "tools: {process: {enabled: false}}\n", without_jobs},
      {"an override for an unknown name", "tools: {overrides: {Nope: {risk: critical}}}\n",
       builtin},
  };
  // The cases share one home folder, so each App is closed before the next one starts on the same
  // files.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto app = Start(tc.yaml);
    ASSERT_TRUE(app);
    EXPECT_EQ(Names(*app->Tools), tc.want);
    (void)app->Close();
  }
}

TEST_F(ToolTableTest, OverrideChangesTheRegisteredTool) {
  auto app =
      Start("tools: {overrides: {WriteArtifact: {risk: critical, concurrency: exclusive}}}\n");
  ASSERT_TRUE(app);
  // This is the wrapped tool, so its definition shows the overridden risk and concurrency.
  auto tool = app->Tools->Get("WriteArtifact");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->Definition().risk, st::kRiskCritical);
  EXPECT_EQ(tool->Definition().concurrency.String(), "exclusive");
  // A neighbouring tool keeps its own risk, so the override reached just the tool it names.
  EXPECT_NE(app->Tools->Get("ReadArtifact")->Definition().risk, st::kRiskCritical);
  (void)app->Close();
}

// The personal-state tools reach the session store through the session adapter.
TEST_F(ToolTableTest, SessionToolsWriteThroughTheSessionStore) {
  // Written before start-up so that PresentFiles has a real file in the workspace to present.
  std::ofstream(env_->Home() / "project" / "report.md") << "done";
  auto app = Start("");
  ASSERT_TRUE(app);
  auto bg = base::Context::Background();
  auto session = app->Sessions->CreateSession(bg, "t").value()->ID();
  // Takes the tool from the registry and executes it directly, without a model or a turn. The
  // session id in the request tells the tool which session to write to.
  auto run = [&](const std::string& name, std::string args) {
    sd::ToolRequest r;
    r.name = name;
    r.session_id = session;
    r.turn_id = sd::TurnID("turn_1");
    r.arguments = base::RawJson::Unchecked(std::move(args));
    auto result = app->Tools->Get(name)->Execute(bg, r).value();
    // A tool can fail in two ways: value() above covers an error result, and this flag covers a
    // failure the tool reports in its own content, which is then printed.
    EXPECT_FALSE(result.is_error) << name << ": " << result.content.at(0).text->text;
  };
  run("PresentFiles", R"({"files":[{"path":"report.md","description":"the report"}]})");
  run("TodoWrite", R"({"todos":[{"content":"write it","status":"completed"}]})");
  run("UpdateGoal", R"({"content":"finish the report"})");
  // Read back through the session store after the three calls, so the checks see what was saved
  // and not what the tools answered.
  auto state = app->Sessions->OpenSessionRead(session).value()->State();
  EXPECT_EQ(state.deliverables, (std::vector<sd::Deliverable>{{"report.md", "the report"}}));
  ASSERT_EQ(state.todos.size(), 1u);
  EXPECT_EQ(state.todos[0].id, sd::TodoIDFor("write it"));
  ASSERT_TRUE(state.goal);
  EXPECT_EQ(state.goal->objective, "finish the report");
  (void)app->Close();
}

TEST(ToolTable, RowsRegisterInOrderUnderTheirConditions) {
  auto make = [](std::string name) {
    // The name is captured by value because the factory runs later, when the argument is gone.
    return [name](tools::ToolContext, const toolState&) -> std::shared_ptr<sd::Tool> {
      return std::make_shared<namedTool>(name);
    };
  };
  // One row for each outcome: A registers, B is left out by its condition, C passes its condition
  // but makes no tool, and D is let in by its flag. That leaves A and D.
  const std::vector<builtinTool> table = {
      {"A", always, make("A")},
      {"B", [](const toolState& s) { return s.processes; }, make("B")},
      {"C", always, [](tools::ToolContext, const toolState&) { return nullptr; }},
      {"D", [](const toolState& s) { return s.memory_enabled; }, make("D")},
  };
  toolState state;
  state.memory_enabled = true;
  auto registry = tools::NewRegistry();
  ASSERT_TRUE(registerBuiltinTools(*registry, table, {}, state, {}).has_value());
  EXPECT_EQ(Names(*registry), (std::vector<std::string>{"A", "D"}));

  // The same registry again, so A is already taken. The run stops at that first row, and the error
  // names the tool that was refused.
  auto again = registerBuiltinTools(*registry, table, {}, state, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(), ::testing::StartsWith("register tool \"A\": "));
}

TEST(ConfigurationPaths, CustomModelFolderIsJoinedWithSlash) {
  App app;
  app.OruHome = "/home/u/.oru";
  auto p = configurationPaths(app);
  EXPECT_EQ(p.custom_model_dir, "/home/u/.oru/custom");
  EXPECT_EQ(p.config_file, "/home/u/.oru/config.yaml");
}

}  // namespace
}  // namespace oru::app
