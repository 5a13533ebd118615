/*
 * Decides what follows a model cycle through a ladder of checks in which the first match returns,
 * so the order of the blocks is itself the policy. Hard limits come first, then loop and
 * no-progress signals, pending tool calls, requests for the user, the task's status and steps, and
 * finally the rules for final replies and stagnation. ApplyUpdate builds the kind of task state
 * that Evaluate reads, carrying evidence forward from the previous one. FinalLike judges reply
 * text on its own; the ladder sees only the final_like_response flag of the outcome.
 */
#include "foundation/task/evaluator.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace oru::foundation::task {

// Matching is by lower-cased substring, so "Missing CREDENTIAL" and "permissions" both count. An
// empty list gives false.
bool NeedsUser(const std::vector<std::string>& problems) {
  for (const auto& problem : problems) {
    std::string lower = base::utf8::Lower(problem);
    for (std::string_view word : {"user", "approval", "credential", "permission"}) {
      if (lower.find(word) != std::string::npos) return true;
    }
  }
  return false;
}

namespace {

using standard::TaskState;

// Both reasons go with DecisionComplete; only the text tells a backed answer from an unbacked one.
constexpr std::string_view kSupportedReason = "final response is supported by runtime evidence";
constexpr std::string_view kUnsupportedReason = "final response accepted without runtime evidence";

bool ProblemsNeedUser(const TaskState& state) { return NeedsUser(state.progress.problems); }

// An empty plan gives false, so a task without steps has neither blocked nor open ones.
bool HasStepWith(const TaskState& state, bool (*pred)(const standard::TaskStepStatus&)) {
  return std::any_of(state.plan.steps.begin(), state.plan.steps.end(),
                     [&](const standard::TaskStep& s) { return pred(s.status); });
}

bool AnyPassed(const std::vector<standard::ValidationEvidence>& list) {
  return std::any_of(list.begin(), list.end(), [](const standard::ValidationEvidence& v) {
    return v.status == standard::kValidationPassed;
  });
}

// Whether anything the runtime observed backs the answer: this cycle's validations or effects,
// or the evidence the task gathered before.
bool HasRuntimeEvidence(const TaskState* state, const CycleOutcome& o) {
  // Any validation entry counts here whatever its status, unlike in AnyPassed.
  if (!o.validation_evidence.empty() || !o.meaningful_effects.empty()) return true;
  if (state == nullptr) return false;
  const auto& ev = state->evidence;
  return !ev.validation_results.empty() || !ev.successful_effects.empty() ||
         !ev.changed_files.empty();
}

}  // namespace

Decision Evaluator::Evaluate(const TaskState* state, const BudgetState& b,
                             const CycleOutcome& o) const {
  // A stop reason recorded in the task's evidence replaces the generic text. The fallback is
  // converted explicitly because both returns must deduce the same type.
  auto stop_reason_or = [&](std::string_view fallback) {
    if (state != nullptr && !state->evidence.stop_reason.empty()) {
      return state->evidence.stop_reason;
    }
    return std::string(fallback);
  };

  // Limits are tested before anything else, so even a final answer in the last allowed cycle is
  // reported as exhausted. With max_cycles 10, cycles_used 10 already stops the turn.
  if (budget_.max_cycles > 0 && b.cycles_used >= budget_.max_cycles) {
    return {DecisionBudgetExhausted, "maximum cycle budget reached"};
  }
  if (budget_.max_wall_time > base::Duration::zero() && b.elapsed >= budget_.max_wall_time) {
    return {DecisionBudgetExhausted, "turn wall-time budget reached"};
  }
  if (budget_.max_tool_calls > 0 && b.tool_calls_used >= budget_.max_tool_calls) {
    return {DecisionBudgetExhausted, "maximum tool-call budget reached"};
  }

  if (o.repeated_tool_loop || o.repeated_tool_sequence) {
    // When both flags are set, the sequence wording wins. The advisory variants of the flags are
    // not consulted.
    std::string reason = o.repeated_tool_sequence ? "same tool sequence repeated without progress"
                                                  : "same tool call repeated without progress";
    if (!o.repeated_tool_names.empty()) reason += " (" + o.repeated_tool_names + ")";
    return {DecisionStalled, std::move(reason)};
  }

  if (o.no_progress) {
    std::string reason = "no progress";
    if (!o.no_progress_detail.empty()) reason += ": " + o.no_progress_detail;
    return {DecisionStalled, std::move(reason)};
  }

  // The model has not yet reacted to these tool results, so every path in this block returns and
  // the task status is never looked at. A max_repeated_errors of 0 is met at once, since 0 >= 0.
  if (!o.tool_calls.empty()) {
    if (b.repeated_errors >= budget_.max_repeated_errors) {
      return {DecisionStalled, "same error repeated without recovery"};
    }
    if (b.stagnant_cycles < budget_.max_stagnant_cycles) {
      return {DecisionContinue, "tool results require another model cycle"};
    }
    return {DecisionStalled, "no meaningful progress"};
  }

  // Either signal is enough, and both outrank the task state, even a completed one.
  if (o.disposition == standard::kAssistantDispositionNeedsUser ||
      (o.assistant && o.assistant->stop_reason == standard::kStopReasonNeedsUser)) {
    return {DecisionNeedsUser, "model requested user input"};
  }

  if (state != nullptr) {
    if (state->status == standard::kTaskBlocked) {
      return {DecisionBlocked, stop_reason_or("task is blocked")};
    }
    if (state->status == standard::kTaskCompleted) {
      return {DecisionComplete, stop_reason_or("task state is complete")};
    }
    if (state->status == standard::kTaskWaitingUser) {
      return {DecisionNeedsUser, stop_reason_or("user input is required")};
    }
    // Reached only when the task as a whole is not blocked, completed or waiting, so one blocked
    // step can still end the turn.
    if (HasStepWith(*state, [](const standard::TaskStepStatus& s) {
          return s == standard::kStepBlocked;
        })) {
      if (o.blocker_needs_user || ProblemsNeedUser(*state)) {
        return {DecisionNeedsUser, stop_reason_or("blocked step requires user input")};
      }
      return {DecisionBlocked, stop_reason_or("task plan contains a blocked step")};
    }
  }

  if (o.final_like_response) {
    // With open steps and no passed validation, a final reply is accepted only if no tool was used
    // or two cycles were stagnant. After 5 tool calls and 0 stagnant cycles it falls through to
    // the rules below; at 2 stagnant cycles it completes.
    bool supported = state == nullptr || !HasStepWith(*state, standard::IsOpenStep) ||
                     AnyPassed(o.validation_evidence) ||
                     AnyPassed(state->evidence.validation_results);
    if (supported || b.tool_calls_used == 0 || b.stagnant_cycles >= 2) {
      // The reason follows the evidence, not the supported flag: a reply without a task is
      // supported yet may have no evidence.
      return {DecisionComplete,
              std::string(HasRuntimeEvidence(state, o) ? kSupportedReason : kUnsupportedReason)};
    }
  }

  if (state != nullptr) {
    if (b.repeated_errors >= budget_.max_repeated_errors) {
      return {DecisionStalled, "same error repeated without recovery"};
    }
    if (b.stagnant_cycles < budget_.max_stagnant_cycles) {
      return {DecisionContinue, "task has open steps"};
    }
  } else {
    // A first reply that used no tools and has no task is an ordinary answer, so the turn ends
    // even if it does not read as final.
    if (b.cycles_used <= 1 && b.tool_calls_used <= 0) {
      return {DecisionComplete, "no explicit task state is tracked"};
    }
    if (b.stagnant_cycles < budget_.max_stagnant_cycles) {
      return {DecisionContinue, "intermediate cycle in progress"};
    }
  }
  return {DecisionStalled, "no meaningful progress"};
}

