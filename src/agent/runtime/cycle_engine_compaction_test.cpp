#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/runtime/cycle_engine.h"
#include "agent/runtime/cycle_test_util.h"
#include "agent/runtime/test_util.h"
#include "foundation/standard/structured_error.h"

namespace oru::agent::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeSessions;

base::Error Overflow() {
  return st::NewStructuredError(st::kErrorClassPermanent, "context.overflow",
                                "maximum context length exceeded", st::kRecoveryReturnToModel)
      .ToError();
}

// Answers ShouldCompact as told and compacts by recording what it was asked.
class Context : public ContextManager, public ModelAwareContextManager {
 public:
  base::Result<st::ModelRequest> BuildRequest(const base::Context&,
                                              const ContextBuildParams&) override {
    builds++;
    if (!build_error.empty()) return base::Error::New(build_error);
    st::ModelRequest r;
    r.request_id = st::RequestID("req-" + std::to_string(builds));
    r.estimated_prompt_tokens = builds == 1 ? first_estimate : 10;
    return r;
  }
  st::ContextBudget CalculateBudget(const st::Model&) override { return budget; }
  base::Result<st::Compaction> Compact(const base::Context& ctx, const st::SessionID& s,
                                       const st::BranchID& b, const st::ContextBudget& budget) override {
    return CompactForModel(ctx, s, b, budget, st::Model{}, "");
  }
  base::Result<st::Compaction> CompactForModel(const base::Context&, const st::SessionID&,
                                               const st::BranchID&, const st::ContextBudget&,
                                               const st::Model&,
                                               std::string_view instructions) override {
    compacted.emplace_back(instructions);
    if (compact_error) return *compact_error;
    st::Compaction c;
    c.id = st::CompactionID("cmp_1");
    c.mode = mode;
    c.token_before = 900;
    c.token_after = 100;
    return c;
  }
  base::Result<CompactionDecision> ShouldCompact(const base::Context&, const st::SessionID&,
                                                 const st::BranchID&,
                                                 const CompactionCheck& check) override {
    checks.push_back(check);
    if (decide_error) return base::Error::New("session unreadable");
    return decision;
  }

  st::ContextBudget budget{1000, 100, 0, 0, 0, 0, 50, false};
  CompactionDecision decision;
  bool decide_error = false;
  std::optional<base::Error> compact_error;
  std::string mode = "llm";
  std::string build_error = "request built";  // ends the cycle right after the safe point
  int64_t first_estimate = 10;
  int builds = 0;
  std::vector<std::string> compacted;
  std::vector<CompactionCheck> checks;
};

