// The rules of the commands that start, feed, pause, resume, abort and approve turns.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "agent/runtime/agent.h"
#include "agent/runtime/compaction_runner.h"
#include "agent/runtime/runtime.h"
#include "base/json_decode.h"
#include "foundation/log/logger.h"
#include "foundation/standard/approval.h"
#include "foundation/standard/structured_error.h"

namespace oru::agent::runtime {

namespace log = foundation::log;

namespace {

constexpr auto kSubmitWait = std::chrono::milliseconds(500);
constexpr auto kSubmitPoll = std::chrono::milliseconds(2);

st::CommandAck Accepted(const st::CommandEnvelope& c) {
  st::CommandAck ack;
  ack.command_id = c.id;
  ack.accepted = true;
  return ack;
}

st::CommandAck Refused(const st::CommandEnvelope& c, std::string_view code, std::string message) {
  st::CommandAck ack;
  ack.command_id = c.id;
  ack.error = st::NewStructuredError(st::kErrorClassPermanent, std::string(code),
                                     std::move(message), st::kRecoveryFail);
  return ack;
}

constexpr std::string_view kConflict = st::kCodeCommandConflict;
constexpr std::string_view kRejected = st::kCodeCommandRejected;
constexpr std::string_view kInvalid = st::kCodeInvalidContract;

std::string ReasonJSON(std::string_view reason) {
  return nlohmann::json{{"reason", reason}}.dump();
}

// Releases a taken session writer lock unless it was handed to a turn.
class LockGuard {
 public:
  explicit LockGuard(std::function<void()> release) : release_(std::move(release)) {}
  ~LockGuard() {
    if (release_) release_();
  }
  std::function<void()> Take() { return std::exchange(release_, nullptr); }

