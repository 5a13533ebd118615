#include "agent/runtime/skill_routing.h"

#include <gtest/gtest.h>

#include "agent/runtime/cycle_engine.h"
#include "agent/runtime/cycle_test_util.h"
#include "base/utf8.h"

namespace oru::agent::runtime {
namespace {

using testing::ToolDef;

// Offers each skill whose required tools are all available, compared ignoring case; remembers
// what it was asked.
class FakeRouter : public SkillRouter {
 public:
  st::SkillRouting RouteContext(const base::Context&, uint64_t revision,
                                const RouteInput& input) override {
    revisions.push_back(revision);
    inputs.push_back(input);
    st::SkillRouting out;
    if (revision == 99) return out;  // a revision no longer kept
    for (const auto& [skill, required] : skills) {
      bool ok = true;
      for (const auto& need : required) {
        bool found = false;
        for (const auto& have : input.availableTools)
          found = found || base::utf8::EqualFold(need, have);
        ok = ok && found;
      }
      if (ok) out.candidates.push_back({.id = skill, .score = 1});
    }
    out.decided = true;
    return out;
  }
  std::map<std::string, std::vector<std::string>> skills;
  std::vector<uint64_t> revisions;
  std::vector<RouteInput> inputs;
};

std::vector<std::string> Ids(const st::SkillRouting& r) {
  std::vector<std::string> out;
  for (const auto& c : r.candidates) out.push_back(c.id);
  return out;
}

class SkillRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    turn_.original_request = "make a pdf";
    turn_.skill_revision = 7;
    cycle_.working_directory = "/work/p";
    cycle_.tools = {ToolDef("read_file"), ToolDef("bash"), ToolDef("Browser")};
    router_.skills = {{"pdf", {"bash"}}, {"web", {"browser"}}, {"py", {"python"}}};
  }
  st::TurnSnapshot turn_;
  st::CycleSnapshot cycle_;
  FakeRouter router_;
};

TEST_F(SkillRoutingTest, NoRouterGivesAnEmptyRouting) {
  EXPECT_EQ(skillRouting(base::Context::Background(), nullptr, turn_, cycle_), st::SkillRouting{});
}

TEST_F(SkillRoutingTest, AsksWithTheTurnsRequestAndTheCyclesTools) {
  auto got = skillRouting(base::Context::Background(), &router_, turn_, cycle_);
  EXPECT_EQ(Ids(got), (std::vector<std::string>{"pdf", "web"})) << "case is ignored by the router";
  EXPECT_TRUE(got.decided);
  ASSERT_EQ(router_.inputs.size(), 1u);
  const auto& in = router_.inputs[0];
  EXPECT_EQ(router_.revisions[0], 7u);
  EXPECT_EQ(in.query, "make a pdf");
  EXPECT_EQ(in.topK, 0);
  EXPECT_EQ(in.availableTools, (std::vector<std::string>{"read_file", "bash", "Browser"}));
  EXPECT_TRUE(in.allowedScopes.empty());
  EXPECT_EQ(in.workingDirectory, "/work/p");

  turn_.skill_revision = 99;
  EXPECT_EQ(skillRouting(base::Context::Background(), &router_, turn_, cycle_), st::SkillRouting{});
}

TEST_F(SkillRoutingTest, ToolsOfTheCycleDecideTheCandidates) {
  // A sub-agent whose scope drops the shell is not offered the skill that needs it.
  st::SubagentScope scope;
  scope.tools.deny = {"bash"};
  cycle_.tools = narrowToolsForScope(cycle_.tools, &scope);
  EXPECT_EQ(Ids(skillRouting(base::Context::Background(), &router_, turn_, cycle_)),
            std::vector<std::string>{"web"});
  // A tool activated in a later cycle of the same turn brings its skill in.
  cycle_.tools.push_back(ToolDef("python"));
  EXPECT_EQ(Ids(skillRouting(base::Context::Background(), &router_, turn_, cycle_)),
            (std::vector<std::string>{"py", "web"}));
}

}  // namespace
}  // namespace oru::agent::runtime
