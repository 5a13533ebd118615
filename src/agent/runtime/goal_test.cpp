#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/runtime/test_util.h"

namespace oru::agent::runtime::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class GoalSessions : public FakeSessions, public GoalWriter, public GoalActivation {
 public:
  base::Result<std::optional<st::Goal>> MutateGoal(const base::Context&, const st::SessionID&,
                                                   const st::GoalMutation& m) override {
    std::optional<st::Goal> current;
    Edit([&](st::RuntimeProjection& p) { current = p.goal; });
    auto r = ORU_TRY(st::MutateGoal(current ? &*current : nullptr, m));
    Edit([&](st::RuntimeProjection& p) { p.goal = r.goal; });
    mutations.push_back(m.operation.String());
    if (m.operation == st::kGoalOpCreate || m.operation == st::kGoalOpResume) armed = true;
    return r.goal;
  }
  bool GoalArmed(const st::SessionID&) override { return armed; }
  std::vector<std::string> mutations;
  bool armed = false;
};

class GoalTest : public RuntimeTest {
 protected:
  void SetUp() override {
    sessions_ = goals_;
    Make();
  }
  std::optional<st::Goal> Goal() {
    return sessions_->Projection(base::Context::Background(), st::SessionID("s1"))->goal;
  }
  std::shared_ptr<GoalSessions> goals_ = std::make_shared<GoalSessions>();
};

TEST_F(GoalTest, CommandsCreateEditAndRefuse) {
  ASSERT_TRUE(Exec(Cmd("g1", st::kCommandSetGoal, R"({"objective":"ship it","max_goal_rounds":3})"))
                  .accepted);
  auto goal = Goal();
  ASSERT_TRUE(goal.has_value());
  EXPECT_THAT(goal->id.String(), StartsWith("goal_"));
  ASSERT_TRUE(Exec(Cmd("g2", st::kCommandSetGoal, R"({"objective":"ship it well"})")).accepted);
  EXPECT_EQ(goals_->mutations.back(), "edit");
  EXPECT_EQ(Goal()->id, goal->id);

  auto stale =
      Exec(Cmd("g3", st::kCommandSetGoal,
               json{{"goal_id", goal->id.String()}, {"revision", 1}, {"objective", "x"}}.dump()));
  EXPECT_EQ(Code(stale), "goal.stale_revision");

  for (const char* code : {"Bad", "1abc", "two words", "a--b"}) {
    auto ack = Exec(Cmd("b", st::kCommandBlockGoal, json{{"code", code}, {"reason", "r"}}.dump()));
    EXPECT_EQ(Code(ack), "goal.invalid_block_reason") << code;
    EXPECT_EQ(Message(ack), "goal block code must be lower-case words joined by dashes") << code;
  }
  EXPECT_EQ(Message(Exec(Cmd("b", st::kCommandBlockGoal, R"({"code":"needs-key2","reason":" "})"))),
            "goal block reason must not be empty");
  EXPECT_TRUE(
      Exec(Cmd("b", st::kCommandBlockGoal, R"({"code":"needs-key2","reason":"no key"})")).accepted);
  EXPECT_EQ(Goal()->phase, st::kGoalPhaseBlocked);
  EXPECT_EQ(Message(Exec(Cmd("j", st::kCommandPauseGoal, "{oops"))),
            "goal payload is not valid JSON");

  Make();
  RuntimeDependencies d;
  d.sessions = std::make_shared<FakeSessions>();
  Runtime bare(std::move(d));
  auto ack =
      bare.Commands().Execute(base::Context::Background(), Cmd("x", st::kCommandClearGoal)).value();
  EXPECT_EQ(ack.error->message, "goal writer is unavailable");
  EXPECT_EQ(ack.error->code, "command.rejected");
}

TEST_F(GoalTest, ArmedGoalRunsItsLastRound) {
  ASSERT_TRUE(Exec(Cmd("g1", st::kCommandSetGoal,
                       R"({"objective":"say \"hi\"\nthen stop","max_goal_rounds":3})"))
                  .accepted);
  goals_->Edit([](st::RuntimeProjection& p) { p.goal->rounds_started = 2; });
  script_->Set({Step{}});
  ASSERT_TRUE(Exec(Cmd("c1", st::kCommandSubmitTurn, Input("start"))).accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_completed", 2));
  rt_->Close().value();
  std::string id = "goal-round-" + Goal()->id.String() + "-3";
  auto node = sessions_->Nodes().at(st::NodeID("node-msg-cmd-" + id));
  std::string prompt = node.message->content[0].text->text;
  EXPECT_THAT(prompt, HasSubstr("Objective: \"say \\\"hi\\\"\\nthen stop\"\nRound: 3/3\n\n"));
  EXPECT_THAT(prompt, HasSubstr("UpdateGoal({action: \"complete\"})"));
  EXPECT_EQ(std::count(goals_->mutations.begin(), goals_->mutations.end(), "round"), 1);
  int started = 0;
  for (const auto& t : sessions_->Types()) started += t == "turn_started";
  EXPECT_EQ(started, 2);
}

TEST_F(GoalTest, UnarmedGoalStartsNoRound) {
  ASSERT_TRUE(
      Exec(Cmd("g1", st::kCommandSetGoal, R"({"objective":"x","max_goal_rounds":3})")).accepted);
  goals_->armed = false;
  script_->Set({Step{}});
  ASSERT_TRUE(Exec(Cmd("c1", st::kCommandSubmitTurn, Input("start"))).accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_completed"));
  rt_->Close().value();
  EXPECT_EQ(std::count(goals_->mutations.begin(), goals_->mutations.end(), "round"), 0);
}

TEST(GoalDriftTest, OutOfScopeChanges) {
  st::GoalScope scope;
  scope.read = {"docs/**"};
  scope.write = {"src/**"};
  base::TimePoint now = base::TimePoint(std::chrono::seconds(5));
  auto drift = outOfScopeChanges(&scope, {"src/a.cc", "docs/x.md", "b.txt", "b.txt"}, now);
  ASSERT_EQ(drift.size(), 3u);
  EXPECT_EQ(drift[0].path, "docs/x.md");
  EXPECT_EQ(drift[0].at, now);
  EXPECT_EQ(drift[2].path, "b.txt");
  EXPECT_EQ(renderGoalRoundPrompt(nullptr), "");
}

}  // namespace
}  // namespace oru::agent::runtime::testing