 private:
  std::function<void()> release_;
};

}  // namespace

base::Result<st::EventEnvelope> Agent::append(const st::TurnID& turn, const st::CycleID& cycle,
                                              st::EventKind kind, std::string payload) {
  return runtime_->Sessions()->AppendDurable(base::Context::Background(), sessionID_, turn, cycle,
                                             {}, st::ToEventType(kind), std::move(payload));
}

base::Result<st::CommandAck> Agent::handleCommand(const st::CommandEnvelope& c) {
  const std::string& type = c.type.String();
  if (!runtime_->Sessions() && type != st::kCommandGenerateMedia.String()) {
    return PermanentError("session.not_found", "sessions port is not configured");
  }
  if (type == "submit_turn") return submitTurn(c);
  if (type == "wake") return wake(c);
  if (type == "steer") return steer(c);
  if (type == "steer_queued") return steerQueued(c);
  if (type == "cancel_queued") return cancelQueued(c);
  if (type == "queue_followup") return queueFollowup(c);
  if (type == "pause") return pause(c);
  if (type == "resume") return resume(c);
  if (type == "abort") return abort(c);
  if (type == "approve") return approve(c);
  if (type == "set_goal" || type == "block_goal" || type == "clear_goal" || type == "pause_goal" ||
      type == "resume_goal" || type == "complete_goal") {
    return handleGoalCommand(base::Context::Background(), c);
  }
  return sessionCommand(c);
}

base::Result<st::CommandAck> Agent::submitTurn(const st::CommandEnvelope& c) {
  bool had_handle;
  {
    std::unique_lock lk(mu_);
    if (closing_) return Refused(c, kRejected, "agent is shutting down");
    had_handle = cancelTurn_.has_value();
  }
  SessionPort* sessions = runtime_->Sessions();
  auto bg = base::Context::Background();
  if (had_handle) {
    base::Clock& clock = runtime_->Clock();
    base::TimePoint start = clock.Now();
    for (;;) {
      auto proj = sessions->Projection(bg, sessionID_);
      if (proj && proj->turn_status != st::kTurnRunning && !turnRunning()) break;
      if (clock.Since(start) >= kSubmitWait) {
        return Refused(c, kConflict, "a turn is already running");
      }
      auto [wait, wake_up] = base::WithCancel(bg);
      {
        std::unique_lock lk(mu_);
        if (cancelTurn_) turnWaiter_ = wake_up;
      }
      if (turnRunning()) clock.Sleep(wait, kSubmitPoll);
      std::unique_lock lk(mu_);
      turnWaiter_.reset();
    }
  }

  auto lock = acquireSessionLock();
  if (!lock) return Refused(c, kRejected, lock.error().Message());
  if (!*lock) return Refused(c, kConflict, "a turn is already running in another process");
  LockGuard guard(std::move(**lock));
  {
    std::unique_lock lk(mu_);
    if (closing_) return Refused(c, kRejected, "agent is shutting down");
    if (cancelTurn_) return Refused(c, kConflict, "a turn is already running");
  }
  if (auto* refresh = dynamic_cast<SessionRefreshPort*>(sessions)) {
    if (auto r = refresh->RefreshSession(bg, sessionID_); !r) {
      return Refused(c, kRejected, fmt::format("refresh session: {}", r.error()));
    }
  }
  auto proj = sessions->Projection(bg, sessionID_);
  // Without the session's state the checks below cannot be made: starting a turn anyway could
  // run beside a paused or dangling one.
  if (!proj) return Refused(c, kRejected, fmt::format("load session projection: {}", proj.error()));

  // A command id names its user message: a second message under the same id would be
  // acknowledged while the first one stays in the conversation.
  auto used = loop_->userMessageExists(bg, sessionID_, c.id);
  if (!used) return used.error();
  if (*used) {
    return Refused(
        c, kConflict,
        fmt::format("command id {} was already used for another message", c.id.String()));
  }

  // A stranded wake delivered here still sits in the follow-up queue. Its copy is consumed
  // before the turn starts: a turn that ended first would run it again as a follow-up.
  auto consumeQueuedCopy = [&](const st::TurnID& turn) {
    for (const auto& f : proj->pending_followups) {
      if (f.id != c.id) continue;
      st::CommandEnvelope queued = f;
      queued.turn_id = turn;
      if (auto r = append(turn, {}, st::EventKind::kFollowupConsumed, commandJSON(queued)); !r) {
        runtime_->Logger().Warn("queued wake copy not consumed",
                                log::String("session_id", sessionID_.String()),
                                log::String("command_id", c.id.String()),
                                log::String("error", r.error().Message()));
      }
      return;
    }
  };

  if (proj->turn_status == st::kTurnRunning) {
    const std::string reason = "recovered dangling turn after crash/restart";
    if (auto r = append(proj->turn_id, {}, st::EventKind::kTurnAborted, ReasonJSON(reason)); !r) {
      return Refused(c, kRejected, fmt::format("reconcile dangling turn: {}", r.error()));
    }
    settleAbandonedTurn(reason, *proj);
  } else if (proj->turn_status == st::kTurnPaused) {
    const st::PauseReason& why = proj->pause_reason;
    if (why == st::kPauseNeedsUser) {
      if (auto r = loop_->persistUserInput(bg, proj->turn_id, c); !r) {
        return Refused(c, kInvalid, fmt::format("persist user input: {}", r.error()));
      }
      st::CommandEnvelope resumed = c;
      resumed.type = st::kCommandResume;
      resumed.turn_id = proj->turn_id;
      consumeQueuedCopy(proj->turn_id);
      startTurn(guard.Take(), resumed);
      auto ack = Accepted(c);
      ack.turn_id = proj->turn_id;
      return ack;
    }
    if (!proj->turn_id.Empty() &&
        (why == st::kPauseApproval || why == st::kPauseUncertainSideEffect)) {
      return Refused(c, kConflict,
                     "the paused turn is waiting for an approval or uncertain-side-effect "
                     "decision; resolve it or abort the turn before sending a new message");
    }
    if (!proj->turn_id.Empty()) {
      const std::string reason = "superseded by a new user message";
      if (auto r = append(proj->turn_id, proj->cycle_id, st::EventKind::kTurnAborted,
                          ReasonJSON(reason));
          !r) {
        return Refused(c, kRejected, fmt::format("close paused turn: {}", r.error()));
      }
      settleAbandonedTurn(reason, *proj);
    }
  }

  st::TurnID turn = newTurnID(runtime_->Clock());
  if (auto r = loop_->persistUserInput(bg, turn, c); !r) {
    return Refused(c, kInvalid, fmt::format("persist user input: {}", r.error()));
  }
  st::CommandEnvelope started = c;
  started.turn_id = turn;
  consumeQueuedCopy(turn);
  startTurn(guard.Take(), started);
  auto ack = Accepted(c);
  ack.turn_id = turn;
  return ack;
}

base::Result<st::CommandAck> Agent::wake(const st::CommandEnvelope& c) {
  if (turnRunning() && !isClosing()) return queueWake(c);
  auto submitted = submitTurn(c);
  if (submitted && submitted->accepted) return submitted;
  auto queued = queueWake(c);
  if (!queued || !queued->accepted) return queued;
  spawn([this, c] { recoverStrandedWake(c); });
  return queued;
}

base::Result<st::CommandAck> Agent::resume(const st::CommandEnvelope& c) {
  std::unique_lock lk(mu_);
  if (closing_) return Refused(c, kRejected, "agent is shutting down");
  if (cancelTurn_) return Refused(c, kConflict, "a turn is already running");
  auto lock = acquireSessionLock();
  if (!lock) return Refused(c, kRejected, lock.error().Message());
  if (!*lock) return Refused(c, kConflict, "a turn is already running in another process");
  LockGuard guard(std::move(**lock));
  // The turn to resume may be one that another process ran and left behind.
  if (auto* refresh = dynamic_cast<SessionRefreshPort*>(runtime_->Sessions())) {
    if (auto r = refresh->RefreshSession(base::Context::Background(), sessionID_); !r) {
      return Refused(c, kRejected, fmt::format("refresh session: {}", r.error()));
    }
  }
  auto proj = ORU_TRY(runtime_->Sessions()->Projection(base::Context::Background(), sessionID_));
  st::TurnStatus status = proj.turn_status;
  st::PauseReason why = proj.pause_reason;
  if (status == st::kTurnRunning && !proj.turn_id.Empty()) {
    if (auto r = append(proj.turn_id, {}, st::EventKind::kTurnPaused, ReasonJSON("recovery")); !r) {
      return Refused(c, kRejected, fmt::format("pause dangling turn for resume: {}", r.error()));
    }
    status = st::kTurnPaused;
    why = st::kPauseRecovery;
  }
  if (status == st::kTurnPaused && !proj.turn_id.Empty()) {
    if (why == st::kPauseApproval || why == st::kPauseUncertainSideEffect) {
      return Refused(c, kConflict,
                     "resolve the pending approval or uncertain execution before resuming");
    }
    startTurnLocked(guard.Take(), c);
    auto ack = Accepted(c);
    ack.turn_id = proj.turn_id;
    return ack;
  }
  return Refused(c, kConflict, "there is no paused turn to resume");
}

base::Result<st::CommandAck> Agent::pause(const st::CommandEnvelope& c) {
  std::optional<base::Canceler> handle;
  {
    std::shared_lock lk(mu_);
    handle = cancelTurn_;
  }
  if (!handle) return Refused(c, kConflict, "there is no running turn to pause");
  handle->Cancel(ErrPauseRequested());
  return Accepted(c);
}

base::Result<st::CommandAck> Agent::abort(const st::CommandEnvelope& c) {
  bool keep_queue = false;
  if (!c.payload.Empty()) {
    if (auto p = st::DecodeAbortPayload(c.payload)) keep_queue = p->keep_queue;
  }
  std::optional<base::Canceler> handle;
  {
    std::shared_lock lk(mu_);
    handle = cancelTurn_;
  }
  if (handle) {
    if (!keep_queue) {
      if (auto r = cancelQueuedInput(); !r) return Refused(c, kRejected, r.error().Message());
    }
    handle->Cancel(ErrAbortRequested());
    return Accepted(c);
  }
  auto bg = base::Context::Background();
  auto proj = ORU_TRY(runtime_->Sessions()->Projection(bg, sessionID_));
  if (proj.turn_status == st::kTurnRunning && !proj.turn_id.Empty()) return abortDanglingTurn(c);
  if (proj.turn_status == st::kTurnPaused && !proj.turn_id.Empty()) {
    const std::string reason = "user abort while paused";
    auto env = ORU_TRY(
        append(proj.turn_id, proj.cycle_id, st::EventKind::kTurnAborted, ReasonJSON(reason)));
    if (CheckpointStore* cps = runtime_->Checkpoints()) {
      st::TurnCheckpoint cp;
      cp.turn_id = proj.turn_id;
      cp.last_event_seq = env.seq;
      cp.status = st::kTurnAborted;
      if (proj.progress) cp.progress = *proj.progress;
      cp.updated_at = runtime_->Clock().Now();
      ORU_TRY(cps->Save(bg, sessionID_, cp));
    }
    settleAbandonedTurn(reason, proj);
    auto ack = Accepted(c);
    ack.applied_at = env.seq;
    return ack;
  }
  return Refused(c, kConflict, "there is no active turn to abort");
}

base::Result<st::CommandAck> Agent::abortDanglingTurn(const st::CommandEnvelope& c) {
  auto lock = acquireSessionLock();
  if (!lock) return Refused(c, kRejected, lock.error().Message());
  if (!*lock) return Refused(c, kConflict, "a turn is already running in another process");
  LockGuard guard(std::move(**lock));
  auto bg = base::Context::Background();
  if (auto* refresh = dynamic_cast<SessionRefreshPort*>(runtime_->Sessions())) {
    if (auto r = refresh->RefreshSession(bg, sessionID_); !r) {
      return Refused(c, kRejected, fmt::format("refresh session: {}", r.error()));
    }
  }
  auto proj = ORU_TRY(runtime_->Sessions()->Projection(bg, sessionID_));
  auto ack = Accepted(c);
  if (!proj.turn_id.Empty() &&
      (proj.turn_status == st::kTurnRunning || proj.turn_status == st::kTurnPaused)) {
    const std::string reason = "user abort of an interrupted turn";
    auto env = ORU_TRY(
        append(proj.turn_id, proj.cycle_id, st::EventKind::kTurnAborted, ReasonJSON(reason)));
    settleAbandonedTurn(reason, proj);
    ack.applied_at = env.seq;
  }
  return ack;
}

base::Result<st::CommandAck> Agent::steer(const st::CommandEnvelope& c) {
  if (!turnRunning()) return Refused(c, kConflict, "there is no running turn to steer");
  auto env = ORU_TRY(append({}, {}, st::EventKind::kSteeringQueued, commandJSON(c)));
  auto ack = Accepted(c);
  ack.applied_at = env.seq;
  return ack;
}

base::Result<st::CommandAck> Agent::steerQueued(const st::CommandEnvelope& c) {
  auto p = st::DecodeSteerQueuedPayload(c.payload);
  if (!p || p->command_id.Empty()) return Refused(c, kInvalid, "command_id is required");
  if (!turnRunning()) return Refused(c, kConflict, "there is no running turn to guide");
  auto proj = ORU_TRY(runtime_->Sessions()->Projection(base::Context::Background(), sessionID_));
  const st::CommandEnvelope* found = nullptr;
  for (const auto& f : proj.pending_followups) {
    if (f.id == p->command_id) {
      found = &f;
      break;
    }
  }
  if (!found) return Refused(c, kConflict, "that follow-up is no longer queued");
  ORU_TRY(append(found->turn_id, {}, st::EventKind::kFollowupCancelled, commandJSON(*found)));
  st::CommandEnvelope guidance;
  guidance.id = st::CommandID(fmt::format("steer-{}-{}", found->id.String(),
                                          std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              runtime_->Clock().Now().time_since_epoch())
                                              .count()));
  guidance.session_id = c.session_id;
  guidance.type = st::kCommandSteer;
  guidance.payload = found->payload;
  auto env = ORU_TRY(append({}, {}, st::EventKind::kSteeringQueued, commandJSON(guidance)));
  auto ack = Accepted(c);
  ack.applied_at = env.seq;
  return ack;
}

