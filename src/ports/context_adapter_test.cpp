#include "ports/context_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/standard/structured_error.h"
#include "store/session/test_util.h"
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

namespace oru::ports {
namespace {

namespace sst = store::session::testing;

class ShouldCompactTest : public sst::TempDirTest {
 protected:
  void SetUp() override {
    sst::TempDirTest::SetUp();
    store_ = sst::OpenStore(root_ + "/data");
    sessions_ = std::make_shared<SessionAdapter>(store_.manager);
    session_ = store_.manager->CreateSession(base::Context::Background(), "t").value()->ID();
    branch_ = sessions_->Projection(base::Context::Background(), session_).value().branch_id;
  }
  // Each node follows the previous one; text of about `tokens` tokens.
  void Add(std::string_view role, int tokens) {
    std::string id = "n" + std::to_string(count_++);
    auto n = sst::TextNode(id, last_, role == "user" ? "user_message" : "assistant_message", role,
                           std::string(static_cast<size_t>(tokens) * 7 / 2, 'w'), "");
    last_ = id;
    nlohmann::json j = n;
    ASSERT_TRUE(sessions_->AppendDurable(base::Context::Background(), session_, {}, {}, {},
                                         st::EventType("node_created"), j.dump()));
  }
  rt::CompactionDecision Decide(agent::context::CompactionThresholds t) {
    ContextAdapterSettings s;
    s.compaction = t;
    ContextAdapter a(sessions_, agent::context::BudgetCalculator(0, 0, 0, 0), s);
    rt::CompactionCheck check;
    check.model.ref.model_id = st::ModelID("m");
    check.model.context_window = 10000;
    check.budget = a.CalculateBudget(check.model);
    auto d = a.ShouldCompact(base::Context::Background(), session_, branch_, check);
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    return d.value_or(rt::CompactionDecision{});
  }

  sst::Store store_;
  std::shared_ptr<SessionAdapter> sessions_;
  st::SessionID session_;
  st::BranchID branch_;
  std::string last_;
  int count_ = 0;
};

constexpr agent::context::CompactionThresholds kOn{true, 0.7, 0.85, 0.95};

TEST_F(ShouldCompactTest, HistoryOverTheWindowIsCompacted) {
  for (auto role : {"user", "assistant", "user", "assistant"}) Add(role, 3000);
  auto d = Decide(kOn);
  EXPECT_TRUE(d.should_compact) << d.reason;
  EXPECT_EQ(d.pressure.level.String(), "emergency");
  EXPECT_GE(d.pressure.projected_input_tokens, 12000);
  EXPECT_EQ(d.pressure.window_tokens, 10000);
  EXPECT_EQ(d.pressure.soft_limit_tokens, 7000);
  EXPECT_EQ(d.reason, fmt::format("projected request uses {} of 10000 window tokens (soft 7000 "
                                  "hard 8500 emergency 9500)",
                                  d.pressure.projected_input_tokens));
  // Switched off: the same pressure, no compaction, the plain reason.
  auto off = Decide({false, 0.7, 0.85, 0.95});
  EXPECT_FALSE(off.should_compact);
  EXPECT_EQ(off.pressure.level.String(), "emergency");
  EXPECT_EQ(off.reason, d.reason);
}

TEST_F(ShouldCompactTest, SmallOrUncompressibleHistoryIsLeftAlone) {
  Add("user", 100);
  EXPECT_FALSE(Decide(kOn).should_compact);
  EXPECT_EQ(Decide(kOn).pressure.level.String(), "normal");
  // Two nodes are never compacted, whatever the pressure.
  Add("assistant", 12000);
  auto two = Decide(kOn);
  EXPECT_EQ(two.pressure.level.String(), "emergency");
  EXPECT_FALSE(two.should_compact);
  // Everything after the only user message is the current turn.
  Add("assistant", 100);
  auto blocked = Decide(kOn);
  EXPECT_FALSE(blocked.should_compact);
  EXPECT_THAT(blocked.reason,
              HasSubstr("; nothing compressible right now (compaction: no compressible prefix: "
                        "the must-keep current turn covers the whole history)"));
}

TEST_F(ShouldCompactTest, UnknownSessionFails) {
  session_ = st::SessionID("ses_missing");
  ContextAdapter a(sessions_, agent::context::BudgetCalculator(0, 0, 0, 0), {});
  EXPECT_FALSE(a.ShouldCompact(base::Context::Background(), session_, branch_, {}).has_value());
}

}  // namespace
}  // namespace oru::ports
