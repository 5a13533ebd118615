// The cycle's two compaction moments: at the safe point before the request is built (in the
// background, waited for, or inline), and once per turn when a request overflows the window.
#include <fmt/format.h>

#include "agent/runtime/cycle_engine.h"
#include "agent/runtime/runtime.h"
#include "foundation/standard/structured_error.h"

namespace oru::agent::runtime {

namespace {

namespace log = foundation::log;
namespace obs = foundation::observability;

// Turns the level's text into an order that can be compared. Callers treat rank 2 and up as
// pressure that must be dealt with before the cycle goes on; any text other than these three ranks
// 0, the same as no pressure.
int pressureRank(const st::PressureLevel& level) {
  const std::string& v = level.String();
  if (v == "soft") return 1;
  if (v == "hard") return 2;
  if (v == "emergency") return 3;
  return 0;
}

// Whole milliseconds, with the fraction cut off: 1.9 ms gives 1. The start must come from the same
// clock, or the difference means nothing.
int64_t millisSince(base::Clock& clock, base::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count();
}

// A span that ends, with its duration recorded, when the operation returns.
struct compactionSpan {
  compactionSpan(const obs::Runtime& o, const base::Context& parent, const std::string& reason)
      : telemetry(o), started(base::Now()), ctx(parent) {
    // The context from Start replaces the parent copy, so work has to run on the span's ctx, not
    // the caller's, to be tied to this span.
    std::tie(ctx, span) = o.Start(parent, "oru.context.compact",
                                  {obs::StringAttr("compaction.reason", reason)});
  }
  ~compactionSpan() {
    // The duration is recorded while the span is still open, and End comes last.
    telemetry.Record(ctx, "context.compact", started);
    if (span) span->End();
  }
  // Held by reference, so the telemetry runtime must outlive the span; here it belongs to the
  // engine's deps_.
  const obs::Runtime& telemetry;
  base::TimePoint started;
  base::Context ctx;
  std::shared_ptr<obs::Span> span;
};

// The turn's session, branch and cycle with the model and budget the compaction is for.
cx::CompactionInput compactionInputFor(const turnState& ts, const st::CycleSnapshot& snap,
                                       const st::ContextBudget& budget, std::string reason) {
  cx::CompactionInput in;
  in.session_id = ts.snapshot.session_id;
  in.branch_id = ts.snapshot.branch_id;
  in.turn_id = ts.snapshot.turn_id;
  in.cycle_id = snap.cycle_id;
  in.model = snap.model;
  in.budget = budget;
  // Instructions and force stay at their defaults; the callers set them for manual and overflow
  // compactions.
  in.reason = std::move(reason);
  return in;
}

}  // namespace

// Asks the context for a decision, adds a pending manual request, then takes one of four ways:
// return the history just read, compact inline, leave a job in the background, or wait for one.
// Once compaction has been attempted or started the returned pointer is empty, because the history
// read by the check may no longer match the conversation. A failed check, a failed compaction or a
// timed-out wait does not fail the cycle.
base::Result<std::shared_ptr<const ContextRead>> CycleEngineImpl::compactAtSafePoint(
    const base::Context& ctx, turnState& ts, const std::string& memorySummary,
    const st::CycleSnapshot& snap) {
  using Read = std::shared_ptr<const ContextRead>;
  if (!deps_.context) return Read();
  st::ContextBudget budget = deps_.context->CalculateBudget(snap.model);
  RuntimeConfig cfg = deps_.config ? deps_.config() : RuntimeConfig{};
  CompactionCheck check;
  check.budget = budget;
  check.model = snap.model;
  check.tools = snap.tools;
  check.skills = snap.skills;
  check.deferred_tools = snap.deferred_tools;
  check.deferred_tool_catalog = snap.deferred_tool_catalog;
  check.memory_summary = memorySummary;
  check.memory_available = cfg.memory_enabled;
  check.progress = ts.progress;
  check.task = ts.task;
  check.working_directory = snap.working_directory;
  check.is_resuming = ts.isResuming;
  check.subagent_scope = ts.scope;
  auto decided = deps_.context->ShouldCompact(ctx, ts.snapshot.session_id, ts.snapshot.branch_id,
                                              check);
  // Taken whether or not the check succeeded, so a user's request still goes ahead when
  // ShouldCompact returned an error.
  std::optional<std::string> manual;
  if (deps_.takeCompactionRequest) manual = deps_.takeCompactionRequest();
  CompactionDecision decision = decided ? *decided : CompactionDecision{};
  int rank = pressureRank(decision.pressure.level);
  // Soft pressure alone ranks 1 and returns here unless should_compact is set; hard and emergency
  // go on even when it is not. After a failed check only a manual request gets past this line.
  if (!manual && (!decided || (rank < 2 && !decision.should_compact))) return decision.read;
  // A manual request names the reason even under emergency pressure, though the warning below is
  // still logged because it looks at the rank.
  std::string reason = manual        ? "manual"
                       : rank == 3   ? "overflow"
                       : rank == 2   ? "hard"
                                     : "threshold";
  const auto& p = decision.pressure;
  std::string session = ts.snapshot.session_id.String();
  std::string turn = ts.snapshot.turn_id.String();
  auto component = log::String("component", "compaction");
  logger_.Info("compaction threshold reached", component, log::String("session_id", session),
               log::String("turn_id", turn), log::String("reason", reason),
               log::String("pressure_level", p.level.String()),
               log::Int("projected_tokens", p.projected_input_tokens));
  if (rank == 3)
    logger_.Warn("emergency fallback", component, log::String("session_id", session),
                 log::String("turn_id", turn),
                 log::Int("projected_tokens", p.projected_input_tokens));
  // Taken before the job is started or waited for, so the logged duration includes the time this
  // cycle spends waiting.
  base::TimePoint start = clock_->Now();
  cx::CompactionInput in = compactionInputFor(ts, snap, budget, reason);
  if (manual) in.instructions = *manual;
  // Only a manual request forces the compaction here; hard or emergency pressure does not.
  in.force = manual.has_value();
  compactionSpan span(deps_.observability, ctx, reason);
  CompactionRunner* runner = deps_.compactionRunner ? deps_.compactionRunner() : nullptr;
  auto started = [&] {
    logger_.Info("compaction started", component, log::String("session_id", session),
                 log::String("turn_id", turn), log::String("reason", reason));
  };
  // Without a runner the compaction runs on this call. Its true or false is not needed, since both
  // lead to a fresh read; only an error ends the safe point.
  if (!runner) {
    started();
    auto r = compactInline(span.ctx, ts, start, decision, snap, in);
    if (!r) return r.error();
    return Read();
  }
  // False means no new job was started, which is not treated as an error: a manual request or high
  // pressure still goes on to wait on the runner.
  bool job = runner->Start(span.ctx, in);
  if (job) started();
  // At threshold level there is still room, so the cycle continues without waiting for the result.
  if (!manual && rank < 2) {
    if (job)
      logger_.Info("compaction running in background", component,
                   log::String("session_id", session), log::String("turn_id", turn),
                   log::String("reason", reason),
                   log::Int("projected_tokens", p.projected_input_tokens));
    return Read();
  }
  // The wait is bounded by the runner's own budget, measured on the engine's clock, so a slow job
  // cannot hold the cycle indefinitely.
  auto [waitCtx, cancel] =
      WithClockTimeout(span.ctx, *clock_, runner->WaitBudget(),
                       base::Error::New("compaction wait budget exhausted"));
  auto waited = runner->Wait(waitCtx);
  cancel();
  if (!waited) {
    logger_.Warn("compaction did not finish before the cycle continued", component,
                 log::String("session_id", session), log::String("turn_id", turn),
                 log::String("cycle_id", snap.cycle_id.String()), log::String("reason", reason),
                 log::String("pressure_level", p.level.String()),
                 log::String("error", waited.error().Message()),
                 log::String("error.code", "context.compaction_failed"));
    return Read();
  }
  // Reported with this safe point's reason; the job persisted the record under its own.
  cx::CompactionResult done = *waited;
  done.input = in;
  st::Compaction c = done.compaction;
  c.reason = compactionReason(done);
  logCompactionCompleted(ts, start, decision, c);
  return Read();
}

// True means a compaction was made and handed to persistence. False means none was made, and the
// cycle can continue with its history as it is. An error comes only from persisting, not from the
// compaction itself.
base::Result<bool> CycleEngineImpl::compactInline(const base::Context& ctx, turnState& ts,
                                                  base::TimePoint start,
                                                  const CompactionDecision& decision,
                                                  const st::CycleSnapshot& snap,
                                                  const cx::CompactionInput& in) {
  auto reporter = compactionReporterFor(deps_.transient, *clock_, in);
  reporter->emit(st::kCompactionSelecting, 0);
  auto c = compactWithInstructions(ctx, *deps_.context, in.session_id, in.branch_id,
                                   reporter->callback(), in.budget, snap.model, in.instructions);
  if (!c) {
    // Having nothing left to compress is a normal outcome, so it is logged and not reported as a
    // failure.
    if (c.error().Is(ErrNoCompressiblePrefix())) {
      logger_.Info("compaction_skipped_no_progress", log::String("session_id", in.session_id.String()),
                   log::String("turn_id", in.turn_id.String()), log::String("reason", in.reason));
      return false;
    }
    if (deps_.reportCompactionFailed)
      deps_.reportCompactionFailed(CompactionFailure{in, c.error(), 1, false});
    return false;
  }
  cx::CompactionResult result{in, *c, 1, false};
  result.compaction.reason = compactionReason(result);
  // Persisting comes before the completion logs, so they are not written for a record that could
  // not be stored.
  if (deps_.persistCompaction) ORU_TRY(deps_.persistCompaction(ctx, result));
  logCompactionCompleted(ts, start, decision, result.compaction);
  return true;
}

// Shared by the inline path and the waited-for job. The second entry adds the pressure that led to
// the compaction to its result.
void CycleEngineImpl::logCompactionCompleted(const turnState& ts, base::TimePoint start,
                                             const CompactionDecision& decision,
                                             const st::Compaction& c) {
  // Uses a background context, so the metric does not depend on the state of the cycle's context.
  deps_.observability.Compaction(base::Context::Background());
  int64_t ms = millisSince(*clock_, start);
  std::string session = ts.snapshot.session_id.String();
  std::string turn = ts.snapshot.turn_id.String();
  // Freed tokens are clamped at zero: 1000 before and 1200 after logs 0, not -200.
  logger_.Info("compaction completed", log::String("component", "compaction"),
               log::String("session_id", session), log::String("turn_id", turn),
               log::String("compaction_id", c.id.String()),
               log::Int("before_tokens", c.token_before), log::Int("after_tokens", c.token_after),
               log::Int("freed_tokens", std::max<int64_t>(0, c.token_before - c.token_after)),
               log::Int("duration_ms", ms));
  const auto& p = decision.pressure;
  logger_.Info("compaction_triggered", log::String("session_id", session),
               log::String("turn_id", turn), log::String("reason", c.reason),
               log::String("mode", c.mode),
               log::String("pressure_level", p.level.String()),
               log::Int("projected_tokens", p.projected_input_tokens),
               log::Int("window_tokens", p.window_tokens), log::Int("tokens_before", c.token_before),
               log::Int("tokens_after", c.token_after), log::Int("duration_ms", ms));
}

// Compares the estimated prompt with what the window leaves after the output reserve and safety
// margin. With a window of 200000, a reserve of 32000 and a margin of 8000, 160000 tokens still
// fit and 160001 overflow.
bool CycleEngineImpl::requestOverflows(const st::ModelRequest& req,
                                       const st::CycleSnapshot& snap) {
  if (!deps_.context) return false;
  st::ContextBudget b = deps_.context->CalculateBudget(snap.model);
  int64_t usable = b.context_window - b.reserved_output - b.safety_margin;
  // When the reserves use up the whole window, the full window becomes the limit. If that is below
  // 1 too, no limit is known and nothing counts as overflow.
  if (usable < 1) usable = b.context_window;
  return usable >= 1 && req.estimated_prompt_tokens > usable;
}

// Needs deps_.context to be set, which compactForOverflow checks first.
base::Result<bool> CycleEngineImpl::reactiveCompact(const base::Context& ctx, turnState& ts,
                                                    const st::CycleSnapshot& snap) {
  CompactionRunner* runner = deps_.compactionRunner ? deps_.compactionRunner() : nullptr;
  // A job already pending may free the room, so it is waited for first. Only a result with a
  // compaction id counts; a failed wait or an empty id falls through to a forced inline run.
  if (runner && runner->Pending()) {
    auto [waitCtx, cancel] =
        WithClockTimeout(ctx, *clock_, runner->WaitBudget(),
                         base::Error::New("compaction wait budget exhausted"));
    auto waited = runner->Wait(waitCtx);
    cancel();
    if (waited && !waited->compaction.id.Empty()) return true;
  }
  base::TimePoint start = clock_->Now();
  cx::CompactionInput in =
      compactionInputFor(ts, snap, deps_.context->CalculateBudget(snap.model), "overflow");
  in.force = true;
  // No check ran on this path, so the decision's pressure keeps its defaults and the completion
  // log shows those, not measured values.
  CompactionDecision decision;
  decision.should_compact = true;
  decision.reason = "overflow";
  compactionSpan span(deps_.observability, ctx, "overflow");
  return compactInline(span.ctx, ts, start, decision, snap, in);
}

// Returns true only when a compaction was made, which tells the caller to rebuild the request. It
// does not check that the new request fits.
bool CycleEngineImpl::compactForOverflow(const base::Context& ctx, turnState& ts,
                                         const st::CycleSnapshot& snap) {
  if (ts.reactiveCompactions > 0 || !deps_.context) return false;
  auto component = log::String("component", "compaction");
  auto session = log::String("session_id", ts.snapshot.session_id.String());
  auto turn = log::String("turn_id", ts.snapshot.turn_id.String());
  auto compacted = reactiveCompact(ctx, ts, snap);
  if (!compacted) {
    logger_.Warn("reactive compaction failed", component, session, turn,
                 log::String("error", compacted.error().Message()),
                 log::String("error.code", "context.compaction_failed"));
    return false;
  }
  if (!*compacted) {
    logger_.Info("reactive compaction freed nothing", component, session, turn);
    return false;
  }
  // Only a success is counted, so a try that failed or freed nothing does not use up the turn's
  // one reactive compaction.
  ts.reactiveCompactions++;
  logger_.Info("reactive compaction freed room; rebuilding the request", component, session, turn,
               log::Int("attempt", ts.reactiveCompactions));
  return true;
}

// True means the overflow was answered with a compaction and the cycle can run again; false leaves
// the error to the caller. Errors without the overflow code and cancelled contexts are turned away
// before any compaction starts.
bool CycleEngineImpl::recoverOverflow(const base::Context& ctx, turnState& ts,
                                      const st::CycleID& cycle, const st::RequestID& request,
                                      const st::CycleSnapshot& snap, const base::Error& err) {
  const auto* se = st::AsStructured(err);
  if (!se || se->code != "context.overflow" || ctx.Done()) return false;
  if (!compactForOverflow(ctx, ts, snap)) return false;
  // The failed attempt is closed before the cycle runs again.
  (void)appendCycleEvent(ctx, ts, cycle, request, st::EventKind::kCycleCompleted);
  return true;
}

}  // namespace oru::agent::runtime
