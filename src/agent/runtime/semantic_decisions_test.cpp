#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/runtime/runtime.h"
#include "agent/runtime/turn_controller.h"
#include "base/clock.h"

namespace oru::agent::runtime {
namespace {

using ::testing::ElementsAre;
namespace task = foundation::task;

class Classifier : public st::FinalResponseClassifier, public st::BlockerClassifier {
 public:
  base::Result<double> IsFinalResponse(const base::Context&, std::string_view, std::string_view a,
                                       const std::vector<std::string>& open) override {
    asked++;
    answer = std::string(a);
    openSteps = open;
    if (fail) return base::Error::New("down");
    return likelihood;
  }
  base::Result<double> NeedsUser(const base::Context&, std::string_view,
                                 const std::vector<std::string>& problems) override {
    asked++;
    openSteps = problems;
    if (fail) return base::Error::New("down");
    return likelihood;
  }
  double likelihood = 0;
  bool fail = false;
  int asked = 0;
  std::string answer;
  std::vector<std::string> openSteps;
};

class Scorer : public st::ProgressScorer {
 public:
  base::Result<double> Progress(const base::Context&, std::string_view,
                                const std::vector<std::string>& steps) override {
    seen = steps;
    if (fail) return base::Error::New("down");
    return likelihood;
  }
  double likelihood = 0.1;
  bool fail = false;
  std::vector<std::string> seen;
};

st::TaskState Task(std::string status, std::vector<std::string> stepStatuses,
                   std::vector<std::string> problems = {}) {
  st::TaskState t;
  t.status = st::TaskStatus(std::move(status));
  int i = 0;
  for (auto& s : stepStatuses)
    t.plan.steps.push_back({"s" + std::to_string(i), "step " + std::to_string(i++),
                            st::TaskStepStatus(std::move(s))});
  t.progress.problems = std::move(problems);
  return t;
}

class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    turnDependencies d;
    d.config = [] { return RuntimeConfig{}; };
    d.finalClassify = [this] { return classifier_; };
    d.blockerClassify = [this] { return classifier_; };
    d.progressScore = [this] { return scorer_; };
    controller_ =
        std::make_unique<TurnControllerImpl>(std::move(d), RuntimeConfig{}, base::RealClock());
    ts_.snapshot.original_request = "fix it";
  }
  static task::CycleOutcome Reply(std::string text, bool finalLike) {
    task::CycleOutcome o;
    st::AssistantMessage m;
    m.content.push_back(st::NewTextContent(std::move(text)));
    o.assistant = m;
    o.final_like_response = finalLike;
    return o;
  }

  std::shared_ptr<Classifier> classifier_ = std::make_shared<Classifier>();
  std::shared_ptr<Scorer> scorer_;
  std::unique_ptr<TurnControllerImpl> controller_;
  turnState ts_;
};

