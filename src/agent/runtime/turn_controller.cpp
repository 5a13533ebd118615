#include "base/json.h"
#include "agent/runtime/turn_controller.h"
#include "agent/runtime/internal/wall_clock.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "foundation/task/evidence.h"

namespace oru::agent::runtime {

namespace task = foundation::task;

namespace {

void publish(TransientEventBus* bus, const turnState& ts, std::string id, std::string_view type,
             const nlohmann::json& payload) {
  if (!bus) return;
  st::EventEnvelope env;
  env.id = st::EventID(std::move(id));
  env.session_id = ts.snapshot.session_id;
  env.turn_id = ts.snapshot.turn_id;
  env.type = st::EventType(std::string(type));
  env.durability = st::kEventDurabilityTransient;
  env.timestamp = utcNow();
  try {
    env.payload = base::RawJson::Unchecked(base::WriteJson(payload));
  } catch (...) {
    return;
  }
  bus->Publish(env);
}

}  // namespace

task::Budget budgetFromConfig(const RuntimeConfig& c) {
  task::Budget b;
  b.max_cycles = c.max_cycles_per_turn;
  b.max_wall_time = c.max_wall_time;
  b.max_tool_calls = c.max_tool_calls;
  b.max_stagnant_cycles = c.max_stagnant_cycles > 0 ? c.max_stagnant_cycles : 4;
  b.max_repeated_errors = c.max_repeated_errors > 0 ? c.max_repeated_errors : 4;
  return b;
}

TurnControllerImpl::TurnControllerImpl(turnDependencies deps, const RuntimeConfig& config,
                                       base::Clock& clock, foundation::log::BaseLogger logger)
    : deps_(std::move(deps)),
      evaluator_(budgetFromConfig(config)),
      clock_(&clock),
      logger_(logger.Empty() ? foundation::log::Default() : std::move(logger)) {}

void TurnControllerImpl::publishBudget(const turnState& ts) {
  const auto& b = ts.budget;
  nlohmann::json j = {
      {"CyclesUsed", b.cycles_used},
      {"ToolCallsUsed", b.tool_calls_used},
      {"Elapsed", std::chrono::duration_cast<std::chrono::nanoseconds>(b.elapsed).count()},
      {"StagnantCycles", b.stagnant_cycles},
      {"RepeatedErrors", b.repeated_errors}};
  publish(deps_.transient, ts, fmt::format("evt-budget-{}", unixNanos()), "budget_updated", j);
}

base::Result<Observation> TurnControllerImpl::ObserveCycle(const base::Context& ctx, turnState& ts,
                                                           const task::CycleOutcome& in,
                                                           const st::CycleSnapshot& snapshot) {
  task::CycleOutcome out = in;
  auto proj = ORU_TRY(deps_.sessions->Projection(ctx, ts.snapshot.session_id));
  ts.progress = proj.progress;
  ts.task = proj.task;
  if (ts.task) out.progress_revision_after = ts.task->revision;
  std::map<std::string, st::ToolDefinition> defs;
  for (const auto& d : snapshot.tools) defs[d.name] = d;
  auto analysis = task::AnalyzeToolResults(out.cycle_no, out.tool_calls, out.tool_results, defs);
  out.meaningful_effects = analysis.effects;
  out.validation_evidence = analysis.validations;
  out.error_fingerprints = analysis.fingerprints;
  out.had_successful_tool = false;
  for (const auto& r : out.tool_results)
    if (!r.is_error) out.had_successful_tool = true;
  out.had_external_effect = !out.meaningful_effects.empty();
  for (const auto& r : out.tool_results) {
    auto it = defs.find(r.name);
    if (it == defs.end()) continue;
    if (it->second.effects.Has(st::ToolEffectExternal) || it->second.risk == st::kRiskCritical) {
      ts.externalEffects = true;
      break;
    }
  }
  for (const auto& c : out.tool_calls)
    if (c.name == "report_result" && !c.arguments.Empty()) ts.capturedReport = c.arguments.Bytes();
  if (loopTurn_ != ts.snapshot.turn_id) {
    loopTurn_ = ts.snapshot.turn_id;
    toolLoop_ = toolLoopDetector{};
  }
  auto [loop, label, count] = toolLoop_.observe(out.tool_calls, out.tool_results);
  auto times = [&] { return label.empty() ? std::string() : fmt::format("{} × {}", label, count); };
  switch (loop) {
    case toolLoopDetector::kChainAdvisory:
      out.repeated_tool_loop_advisory = true;
      out.repeated_tool_names = times();
      break;
    case toolLoopDetector::kSequenceAdvisory:
      out.repeated_tool_sequence_advisory = true;
      out.repeated_tool_names = label;
      break;
    case toolLoopDetector::kLoop:
      out.repeated_tool_loop = true;
      out.repeated_tool_names = times();
      break;
    case toolLoopDetector::kSequenceLoop:
      out.repeated_tool_sequence = true;
      out.repeated_tool_names = label;
      break;
    case toolLoopDetector::kNothing: break;
  }
  bool newError = false;
  if (out.error_fingerprints.empty()) {
    ts.budget.repeated_errors = 0;
    ts.lastErrorFingerprint.clear();
  } else {
    const std::string& v = out.error_fingerprints.back().value;
    if (v == ts.lastErrorFingerprint) {
      ts.budget.repeated_errors++;
    } else {
      ts.lastErrorFingerprint = v;
      ts.budget.repeated_errors = 1;
      newError = true;
    }
  }
  out.meaningful_progress = out.progress_revision_after != out.progress_revision_before ||
                            !out.meaningful_effects.empty() || !out.validation_evidence.empty() ||
                            newError || (!out.tool_results.empty() && out.had_successful_tool);
  ts.budget.stagnant_cycles = out.meaningful_progress ? 0 : ts.budget.stagnant_cycles + 1;
  observeProgress(ts, out);
  judgeProgress(ctx, ts, out);
  enhanceDecisionSignals(ctx, ts, out);
  ts.budget.cycles_used = static_cast<int64_t>(out.cycle_no);
  ts.budget.tool_calls_used += static_cast<int64_t>(out.tool_calls.size());
  ts.budget.elapsed = clock_->Now() - ts.startedAt;
  if (ts.task) {
    st::TaskEvidenceUpdate u;
    u.cycle_no = out.cycle_no;
    u.progress_revision = out.progress_revision_after;
    u.meaningful_progress = out.meaningful_progress;
    u.effects = out.meaningful_effects;
    u.validations = out.validation_evidence;
    u.error_fingerprints = out.error_fingerprints;
    u.had_tool_activity = !out.tool_results.empty();
    std::string payload;
    try {
      payload = base::WriteJson(nlohmann::json(u));
    } catch (const std::exception& e) {
      return base::Error::New(std::string("encode task evidence: ") + e.what());
    }
    ORU_TRY(deps_.sessions->AppendDurable(
        ctx, ts.snapshot.session_id, ts.snapshot.turn_id, snapshot.cycle_id, st::RequestID(),
        st::ToEventType(st::EventKind::kTaskEvidenceUpdated), std::move(payload)));
    auto again = ORU_TRY(deps_.sessions->Projection(ctx, ts.snapshot.session_id));
    ts.task = again.task;
  }
  publishBudget(ts);
  task::Decision d = evaluator_.Evaluate(ts.task ? &*ts.task : nullptr, ts.budget, out);
  auto challenged = ORU_TRY(challenge(ctx, ts, out, d.kind, d.reason));
  if (challenged.challenged) return Observation{challenged.kind, challenged.reason};
  if (d.kind == task::DecisionContinue && out.final_like_response && out.tool_calls.empty() &&
      ts.task && ts.budget.stagnant_cycles == 1) {
    bool open = false;
    for (const auto& s : ts.task->plan.steps)
      if (s.status.String() == "pending" || s.status.String() == "active" ||
          s.status.String() == "blocked")
        open = true;
    if (open && deps_.appendMessageNodeIfMissing) {
      st::Message m;
      m.id = st::MessageID(
          fmt::format("msg-guidance-{}-{}", ts.snapshot.turn_id.String(), out.cycle_no));
      m.role = st::kRoleUser;
      m.content.push_back(st::NewTextContent(std::string(kOpenPlanGuidance)));
      m.created_at = utcNow();
      (void)deps_.appendMessageNodeIfMissing(ctx, ts.snapshot, m, st::NodeType("user_message"));
    }
  }
  return Observation{d.kind, d.reason};
}

base::Result<void> TurnControllerImpl::setTaskStatus(const base::Context& ctx, turnState& ts,
                                                     std::string_view status,
                                                     const std::string& reason) {
  if (!ts.task) return base::Ok();
  nlohmann::json j = {{"status", status}, {"reason", base::ToValidUtf8(reason)}};
  ORU_TRY(deps_.sessions->AppendDurable(
      ctx, ts.snapshot.session_id, ts.snapshot.turn_id, st::CycleID(), st::RequestID(),
      st::ToEventType(st::EventKind::kTaskStatusChanged), j.dump()));
  return base::Ok();
}

base::Result<void> TurnControllerImpl::finalize(const base::Context& ctx, turnState& ts,
                                                const std::string& reason) {
  if (!deps_.config().finalization_enabled) return base::Ok();
  publish(deps_.transient, ts, fmt::format("evt-finalization-{}", unixNanos()),
          "finalization_started", nlohmann::json{{"reason", base::ToValidUtf8(reason)}});
  if (!deps_.finalize) return base::Ok();
  return deps_.finalize(ctx, ts, reason);
}

base::Result<bool> TurnControllerImpl::Transition(const base::Context& ctx, turnState& ts,
                                                  task::DecisionKind kind,
                                                  const std::string& reason) {
  switch (kind) {
    case task::DecisionContinue:
      ORU_TRY(deps_.saveCheckpoint(ctx, ts, st::kTurnRunning));
      return true;
    case task::DecisionComplete:
      ORU_TRY(setTaskStatus(ctx, ts, "completed", reason));
      ORU_TRY(deps_.completeTurn(ctx, ts));
      return false;
    case task::DecisionBlocked:
      ORU_TRY(setTaskStatus(ctx, ts, "blocked", reason));
      ORU_TRY(deps_.pauseTurn(ctx, ts, st::kPauseBlocked));
      return false;
    case task::DecisionNeedsUser:
      ORU_TRY(setTaskStatus(ctx, ts, "waiting_user", reason));
      ORU_TRY(deps_.pauseTurn(ctx, ts, st::kPauseNeedsUser));
      return false;
    case task::DecisionStalled:
      ORU_TRY(finalize(ctx, ts, reason));
      ORU_TRY(setTaskStatus(ctx, ts, "stalled", reason));
      ORU_TRY(deps_.pauseTurn(ctx, ts, st::kPauseStalled));
      return false;
    case task::DecisionBudgetExhausted:
      ORU_TRY(finalize(ctx, ts, reason));
      ORU_TRY(setTaskStatus(ctx, ts, "resource_limit", reason));
      ORU_TRY(deps_.pauseTurn(ctx, ts, st::kPauseResource));
      return false;
  }
  return base::Error::New(fmt::format("unknown task decision {}", static_cast<int>(kind)));
}

}  // namespace oru::agent::runtime