base::Result<st::CommandAck> Agent::cancelQueued(const st::CommandEnvelope& c) {
  auto p = st::DecodeCancelQueuedPayload(c.payload);
  if (!p || p->command_id.Empty()) return Refused(c, kInvalid, "command_id is required");
  auto proj = ORU_TRY(runtime_->Sessions()->Projection(base::Context::Background(), sessionID_));
  for (const auto& s : proj.pending_steering) {
    if (s.id != p->command_id) continue;
    ORU_TRY(append(s.turn_id, {}, st::EventKind::kSteeringCancelled, commandJSON(s)));
    return Accepted(c);
  }
  for (const auto& f : proj.pending_followups) {
    if (f.id != p->command_id) continue;
    ORU_TRY(append(f.turn_id, {}, st::EventKind::kFollowupCancelled, commandJSON(f)));
    return Accepted(c);
  }
  return Refused(c, kConflict, "that message is no longer queued");
}

base::Result<st::CommandAck> Agent::queueFollowup(const st::CommandEnvelope& c) {
  auto p = st::DecodeSubmitTurnPayload(c.payload);
  if (!p || p->input.empty()) return Refused(c, kInvalid, "follow-up input is required");
  auto env = ORU_TRY(append({}, {}, st::EventKind::kFollowupQueued, commandJSON(c)));
  auto ack = Accepted(c);
  ack.applied_at = env.seq;
  return ack;
}

