#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "agent/runtime/compaction_runner.h"
#include "agent/runtime/test_util.h"

namespace oru::agent::runtime::testing {
namespace {

using ::testing::ElementsAre;

// Answers from a queue; an empty answer blocks until the context ends.
class FakeSummarizer : public Summarizer {
 public:
  struct Answer {
    std::optional<base::Error> err;
    std::string summary;
    bool block = false;
    bool throws = false;
  };
  explicit FakeSummarizer(std::vector<Answer> answers) : answers_(answers.begin(), answers.end()) {}

  base::Result<cx::CompactionResult> Summarize(const base::Context& ctx,
                                               const cx::CompactionInput& in,
                                               const CompactionProgressFunc& progress) override {
    Answer a;
    {
      std::lock_guard lk(mu_);
      ++calls_;
      if (!answers_.empty()) {
        a = answers_.front();
        answers_.pop_front();
      }
    }
    if (a.throws) throw std::runtime_error("boom");
    if (a.block) {
      entered_.store(true);
      ctx.Wait();
      return *ctx.Cause();
    }
    if (a.err) return *a.err;
    if (progress) {
      st::CompactionProgress p;
      p.percent = 0.6;
      progress(p);
      p.percent = 0.5;
      progress(p);
    }
    cx::CompactionResult r;
    r.input = in;
    r.compaction.id = st::CompactionID("cmp_0000000000000001");
    r.compaction.summary = a.summary;
    return r;
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::atomic<bool> entered_{false};

 private:
  std::mutex mu_;
  std::deque<Answer> answers_;
  int calls_ = 0;
};

base::Error Retryable(const std::string& m) {
  return cx::NewCompactionError(std::string(cx::kCompactionStageSummarize), base::Error::New(m),
                                true);
}
base::Error Final(const std::string& m) {
  return cx::NewCompactionError(std::string(cx::kCompactionStageSummarize), base::Error::New(m),
                                false);
}

cx::CompactionInput CompactInput(std::string reason = "threshold", bool force = false) {
  cx::CompactionInput in;
  in.session_id = st::SessionID("s1");
  in.turn_id = st::TurnID("turn-1");
  in.cycle_id = st::CycleID("cyc-1-1");
  in.reason = std::move(reason);
  in.force = force;
  return in;
}

class RunnerTest : public ::testing::Test {
 protected:
  CompactionRunnerOptions Options(std::shared_ptr<Summarizer> fallback = nullptr) {
    CompactionRunnerOptions o;
    o.clock = &clock_;
    o.Fallback = std::move(fallback);
    o.OnProgress = [this](const cx::CompactionInput&, const st::CompactionProgress& p) {
      std::lock_guard lk(mu_);
      log_.push_back(p.stage.String() + ":" + fmt::format("{:.2f}", p.percent));
    };
    o.OnResult = [this](const base::Context&, const cx::CompactionResult& r) -> base::Result<void> {
      std::lock_guard lk(mu_);
      log_.push_back("stored:" + compactionReason(r));
      if (storeErr_) return *storeErr_;
      return base::Ok();
    };
    o.OnFailure = [this](const CompactionFailure& f) {
      std::lock_guard lk(mu_);
      log_.push_back(fmt::format("failure:{}:{}:{}", f.attempts, f.degraded, f.err.Message()));
    };
    return o;
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(mu_);
    return log_;
  }

