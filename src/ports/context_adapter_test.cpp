#include "ports/context_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/standard/structured_error.h"
#include "testkit/temp_dir.h"

namespace oru::ports {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

class ContextAdapterPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = (dir_.Path() / "ws").string();
    other_ = (dir_.Path() / "other").string();
    fs::create_directories(ws_);
    fs::create_directories(other_);
    Write(ws_ + "/AGENTS.md", "launch rules");
    Write(other_ + "/AGENTS.md", "other rules v1");
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  std::unique_ptr<ContextAdapter> Adapter(int64_t system_budget = 4000) {
    ContextAdapterSettings s;
    s.prompt_builder = std::make_shared<rt::SystemPromptBuilder>();
    s.oru_home = (dir_.Path() / "home").string();
    s.workspace_dir = ws_;
    return std::make_unique<ContextAdapter>(
        nullptr, agent::context::BudgetCalculator(system_budget, 6000, 6000, 2000), s);
  }
  static rt::ContextBuildParams Params(const std::string& working_directory) {
    rt::ContextBuildParams p;
    p.session_id = st::SessionID("ses_1");
    p.cycle_snapshot.model.context_window = 128000;
    p.cycle_snapshot.working_directory = working_directory;
    p.turn_snapshot.original_request = "go";
    return p;
  }
  static std::string SystemText(const st::ModelRequest& r) {
    std::string out;
    for (const auto& c : r.system) {
      if (c.text) out += c.text->text + "\n";
    }
    return out;
  }

  testkit::TempDir dir_;
  std::string ws_, other_;
};

TEST_F(ContextAdapterPromptTest, ProjectInstructionsFollowTheCyclesFolder) {
  auto a = Adapter();
  auto bg = base::Context::Background();
  std::string launch = SystemText(a->BuildRequest(bg, Params(ws_)).value());
  EXPECT_THAT(launch, HasSubstr("You are Oru, a local-first coding agent."));
  EXPECT_THAT(launch, HasSubstr("launch rules"));
  EXPECT_THAT(launch, HasSubstr("Working directory: " + ws_));
  // The custom-model folder is known, so the configuration section is there.
  EXPECT_THAT(launch, HasSubstr("Oru configuration: Docs(doc=\"paths\")"));

  std::string other = SystemText(a->BuildRequest(bg, Params(other_)).value());
  EXPECT_THAT(other, HasSubstr("other rules v1"));
  EXPECT_THAT(other, Not(HasSubstr("launch rules")));

  // Another folder's files are cached until forgotten.
  Write(other_ + "/AGENTS.md", "other rules v2");
  EXPECT_THAT(SystemText(a->BuildRequest(bg, Params(other_)).value()), HasSubstr("v1"));
  a->ForgetProjectContext("  " + other_ + " ");
  EXPECT_THAT(SystemText(a->BuildRequest(bg, Params(other_)).value()), HasSubstr("v2"));
}

TEST_F(ContextAdapterPromptTest, FrozenSystemIsKeptAndOverflowFailsTheRequest) {
  auto bg = base::Context::Background();
  auto p = Params(ws_);
  p.frozen_system.push_back(st::NewTextContent("parent prompt"));
  // A frozen prompt is reused as it is, even where building one would overflow.
  auto frozen = Adapter(100)->BuildRequest(bg, p);
  ASSERT_TRUE(frozen.has_value()) << frozen.error().Message();
  EXPECT_EQ(SystemText(*frozen), "parent prompt\n");

  auto r = Adapter(100)->BuildRequest(bg, Params(ws_));
  ASSERT_FALSE(r.has_value());
  const auto* se = r.error().As<st::StructuredError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, "context.overflow");
  EXPECT_THAT(se->message, HasSubstr("exceed budget of 100 tokens"));
}

TEST_F(ContextAdapterPromptTest, ConfigPathsUsePosixSeparators) {
  auto p = Adapter()->ConfigPaths({"/skills"}, {"/mcp.json"});
  EXPECT_EQ(p.custom_model_dir, (dir_.Path() / "home").string() + "/custom");
  EXPECT_EQ(p.skill_dirs, std::vector<std::string>{"/skills"});
  EXPECT_EQ(p.mcp_config_files, std::vector<std::string>{"/mcp.json"});
  // Without a home folder no custom-model folder is named.
  ContextAdapter bare(nullptr, agent::context::BudgetCalculator(4000, 6000, 6000, 2000));
  EXPECT_TRUE(bare.ConfigPaths({}, {}).Empty());
}

}  // namespace
}  // namespace oru::ports
