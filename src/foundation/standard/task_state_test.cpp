#include "foundation/standard/task_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace oru::foundation::standard {
namespace {

TEST(TaskStateFromLegacyProgressTest, NumbersStepsAcrossBothLists) {
  TaskProgress note{.current = "d",
                    .problems = {"slow"},
                    .goal = "ship",
                    .completed = {"a", "b"},
                    .pending = {"c", "d", " d ", "D"}};
  auto state = TaskStateFromLegacyProgress(note);
  EXPECT_EQ(state.goal, "ship");
  EXPECT_EQ(state.status, kTaskRunning);
  EXPECT_EQ(state.revision, 1u);
  const std::vector<TaskStep> want = {
      {"legacy-1", "a", kStepCompleted},
      {"legacy-2", "b", kStepCompleted},
      {"legacy-3", "c", kStepPending},
      {"legacy-4", "d", kStepActive},
      // Only an exact match with the current item is active.
      {"legacy-5", " d ", kStepPending},
      {"legacy-6", "D", kStepPending},
  };
  EXPECT_EQ(state.plan.steps, want);
  EXPECT_EQ(state.progress.current, "d");
  EXPECT_EQ(state.progress.problems, note.problems);
  EXPECT_TRUE(state.progress.goal.empty());
  EXPECT_EQ(state.evidence, TaskEvidence{});
}

TEST(LegacyProgressTest, SortsStepsIntoCompletedAndPending) {
  TaskState state;
  state.goal = "ship";
  state.progress.current = "now";
  state.plan.steps = {
      {"1", "done", kStepCompleted}, {"2", "skip", kStepSkipped},
      {"3", "open", kStepPending},   {"4", "doing", kStepActive},
      {"5", "stuck", kStepBlocked},  {"6", "odd", TaskStepStatus("cancelled")},
  };
  auto note = LegacyProgress(state);
  EXPECT_EQ(note.goal, "ship");
  EXPECT_EQ(note.current, "now");
  EXPECT_EQ(note.completed, (std::vector<std::string>{"done", "skip"}));
  EXPECT_EQ(note.pending, (std::vector<std::string>{"open", "doing", "stuck"}));
  EXPECT_FALSE(nlohmann::json(note).contains("problems"));
}

TEST(TaskStateJsonTest, OmitsEmptyEvidenceAndRoundTrips) {
  TaskState state;
  state.goal = "g";
  state.status = kTaskBlocked;
  state.revision = 3;
  nlohmann::json j = state;
  EXPECT_FALSE(j.contains("id"));
  EXPECT_EQ(j["evidence"], nlohmann::json::object());
  EXPECT_EQ(j["plan"], nlohmann::json::object());

  state.evidence.error_fingerprints.push_back(
      ErrorFingerprint{.value = "ab", .error_class = "tool", .count = 2});
  state.evidence.stop_reason = "waiting";
  j = state;
  EXPECT_EQ(j["evidence"]["error_fingerprints"][0]["class"], "tool");
  EXPECT_EQ(j.get<TaskState>(), state);
}

}  // namespace
}  // namespace oru::foundation::standard