  testkit::EnvGuard env_;
  base::ManualClock clock_{base::TimePoint(std::chrono::seconds(1'800'000'000))};
  std::mutex mu_;
  std::vector<std::string> log_;
  std::optional<base::Error> storeErr_;
};

TEST_F(RunnerTest, FallbackRescuesARunAfterRetryableFailures) {
  auto primary = std::make_shared<FakeSummarizer>(
      std::vector<FakeSummarizer::Answer>{{Retryable("a")}, {Retryable("b")}});
  auto fallback = std::make_shared<FakeSummarizer>(
      std::vector<FakeSummarizer::Answer>{{std::nullopt, "mechanical"}});
  CompactionRunner runner(primary, Options(fallback));
  ASSERT_TRUE(runner.Start(base::Context::Background(), CompactInput()));
  auto r = runner.Wait(base::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->compaction.summary, "mechanical");
  EXPECT_EQ(r->attempts, 2);
  EXPECT_TRUE(r->degraded);
  EXPECT_EQ(r->input.cycle_id, st::CycleID("cyc-1-1"));
  EXPECT_EQ(primary->Calls(), 2);
  // Stored first, then the primary's failure reported; the fraction never goes back.
  EXPECT_THAT(Log(), ElementsAre("selecting:0.00", "summarizing:0.60", "summarizing:0.60",
                                 "building:0.60", "persisting:0.60", "stored:threshold",
                                 "done:1.00", "failure:2:true:summarize: b"));
  EXPECT_EQ(runner.Failures(), 1);
  ASSERT_TRUE(runner.LastError());
  EXPECT_EQ(runner.LastError()->Message(), "summarize: b");
  EXPECT_FALSE(runner.Pending());
  // A finished run's result comes back every time.
  auto again = runner.Wait(base::Context::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->compaction.summary, "mechanical");
}

TEST_F(RunnerTest, FailedRuns) {
  struct Case {
    std::string name;
    std::vector<FakeSummarizer::Answer> primary;
    std::optional<std::vector<FakeSummarizer::Answer>> fallback;
    int calls;
    std::string error;
  };
  std::vector<Case> cases = {
      {"final error is not retried",
       {{Final("bad input")}, {}},
       std::nullopt,
       1,
       "summarize: bad input"},
      {"both fail",
       {{Retryable("x")}, {Retryable("y")}},
       std::vector<FakeSummarizer::Answer>{{base::Error::New("no nodes")}},
       2,
       "summarize: y (deterministic fallback failed: no nodes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto primary = std::make_shared<FakeSummarizer>(c.primary);
    auto fb = c.fallback ? std::make_shared<FakeSummarizer>(*c.fallback) : nullptr;
    CompactionRunner runner(primary, Options(fb));
    ASSERT_TRUE(runner.Start(base::Context::Background(), CompactInput()));
    auto r = runner.Wait(base::Context::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(primary->Calls(), c.calls);
    EXPECT_THAT(
        Log(), ElementsAre("selecting:0.00", fmt::format("failure:{}:false:{}", c.calls, c.error)));
    EXPECT_EQ(runner.Failures(), 1);
  }
}

TEST_F(RunnerTest, StoringFailureIsReportedAndNotDone) {
  storeErr_ = base::Error::New("disk full");
  auto primary =
      std::make_shared<FakeSummarizer>(std::vector<FakeSummarizer::Answer>{{std::nullopt, "s"}});
  CompactionRunner runner(primary, Options());
  ASSERT_TRUE(runner.Start(base::Context::Background(), CompactInput("hard", true)));
  auto r = runner.Wait(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "persist: disk full");
  const auto* ce = r.error().As<cx::CompactionError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_FALSE(ce->retryable);
  auto log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "stored:manual");
  EXPECT_EQ(log.back(), "failure:1:false:persist: disk full");
}

TEST_F(RunnerTest, OneRunAtATimeAndWaitsEndWithTheirContext) {
  auto primary = std::make_shared<FakeSummarizer>(
      std::vector<FakeSummarizer::Answer>{{std::nullopt, "", true}, {std::nullopt, "second"}});
  CompactionRunner runner(primary, Options());
  auto fresh = runner.Wait(base::Context::Background());
  ASSERT_FALSE(fresh.has_value());
  EXPECT_TRUE(fresh.error().Is(ErrNoCompactionInFlight()));

  ASSERT_TRUE(runner.Start(base::Context::Background(), CompactInput()));
  EXPECT_FALSE(runner.Start(base::Context::Background(), CompactInput("hard")));
  EXPECT_TRUE(runner.Pending());

  // A caller that gives up does not stop the run.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel.Cancel(base::Error::New("caller gone"));
  auto gaveUp = runner.Wait(ctx);
  ASSERT_FALSE(gaveUp.has_value());
  EXPECT_EQ(gaveUp.error().Message(), "caller gone");
  EXPECT_TRUE(runner.Pending());
  // Cancelled while waiting: the wake-up must not deadlock against the waiter.
  for (int i = 0; i < 50; ++i) {
    auto [c2, cancel2] = base::WithCancel(base::Context::Background());
    std::jthread canceller([cancel2] { cancel2(); });
    EXPECT_FALSE(runner.Wait(c2).has_value());
  }

  // The time limit ends the blocked try; a deadline is not retried.
  while (!primary->entered_.load()) std::this_thread::yield();
  clock_.WaitForPending(1);
  clock_.Advance(std::chrono::seconds(120));
  auto r = runner.Wait(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_EQ(primary->Calls(), 1);

  // The runner stays usable.
  ASSERT_TRUE(runner.Start(base::Context::Background(), CompactInput()));
  auto second = runner.Wait(base::Context::Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->compaction.summary, "second");
  EXPECT_EQ(runner.Failures(), 1);
}

TEST_F(RunnerTest, TimedOutPrimaryFallsBackWithAFreshLimit) {
  auto primary = std::make_shared<FakeSummarizer>(
      std::vector<FakeSummarizer::Answer>{{std::nullopt, "", true}});
  auto fallback = std::make_shared<FakeSummarizer>(
      std::vector<FakeSummarizer::Answer>{{std::nullopt, "", true}, {std::nullopt, "fb"}});
  CompactionRunner runner(primary, Options(fallback));
  ASSERT_TRUE(runner.Start(base::Context::Background(), CompactInput()));
  while (!primary->entered_.load()) std::this_thread::yield();
  clock_.WaitForPending(1);
  clock_.Advance(std::chrono::seconds(120));
  while (!fallback->entered_.load()) std::this_thread::yield();
  clock_.WaitForPending(1);
  clock_.Advance(std::chrono::seconds(119));
  EXPECT_TRUE(runner.Pending());
  clock_.Advance(std::chrono::seconds(1));
  auto r = runner.Wait(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "context deadline exceeded (deterministic fallback failed: context deadline exceeded)");
}

TEST_F(RunnerTest, AFaultInsideARunIsReported) {
  auto primary = std::make_shared<FakeSummarizer>(
      std::vector<FakeSummarizer::Answer>{{std::nullopt, "", false, true}, {std::nullopt, "ok"}});
  CompactionRunner runner(primary, Options());
  ASSERT_TRUE(runner.Start(base::Context::Background(), CompactInput()));
  auto r = runner.Wait(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "compaction runner panicked: boom");
  EXPECT_EQ(Log().back(), "failure:0:false:compaction runner panicked: boom");
  EXPECT_EQ(runner.Failures(), 1);
  ASSERT_TRUE(runner.Start(base::Context::Background(), CompactInput()));
  EXPECT_TRUE(runner.Wait(base::Context::Background()).has_value());
}

TEST(CompactionRunnerOptions, WaitBudget) {
  auto s = std::make_shared<FakeSummarizer>(std::vector<FakeSummarizer::Answer>{});
  CompactionRunnerOptions plain;
  CompactionRunnerOptions withFallback;
  withFallback.Fallback = s;
  CompactionRunnerOptions custom;
  custom.Timeout = std::chrono::seconds(10);
  EXPECT_EQ(CompactionRunner(s, plain).WaitBudget(), std::chrono::seconds(122));
  EXPECT_EQ(CompactionRunner(s, withFallback).WaitBudget(), std::chrono::seconds(242));
  EXPECT_EQ(CompactionRunner(s, custom).WaitBudget(), std::chrono::seconds(12));
  EXPECT_FALSE(CompactionRunner(nullptr, plain).Start(base::Context::Background(), CompactInput()));
}

TEST(CompactionReason, StoredAndShown) {
  struct Case {
    std::string reason;
    bool force;
    std::string mode;
    std::string stored;
    std::string shown;
  };
  for (const auto& c :
       std::vector<Case>{{"threshold", true, "emergency", "overflow", "manual"},
                         {"threshold", true, "llm", "manual", "manual"},
                         {"hard", false, "deterministic_fallback", "hard", "hard"},
                         {"threshold", false, "emergency", "overflow", "threshold"}}) {
    cx::CompactionResult r;
    r.input = CompactInput(c.reason, c.force);
    r.compaction.mode = c.mode;
    EXPECT_EQ(compactionReason(r), c.stored) << c.mode;
    EXPECT_EQ(compactionProgressReason(r.input), c.shown);
  }
}

TEST(CompactionReporter, FractionsReasonAndElapsedTime) {
  base::ManualClock clock{base::TimePoint(std::chrono::seconds(1'800'000'000))};
  std::vector<st::CompactionProgress> got;
  compactionReporter rep(
      CompactInput("threshold", true),
      [&](const cx::CompactionInput&, const st::CompactionProgress& p) { got.push_back(p); },
      clock);
  auto cb = rep.callback();
  ASSERT_TRUE(cb);
  st::CompactionProgress p;
  p.percent = 0.6;
  cb(p);
  clock.Advance(std::chrono::milliseconds(250));
  p.stage = st::kCompactionSummarizing;
  p.percent = 0.5;
  cb(p);
  p.percent = 1.0;
  cb(p);
  rep.emit(st::kCompactionBuilding, 1.0);
  rep.emit(st::kCompactionDone, 1.0);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].stage, st::kCompactionSummarizing);
  EXPECT_DOUBLE_EQ(got[0].percent, 0.6);
  EXPECT_DOUBLE_EQ(got[1].percent, 0.6);
  EXPECT_DOUBLE_EQ(got[2].percent, 0.99);
  EXPECT_DOUBLE_EQ(got[3].percent, 0.99);
  EXPECT_DOUBLE_EQ(got[4].percent, 1.0);
  EXPECT_EQ(got[0].elapsed_ms, 0);
  EXPECT_EQ(got[1].elapsed_ms, 250);
  for (const auto& g : got) EXPECT_EQ(g.reason, "manual");

  compactionReporter silent(CompactInput(), nullptr, clock);
  EXPECT_FALSE(silent.callback());
}

// ---- Through the runtime ----

class RecordingBus : public TransientEventBus {
 public:
  void Publish(const st::EventEnvelope& e) override {
    std::lock_guard lk(mu_);
    events.push_back(e);
  }
  std::pair<EventQueue, std::function<void()>> Subscribe(const st::SessionID&) override {
    return {nullptr, [] {}};
  }
  std::vector<st::EventEnvelope> Events() {
    std::lock_guard lk(mu_);
    return events;
  }

 private:
  std::mutex mu_;
  std::vector<st::EventEnvelope> events;
};

class SummarizingContext : public ContextManager,
                           public CompactionProvider,
                           public CompactionFallbackProvider,
                           public CompactionFailureObserver,
                           public ProgressReportingContextManager {
 public:
  base::Result<st::ModelRequest> BuildRequest(const base::Context&,
                                              const ContextBuildParams&) override {
    return st::ModelRequest{};
  }
  st::ContextBudget CalculateBudget(const st::Model&) override { return {}; }
  base::Result<st::Compaction> Compact(const base::Context&, const st::SessionID&,
                                       const st::BranchID&, const st::ContextBudget&) override {
    return base::Error::New("plain compact must not be chosen");
  }
  base::Result<st::Compaction> CompactForModelWithProgress(
      const base::Context&, const st::SessionID&, const st::BranchID&, const st::ContextBudget&,
      const st::Model&, std::string_view, const CompactionProgressFunc& progress) override {
    st::CompactionProgress p;
    p.percent = 0.4;
    progress(p);
    st::Compaction c;
    c.id = st::CompactionID("cmp_0000000000000002");
    c.mode = "llm";
    c.token_before = 100;
    c.token_after = 10;
    return c;
  }
  base::Result<CompactionDecision> ShouldCompact(const base::Context&, const st::SessionID&,
                                                 const st::BranchID&,
                                                 const CompactionCheck&) override {
    return CompactionDecision{};
  }
  std::shared_ptr<Summarizer> CompactionSummarizer() override {
    ++asked;
    return primary;
  }
  std::shared_ptr<Summarizer> CompactionFallback() override { return fallback; }
  void OnCompactionFailure(const CompactionFailure& f) override {
    std::lock_guard lk(mu_);
    failures.push_back(f);
  }

  std::shared_ptr<Summarizer> primary;
  std::shared_ptr<Summarizer> fallback;
  std::atomic<int> asked{0};
  std::mutex mu_;
  std::vector<CompactionFailure> failures;
};

class LoopCompactionTest : public RuntimeTest {
 protected:
  void extra(RuntimeDependencies& d) override {
    d.context = context_;
    d.transient = bus_;
  }
  loopServices& Services() { return rt_->AgentFor(st::SessionID("s1")).value()->Loop().Services(); }
  std::vector<std::string> BusTypes() {
    std::vector<std::string> out;
    for (const auto& e : bus_->Events()) {
      auto j = nlohmann::json::parse(e.payload.Bytes());
      out.push_back(e.type.String() + ":" + j.value("stage", j.value("kind", "")));
    }
    return out;
  }
  std::shared_ptr<SummarizingContext> context_ = std::make_shared<SummarizingContext>();
  std::shared_ptr<RecordingBus> bus_ = std::make_shared<RecordingBus>();
};

TEST_F(LoopCompactionTest, DegradedRunIsStoredThenNoticed) {
  context_->primary = std::make_shared<FakeSummarizer>(
      std::vector<FakeSummarizer::Answer>{{Retryable("a")}, {Retryable("b")}});
  auto fb =
      std::make_shared<FakeSummarizer>(std::vector<FakeSummarizer::Answer>{{std::nullopt, "m"}});
  context_->fallback = fb;
  Make();
  CompactionRunner* runner = Services().compactionRunner();
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(Services().compactionRunner(), runner);
  EXPECT_EQ(runner->WaitBudget(), std::chrono::seconds(242));
  ASSERT_TRUE(runner->Start(base::Context::Background(), CompactInput("threshold", true)));
  ASSERT_TRUE(runner->Wait(base::Context::Background()).has_value());

  auto events = sessions_->Events();
  ASSERT_FALSE(events.empty());
  const auto& created = events.back();
  EXPECT_EQ(created.type.String(), "compaction_created");
  EXPECT_EQ(created.cycle_id, st::CycleID("cyc-1-1"));
  EXPECT_EQ(nlohmann::json::parse(created.payload.Bytes()).value("reason", ""), "manual");

  EXPECT_THAT(BusTypes(),
              ElementsAre("compaction_progress:selecting", "compaction_progress:summarizing",
                          "compaction_progress:summarizing", "compaction_progress:building",
                          "compaction_progress:persisting", "compaction_progress:done",
                          "runtime_notification:compaction_failed"));
  auto bus = bus_->Events();
  EXPECT_TRUE(bus[0].id.String().starts_with("evt-compaction-progress-"));
  EXPECT_EQ(bus[0].turn_id, st::TurnID("turn-1"));
  auto notice = nlohmann::json::parse(bus.back().payload.Bytes());
  EXPECT_TRUE(bus.back().id.String().starts_with("evt-compaction-"));
  EXPECT_EQ(notice["degraded"], true);
  EXPECT_EQ(notice["attempts"], 2);
  EXPECT_EQ(notice["reason"], "threshold");
  EXPECT_EQ(notice["error"], "summarize: b");
  std::lock_guard lk(context_->mu_);
  ASSERT_EQ(context_->failures.size(), 1u);
  EXPECT_TRUE(context_->failures[0].degraded);
}

TEST_F(LoopCompactionTest, NoCompressiblePrefixIsOnlyLogged) {
  Make();
  CompactionFailure f{CompactInput(), ErrNoCompressiblePrefix().Wrap("select"), 1, false};
  Services().reportCompactionFailure(f);
  EXPECT_TRUE(bus_->Events().empty());
  std::lock_guard lk(context_->mu_);
  EXPECT_TRUE(context_->failures.empty());
}

TEST_F(LoopCompactionTest, NoSummarizerMeansNoRunner) {
  Make();
  EXPECT_EQ(Services().compactionRunner(), nullptr);
  EXPECT_EQ(Services().compactionRunner(), nullptr);
  EXPECT_EQ(context_->asked.load(), 2);
}

TEST_F(LoopCompactionTest, ManualCompactionReportsProgress) {
  Make();
  auto ack = Exec(Cmd("k1", st::kCommandCompactContext));
  EXPECT_TRUE(ack.accepted) << Message(ack);
  EXPECT_THAT(BusTypes(),
              ElementsAre("compaction_progress:selecting", "compaction_progress:summarizing"));
  auto last = nlohmann::json::parse(bus_->Events().back().payload.Bytes());
  EXPECT_EQ(last["reason"], "manual");
  EXPECT_DOUBLE_EQ(last["percent"].get<double>(), 0.4);
  EXPECT_EQ(sessions_->Types().back(), "compaction_created");
}

}  // namespace
}  // namespace oru::agent::runtime::testing
