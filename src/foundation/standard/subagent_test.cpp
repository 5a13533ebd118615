#include "foundation/standard/subagent.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace oru::foundation::standard {
namespace {

TEST(SubagentScopeTest, Admits) {
  SubagentScope s;
  EXPECT_TRUE(s.Admits("anything"));
  EXPECT_TRUE(Admits(nullptr, "anything"));
  s.tools = ToolScope{{"read", "bash"}, {"bash"}};
  EXPECT_TRUE(s.Admits("read"));
  EXPECT_FALSE(s.Admits("bash"));
  EXPECT_FALSE(s.Admits("Read"));
  EXPECT_FALSE(s.Admits("write"));
  s.tools.allow.clear();
  EXPECT_TRUE(s.Admits("write"));
}

TEST(SubagentScopeTest, EmptyFrozenAndSize) {
  SubagentScope s;
  EXPECT_TRUE(s.Empty());
  EXPECT_TRUE(ScopeEmpty(static_cast<const SubagentScope*>(nullptr)));
  s.keep_alive = true;
  EXPECT_TRUE(s.Empty());
  EXPECT_FALSE(s.HasFrozenRequest());
  s.frozen_tools = {
      ToolDefinition{
          .name = "ab", .description = "cde", .parameters = base::RawJson::Unchecked("{}")},
      ToolDefinition{.name = "x"}};
  EXPECT_TRUE(s.HasFrozenRequest());
  EXPECT_EQ(s.FrozenToolsBytes(), (2 + 3 + 2 + 64) + (1 + 64));
  s.persona = "reviewer";
  EXPECT_FALSE(s.Empty());
}

TEST(SubagentTest, EnumerationsAndStatus) {
  EXPECT_TRUE(Valid(PermissionMode()));
  EXPECT_TRUE(Valid(kPermissionModeAutoApprove));
  EXPECT_FALSE(Valid(PermissionMode("Full-Access")));
  EXPECT_TRUE(Valid(IsolationMode("worktree")));
  EXPECT_FALSE(Valid(IsolationMode("docker")));
  EXPECT_TRUE(IsComplete(kSubagentStopCompleted));
  EXPECT_FALSE(IsComplete(SubagentStopReason("failed")));
  struct Case {
    const char* turn;
    const char* status;
  } cases[] = {{"failed", "failed"},   {"paused", "paused"},  {"aborted", "aborted"},
               {"running", "running"}, {"completed", "idle"}, {"", "idle"}};
  for (const auto& c : cases) EXPECT_EQ(SubagentStatusFor(c.turn).String(), c.status) << c.turn;
}

TEST(TodoTest, IdsAndCounts) {
  EXPECT_EQ(TodoIDFor("  write tests \n"), TodoIDFor("write tests"));
  EXPECT_EQ(TodoIDFor("write tests").size(), 9u);
  EXPECT_EQ(TodoIDFor("write tests")[0], 't');
  EXPECT_NE(TodoIDFor("a"), TodoIDFor("b"));

  std::vector<TodoItem> items = {{"", "a", kTodoCompleted, ""},
                                 {"", " b ", kTodoInProgress, "doing b"},
                                 {"", "c", kTodoPending, ""},
                                 {"", "d", TodoStatus("blocked"), ""}};
  auto with_ids = WithTodoIDs(items);
  EXPECT_TRUE(items[0].id.empty());
  EXPECT_EQ(with_ids[1].id, TodoIDFor("b"));
  EXPECT_EQ(FindTodo(with_ids, TodoIDFor("c")), std::optional<size_t>(2));
  EXPECT_FALSE(FindTodo(with_ids, "t00000000").has_value());
  EXPECT_EQ(CountTodos(items), std::make_pair(int64_t{1}, int64_t{3}));
  EXPECT_EQ(TodoStatuses(),
            (std::vector<TodoStatus>{kTodoPending, kTodoInProgress, kTodoCompleted}));
}

TEST(SubagentJsonTest, ScopeRoundTrip) {
  SubagentScope s;
  s.persona = "p";
  s.reasoning_effort = kReasoningEffortHigh;
  s.isolation = SubagentIsolation{.mode = kIsolationWorktree, .worktree_path = "/w/.oru/wt"};
  s.policy_override = ExecutionPolicySnapshot{.policy_revision = 2};
  nlohmann::json j = s;
  EXPECT_EQ(j["tools"].dump(), "{}");
  EXPECT_FALSE(j.contains("frozen_model"));
  EXPECT_EQ(j.get<SubagentScope>(), s);
  SubagentView v{.session_id = SessionID("ses_c"), .status = kSubagentIdle};
  EXPECT_EQ(nlohmann::json(v).dump(), R"({"session_id":"ses_c","status":"idle"})");
}

}  // namespace
}  // namespace oru::foundation::standard