// A summariser that waits to be released.
class Gate : public Summarizer {
 public:
  base::Result<cx::CompactionResult> Summarize(const base::Context& ctx,
                                               const cx::CompactionInput& in,
                                               const CompactionProgressFunc&) override {
    std::unique_lock lk(mu);
    started++;
    cv.notify_all();
    cv.wait(lk, [&] { return open || ctx.Done(); });
    cx::CompactionResult r;
    r.input = in;
    r.compaction.id = st::CompactionID("cmp_bg");
    r.compaction.token_before = 500;
    r.compaction.token_after = 50;
    return r;
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
};

class NoStreams : public cycleStreamConsumer {
 public:
  base::Result<ModelOutcome> Consume(const base::Context&, const st::SessionID&,
                                     const st::TurnID&, const st::CycleID&, const st::RequestID&,
                                     st::ModelStream&) override {
    return base::Error::New("no stream here");
  }
};

class Named : public st::Provider {
 public:
  st::ProviderID ID() const override { return st::ProviderID("fake"); }
  std::string Name() const override { return "fake"; }
  base::Result<std::unique_ptr<st::ModelStream>> Stream(const base::Context&,
                                                        const st::ModelRequest&) override {
    return base::Error::New("not used");
  }
};

class SafePointTest : public ::testing::Test {
 protected:
  void Make(bool withRunner) {
    if (withRunner) {
      CompactionRunnerOptions o;
      o.OnResult = [this](const base::Context&, const cx::CompactionResult& r) {
        std::lock_guard lk(mu_);
        persisted_.push_back(r);
        return base::Result<void>(base::Ok());
      };
      runner_ = std::make_unique<CompactionRunner>(gate_, std::move(o));
    }
    cycleDependencies d;
    d.config = [] {
      RuntimeConfig c;
      c.memory_enabled = true;
      return c;
    };
    d.sessions = &sessions_;
    d.capabilities = &caps_;
    d.context = &context_;
    d.providers = &providers_;
    d.takeCompactionRequest = [this] { return std::exchange(manual_, std::nullopt); };
    d.compactionRunner = [this] { return runner_.get(); };
    d.persistCompaction = [this](const base::Context&, const cx::CompactionResult& r) {
      std::lock_guard lk(mu_);
      persisted_.push_back(r);
      return base::Result<void>(base::Ok());
    };
    d.reportCompactionFailed = [this](const CompactionFailure& f) {
      failures_.push_back(f.err.Message());
    };
    d.openProviderStream = [this](const base::Context&, const st::SessionID&, st::Provider&,
                                  const st::ModelRequest&)
        -> base::Result<std::unique_ptr<st::ModelStream>> {
      opens_++;
      return Overflow();
    };
    engine_ = std::make_unique<CycleEngineImpl>(std::move(d), std::make_unique<NoStreams>(),
                                                base::RealClock());
    ts_.snapshot.session_id = st::SessionID("s1");
    ts_.snapshot.branch_id = st::BranchID("main");
    ts_.snapshot.turn_id = st::TurnID("t1");
  }
  base::Result<CycleRunResult> Run(int cycle = 2) {
    return engine_->Run(base::Context::Background(), ts_, "memo", {}, cycle);
  }
  std::vector<std::string> Reasons() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& r : persisted_) out.push_back(r.compaction.reason.empty() ? r.input.reason
                                                                         : r.compaction.reason);
    return out;
  }

  FakeSessions sessions_;
  testing::FixedCapabilities caps_{std::make_shared<testing::MapResolver>()};
  testing::OneProvider providers_{std::make_shared<Named>()};
  Context context_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<CompactionRunner> runner_;
  std::optional<std::string> manual_;
  std::mutex mu_;
  std::vector<cx::CompactionResult> persisted_;
  std::vector<std::string> failures_;
  int opens_ = 0;
  std::unique_ptr<CycleEngineImpl> engine_;
  turnState ts_;
};

CompactionDecision Decision(std::string level, bool should) {
  CompactionDecision d;
  d.should_compact = should;
  d.pressure.level = st::PressureLevel(std::move(level));
  d.pressure.projected_input_tokens = 777;
  return d;
}