base::Result<st::CommandAck> Agent::approve(const st::CommandEnvelope& c) {
  auto resp = base::DecodeJson<st::ApprovalResponse>(c.payload.Bytes());
  if (c.payload.Empty() || !resp || resp->approval_id.Empty()) {
    return Refused(c, kInvalid, "approve requires an approval response");
  }
  auto proj = ORU_TRY(runtime_->Sessions()->Projection(base::Context::Background(), sessionID_));
  if (!proj.approval || proj.approval->id != resp->approval_id) {
    return Refused(c, "approval.expired", "approval request is not pending");
  }
  if (!resp->tool_call_id.empty() && resp->tool_call_id != proj.approval->tool_call_id) {
    return Refused(c, "approval.expired", "approval tool call does not match the pending request");
  }
  if (!resp->arguments_hash.empty() && resp->arguments_hash != proj.approval->arguments_hash) {
    return Refused(c, "approval.expired", "approval arguments do not match the pending request");
  }
  // A grant wider than the request offered would outlive what the user was asked.
  const auto& offered = proj.approval->allowed_scopes;
  const st::ApprovalScope scope = resp->scope.Empty() ? st::kApprovalScopeOnce : resp->scope;
  if (resp->decision != st::kApprovalReject && !offered.empty() &&
      std::find(offered.begin(), offered.end(), scope) == offered.end()) {
    return Refused(c, kInvalid,
                   fmt::format("approval scope {} is not offered for this request", scope.String()));
  }
  auto env = ORU_TRY(append(c.turn_id, {}, st::EventKind::kApprovalResolved, c.payload.Bytes()));
  auto ack = Accepted(c);
  ack.applied_at = env.seq;
  return ack;
}

