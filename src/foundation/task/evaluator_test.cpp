/*
 * Checks the decision ladder, the final-reply heuristic and the task-state update through tables
 * of named cases. Small builders make a task, a step or a cycle outcome with just enough set to
 * reach one rule, and the rows combine them with a budget and its usage. Because Evaluate returns
 * at the first matching rule, many rows deliberately satisfy two rules to prove which one comes
 * first. The update tests instead feed one state through successive calls and watch revision, time
 * and evidence.
 */
#include "foundation/task/evaluator.h"

#include <gtest/gtest.h>

#include <functional>

namespace oru::foundation::task {
namespace {

using namespace std::chrono_literals;
using standard::TaskState;
using standard::TaskStep;

// Wall time and tool calls stay at 0 and so are unlimited. Both stall limits are 4, which is why
// the rows below use 4 to trip them.
constexpr Budget kBudget{.max_cycles = 10, .max_stagnant_cycles = 4, .max_repeated_errors = 4};

// The state has no id, evidence or problems, so a test adds only what its rule looks at.
TaskState Task(const standard::TaskStatus& status, std::vector<TaskStep> steps = {}) {
  TaskState s;
  s.goal = "ship the feature";
  s.status = status;
  s.revision = 1;
  s.plan.steps = std::move(steps);
  return s;
}

TaskStep Step(const standard::TaskStepStatus& status) { return {"s", "step", status}; }

// A single call is enough to enter the tool-call rules, which return before the task state is
// read.
CycleOutcome WithCalls() {
  CycleOutcome o;
  o.tool_calls = {standard::ToolCallContent{.id = "c1", .name = "bash"}};
  return o;
}

// Having no tool calls matters here: with any, Evaluate would return before the final-reply rule.
CycleOutcome FinalReply() {
  CycleOutcome o;
  o.final_like_response = true;
  return o;
}

TEST(EvaluatorTest, Decisions) {
  struct Case {
    const char* name;
    Budget budget;
    // Left unset, it reaches Evaluate as a null state, which takes different rules at the end of
    // the ladder.
    std::optional<TaskState> state;
    BudgetState used;
    CycleOutcome outcome;
    DecisionKind kind;
    std::string reason;
  };
  TaskState with_stop = Task(standard::kTaskCompleted);
  // This text must appear in place of the generic "task state is complete".
  with_stop.evidence.stop_reason = "all tests green";
  // The task is running, so none of the whole-task statuses match and the blocked step decides.
  // The upper-case word shows that matching ignores case.
  TaskState credential = Task(standard::kTaskRunning, {Step(standard::kStepBlocked)});
  credential.progress.problems = {"Missing CREDENTIAL for the registry"};
  TaskState flaky = Task(standard::kTaskRunning, {Step(standard::kStepBlocked)});
  // None of the words that point to the user occur here, so the result is blocked unless the
  // outcome itself asks for the user.
  flaky.progress.problems = {"flaky network"};
  // The pending step keeps a final reply from being accepted outright.
  TaskState open = Task(standard::kTaskRunning, {Step(standard::kStepPending)});
  TaskState open_with_files = open;
  // Changed files count as evidence in the reason but do not support the reply by themselves, so
  // its row also needs two stagnant cycles.
  open_with_files.evidence.changed_files = {"a.go"};
  TaskState open_with_passed = open;
  // A stored passed validation supports a final reply despite the open step, with no stagnation
  // needed.
  open_with_passed.evidence.validation_results = {
      standard::ValidationEvidence{.status = standard::kValidationPassed}};
  // The same support, but from the cycle just finished instead of the task's stored evidence.
  CycleOutcome passed_now = FinalReply();
  passed_now.validation_evidence = {
      standard::ValidationEvidence{.status = standard::kValidationPassed}};
  CycleOutcome effect_now = FinalReply();
  // An effect alone only changes the reason; its row has no task, so the reply is accepted anyway.
  effect_now.meaningful_effects = {standard::TaskEffect{.tool = "write"}};
  // Both flags are set so that the expected text can show the sequence wording winning, with the
  // names in parentheses.
  CycleOutcome loop_and_sequence = WithCalls();
  loop_and_sequence.repeated_tool_loop = true;
  loop_and_sequence.repeated_tool_sequence = true;
  loop_and_sequence.repeated_tool_names = "bash, read";
  // Built on a final reply to show that a detected loop stops the turn even when the model seems
  // finished.
  CycleOutcome loop = FinalReply();
  loop.repeated_tool_loop = true;
  // The pending call would normally mean another cycle, so this proves that the no-progress signal
  // is checked first.
  CycleOutcome judged = WithCalls();
  judged.no_progress = true;
  judged.no_progress_detail = "same file read again";
  CycleOutcome needs_user_marker;
  // Paired with a completed task, this shows that the model's request outranks the stored status.
  needs_user_marker.disposition = standard::kAssistantDispositionNeedsUser;
  CycleOutcome needs_user_stop;
  // The optional has to hold a message before its stop reason can be set.
  needs_user_stop.assistant = standard::AssistantMessage{};
  needs_user_stop.assistant->stop_reason = standard::kStopReasonNeedsUser;
  CycleOutcome blocker_judge;
  // This flag matters only together with a blocked step, so it is paired with the flaky task,
  // where the problems alone would give blocked.
  blocker_judge.blocker_needs_user = true;

  // Rows roughly follow the order of the rules in Evaluate. Three of them trace one open step
  // after 5 tool calls: with 0 stagnant cycles the final reply is refused and the turn continues
  // because 0 < 4, with 2 it completes without evidence, and with changed files it completes as
  // supported. Without a task, a plain reply in cycle 1 with no tool calls completes, while cycle
  // 2 after 3 calls continues until 4 stagnant cycles stall it.
  const Case cases[] = {
      {"cycle budget beats a final answer",
       kBudget,
       std::nullopt,
       {.cycles_used = 10},
       FinalReply(),
       DecisionBudgetExhausted,
       "maximum cycle budget reached"},
      {"no cycle limit",
       {.max_stagnant_cycles = 4, .max_repeated_errors = 4},
       std::nullopt,
       {.cycles_used = 500, .tool_calls_used = 3},
       WithCalls(),
       DecisionContinue,
       "tool results require another model cycle"},
      {"wall time",
       {.max_wall_time = 1min, .max_stagnant_cycles = 4, .max_repeated_errors = 4},
       std::nullopt,
       {.elapsed = 1min},
       WithCalls(),
       DecisionBudgetExhausted,
       "turn wall-time budget reached"},
      {"tool calls",
       {.max_tool_calls = 5, .max_stagnant_cycles = 4, .max_repeated_errors = 4},
       std::nullopt,
       {.tool_calls_used = 5},
       WithCalls(),
       DecisionBudgetExhausted,
       "maximum tool-call budget reached"},
      {"sequence wins over loop, names appended",
       kBudget,
       std::nullopt,
       {},
       loop_and_sequence,
       DecisionStalled,
       "same tool sequence repeated without progress (bash, read)"},
      {"loop without names",
       kBudget,
       std::nullopt,
       {},
       loop,
       DecisionStalled,
       "same tool call repeated without progress"},
      {"progress judge",
       kBudget,
       std::nullopt,
       {},
       judged,
       DecisionStalled,
       "no progress: same file read again"},
      {"tool calls continue whatever the status",
       kBudget,
       Task(standard::kTaskCompleted),
       {.repeated_errors = 1},
       WithCalls(),
       DecisionContinue,
       "tool results require another model cycle"},
      {"tool calls with repeated error",
       kBudget,
       std::nullopt,
       {.repeated_errors = 4},
       WithCalls(),
       DecisionStalled,
       "same error repeated without recovery"},
      {"tool calls while stagnant",
       kBudget,
       std::nullopt,
       {.stagnant_cycles = 4},
       WithCalls(),
       DecisionStalled,
       "no meaningful progress"},
      {"needs-user marker",
       kBudget,
       Task(standard::kTaskCompleted),
       {},
       needs_user_marker,
       DecisionNeedsUser,
       "model requested user input"},
      {"needs-user stop reason",
       kBudget,
       std::nullopt,
       {},
       needs_user_stop,
       DecisionNeedsUser,
       "model requested user input"},
      {"completed with stop reason",
       kBudget,
       with_stop,
       {},
       {},
       DecisionComplete,
       "all tests green"},
      {"completed",
       kBudget,
       Task(standard::kTaskCompleted),
       {},
       {},
       DecisionComplete,
       "task state is complete"},
      {"blocked",
       kBudget,
       Task(standard::kTaskBlocked),
       {},
       {},
       DecisionBlocked,
       "task is blocked"},
      {"waiting for user",
       kBudget,
       Task(standard::kTaskWaitingUser),
       {},
       {},
       DecisionNeedsUser,
       "user input is required"},
      {"blocked step needing a credential",
       kBudget,
       credential,
       {},
       {},
       DecisionNeedsUser,
       "blocked step requires user input"},
      {"blocked step on a flaky network",
       kBudget,
       flaky,
       {},
       {},
       DecisionBlocked,
       "task plan contains a blocked step"},
      {"blocked step judged to need the user",
       kBudget,
       flaky,
       {},
       blocker_judge,
       DecisionNeedsUser,
       "blocked step requires user input"},
      {"final reply with open step falls through",
       kBudget,
       open,
       {.tool_calls_used = 5},
       FinalReply(),
       DecisionContinue,
       "task has open steps"},
      {"final reply after stagnation, no evidence",
       kBudget,
       open,
       {.tool_calls_used = 5, .stagnant_cycles = 2},
       FinalReply(),
       DecisionComplete,
       "final response accepted without runtime evidence"},
      {"final reply after stagnation, with changed files",
       kBudget,
       open_with_files,
       {.tool_calls_used = 5, .stagnant_cycles = 2},
       FinalReply(),
       DecisionComplete,
       "final response is supported by runtime evidence"},
      {"final reply backed by a stored passed run",
       kBudget,
       open_with_passed,
       {.tool_calls_used = 5},
       FinalReply(),
       DecisionComplete,
       "final response is supported by runtime evidence"},
      {"final reply backed by this cycle's passed run",
       kBudget,
       open,
       {.tool_calls_used = 5},
       passed_now,
       DecisionComplete,
       "final response is supported by runtime evidence"},
      {"final reply without task or evidence",
       kBudget,
       std::nullopt,
       {.cycles_used = 3, .tool_calls_used = 2},
       FinalReply(),
       DecisionComplete,
       "final response accepted without runtime evidence"},
      {"final reply without task, with effects",
       kBudget,
       std::nullopt,
       {.cycles_used = 3, .tool_calls_used = 2},
       effect_now,
       DecisionComplete,
       "final response is supported by runtime evidence"},
      {"open steps with repeated error",
       kBudget,
       open,
       {.tool_calls_used = 5, .repeated_errors = 4},
       {},
       DecisionStalled,
       "same error repeated without recovery"},
      {"first plain reply without task",
       kBudget,
       std::nullopt,
       {.cycles_used = 1},
       {},
       DecisionComplete,
       "no explicit task state is tracked"},
      {"intermediate reply without task",
       kBudget,
       std::nullopt,
       {.cycles_used = 2, .tool_calls_used = 3},
       {},
       DecisionContinue,
       "intermediate cycle in progress"},
      {"stagnant without task",
       kBudget,
       std::nullopt,
       {.cycles_used = 2, .tool_calls_used = 3, .stagnant_cycles = 4},
       {},
       DecisionStalled,
       "no meaningful progress"},
      {"stagnant with open steps",
       kBudget,
       open,
       {.cycles_used = 2, .stagnant_cycles = 4},
       {},
       DecisionStalled,
       "no meaningful progress"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure, since all rows share the same two expectations.
    SCOPED_TRACE(c.name);
    Evaluator evaluator(c.budget);
    auto got = evaluator.Evaluate(c.state ? &*c.state : nullptr, c.used, c.outcome);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.reason, c.reason);
  }
}

standard::AssistantMessage Reply(std::vector<std::string> texts) {
  standard::AssistantMessage m;
  // A tool call always comes first, so FinalLike has to pass over content without text in every
  // row.
  m.content.push_back(standard::NewToolCallContent("c", "bash", base::RawJson(), 0));
  for (auto& t : texts) m.content.push_back(standard::NewTextContent(std::move(t)));
  return m;
}

TEST(FinalLikeTest, ReadsTheFirstNonBlankText) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    bool want;
  };
  // 60 characters long, above the 40 from which announcing phrases are no longer looked for.
  const std::string long_text = "The change is in place and every test of the package passes.";
  // The rows separate the two tests: a closing colon rejects a reply of any length, while a phrase
  // rejects only short ones. "Now modifying main.go" has 21 characters and is refused; the same
  // opening in front of long_text is accepted.
  const Case cases[] = {
      {"long answer", {long_text}, true},
      {"short reply ending in a colon", {"Here is the plan:"}, false},
      {"long reply ending in a colon", {long_text + ":"}, false},
      {"full-width colon", {"计划如下\xEF\xBC\x9A"}, false},
      {"two-letter acknowledgement", {"OK"}, true},
      {"short announcement", {"Now modifying main.go"}, false},
      {"announcement in Chinese", {"我来修改这个文件"}, false},
      {"phrase inside a long reply", {"Now modifying nothing more: " + long_text}, true},
      {"blank texts skipped", {"   ", "\n", "Done."}, true},
      {"only blank text", {"  "}, false},
      {"no text", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Reply(c.texts);
    EXPECT_EQ(FinalLike(&m), c.want);
  }
  // A missing message is treated like one without text.
  EXPECT_FALSE(FinalLike(nullptr));
}

// Offsets from a fixed instant keep the times distinct and repeatable, so a test can tell which
// call set updated_at.
standard::Time At(int seconds) {
  return standard::Time(std::chrono::seconds(1700000000 + seconds));
}

// Three calls in turn: create, repeat, then change one step. Only the first and last may raise the
// revision.
TEST(ApplyUpdateTest, IdenticalUpdateIsUnchanged) {
  standard::TaskStateUpdate update{.goal = "ship",
                                   .steps = {{"1", "write code", standard::kStepActive}},
                                   .current = "writing",
                                   .problems = {"slow build"}};
  auto first = ApplyUpdate(nullptr, update, At(1));
  ASSERT_TRUE(first.has_value());
  // This copies the pair, so later edits to state do not touch first.
  auto [state, changed] = *first;
  EXPECT_TRUE(changed);
  EXPECT_EQ(state.revision, 1u);
  EXPECT_EQ(state.status, standard::kTaskRunning);
  EXPECT_EQ(state.evidence.last_progress_revision, 1u);
  EXPECT_EQ(state.progress.updated_at, At(1));

  // Updates carry no evidence, so this list survives only if ApplyUpdate copies it from the
  // previous state.
  state.evidence.changed_files = {"main.go"};
  auto second = ApplyUpdate(&state, update, At(2));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->second);
  EXPECT_EQ(second->first.revision, 1u);
  // The call passed At(2), but an unchanged report must keep the time of the last real change.
  EXPECT_EQ(second->first.progress.updated_at, At(1));
  EXPECT_EQ(second->first.evidence.changed_files, state.evidence.changed_files);

