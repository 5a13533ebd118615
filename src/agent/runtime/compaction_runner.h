// Compaction of a session's history: the background runner (one run at a time, time-limited,
// retried, with a deterministic fallback), its progress reports and failure notices, and the
// synchronous compaction through the context port.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/context/compaction.h"
#include "agent/runtime/ports.h"
#include "base/clock.h"
#include "foundation/log/base_logger.h"

namespace oru::agent::runtime {

namespace cx = agent::context;

// "compaction: no compressible prefix".
const base::Error& ErrNoCompressiblePrefix();
// "compaction: no job in flight".
const base::Error& ErrNoCompactionInFlight();

struct CompactionFailure {
  cx::CompactionInput input;
  base::Error err;
  int attempts = 0;
  bool degraded = false;  // the fallback made the record; err is the primary's
};

class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual base::Result<cx::CompactionResult> Summarize(const base::Context& ctx,
                                                       const cx::CompactionInput& input,
                                                       const CompactionProgressFunc& progress) = 0;
};

// Optional capabilities of a ContextManager.
class CompactionProvider {
 public:
  virtual ~CompactionProvider() = default;
  virtual std::shared_ptr<Summarizer> CompactionSummarizer() = 0;
};
class CompactionFallbackProvider {
 public:
  virtual ~CompactionFallbackProvider() = default;
  virtual std::shared_ptr<Summarizer> CompactionFallback() = 0;
};
class CompactionFailureObserver {
 public:
  virtual ~CompactionFailureObserver() = default;
  virtual void OnCompactionFailure(const CompactionFailure& failure) = 0;
};

using CompactionProgressSink =
    std::function<void(const cx::CompactionInput&, const st::CompactionProgress&)>;

struct CompactionRunnerOptions {
  base::Duration Timeout{};  // per summarizer; 0 or less: 120 s
  int Attempts = 0;          // tries of the primary; 0 or less: 2
  std::function<base::Result<void>(const base::Context&, const cx::CompactionResult&)> OnResult;
  std::function<void(const CompactionFailure&)> OnFailure;
  CompactionProgressSink OnProgress;
  std::shared_ptr<Summarizer> Fallback;
  base::Clock* clock = nullptr;        // absent: the real clock
  foundation::log::BaseLogger logger;  // empty: the default logger
};

// Runs at most one compaction of a session at a time on a background thread.
class CompactionRunner {
 public:
  CompactionRunner(std::shared_ptr<Summarizer> summarizer, CompactionRunnerOptions opts);
  // Cancels a run in flight and joins its thread.
  ~CompactionRunner();
  CompactionRunner(const CompactionRunner&) = delete;
  CompactionRunner& operator=(const CompactionRunner&) = delete;

  // False when a run is in flight (the input is dropped) or there is no summarizer.
  bool Start(const base::Context& ctx, const cx::CompactionInput& input);
  // The last run's result and error; waits for a run in flight until ctx ends.
  base::Result<cx::CompactionResult> Wait(const base::Context& ctx);
  base::Duration WaitBudget() const;
  bool Pending() const;
  int Failures() const;
  std::optional<base::Error> LastError() const;

 private:
  struct tried {
    base::Result<cx::CompactionResult> result;
    int attempts = 0;
  };
  void run(cx::CompactionInput input);
  void runGuarded(const cx::CompactionInput& input);
  tried attempt(Summarizer& s, const cx::CompactionInput& input, int n,
                const CompactionProgressFunc& progress);

  std::shared_ptr<Summarizer> summarizer_;
  CompactionRunnerOptions opts_;
  base::Clock* clock_;
  base::Context life_;
  base::Canceler stop_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool running_ = false;
  uint64_t generation_ = 0;
  std::optional<cx::CompactionResult> result_;
  std::optional<base::Error> err_;
  int failures_ = 0;
  std::optional<base::Error> lastErr_;
  std::thread thread_;
};

// "overflow" for an emergency record, else "manual" when forced, else the input's reason.
std::string compactionReason(const cx::CompactionResult& result);
// "manual" when forced, else the input's reason.
std::string compactionProgressReason(const cx::CompactionInput& input);

// Publishes "compaction_progress"; nothing without a bus.
void publishCompactionProgress(TransientEventBus* bus, base::Clock& clock,
                               const cx::CompactionInput& input,
                               const st::CompactionProgress& progress);

// Turns a compaction's progress into reports with one reason, a growing elapsed time and a
// "summarizing" fraction that never goes back nor reaches 1 before "done".
class compactionReporter {
 public:
  compactionReporter(cx::CompactionInput in, CompactionProgressSink sink, base::Clock& clock);
  void observe(const st::CompactionProgress& p);
  void forward(st::CompactionProgress p);
  void emit(const st::CompactionProgressStage& stage, double fraction);
  double highest() const;
  // Absent without a sink; the reporter must outlive the operation.
  CompactionProgressFunc callback();
  bool hasSink() const { return static_cast<bool>(sink_); }

 private:
  cx::CompactionInput in_;
  std::string reason_;
  CompactionProgressSink sink_;
  base::Clock* clock_;
  base::TimePoint startedAt_;
  mutable std::mutex mu_;
  double percent_ = 0;
};

std::unique_ptr<compactionReporter> compactionReporterFor(TransientEventBus* bus,
                                                          base::Clock& clock,
                                                          const cx::CompactionInput& input);

base::Result<st::Compaction> compactThroughPort(
    const base::Context& ctx, ContextManager& port, const st::SessionID& session,
    const st::BranchID& branch, const CompactionProgressFunc& progress,
    const st::ContextBudget& budget, const st::Model& model, const std::string& instructions);
base::Result<st::Compaction> compactWithInstructions(
    const base::Context& ctx, ContextManager& port, const st::SessionID& session,
    const st::BranchID& branch, const CompactionProgressFunc& progress,
    const st::ContextBudget& budget, const st::Model& model, const std::string& instructions);

}  // namespace oru::agent::runtime