base::Result<void> Agent::cancelQueuedInput() {
  auto proj = ORU_TRY(runtime_->Sessions()->Projection(base::Context::Background(), sessionID_));
  for (const auto& s : proj.pending_steering) {
    ORU_TRY(append(s.turn_id, {}, st::EventKind::kSteeringCancelled, commandJSON(s)));
  }
  for (const auto& f : proj.pending_followups) {
    ORU_TRY(append(f.turn_id, {}, st::EventKind::kFollowupCancelled, commandJSON(f)));
  }
  return base::Ok();
}

void Agent::settleAbandonedTurn(const std::string& reason, const st::RuntimeProjection& proj) {
  if (proj.turn_id.Empty()) return;
  if (loop_->Tools()) loop_->Tools()->clearApprovalStreak(proj.turn_id);
  if (!proj.task) return;
  const st::TaskStatus& s = proj.task->status;
  if (s != st::kTaskBlocked && s != st::kTaskRunning && s != st::kTaskWaitingUser) return;
  auto r = append(proj.turn_id, {}, st::EventKind::kTaskStatusChanged,
                  nlohmann::json{{"status", "aborted"}, {"reason", reason}}.dump());
  if (!r) {
    runtime_->Logger().Warn(
        "task_terminal_status_persist_failed", log::String("turn_id", proj.turn_id.String()),
        log::String("status", "aborted"), log::String("error", r.error().Message()));
  }
}