  // Changing the status of one step is enough to count as a difference, with goal, current and
  // problems as before.
  update.steps[0].status = standard::kStepCompleted;
  auto third = ApplyUpdate(&state, update, At(3));
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->second);
  EXPECT_EQ(third->first.revision, 2u);
  // The recorded progress revision moves with the state's own, from 1 to 2.
  EXPECT_EQ(third->first.evidence.last_progress_revision, 2u);
  EXPECT_EQ(third->first.evidence.changed_files, state.evidence.changed_files);
  EXPECT_EQ(third->first.progress.updated_at, At(3));
}

TEST(ApplyUpdateTest, StatusAndGoalRules) {
  TaskState blocked = Task(standard::kTaskBlocked);
  // Set so that the check below can show that the id is not carried into the next state.
  blocked.id = standard::TaskID("t-1");
  struct Case {
    const char* name;
    const TaskState* prev;
    standard::TaskStatus status;
    std::string goal;
    standard::TaskStatus want;
    std::string want_goal;
  };
  // Failed, stalled and empty statuses leave the previous one in place, or running when there is
  // none, while completed and waiting_user take effect. The row with an empty goal also checks the
  // fallback to the previous goal.
  const Case cases[] = {
      {"failed ignored without previous", nullptr, standard::kTaskFailed, "g",
       standard::kTaskRunning, "g"},
      {"failed keeps previous", &blocked, standard::kTaskFailed, "", standard::kTaskBlocked,
       "ship the feature"},
      {"empty keeps previous", &blocked, {}, "new goal", standard::kTaskBlocked, "new goal"},
      {"completed replaces", &blocked, standard::kTaskCompleted, "g", standard::kTaskCompleted,
       "g"},
      {"waiting_user replaces", nullptr, standard::kTaskWaitingUser, "g",
       standard::kTaskWaitingUser, "g"},
      {"stalled is not for updates", &blocked, standard::kTaskStalled, "g", standard::kTaskBlocked,
       "g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ApplyUpdate(c.prev, {.goal = c.goal, .status = c.status}, At(5));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first.status, c.want);
    EXPECT_EQ(got->first.goal, c.want_goal);
    // Holds for the rows with a previous state too, although that state has an id.
    EXPECT_TRUE(got->first.id.Empty());
  }

  // Whitespace alone counts as no goal, and without a previous state there is nothing to fall back
  // on.
  auto missing = ApplyUpdate(nullptr, {.goal = "  \t"}, At(5));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrTaskGoalRequired()));
  EXPECT_EQ(missing.error().Message(), "task goal is required");
}

}  // namespace
}  // namespace oru::foundation::task
