/*
 * Turns a tool call that needs permission into a durable approval request, waits for its answer
 * and remembers answers that reach past one call. askApproval hands over to the configured
 * requester, or else gets a recommendation and passes it to requestApproval, which appends the
 * request to the session log and reads later events until a matching answer, the deadline or the
 * end of the context. Standing grants are kept per session in approvalGrants_ under approvalMu_:
 * recordStandingApproval writes them, grantedByStandingApproval looks them up and
 * ForgetSessionGrants drops them.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/runtime/internal/wall_clock.h"
#include "agent/runtime/toolrunner.h"
#include "base/ascii.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "foundation/standard/structured_error.h"

namespace oru::agent::runtime {

namespace {

constexpr auto kExpireLimit = std::chrono::seconds(1);

// A "modify" answer counts as consent too; every other decision leaves no grant behind.
bool approves(const st::ApprovalResponse& r) {
  return r.decision == st::ApprovalDecision("allow") ||
         r.decision == st::ApprovalDecision("modify");
}

}  // namespace

std::string approvalDescription(const std::string& tool, const std::string& reason,
                                const st::ToolDefinition& def) {
  std::string q = fmt::format("Allow {} to execute with {} risk?", tool, def.risk.String());
  std::string r(base::ascii::TrimSpace(reason));
  if (r.empty()) return q;
  // With tool "rm", risk "high" and reason " cleanup ", this gives "Reason: cleanup — Allow rm to
  // execute with high risk?"; a reason of blanks only gives the bare question.
  return fmt::format("Reason: {} — {}", r, q);
}

std::string approvalPatternKey(const st::ToolCallContent& call, const st::ToolDefinition& def,
                               const std::string& wd) {
  std::string key = extractResourceKey(call, def, wd);
  // Only keys with the "file:" prefix can carry a pattern grant. The empty string for all others
  // keeps the pattern scope from being offered, recorded or matched.
  if (key.size() >= 5 && key.rfind("file:", 0) == 0) return key;
  return "";
}

void ToolRunnerImpl::ForgetSessionGrants(const st::SessionID& session) {
  std::lock_guard lk(approvalMu_);
  approvalGrants_.erase(session);
}

bool ToolRunnerImpl::grantedByStandingApproval(const st::SessionID& session, const st::TurnID& turn,
                                               const std::string& wd, const st::ToolDefinition& def,
                                               const st::ToolCallContent& call) {
  std::string pattern = approvalPatternKey(call, def, wd);
  std::lock_guard lk(approvalMu_);
  auto s = approvalGrants_.find(session);
  if (s == approvalGrants_.end()) return false;
  auto covers = [&](const grantKey& k) {
    auto it = s->second.find(k);
    // Only a session grant outlives its turn. Turn and pattern grants both need the turn they were
    // given in, so a pattern grant for a file lapses when the next turn starts.
    return it != s->second.end() &&
           (it->second.scope == st::kApprovalScopeSession || it->second.turn == turn);
  };
  // The two lookups mirror the two key shapes recordStandingApproval writes: tool with arguments
  // hash and no pattern, or tool with pattern and no hash. Changing one side alone would make
  // grants unfindable.
  if (covers({call.name, st::CanonicalArgumentsHash(call.arguments.Bytes()), ""})) return true;
  return !pattern.empty() && covers({call.name, "", pattern});
}

void ToolRunnerImpl::recordStandingApproval(const st::SessionID& session, const st::TurnID& turn,
                                            const std::string& wd, const st::ToolDefinition& def,
                                            const st::ToolCallContent& call,
                                            const st::ApprovalResponse& answer) {
  if (!approves(answer)) return;
  std::string pattern = approvalPatternKey(call, def, wd);
  grantKey key;
  key.tool = call.name;
  if (answer.scope == st::kApprovalScopePattern) {
    if (pattern.empty()) return;
    key.pattern = pattern;
  } else if (answer.scope == st::kApprovalScopeTurn || answer.scope == st::kApprovalScopeSession) {
    // The grant covers what was approved. If a call with arguments A is modified to B, the hash of
    // B is stored, so a later call with B passes while one with A asks again.
    const auto& args =
        answer.decision == st::ApprovalDecision("modify") && !answer.modified_arguments.Empty()
            ? answer.modified_arguments
            : call.arguments;
    key.argumentsHash = st::CanonicalArgumentsHash(args.Bytes());
  } else {
    // A scope of once, or an unknown one, leaves no grant.
    return;
  }
  std::lock_guard lk(approvalMu_);
  // A later answer for the same key replaces the earlier grant, its scope and turn included.
  approvalGrants_[session][key] = grant{answer.scope, turn};
}

base::Result<st::ApprovalResponse> ToolRunnerImpl::askApproval(
    const base::Context& ctx, const st::RequestID& request, const st::ToolExecutionID& exec,
    const std::string& reason, const st::TurnSnapshot& turn, const st::CycleSnapshot& cycle,
    const st::ToolCallContent& call, const st::ToolDefinition& def) {
  // A configured requester takes over completely: no recommendation is computed and nothing is
  // appended to the log here.
  if (opts_.approvals)
    return opts_.approvals->RequestApproval(ctx, request, exec, reason, turn, cycle, call, def);
  auto recommendation = recommendApproval(ctx, reason, turn, call, def);
  return requestApproval(ctx, request, exec, reason, turn, cycle, call, def, recommendation);
}

base::Result<st::ApprovalResponse> ToolRunnerImpl::requestApproval(
    const base::Context& ctx, const st::RequestID& request, const st::ToolExecutionID& exec,
    const std::string& reason, const st::TurnSnapshot& turn, const st::CycleSnapshot& cycle,
    const st::ToolCallContent& call, const st::ToolDefinition& def,
    const std::optional<st::ApprovalRecommendation>& recommendation) {
  if (!sessions_)
    return st::NewStructuredError(
               st::kErrorClassPermanent, "tool.permission_denied",
               fmt::format("tool {} requires approval but no approval channel is available",
                           call.name),
               st::kRecoveryReturnToModel)
        .ToError();
  st::ApprovalRequest req;
  // Derived from the execution, so execution "x1" always asks as "approval-x1"; answers are
  // matched on this ID below.
  req.id = st::ApprovalID("approval-" + exec.String());
  req.session_id = turn.session_id;
  req.turn_id = turn.turn_id;
  req.cycle_id = cycle.cycle_id;
  req.execution_id = exec;
  req.tool_call_id = call.id;
  req.tool_name = call.name;
  req.action = "execute_tool";
  req.description = approvalDescription(call.name, reason, def);
  req.risk = def.risk;
  req.arguments = call.arguments;
  req.arguments_hash = st::CanonicalArgumentsHash(call.arguments.Bytes());
  req.allowed_scopes = {st::kApprovalScopeOnce, st::kApprovalScopeTurn, st::kApprovalScopeSession};
  if (!approvalPatternKey(call, def, cycle.working_directory).empty())
    req.allowed_scopes.push_back(st::kApprovalScopePattern);
  req.created_at = utcNow();
  req.recommendation = recommendation;
  // The cast drops fractions: 2500 ms becomes 2 s, and anything under one second becomes 0, which
  // arms no deadline. Without a recommendation there is nothing to resolve by, so the wait has no
  // deadline either.
  if (recommendation && opts_.autoApprove.timeout > base::Duration::zero())
    req.timeout_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(opts_.autoApprove.timeout).count();
  std::string payload;
  try {
    // WriteJson keeps the arguments' raw bytes, which plain dump() would write as a binary.
    payload = base::WriteJson(nlohmann::json(req));
  } catch (const std::exception& e) {
    return base::Error::New(std::string("encode approval request: ") + e.what());
  }
  auto env = ORU_TRY(sessions_->AppendDurable(
      ctx, turn.session_id, turn.turn_id, cycle.cycle_id, request,
      st::ToEventType(st::EventKind::kApprovalRequested), std::move(payload)));
  // Tells every user interface the prompt is gone, also when the turn ended before the answer
  // could be awaited.
  auto expire = [&]() -> base::Error {
    st::ApprovalResponse expired;
    expired.approval_id = req.id;
    expired.tool_call_id = req.tool_call_id;
    expired.arguments_hash = req.arguments_hash;
    expired.decision = st::ApprovalDecision("reject");
    expired.scope = st::kApprovalScopeOnce;
    expired.decided_by = "timeout";
    expired.resolved_at = utcNow();
    // The caller's context has already ended here, so the append runs on a fresh one, bounded by
    // kExpireLimit to keep a stopped turn from hanging.
    auto [ectx, end] = base::WithTimeout(base::Context::Background(), kExpireLimit);
    (void)sessions_->AppendDurable(ectx, turn.session_id, turn.turn_id, cycle.cycle_id, request,
                                   st::ToEventType(st::EventKind::kApprovalResolved),
                                   base::WriteJson(nlohmann::json(expired)));
    end();
    // Valid only once ctx has ended, since Err() is dereferenced when there is no cause; each
    // caller checks ctx.Done() first.
    return ctx.Cause() ? *ctx.Cause() : *ctx.Err();
  };
  auto [subCtx, stop] = base::WithCancel(ctx);
  // Ends the subscription's context on every way out of the function.
  struct stopper {
    base::Canceler c;
    ~stopper() { c(); }
  } stopOnExit{stop};
  st::EventCursor cursor;
  cursor.session_id = turn.session_id;
  // Reading starts right after the request's own event, so an answer that lands between the append
  // and the subscription is still seen.
  cursor.after_seq = env.seq;
  auto events = sessions_->SubscribeDurable(subCtx, cursor);
  if (!events) {
    if (ctx.Done()) return expire();
    return events.error();
  }
  // The deadline ends only the wait on its own context; the subscription goes on.
  auto [deadlineCtx, deadlineStop] = base::WithCancel(ctx);
  std::unique_ptr<base::Timer> deadline;
  if (req.timeout_seconds > 0)
    deadline = clock_->AfterFunc(std::chrono::seconds(req.timeout_seconds),
                                 [stop = deadlineStop] { stop(); });
  // Holds the timer by reference, so it must be declared after it and be destroyed before it.
  struct deadlineStopper {
    std::unique_ptr<base::Timer>& timer;
    base::Canceler stop;
    ~deadlineStopper() {
      if (timer) timer->Stop();
      stop();
    }
  } stopDeadlineOnExit{deadline, deadlineStop};
  bool deadlinePassed = false;
  for (;;) {
    // Once the deadline has passed the wait moves to ctx; staying on the cancelled deadlineCtx
    // would end each further wait at once.
    auto e = (*events)->Receive(deadline && !deadlinePassed ? deadlineCtx : ctx);
    if (!e) {
      // Must come before the deadline test: deadlineCtx is derived from ctx and ends with it, so a
      // cancelled turn would otherwise pass for a deadline and be resolved by the recommendation.
      if (ctx.Done()) return expire();
      if (deadline && !deadlinePassed && deadlineCtx.Done()) {
        // An answer that came first stands; the deadline does not fire again.
        deadlinePassed = true;
        if (approvalStillPending(turn.session_id, req.id))
          return autoResolveApproval(ctx, request, turn, cycle, req);
        continue;
      }
      return base::Error::New("approval event stream closed");
    }
    if (e->type != st::ToEventType(st::EventKind::kApprovalResolved)) continue;
    auto resp = base::DecodeJson<st::ApprovalResponse>(e->payload.Bytes());
    // Undecodable payloads and answers to other requests are skipped, and the wait goes on.
    if (!resp || resp->approval_id != req.id) continue;
    if (!resp->tool_call_id.empty() && resp->tool_call_id != req.tool_call_id) continue;
    // An answer may leave out the call ID or hash, but one it gives must match. The hash is that
    // of the arguments as asked, also when the answer modifies them.
    if (!resp->arguments_hash.empty() && resp->arguments_hash != req.arguments_hash) continue;
    return *resp;
  }
}

}  // namespace oru::agent::runtime
