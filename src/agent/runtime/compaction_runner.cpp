#include "base/json.h"
#include "agent/runtime/compaction_runner.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/runtime/loop.h"
#include "agent/runtime/runtime.h"
#include "foundation/log/logger.h"
#include "foundation/log/panic.h"

namespace oru::agent::runtime {

namespace log = foundation::log;

namespace {

constexpr base::Duration kDefaultCompactionTimeout = std::chrono::seconds(120);
constexpr int kDefaultCompactionAttempts = 2;

int64_t unixNanos(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

const base::Error& ErrNoCompressiblePrefix() {
  static const base::Error err = base::Error::Sentinel("compaction: no compressible prefix");
  return err;
}

const base::Error& ErrNoCompactionInFlight() {
  static const base::Error err = base::Error::Sentinel("compaction: no job in flight");
  return err;
}

std::string compactionReason(const cx::CompactionResult& result) {
  if (result.compaction.mode == st::kCompactionModeEmergency) return "overflow";
  if (result.input.force) return std::string(st::kCompactionReasonManual);
  return result.input.reason;
}

std::string compactionProgressReason(const cx::CompactionInput& input) {
  return input.force ? std::string(st::kCompactionReasonManual) : input.reason;
}

// ---- Runner ----

CompactionRunner::CompactionRunner(std::shared_ptr<Summarizer> summarizer,
                                   CompactionRunnerOptions opts)
    : summarizer_(std::move(summarizer)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : &base::RealClock()),
      life_(base::Context::Background()) {
  if (opts_.Timeout <= base::Duration::zero()) opts_.Timeout = kDefaultCompactionTimeout;
  if (opts_.Attempts <= 0) opts_.Attempts = kDefaultCompactionAttempts;
  if (opts_.logger.Empty()) opts_.logger = log::Default();
  std::tie(life_, stop_) = base::WithCancel(base::Context::Background());
}

CompactionRunner::~CompactionRunner() {
  // A run outliving its runner would write through services that are gone.
  stop_.Cancel(base::Error::New("compaction runner closed"));
  std::thread t;
  {
    std::lock_guard lk(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

bool CompactionRunner::Start(const base::Context&, const cx::CompactionInput& input) {
  if (!summarizer_) return false;
  std::thread previous;
  {
    std::unique_lock lk(mu_);
    if (running_) {
      lk.unlock();
      opts_.logger.Info("compaction dropped, one already in flight", log::Component("compaction"),
                        log::String("session_id", input.session_id.String()),
                        log::String("turn_id", input.turn_id.String()),
                        log::String("reason", input.reason));
      return false;
    }
    started_ = true;
    running_ = true;
    ++generation_;
    result_.reset();
    err_.reset();
    previous = std::move(thread_);
  }
  // The previous run has ended; its thread is only leaving.
  if (previous.joinable()) previous.join();
  std::lock_guard lk(mu_);
  thread_ = std::thread([this, input] { run(input); });
  return true;
}

CompactionRunner::tried CompactionRunner::attempt(Summarizer& s, const cx::CompactionInput& input,
                                                  int n, const CompactionProgressFunc& progress) {
  // One time limit shared by every try.
  auto [ctx, release] =
      WithClockTimeout(life_, *clock_, opts_.Timeout, base::ErrDeadlineExceeded());
  tried t{base::Error::New("compaction: summarizer not tried"), 0};
  for (int i = 1; i <= n; ++i) {
    t.attempts = i;
    t.result = s.Summarize(ctx, input, progress);
    if (t.result) break;
    auto [stage, retryable] = cx::ClassifyCompactionError(t.result.error());
    if (!retryable || ctx.Done()) break;
  }
  release();
  return t;
}

void CompactionRunner::run(cx::CompactionInput input) {
  try {
    runGuarded(input);
  } catch (...) {
    auto value = std::current_exception();
    log::ReportPanic(opts_.logger, "compaction.runner", value);
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(value);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    base::Error err = base::Errorf("compaction runner panicked: {}", what);
    {
      std::lock_guard lk(mu_);
      ++failures_;
      lastErr_ = err;
      err_ = err;
    }
    if (opts_.OnFailure) {
      try {
        opts_.OnFailure(CompactionFailure{input, err, 0, false});
      } catch (...) {
        log::RecoverPanic(opts_.logger, "compaction.runner");
      }
    }
  }
  {
    std::lock_guard lk(mu_);
    running_ = false;
  }
  cv_.notify_all();
}

void CompactionRunner::runGuarded(const cx::CompactionInput& input) {
  compactionReporter reporter(input, opts_.OnProgress, *clock_);
  if (reporter.hasSink()) reporter.emit(st::kCompactionSelecting, 0);
  CompactionProgressFunc progress = reporter.callback();

  tried primary = attempt(*summarizer_, input, opts_.Attempts, progress);
  std::optional<cx::CompactionResult> result;
  std::optional<base::Error> err;
  std::optional<base::Error> primaryErr;
  bool degraded = false;
  if (primary.result) {
    result = std::move(*primary.result);
  } else {
    primaryErr = primary.result.error();
    err = primaryErr;
    if (opts_.Fallback) {
      tried fb = attempt(*opts_.Fallback, input, 1, progress);
      if (fb.result) {
        result = std::move(*fb.result);
        err.reset();
        degraded = true;
      } else {
        err =
            base::Errorf("{} (deterministic fallback failed: {})", *primaryErr, fb.result.error());
      }
    }
  }

  if (result) {
    result->input = input;
    result->attempts = primary.attempts;
    result->degraded = degraded;
    reporter.emit(st::kCompactionBuilding, reporter.highest());
    if (opts_.OnResult) {
      reporter.emit(st::kCompactionPersisting, reporter.highest());
      auto stored = opts_.OnResult(life_, *result);
      if (!stored) {
        err =
            cx::NewCompactionError(std::string(cx::kCompactionStagePersist), stored.error(), false);
      } else {
        reporter.emit(st::kCompactionDone, 1);
      }
    }
  }

  std::optional<base::Error> failure = err;
  if (!failure && degraded) failure = primaryErr;
  {
    std::lock_guard lk(mu_);
    result_ = result;
    err_ = err;
    if (failure) {
      ++failures_;
      lastErr_ = failure;
    }
  }
  if (failure && opts_.OnFailure) {
    opts_.OnFailure(CompactionFailure{input, *failure, primary.attempts, degraded});
  }
}

base::Result<cx::CompactionResult> CompactionRunner::Wait(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  if (!started_) return ErrNoCompactionInFlight();
  if (running_) {
    uint64_t gen = generation_;
    lk.unlock();
    {
      // Stopped without mu_ held: the callback takes it.
      auto wake = ctx.OnCancel([this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      std::unique_lock w(mu_);
      cv_.wait(w, [&] { return !running_ || generation_ != gen || ctx.Done(); });
    }
    lk.lock();
    if (running_ && generation_ == gen) return ctx.Cause().value_or(base::ErrCanceled());
  }
  if (err_) return *err_;
  return result_.value_or(cx::CompactionResult{});
}

base::Duration CompactionRunner::WaitBudget() const {
  base::Duration slack = std::chrono::seconds(2);
  return opts_.Fallback ? 2 * opts_.Timeout + slack : opts_.Timeout + slack;
}

bool CompactionRunner::Pending() const {
  std::lock_guard lk(mu_);
  return running_;
}

int CompactionRunner::Failures() const {
  std::lock_guard lk(mu_);
  return failures_;
}

std::optional<base::Error> CompactionRunner::LastError() const {
  std::lock_guard lk(mu_);
  return lastErr_;
}

// ---- Progress ----

void publishCompactionProgress(TransientEventBus* bus, base::Clock& clock,
                               const cx::CompactionInput& input,
                               const st::CompactionProgress& progress) {
  if (!bus) return;
  base::TimePoint now = clock.Now();
  st::EventEnvelope e;
  try {
    e.payload = base::RawJson::FromJson(nlohmann::json(progress));
  } catch (const std::exception&) {
    return;
  }
  e.id = st::EventID(fmt::format("evt-compaction-progress-{}", unixNanos(now)));
  e.session_id = input.session_id;
  e.turn_id = input.turn_id;
  e.cycle_id = input.cycle_id;
  e.type = st::EventType("compaction_progress");
  e.durability = st::kEventDurabilityTransient;
  e.timestamp = now;
  bus->Publish(e);
}

compactionReporter::compactionReporter(cx::CompactionInput in, CompactionProgressSink sink,
                                       base::Clock& clock)
    : in_(std::move(in)),
      reason_(compactionProgressReason(in_)),
      sink_(std::move(sink)),
      clock_(&clock),
      startedAt_(clock.Now()) {}

void compactionReporter::observe(const st::CompactionProgress& p) {
  st::CompactionProgress q = p;
  if (q.stage.String().empty()) q.stage = st::kCompactionSummarizing;
  if (q.stage == st::kCompactionSummarizing) {
    std::lock_guard lk(mu_);
    percent_ = std::max(percent_, q.percent);
    q.percent = percent_;
  }
  forward(std::move(q));
}

void compactionReporter::forward(st::CompactionProgress p) {
  if (!sink_) return;
  if (p.stage != st::kCompactionDone) p.percent = std::min(p.percent, 0.99);
  p.reason = reason_;
  p.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - startedAt_).count();
  sink_(in_, p);
}

void compactionReporter::emit(const st::CompactionProgressStage& stage, double fraction) {
  st::CompactionProgress p;
  p.stage = stage;
  p.percent = fraction;
  forward(std::move(p));
}

double compactionReporter::highest() const {
  std::lock_guard lk(mu_);
  return percent_;
}

CompactionProgressFunc compactionReporter::callback() {
  if (!sink_) return nullptr;
  return [this](const st::CompactionProgress& p) { observe(p); };
}

std::unique_ptr<compactionReporter> compactionReporterFor(TransientEventBus* bus,
                                                          base::Clock& clock,
                                                          const cx::CompactionInput& input) {
  CompactionProgressSink sink;
  if (bus) {
    sink = [bus, &clock](const cx::CompactionInput& in, const st::CompactionProgress& p) {
      publishCompactionProgress(bus, clock, in, p);
    };
  }
  return std::make_unique<compactionReporter>(input, std::move(sink), clock);
}

// ---- Loop side ----

CompactionRunner* loopServices::compactionRunner() {
  if (!runtime_) return nullptr;
  ContextManager* port = runtime_->Ports().context.get();
  if (!port) return nullptr;
  std::lock_guard lk(compactionMu_);
  if (compaction_) return compaction_.get();
  auto* provider = dynamic_cast<CompactionProvider*>(port);
  std::shared_ptr<Summarizer> summarizer = provider ? provider->CompactionSummarizer() : nullptr;
  if (!summarizer) return nullptr;
  CompactionRunnerOptions opts;
  opts.Timeout = runtime_->ConfigSnapshot().compaction_timeout;
  opts.OnResult = [this](const base::Context& ctx, const cx::CompactionResult& r) {
    return persistCompactionResult(ctx, r);
  };
  opts.OnFailure = [this](const CompactionFailure& f) { reportCompactionFailure(f); };
  opts.OnProgress = [this](const cx::CompactionInput& in, const st::CompactionProgress& p) {
    publishCompactionProgress(in, p);
  };
  if (auto* fb = dynamic_cast<CompactionFallbackProvider*>(port))
    opts.Fallback = fb->CompactionFallback();
  opts.clock = &runtime_->Clock();
  opts.logger = runtime_->BaseLog();
  compaction_ = std::make_unique<CompactionRunner>(std::move(summarizer), std::move(opts));
  return compaction_.get();
}

base::Result<void> loopServices::persistCompactionResult(const base::Context& ctx,
                                                         const cx::CompactionResult& result) {
  st::Compaction record = result.compaction;
  record.reason = compactionReason(result);
  std::string payload;
  try {
    payload = base::WriteJson(nlohmann::json(record));
  } catch (const std::exception& e) {
    return base::Error::New(e.what()).Wrap("marshal compaction");
  }
  SessionPort* sessions = runtime_->Sessions();
  if (!sessions) return base::Error::New("no session port").Wrap("append compaction event");
  auto appended = sessions->AppendDurable(
      ctx, result.input.session_id, result.input.turn_id, result.input.cycle_id, {},
      st::ToEventType(st::EventKind::kCompactionCreated), std::move(payload));
  if (!appended) return appended.error().Wrap("append compaction event");
  return base::Ok();
}

void loopServices::reportCompactionFailure(const CompactionFailure& failure) {
  const auto& in = failure.input;
  log::BaseLogger logger = runtime_->BaseLog();
  if (failure.err.Is(ErrNoCompressiblePrefix())) {
    logger.Info("compaction_skipped_no_progress", log::Component("compaction"),
                log::String("session_id", in.session_id.String()),
                log::String("turn_id", in.turn_id.String()), log::String("reason", in.reason));
    return;
  }
  auto attrs = [&](auto&& write) {
    write(log::Component("compaction"), log::String("session_id", in.session_id.String()),
          log::String("turn_id", in.turn_id.String()),
          log::String("cycle_id", in.cycle_id.String()), log::String("reason", in.reason),
          log::Int("attempt", failure.attempts), log::Bool("degraded", failure.degraded),
          log::String("error", failure.err.Message()),
          log::String("error.code", "context.compaction_failed"));
  };
  if (failure.degraded) {
    attrs([&](auto&&... a) { logger.Warn("compaction_degraded", a...); });
  } else {
    attrs([&](auto&&... a) { logger.Error("compaction_failed", a...); });
  }
  publishCompactionFailure(failure);
  if (auto* obs = dynamic_cast<CompactionFailureObserver*>(runtime_->Ports().context.get())) {
    obs->OnCompactionFailure(failure);
  }
}

void loopServices::publishCompactionFailure(const CompactionFailure& failure) {
  TransientEventBus* bus = runtime_ ? runtime_->Transient() : nullptr;
  if (!bus) return;
  base::TimePoint now = runtime_->Clock().Now();
  st::EventEnvelope e;
  try {
    e.payload =
        base::RawJson::FromJson(nlohmann::json{{"kind", "compaction_failed"},
                                               {"reason", failure.input.reason},
                                               {"session_id", failure.input.session_id.String()},
                                               {"turn_id", failure.input.turn_id.String()},
                                               {"attempts", failure.attempts},
                                               {"degraded", failure.degraded},
                                               {"error", failure.err.Message()}});
  } catch (const std::exception&) {
    return;
  }
  e.id = st::EventID(fmt::format("evt-compaction-{}", unixNanos(now)));
  e.session_id = failure.input.session_id;
  e.type = st::ToEventType(st::EventKind::kRuntimeNotification);
  e.durability = st::kEventDurabilityTransient;
  e.timestamp = now;
  bus->Publish(e);
}

void loopServices::publishCompactionProgress(const cx::CompactionInput& input,
                                             const st::CompactionProgress& progress) {
  if (!runtime_) return;
  runtime::publishCompactionProgress(runtime_->Transient(), runtime_->Clock(), input, progress);
}

// ---- Through the port ----

base::Result<st::Compaction> compactThroughPort(
    const base::Context& ctx, ContextManager& port, const st::SessionID& session,
    const st::BranchID& branch, const CompactionProgressFunc& progress,
    const st::ContextBudget& budget, const st::Model& model, const std::string& instructions) {
  if (auto* p = dynamic_cast<ProgressReportingContextManager*>(&port); p && progress) {
    return p->CompactForModelWithProgress(ctx, session, branch, budget, model, instructions,
                                          progress);
  }
  if (auto* p = dynamic_cast<ModelAwareContextManager*>(&port)) {
    return p->CompactForModel(ctx, session, branch, budget, model, instructions);
  }
  if (auto* p = dynamic_cast<InstructionalContextManager*>(&port); p && !instructions.empty()) {
    return p->CompactWithInstructions(ctx, session, branch, budget, instructions);
  }
  return port.Compact(ctx, session, branch, budget);
}

base::Result<st::Compaction> compactWithInstructions(
    const base::Context& ctx, ContextManager& port, const st::SessionID& session,
    const st::BranchID& branch, const CompactionProgressFunc& progress,
    const st::ContextBudget& budget, const st::Model& model, const std::string& instructions) {
  auto c = ORU_TRY(
      compactThroughPort(ctx, port, session, branch, progress, budget, model, instructions));
  if (c.token_before > 0 && c.token_after >= c.token_before) return ErrNoCompressiblePrefix();
  return c;
}

}  // namespace oru::agent::runtime