const base::Error& ErrTaskGoalRequired() {
  static const base::Error err = base::Error::Sentinel("task goal is required");
  return err;
}

base::Result<std::pair<TaskState, bool>> ApplyUpdate(const TaskState* prev,
                                                     const standard::TaskStateUpdate& update,
                                                     standard::Time now) {
  std::string goal = update.goal;
  // Trimming serves only the blank test; a goal that is accepted keeps its surrounding whitespace.
  if (base::utf8::TrimSpace(goal).empty() && prev != nullptr) goal = prev->goal;
  if (base::utf8::TrimSpace(goal).empty()) return ErrTaskGoalRequired();

  TaskState next;
  next.goal = std::move(goal);
  next.status = standard::kTaskRunning;
  next.plan.steps = update.steps;
  next.progress.current = update.current;
  next.progress.problems = update.problems;
  next.progress.updated_at = now;
  // Only revision, status and evidence come over; other fields the update does not supply, such as
  // id, stay at their defaults.
  if (prev != nullptr) {
    next.revision = prev->revision;
    next.status = prev->status;
    next.evidence = prev->evidence;
  }
  // Any other status, such as failed, stalled or empty, is ignored, leaving the previous status,
  // or running for a new task.
  if (update.status == standard::kTaskRunning || update.status == standard::kTaskBlocked ||
      update.status == standard::kTaskCompleted || update.status == standard::kTaskWaitingUser) {
    next.status = update.status;
  }

  // A repeated report must not look like progress, so the old time and revision are kept and the
  // flag is false.
  if (prev != nullptr && next.goal == prev->goal && next.status == prev->status &&
      next.progress.current == prev->progress.current &&
      next.progress.problems == prev->progress.problems && next.plan.steps == prev->plan.steps) {
    next.progress.updated_at = prev->progress.updated_at;
    return std::pair{std::move(next), false};
  }
  // Revisions start at 1 and rise by one per real change; the evidence records the same number.
  next.revision = (prev != nullptr ? prev->revision : 0) + 1;
  next.evidence.last_progress_revision = next.revision;
  return std::pair{std::move(next), true};
}

bool FinalLike(const standard::AssistantMessage* message) {
  if (message == nullptr) return false;
  std::string text;
  for (const auto& c : message->content) {
    if (!c.text) continue;
    std::string candidate(base::utf8::TrimSpace(base::utf8::Lower(c.text->text)));
    if (!candidate.empty()) {
      text = std::move(candidate);
      break;
    }
  }
  if (text.empty()) return false;
  // This precedes the length test because a reply of any length that ends in a colon, ASCII or
  // full-width, promises more to come.
  if (text.ends_with(":") || text.ends_with("\xEF\xBC\x9A")) return false;
  // Length is counted in characters rather than bytes. From 40 on, an announcing phrase no longer
  // disqualifies the reply.
  if (base::RuneCount(text) >= 40) return true;
  for (std::string_view phrase : {"现在修改", "准备修改", "正在修改", "开始修改", "我先修改",
                                  "我来修改", "now modifying", "proceeding to modify"}) {
    if (text.find(phrase) != std::string::npos) return false;
  }
  return true;
}

void to_json(nlohmann::json& j, const Decision& v) {
  // The kind is written as its number, so renumbering DecisionKind would change the meaning of
  // existing JSON.
  j = nlohmann::json{{"kind", static_cast<unsigned>(v.kind)}, {"reason", v.reason}};
}

void from_json(const nlohmann::json& j, Decision& v) {
  // A missing kind throws, while a missing reason reads as empty.
  v.kind = static_cast<DecisionKind>(j.at("kind").get<uint8_t>());
  v.reason = j.value("reason", std::string());
}

}  // namespace oru::foundation::task