TEST_F(SignalsTest, DoubtfulFinalAnswersAreSettledByTheClassifier) {
  struct Case {
    std::string name;
    std::string text;
    bool finalLike;
    std::optional<st::TaskState> task;
    double likelihood;
    bool asked;
    bool finalAfter;
  };
  std::vector<Case> cases = {
      {"colon, likely final", "Here is the summary:", false, std::nullopt, 0.8, true, true},
      {"colon, unsure", "Here is the summary:", false, std::nullopt, 0.5, true, false},
      {"full-width colon", "\u7ED3\u679C\uFF1A", false, std::nullopt, 0.75, true, true},
      {"open steps, unlikely", "All done.", true, Task("running", {"pending", "active"}), 0.2,
       true, false},
      {"open steps, unsure", "All done.", true, Task("running", {"pending", "active"}), 0.3, true,
       true},
      {"no open steps", "All done.", true, Task("running", {"done"}), 0.0, false, true},
      {"no colon, not final", "Working on it", false, std::nullopt, 0.9, false, false},
      {"blocked step skips it", "All done.", true, Task("running", {"blocked", "pending"}), 0.0,
       false, true},
      {"waiting task", "All done.", true, Task("waiting_user", {"pending"}), 0.0, false, true},
      {"completed task", "All done.", true, Task("completed", {"pending"}), 0.0, false, true},
      {"empty reply", "  ", true, Task("running", {"pending"}), 0.0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    classifier_->asked = 0;
    classifier_->likelihood = c.likelihood;
    ts_.task = c.task;
    auto o = Reply(c.text, c.finalLike);
    controller_->enhanceDecisionSignals(base::Context::Background(), ts_, o);
    EXPECT_EQ(classifier_->asked > 0, c.asked);
    EXPECT_EQ(o.final_like_response, c.finalAfter);
    EXPECT_FALSE(o.blocker_needs_user);
  }
  ts_.task = Task("running", {"pending", "blocked", "done", "active"});
  ts_.task->plan.steps[1].status = st::TaskStepStatus("done");
  auto o = Reply("All done.", true);
  controller_->enhanceDecisionSignals(base::Context::Background(), ts_, o);
  EXPECT_EQ(classifier_->answer, "All done.");
  EXPECT_THAT(classifier_->openSteps, ElementsAre("step 0", "step 3"));
  // A reply that made tool calls is never classified; a failing classifier changes nothing.
  classifier_->asked = 0;
  o.tool_calls.push_back(st::ToolCallContent{"c", "echo", {}, 0});
  controller_->enhanceDecisionSignals(base::Context::Background(), ts_, o);
  EXPECT_EQ(classifier_->asked, 0);
  classifier_->fail = true;
  auto f = Reply("Next:", false);
  controller_->enhanceDecisionSignals(base::Context::Background(), ts_, f);
  EXPECT_FALSE(f.final_like_response);
}

TEST_F(SignalsTest, BlockerClassifierDecidesWhetherABlockedStepNeedsTheUser) {
  struct Case {
    std::vector<std::string> problems;
    std::string status;
    double likelihood;
    bool asked;
    bool needsUser;
  };
  std::vector<Case> cases = {
      {{"build server offline"}, "running", 0.75, true, true},
      {{"build server offline"}, "running", 0.7, true, false},
      {{"missing Permission on repo"}, "running", 0.9, false, false},  // the rule already says so
      {{}, "running", 0.9, false, false},
      {{"build server offline"}, "blocked", 0.9, false, false},
  };
  for (const auto& c : cases) {
    classifier_->asked = 0;
    classifier_->likelihood = c.likelihood;
    ts_.task = Task(c.status, {"blocked"}, c.problems);
    auto o = Reply("Done.", true);
    controller_->enhanceDecisionSignals(base::Context::Background(), ts_, o);
    EXPECT_EQ(classifier_->asked > 0, c.asked);
    EXPECT_EQ(o.blocker_needs_user, c.needsUser);
    EXPECT_TRUE(o.final_like_response);
  }
  // The evaluator reads the flag: waiting for the user instead of blocked.
  task::Evaluator ev(budgetFromConfig(RuntimeConfig{}));
  ts_.task = Task("running", {"blocked"}, {"build server offline"});
  classifier_->likelihood = 0.9;
  auto o = Reply("Stuck.", false);
  EXPECT_EQ(ev.Evaluate(&*ts_.task, {}, o).kind, task::DecisionBlocked);
  controller_->enhanceDecisionSignals(base::Context::Background(), ts_, o);
  auto d = ev.Evaluate(&*ts_.task, {}, o);
  EXPECT_EQ(d.kind, task::DecisionNeedsUser);
  EXPECT_EQ(d.reason, "blocked step requires user input");
}

TEST_F(SignalsTest, ProgressIsJudgedEveryThirdCycleFromTheSixth) {
  auto s = std::make_shared<Scorer>();
  std::vector<st::RankedItem> window = {{"c1", "read x"}};
  base::Context bg = base::Context::Background();
  for (uint64_t cycle : {1, 3, 5, 7, 8, 10})
    EXPECT_FALSE(judgeProgress(bg, s.get(), "r", window, cycle).first);
  for (uint64_t cycle : {6, 9, 12}) EXPECT_TRUE(judgeProgress(bg, s.get(), "r", window, cycle).first);
  EXPECT_FALSE(judgeProgress(bg, s.get(), "r", {}, 6).first);
  EXPECT_FALSE(judgeProgress(bg, nullptr, "r", window, 6).first);
  s->fail = true;
  EXPECT_FALSE(judgeProgress(bg, s.get(), "r", window, 6).first);
}

TEST_F(SignalsTest, TwoLowJudgementsInARowStallTheTurn) {
  scorer_ = std::make_shared<Scorer>();
  for (int i = 0; i < 14; i++) {
    ts_.steps.push_back({"c" + std::to_string(i), "step " + std::to_string(i)});
  }
  task::CycleOutcome o;
  o.cycle_no = 6;
  controller_->judgeProgress(base::Context::Background(), ts_, o);
  EXPECT_EQ(ts_.noProgressStrikes, 1);
  EXPECT_FALSE(o.no_progress);
  EXPECT_EQ(scorer_->seen.size(), 12u);
  EXPECT_EQ(scorer_->seen.front(), "step 2");
  // Exactly 0.2 clears the strikes.
  scorer_->likelihood = 0.2;
  o.cycle_no = 9;
  controller_->judgeProgress(base::Context::Background(), ts_, o);
  EXPECT_EQ(ts_.noProgressStrikes, 0);
  scorer_->likelihood = 0.1;
  for (uint64_t c : {12, 15}) {
    o.cycle_no = c;
    controller_->judgeProgress(base::Context::Background(), ts_, o);
  }
  EXPECT_TRUE(o.no_progress);
  EXPECT_EQ(o.no_progress_detail,
            "a ZizuVeve check reads the last 12 steps as no longer advancing the request "
            "(progress likelihood 0.10, 2 consecutive judgements)");
  task::Evaluator ev(budgetFromConfig(RuntimeConfig{}));
  auto d = ev.Evaluate(nullptr, {}, o);
  EXPECT_EQ(d.kind, task::DecisionStalled);
  EXPECT_EQ(d.reason, "no progress: " + o.no_progress_detail);
}

TEST_F(SignalsTest, StepsRecordEachCallWithItsOutcome) {
  task::CycleOutcome o;
  o.tool_calls.push_back(st::ToolCallContent{"c1", "read", base::RawJson::Unchecked("{\"p\":1}"), 0});
  o.tool_calls.push_back(st::ToolCallContent{"c2", "ls", {}, 1});
  st::ToolResult r;
  r.call_id = "c1";
  r.is_error = true;
  r.content.push_back(st::NewTextContent("no "));
  r.content.push_back(st::NewTextContent("such file"));
  o.tool_results.push_back(r);
  controller_->observeProgress(ts_, o);
  ASSERT_EQ(ts_.steps.size(), 2u);
  EXPECT_EQ(ts_.steps[0].id, "c1");
  EXPECT_EQ(ts_.steps[0].text,
            "read " + st::CanonicalArgumentsHash("{\"p\":1}") + " \u2192 error: no such file");
  EXPECT_EQ(ts_.steps[1].text, "ls ");
}

TEST(JudgementTest, HoldersSwapJudgesIndependently) {
  Runtime rt(RuntimeDependencies{});
  EXPECT_EQ(rt.ContentGuard(), nullptr);
  EXPECT_EQ(rt.AnswerVerifier(), nullptr);
  auto a = std::make_shared<Classifier>();
  auto b = std::make_shared<Classifier>();
  rt.SetFinalResponseClassifier(a);
  rt.SetBlockerClassifier(a);
  EXPECT_EQ(rt.FinalResponseClassifier().get(), a.get());
  rt.SetFinalResponseClassifier(b);
  EXPECT_EQ(rt.FinalResponseClassifier().get(), b.get());
  EXPECT_EQ(rt.BlockerClassifier().get(), a.get());
  // A judge fetched before it is cleared stays usable by its holder.
  auto held = rt.FinalResponseClassifier();
  rt.SetFinalResponseClassifier(nullptr);
  EXPECT_EQ(rt.FinalResponseClassifier(), nullptr);
  EXPECT_EQ(held->IsFinalResponse(base::Context::Background(), "", "", {}).value(), 0);
  EXPECT_EQ(rt.BlockerClassifier().get(), a.get());
  (void)rt.Close();
}

TEST(JudgementTest, ReadersSeeAWholeJudgeWhileAPluginSwapsIt) {
  judgeHolder<st::ProgressScorer> holder;
  auto one = std::make_shared<Scorer>();
  auto two = std::make_shared<Scorer>();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; i++) holder.Set(i % 3 == 0 ? nullptr : (i % 2 ? one : two));
    stop = true;
  });
  int seen = 0;
  while (!stop) {
    auto j = holder.Get();
    if (j) {
      EXPECT_TRUE(j == one || j == two);
      seen++;
    }
  }
  writer.join();
  SUCCEED() << seen;
}

}  // namespace
}  // namespace oru::agent::runtime
