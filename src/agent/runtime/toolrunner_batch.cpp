#include <thread>

#include <fmt/format.h>

#include "agent/runtime/internal/helper_threads.h"
#include "agent/runtime/internal/toolrunner_batch.h"
#include "agent/runtime/rules.h"
#include "agent/runtime/stream.h"
#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"

namespace oru::agent::runtime {

namespace {

constexpr auto kCancelGrace = std::chrono::seconds(3);

bool offered(const st::CycleSnapshot& cycle, const std::string& name) {
  for (const auto& d : cycle.tools)
    if (d.name == name || (name == "task" && d.name == "subagent")) return true;
  return false;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string upperFirst(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

st::ToolDefinition definitionForCall(const st::Tool& tool, const st::ToolCallContent& call) {
  st::ToolDefinition def = tool.Definition();
  st::RiskLevel perCall = st::CallRiskOf(tool, call);
  auto rank = [](const st::RiskLevel& r) {
    if (r == st::kRiskMedium) return 1;
    if (r == st::kRiskHigh) return 2;
    if (r == st::kRiskCritical) return 3;
    return 0;
  };
  if (rank(perCall) > rank(def.risk)) def.risk = perCall;
  return def;
}

batchRun::batchRun(std::shared_ptr<ToolRunnerImpl> runner, base::Context ctx, base::Context runCtx,
                   st::RequestID request, st::TurnSnapshot turn, st::CycleSnapshot cycle)
    : runner_(std::move(runner)),
      ctx_(std::move(ctx)),
      runCtx_(std::move(runCtx)),
      request_(std::move(request)),
      turn_(std::move(turn)),
      cycle_(std::move(cycle)) {
  if (cycle_.max_parallel_tool_calls > 0) slots_ = static_cast<int>(cycle_.max_parallel_tool_calls);
}

int batchRun::add(const std::string& id, const std::string& name, const base::RawJson& arguments,
                  int modelIndex) {
  int index = static_cast<int>(calls_.size());
  calls_.push_back({id, canonicalToolCallName(cycle_.tools, name), arguments, modelIndex});
  executionIDs_.push_back(newToolExecutionID(id, index));
  {
    std::lock_guard lk(mu_);
    results_.push_back(std::make_shared<st::ToolResult>());
  }
  callApproved_.push_back(false);
  return index;
}

base::Result<void> batchRun::refuse(int index, std::string_view text, const std::string& reason) {
  const auto& call = calls_[index];
  auto result = errorToolResult(executionIDs_[index], call.id, index, call.name, text);
  {
    std::lock_guard lk(mu_);
    *results_[index] = result;
  }
  return runner_->commitRefusal(ctx_, request_, reason, turn_, cycle_, call, result);
}

base::Result<bool> batchRun::authorize(int index) {
  auto& call = calls_[index];
  auto& r = *runner_;
  // 1. Offered in this cycle.
  if (!offered(cycle_, call.name)) {
    std::string text;
    if (contains(cycle_.deferred_tools, call.name))
      text = fmt::format(
          "tool {} is deferred: call ToolSearch({{query: \"select:{}\"}}) to load its schema, "
          "then call it on the next step",
          base::Quote(call.name), call.name);
    else if (r.resolver_ && r.resolver_->Resolve(call.name, cycle_))
      text = fmt::format(
          "tool {} is not available in this session: its tool scope does not include it",
          base::Quote(call.name));
    else
      text = "tool not found: " + call.name;
    ORU_TRY(refuse(index, text, "not offered in this cycle's tool list"));
    return false;
  }
  // 2. Arguments are one strict JSON value; nothing else sees them otherwise.
  if (!call.arguments.Empty() && !validToolArguments(call.arguments.Bytes())) {
    ORU_TRY(refuse(index, kMalformedArgumentsText, "malformed tool arguments"));
    return false;
  }
  std::shared_ptr<st::Tool> tool = r.resolver_ ? r.resolver_->Resolve(call.name, cycle_) : nullptr;
  if (!tool) {
    authorized_.push_back(index);
    return false;
  }
  auto c =
      ORU_TRY(r.clearCall(runCtx_, request_, executionIDs_[index], turn_, cycle_, call, *tool));
  if (!c.cleared) {
    ORU_TRY(refuse(index, c.text, c.reason));
    if (c.halt.empty()) return false;
    haltReason_ = c.halt;
    return true;
  }
  if (!c.hookContext.empty()) hookContexts_[index] = c.hookContext;
  policies_[index] = std::move(c.policy);
  callApproved_[index] = c.approved;
  authorized_.push_back(index);
  return false;
}

base::Result<callClearance> ToolRunnerImpl::clearCall(
    const base::Context& runCtx, const st::RequestID& request, const st::ToolExecutionID& exec,
    const st::TurnSnapshot& turn, const st::CycleSnapshot& cycle, st::ToolCallContent& call,
    const st::Tool& tool) {
  callClearance out;
  auto refused = [&](std::string text, std::string reason) {
    out.text = std::move(text);
    out.reason = std::move(reason);
    return out;
  };
  // 3. PreToolUse hooks.
  HookAggregate hook;
  if (opts_.hooks) {
    hook =
        opts_.hooks->PreToolUse(runCtx, turn.session_id, turn.turn_id, call.name, call.arguments);
    if (!hook.updatedInput.empty()) call.arguments = base::RawJson::Unchecked(hook.updatedInput);
    if (hook.decision == HookAggregate::kDeny || hook.halt) {
      std::string reason = std::string(base::ascii::TrimSpace(hook.reason));
      std::string text =
          reason.empty() ? (hook.halt ? "turn halted by hook" : "blocked by hook") : reason;
      if (hook.halt)
        out.halt = reason.empty() ? "turn halted by PreToolUse hook"
                                  : "halted by PreToolUse hook: " + reason;
      return refused(upperFirst(text), reason.empty() ? "blocked by PreToolUse hook"
                                                      : "blocked by PreToolUse hook: " + reason);
    }
    out.hookContext = hook.context;
  }
  // 4. Preflight.
  st::ToolDefinition def = definitionForCall(tool, call);
  st::ExecutionPolicySnapshot policy = cycle.execution_policy.Clone();
  bool trusted = opts_.trustedProject && opts_.trustedProject(cycle.working_directory);
  auto preflight = [&] {
    return preflightTool(call, def, policy, opts_.execPolicy.get(), trusted);
  };
  PreflightDecision pre = preflight();
  if (pre.decision == "deny")
    return refused("permission denied: " + pre.reason,
                   "denied by the execution policy: " + pre.reason);
  // 5. Approval rules.
  ruleSet::decision rule;
  if (rules_) rule = rules_->decide(call, def, cycle.working_directory);
  if (rule.matched && rule.action == "deny") {
    std::string why = ruleReason(rule.rule);
    return refused("permission denied: " + why, "denied by approval rule: " + why);
  }
  // 6. Does the call need approval?
  bool need;
  if (pre.decision == "ask")
    need = true;
  else if (policy.approval_policy == st::kApprovalPolicyNever)
    need = false;
  else if (def.effect == st::kToolEffectReadOnly)
    need = !opts_.autoApproveRead;
  else
    need = def.risk == st::kRiskCritical;
  if (hook.decision == HookAggregate::kAllow) need = false;
  if (rule.matched) {
    if (rule.action == "ask") {
      need = true;
    } else if (rule.action == "allow") {
      if (need)
        opts_.logger.Info("approval skipped by rule",
                          foundation::log::String("rule", rule.rule.name),
                          foundation::log::String("tool", call.name),
                          foundation::log::String("session", turn.session_id.String()),
                          foundation::log::String("turn", turn.turn_id.String()));
      need = false;
    }
  }
  // 7. Standing approval.
  if (need &&
      grantedByStandingApproval(turn.session_id, turn.turn_id, cycle.working_directory, def, call))
    need = false;
  // 8. Allowed tools of the cycle.
  if (need && contains(cycle.allowed_tools, call.name)) need = false;
  // 9. Unattended.
  if (need && cycle.avoid_prompts)
    return refused(
        "tool execution refused: this subagent runs unattended and cannot ask for "
        "approval. Choose a path that does not need one, or report what is blocking "
        "you.",
        "async_agent");
  // 10. Approval request.
  if (need) {
    auto answer = ORU_TRY(askApproval(runCtx, request, exec, pre.reason, turn, cycle, call, def));
    bool approved = answer.decision == st::ApprovalDecision("allow") ||
                    answer.decision == st::ApprovalDecision("modify");
    recordStandingApproval(turn.session_id, turn.turn_id, cycle.working_directory, def, call,
                           answer);
    if (!approved) {
      int limit = opts_.autoApprove.max_consecutive_rejections;
      if (limit > 0) {
        int n = noteApprovalOutcome(turn.turn_id, false);
        if (n >= limit)
          out.halt = fmt::format("turn stopped after {} consecutive tool refusals", n);
      }
      if (answer.decided_by == "timeout")
        return refused(
            "tool execution refused: nobody answered the approval request within its "
            "deadline, and the harness's own judgement was to refuse",
            "refused when the approval deadline passed with no answer (the harness took "
            "its own recommendation)");
      return refused("tool execution rejected by user", "rejected by the user");
    }
    if (answer.decision == st::ApprovalDecision("modify") && !answer.modified_arguments.Empty()) {
      call.arguments = answer.modified_arguments;
      // The grant must cover what the modified call asks for, not the original.
      pre = preflight();
    }
    noteApprovalOutcome(turn.turn_id, true);
    policy.temporary_grant = st::TemporaryPermissionGrant{};
    policy.temporary_grant.read_roots = pre.readPaths;
    policy.temporary_grant.write_roots = pre.writePaths;
    policy.temporary_grant.network = pre.network;
    out.approved = true;
  }
  // 11. Cleared, with or without approval.
  out.cleared = true;
  out.policy = std::move(policy);
  return out;
}

void batchRun::launch(int index) {
  st::ExecutionPolicySnapshot policy = cycle_.execution_policy.Clone();
  if (auto it = policies_.find(index);
      it != policies_.end() && !it->second.permission_profile.id.Empty())
    policy = it->second;
  std::string hookContext;
  if (auto it = hookContexts_.find(index); it != hookContexts_.end()) hookContext = it->second;
  st::ToolCallContent call = calls_[index];
  st::ToolExecutionID exec = executionIDs_[index];
  bool approved = callApproved_[index];
  std::shared_ptr<st::ToolResult> slot;
  {
    std::lock_guard lk(mu_);
    slot = results_[index];
    running_++;
  }
  auto self = shared_from_this();
  sharedThreads().run([self, index, policy, hookContext, call, exec, approved, slot] {
    auto& b = *self;
    bool gotSlot = false;
    {
      auto reg = b.runCtx_.OnCancel([&b] {
        std::lock_guard lk(b.mu_);
        b.cv_.notify_all();
      });
      std::unique_lock lk(b.mu_);
      if (b.slots_ >= 0) {
        b.cv_.wait(lk, [&] { return b.slots_ > 0 || b.runCtx_.Done(); });
        if (b.slots_ > 0 && !b.runCtx_.Done()) {
          b.slots_--;
          gotSlot = true;
        }
      } else {
        gotSlot = !b.runCtx_.Done();
      }
      if (gotSlot) b.started_[index] = true;
    }
    if (gotSlot) {
      base::Context ctx = st::WithExecutionPolicy(b.runCtx_, policy);
      if (approved) ctx = st::WithCallApproved(ctx);
      auto res = b.runner_->executeSingle(ctx, b.request_, exec, index, b.turn_, b.cycle_, call,
                                          hookContext, [&b, index] {
                                            std::lock_guard lk(b.mu_);
                                            return b.cancelled_.count(index) > 0;
                                          });
      std::lock_guard lk(b.mu_);
      if (!res) {
        // A call the stopped batch cancelled before it started is answered by finish; only a
        // failure of a live batch is the batch's error.
        if (!b.firstErr_ && !b.runCtx_.Done()) b.firstErr_ = res.error();
      } else if (!b.cancelled_.count(index)) {
        *slot = std::move(*res);
      }
      if (b.slots_ >= 0) b.slots_++;
    }
    std::lock_guard lk(b.mu_);
    b.running_--;
    b.cv_.notify_all();
  });
}

void batchRun::wait() {
  auto reg = runCtx_.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0 || runCtx_.Done(); });
  if (running_ == 0) return;
  cv_.wait_for(lk, kCancelGrace, [&] { return running_ == 0; });
}

void batchRun::recordFirstError(const base::Error& err) {
  std::lock_guard lk(mu_);
  if (!firstErr_) firstErr_ = err;
}

base::Result<ToolBatchOutcome> batchRun::finish(const std::vector<st::ToolCallContent>& in,
                                                const std::string& notRunText) {
  auto calls = uniqueToolCalls(in);
  wait();
  std::vector<refusal> refusals;
  std::vector<st::ToolResult> slots;
  std::optional<base::Error> firstErr;
  std::string halt;
  {
    std::lock_guard lk(mu_);
    firstErr = firstErr_;
    halt = haltReason_;
    for (size_t i = 0; i < results_.size(); i++) {
      int idx = static_cast<int>(i);
      if (results_[i]->call_id.empty()) {
        st::ToolResult r;
        std::string reason;
        if (!halt.empty() && !started_.count(idx)) {
          r = errorToolResult(executionIDs_[i], calls_[i].id, idx, calls_[i].name,
                              "not executed: " + halt);
          reason = "not executed: " + halt;
        } else {
          cancelled_[idx] = true;
          r = cancelledToolResult(executionIDs_[i], idx, calls_[i]);
          reason = "cancelled";
        }
        *results_[i] = r;
        refusals.push_back({idx, r, reason});
      }
      slots.push_back(*results_[i]);
    }
  }
  if (firstErr) return *firstErr;
  for (const auto& rf : refusals)
    ORU_TRY(runner_->commitRefusal(ctx_, request_, rf.reason, turn_, cycle_, calls_[rf.index],
                                   rf.result));
  ToolBatchOutcome out;
  out.haltReason = halt;
  for (size_t f = 0; f < calls.size(); f++) {
    const auto& c = calls[f];
    std::string name = canonicalToolCallName(cycle_.tools, c.name);
    std::optional<size_t> bi;
    if (f < calls_.size() && (c.id.empty() || c.id == calls_[f].id)) {
      bi = f;
    } else if (!c.id.empty()) {
      for (size_t k = 0; k < calls_.size(); k++)
        if (calls_[k].id == c.id) {
          bi = k;
          break;
        }
    }
    st::ToolResult r;
    if (bi) {
      r = slots[*bi];
      r.call_id = c.id;
      r.call_index = static_cast<int>(f);
      r.name = name;
    } else {
      r = errorToolResult(newToolExecutionID(c.id, static_cast<int>(f)), c.id, static_cast<int>(f),
                          name, notRunText.empty() ? std::string(kNotRunDefaultText) : notRunText);
    }
    out.results.push_back(std::move(r));
  }
  return out;
}

}  // namespace oru::agent::runtime