TEST_F(SafePointTest, InlineCompactionFollowsThePressureAndTheManualRequest) {
  struct Case {
    std::string name;
    CompactionDecision decision;
    bool decideFails;
    std::optional<std::string> manual;
    std::string mode;
    std::vector<std::string> reasons;  // of the persisted compactions
  };
  std::vector<Case> cases = {
      {"normal", Decision("normal", false), false, std::nullopt, "llm", {}},
      {"soft", Decision("soft", true), false, std::nullopt, "llm", {"threshold"}},
      {"dead zone at normal", Decision("normal", true), false, std::nullopt, "llm", {"threshold"}},
      {"hard, not asked", Decision("hard", false), false, std::nullopt, "llm", {"hard"}},
      {"emergency, not asked", Decision("emergency", false), false, std::nullopt, "llm",
       {"overflow"}},
      {"manual", Decision("normal", false), false, "keep the API notes", "llm", {"manual"}},
      {"manual, emergency mode", Decision("normal", false), false, "x", "emergency",
       {"overflow"}},
      {"decision fails", Decision("hard", true), true, std::nullopt, "llm", {}},
      {"decision fails, manual pending", Decision("hard", true), true, "now", "llm", {"manual"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(false);
    persisted_.clear();
    context_.compacted.clear();
    context_.decision = c.decision;
    context_.decide_error = c.decideFails;
    context_.mode = c.mode;
    manual_ = c.manual;
    auto r = Run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "request built");
    EXPECT_EQ(Reasons(), c.reasons);
    EXPECT_FALSE(manual_.has_value());  // consumed either way
    if (c.manual && !c.reasons.empty()) {
      EXPECT_THAT(context_.compacted, ElementsAre(*c.manual));
      EXPECT_TRUE(persisted_.at(0).input.force);
    }
  }
  // The check carries the cycle's view.
  const CompactionCheck& check = context_.checks.back();
  EXPECT_EQ(check.memory_summary, "memo");
  EXPECT_TRUE(check.memory_available);
  EXPECT_EQ(check.working_directory, "/tmp");
  EXPECT_EQ(check.budget.context_window, 1000);
}

TEST_F(SafePointTest, InlineCompactionThatFreesNothingOrFailsIsNotACycleError) {
  Make(false);
  context_.decision = Decision("hard", true);
  context_.compact_error = ErrNoCompressiblePrefix();
  EXPECT_EQ(Run().error().Message(), "request built");
  EXPECT_THAT(failures_, IsEmpty());
  context_.compact_error = base::Error::New("model down");
  EXPECT_EQ(Run().error().Message(), "request built");
  EXPECT_THAT(failures_, ElementsAre("model down"));
  EXPECT_THAT(persisted_, IsEmpty());
}

TEST_F(SafePointTest, SoftPressureRunsInTheBackgroundAndHardPressureWaitsForTheSameJob) {
  Make(true);
  context_.decision = Decision("soft", true);
  EXPECT_EQ(Run().error().Message(), "request built");  // returned with the job still held
  {
    std::unique_lock lk(gate_->mu);
    ASSERT_TRUE(gate_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return gate_->started; }));
  }
  EXPECT_TRUE(runner_->Pending());
  EXPECT_THAT(context_.compacted, IsEmpty());
  // Hard pressure joins the running job instead of starting a second one.
  context_.decision = Decision("hard", true);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate_->Open();
  });
  EXPECT_EQ(Run().error().Message(), "request built");
  // The safe point returned only once the job had finished and persisted its record.
  EXPECT_FALSE(runner_->Pending());
  EXPECT_EQ(Reasons().size(), 1u);
  release.join();
  EXPECT_EQ(gate_->started, 1);
  EXPECT_THAT(Reasons(), ElementsAre("threshold"));  // the job keeps its own input's reason
}

TEST_F(SafePointTest, ProviderOverflowCompactsOnceAndRunsTheCycleAgain) {
  Make(false);
  context_.build_error.clear();
  auto first = Run();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(first->retry);
  EXPECT_EQ(ts_.reactiveCompactions, 1);
  EXPECT_THAT(Reasons(), ElementsAre("manual"));  // forced, and not an emergency record
  EXPECT_THAT(sessions_.Types(), ElementsAre("cycle_started", "cycle_completed"));
  // The second overflow of the turn stands.
  auto second = Run();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(st::AsStructured(second.error())->code, "context.overflow");
  EXPECT_EQ(context_.compacted.size(), 1u);
  EXPECT_EQ(opens_, 2);
}

TEST_F(SafePointTest, OverflowAfterCancellationIsNotCompacted) {
  Make(false);
  context_.build_error.clear();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = engine_->Run(ctx, ts_, "", {}, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(st::AsStructured(r.error())->code, "context.overflow");
  EXPECT_THAT(context_.compacted, IsEmpty());
  EXPECT_EQ(ts_.reactiveCompactions, 0);
}

TEST_F(SafePointTest, BuiltRequestOverTheUsableWindowIsCompactedBeforeSending) {
  struct Case {
    st::ContextBudget budget;
    int64_t estimate;
    bool retried;
  };
  std::vector<Case> cases = {
      {{1000, 100, 0, 0, 0, 0, 50, false}, 851, true},
      {{1000, 100, 0, 0, 0, 0, 50, false}, 850, false},
      // Reserved output and margin use the whole window: the whole window counts.
      {{1000, 900, 0, 0, 0, 0, 100, false}, 1001, true},
      {{1000, 900, 0, 0, 0, 0, 100, false}, 1000, false},
  };
  for (const auto& c : cases) {
    Make(false);
    context_.build_error.clear();
    context_.builds = 0;
    context_.budget = c.budget;
    context_.first_estimate = c.estimate;
    ts_.reactiveCompactions = 0;
    opens_ = 0;
    auto before = sessions_.Types().size();
    auto r = Run();
    if (c.retried) {
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->retry);
      EXPECT_EQ(opens_, 0);
      EXPECT_EQ(sessions_.Types().size(), before);  // no cycle event for it
    } else {
      EXPECT_EQ(opens_, 1) << c.estimate;
    }
  }
}

}  // namespace
}  // namespace oru::agent::runtime