base::Result<st::CommandAck> Agent::sessionCommand(const st::CommandEnvelope& c) {
  const std::string& type = c.type.String();
  auto bg = base::Context::Background();
  SessionPort* sessions = runtime_->Sessions();
  const RuntimeDependencies& ports = runtime_->Ports();
  // Accepted with applied_at read after the operation.
  auto after = [&](st::CommandAck ack) -> base::Result<st::CommandAck> {
    ack.applied_at = ORU_TRY(sessions->LastDurableSeq(bg, sessionID_));
    return ack;
  };

  if (type == "fork" || type == "clone") {
    auto* copies = dynamic_cast<SessionClonePort*>(sessions);
    if (!copies) return Refused(c, kRejected, "session copying is unavailable");
    base::Result<st::SessionID> copy = base::Error::New("");
    if (type == "fork") {
      st::NodeID from;
      if (auto p = st::DecodeForkPayload(c.payload)) from = p->from_node_id;
      copy = copies->ForkSession(bg, sessionID_, "Forked session", from);
    } else {
      copy = copies->CloneSession(bg, sessionID_, "");
    }
    if (!copy) return Refused(c, kRejected, copy.error().Message());
    auto ack = Accepted(c);
    ack.session_id = *copy;
    return after(ack);
  }
  if (type == "rewind") {
    auto* control = dynamic_cast<SessionControlPort*>(sessions);
    if (!control) return Refused(c, kRejected, "session rewind is unavailable");
    auto p = st::DecodeRewindPayload(c.payload);
    if (!p || p->target_node.Empty()) return Refused(c, kInvalid, "rewind requires a target node");
    ORU_TRY(control->Rewind(bg, sessionID_, p->target_node));
    return after(Accepted(c));
  }
  if (type == "create_branch" || type == "switch_branch") {
    auto* control = dynamic_cast<SessionControlPort*>(sessions);
    if (!control) return Refused(c, kRejected, "session branch control is unavailable");
    if (type == "create_branch") {
      auto p = st::DecodeCreateBranchPayload(c.payload);
      if (!p || p->name.empty()) return Refused(c, kInvalid, "create_branch requires a name");
      auto branch = ORU_TRY(control->CreateBranch(bg, sessionID_, p->name, p->from_node_id));
      auto ack = Accepted(c);
      ack.branch_id = branch.id;
      return after(ack);
    }
    auto p = st::DecodeSwitchBranchPayload(c.payload);
    if (!p || p->branch_id.Empty()) {
      return Refused(c, kInvalid, "switch_branch requires a branch ID");
    }
    ORU_TRY(control->SwitchBranch(bg, sessionID_, p->branch_id));
    return after(Accepted(c));
  }
  if (type == "switch_model") {
    if (!ports.models) return Refused(c, "provider.unavailable", "model catalog is not configured");
    auto ref = st::DecodeSwitchModelPayload(c.payload);
    if (!ref || ref->model_id.Empty()) {
      return Refused(c, kInvalid, "switch_model requires a valid model reference");
    }
    auto model = ORU_TRY(ports.models->ResolveModel(bg, *ref));
    auto env =
        ORU_TRY(append(c.turn_id, {}, st::EventKind::kModelSwitched, base::WriteJson(nlohmann::json(model))));
    if (ports.on_model_switched) (void)ports.on_model_switched(bg, *ref);
    auto ack = Accepted(c);
    ack.applied_at = env.seq;
    return ack;
  }
  if (type == "set_reasoning") {
    auto p = st::DecodeSetReasoningPayload(c.payload);
    if (!p || !st::IsValid(p->reasoning)) {
      return Refused(c, kInvalid, "set_reasoning requires a valid reasoning effort");
    }
    runtime_->UpdateConfig([&](RuntimeConfig& cfg) { cfg.reasoning_effort = p->reasoning; });
    auto env = ORU_TRY(append(c.turn_id, {}, st::EventKind::kReasoningChanged,
                              nlohmann::json{{"reasoning", p->reasoning.String()}}.dump()));
    if (ports.on_reasoning_changed) (void)ports.on_reasoning_changed(bg, p->reasoning);
    auto ack = Accepted(c);
    ack.applied_at = env.seq;
    return ack;
  }
  if (type == "generate_media") {
    if (!ports.media_runner) return Refused(c, kRejected, "media generation is unavailable");
    return ports.media_runner->RunMediaCommand(bg, c);
  }
  if (type == "compact_context") {
    ContextManager* context = ports.context.get();
    if (!context) return Refused(c, "context.compaction_failed", "context manager is unavailable");
    std::string instructions;
    if (!c.payload.Empty()) {
      if (auto p = st::DecodeCompactContextPayload(c.payload)) instructions = p->instructions;
    }
    if (turnRunning()) {
      loop_->Services().requestCompaction(instructions);
      return Accepted(c);
    }
    auto proj = ORU_TRY(sessions->Projection(bg, sessionID_));
    st::Model model;
    if (proj.model) {
      model = *proj.model;
    } else if (ports.models) {
      model = ORU_TRY(ports.models->DefaultModel(bg));
    }
    st::ContextBudget budget = context->CalculateBudget(model);
    cx::CompactionInput input{
        sessionID_, proj.branch_id, {},           {},
        model,      budget,         instructions, std::string(st::kCompactionReasonManual),
        true};
    auto reporter = compactionReporterFor(runtime_->Transient(), runtime_->Clock(), input);
    if (reporter->hasSink()) reporter->emit(st::kCompactionSelecting, 0);
    auto compaction = compactWithInstructions(bg, *context, sessionID_, proj.branch_id,
                                              reporter->callback(), budget, model, instructions);
    if (!compaction) {
      if (compaction.error().Is(ErrNoCompressiblePrefix())) {
        return Refused(c, "context.compaction_skipped",
                       "nothing to compact: the summary would not be smaller than what it "
                       "replaces");
      }
      return Refused(c, "context.compaction_failed", compaction.error().Message());
    }
    compaction->reason = compactionReason(cx::CompactionResult{input, *compaction});
    auto env = ORU_TRY(append(proj.turn_id, {}, st::EventKind::kCompactionCreated,
                              base::WriteJson(nlohmann::json(*compaction))));
    auto ack = Accepted(c);
    ack.applied_at = env.seq;
    return ack;
  }
  if (type == "update_progress") {
    auto p = base::DecodeJson<st::TaskStateUpdate>(c.payload.Bytes());
    if (c.payload.Empty() || !p || p->goal.empty()) {
      return Refused(c, kInvalid, std::string(st::kUpdateProgressRequiresGoal));
    }
    auto* writer = dynamic_cast<TaskStateWriter*>(sessions);
    if (!writer) return Refused(c, kRejected, "task state writer is unavailable");
    ORU_TRY(writer->UpdateTaskState(bg, sessionID_, c.turn_id, *p));
    return after(Accepted(c));
  }
  return Refused(c, kInvalid, fmt::format("unsupported command: {}", type));
}

}  // namespace oru::agent::runtime
