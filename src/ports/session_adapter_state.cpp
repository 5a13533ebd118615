// The session's personal state: goal, task state, to-do board and deliverables, each change
// one durable event folded by the store.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/clock.h"
#include "foundation/standard/envelope.h"
#include "foundation/task/evaluator.h"
#include "ports/session_adapter.h"
#include "store/session/handle.h"

namespace oru::ports {

namespace {

// Turns a value into JSON text and reports an exception from the conversion or the writer as an
// error. Callers encode before they append, so a failure here leaves the store untouched.
template <typename T>
base::Result<std::string> Encode(const T& value) {
  try {
    return base::WriteJson(nlohmann::json(value));
  } catch (const std::exception& e) {
    return base::Errorf("encode payload: {}", e.what());
  }
}

st::EventType TypeOf(st::EventKind kind) { return st::EventType(std::string(st::EventTypeName(kind))); }

// Whether the session's goal is armed after the operation; none leaves it as it was.
std::optional<bool> ArmedAfter(const st::GoalOperation& op) {
  // Creating or resuming arms the goal, and the four operations below disarm it. An edit falls
  // through to the empty result, so a paused goal stays unarmed when its text changes.
  if (op == st::kGoalOpCreate || op == st::kGoalOpResume) return true;
  if (op == st::kGoalOpBlock || op == st::kGoalOpClear || op == st::kGoalOpPause ||
      op == st::kGoalOpComplete) {
    return false;
  }
  return std::nullopt;
}

}  // namespace

// Reads the goal, computes the next one, stores the change as an event and then sets the armed
// flag, all under the session's goal gate.
base::Result<std::optional<st::Goal>> SessionAdapter::MutateGoal(
    const base::Context& ctx, const st::SessionID& session, const st::GoalMutation& mutation) {
  // The token lives until the method returns. Without it, two mutations could start from the same
  // goal and the second would overwrite the first.
  auto token = ORU_TRY(goalGates_.Acquire(ctx, session));
  auto handle = ORU_TRY(manager_->OpenSession(session));
  std::optional<st::Goal> current = handle->State().goal;
  st::GoalMutation m = mutation;
  // A caller may leave the time out; filling it in before the mutation gives the new goal and
  // cleared_at the same moment.
  if (m.now == base::ZeroTime()) m.now = base::RealClock().Now();
  // A refused mutation returns here, before anything is stored. Clearing when there is no goal
  // fails with "no goal to clear" and leaves no event.
  auto next = ORU_TRY(st::MutateGoal(current ? &*current : nullptr, m));
  st::GoalChange change;
  change.operation = m.operation;
  // A clear records which goal went and when, and carries no goal; other operations carry the
  // complete new goal.
  if (next.cleared) {
    if (current) change.cleared_id = current->id;
    change.cleared_at = m.now;
  } else {
    change.goal = next.goal;
  }
  std::string payload = ORU_TRY(Encode(change));
  ORU_TRY(AppendDurable(ctx, session, {}, {}, {}, TypeOf(st::EventKind::kGoalChanged),
                        std::move(payload)));
  // Runs only after the append succeeded, so a change that was not stored cannot arm or disarm the
  // session.
  if (auto armed = ArmedAfter(m.operation)) {
    std::lock_guard lk(armedMu_);
    goalArmed_[session] = *armed;
  }
  if (next.cleared) return std::optional<st::Goal>{};
  return std::move(next.goal);
}

base::Result<std::optional<st::Goal>> SessionAdapter::CurrentGoal(const base::Context& ctx,
                                                                  const st::SessionID& session) {
  auto proj = ORU_TRY(Projection(ctx, session));
  return std::move(proj.goal);
}

bool SessionAdapter::GoalArmed(const st::SessionID& session) {
  std::lock_guard lk(armedMu_);
  auto it = goalArmed_.find(session);
  return it != goalArmed_.end() && it->second;
}

base::Result<void> SessionAdapter::UpdateTaskState(const base::Context& ctx,
                                                   const st::SessionID& session,
                                                   const st::TurnID& turn,
                                                   const st::TaskStateUpdate& update) {
  auto handle = ORU_TRY(manager_->OpenSession(session));
  std::optional<st::TaskState> current = handle->State().task;
  auto [next, changed] = ORU_TRY(foundation::task::ApplyUpdate(
      current ? &*current : nullptr, update, base::RealClock().Now()));
  // An update that changes nothing succeeds without an event, so repeating it does not lengthen
  // the session's history.
  if (!changed) return base::Ok();
  std::string payload = ORU_TRY(Encode(next));
  ORU_TRY(AppendDurable(ctx, session, turn, {}, {}, TypeOf(st::EventKind::kTaskStateUpdated),
                        std::move(payload)));
  return base::Ok();
}

base::Result<std::vector<st::TodoItem>> SessionAdapter::ListTodos(const base::Context& ctx,
                                                                  const st::SessionID& session) {
  auto handle = ORU_TRY(getHandle(ctx, session));
  return handle->State().todos;
}

base::Result<void> SessionAdapter::storeTodos(const base::Context& ctx,
                                              const st::SessionID& session, const st::TurnID& turn,
                                              const std::vector<st::TodoItem>& items) {
  // Ids are filled in at this one place, so both ways of writing the list store items that can
  // later be found by id.
  std::string payload = ORU_TRY(Encode(st::WithTodoIDs(items)));
  ORU_TRY(AppendDurable(ctx, session, turn, {}, {}, TypeOf(st::EventKind::kTodoUpdated),
                        std::move(payload)));
  return base::Ok();
}

base::Result<void> SessionAdapter::ReplaceTodos(const base::Context& ctx,
                                                const st::SessionID& session,
                                                const st::TurnID& turn,
                                                const std::vector<st::TodoItem>& items) {
  auto token = ORU_TRY(todoGates_.Acquire(ctx, session));
  return storeTodos(ctx, session, turn, items);
}

base::Result<std::vector<st::TodoItem>> SessionAdapter::UpdateTodoStatus(
    const base::Context& ctx, const st::SessionID& session, const st::TurnID& turn,
    std::string_view item_id, const st::TodoStatus& status) {
  // The gate covers the read, the change and the store. Otherwise two updates could read the same
  // list, and the one stored last would undo the other's status.
  auto token = ORU_TRY(todoGates_.Acquire(ctx, session));
  auto items = ORU_TRY(ListTodos(ctx, session));
  // Items with equal content share an id, so this can match several; the first one is changed.
  auto pos = st::FindTodo(items, item_id);
  if (!pos) {
    return base::Errorf("todo {} is not on the board; TodoRead for the current ids", item_id);
  }
  items[*pos].status = status;
  ORU_TRY(storeTodos(ctx, session, turn, items));
  // Applies the same id step as storeTodos, so the caller gets the list that was stored.
  return st::WithTodoIDs(items);
}

base::Result<void> SessionAdapter::PresentDeliverables(const base::Context& ctx,
                                                       const st::SessionID& session,
                                                       const st::TurnID& turn,
                                                       const std::vector<st::Deliverable>& items) {
  std::string payload = ORU_TRY(Encode(items));
  ORU_TRY(AppendDurable(ctx, session, turn, {}, {},
                        TypeOf(st::EventKind::kDeliverablesPresented), std::move(payload)));
  return base::Ok();
}

void SessionAdapter::ForgetGates(const st::SessionID& session) {
  // Stored goals and to-dos are not touched. Afterwards GoalArmed reports false until a goal is
  // created or resumed through this adapter.
  todoGates_.Forget(session);
  goalGates_.Forget(session);
  std::lock_guard lk(armedMu_);
  goalArmed_.erase(session);
}

}  // namespace oru::ports
