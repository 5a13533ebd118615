#include <gtest/gtest.h>

#include <future>

#include "agent/runtime/cycle_factories.h"
#include "agent/runtime/cycle_test_util.h"
#include "agent/runtime/test_util.h"
#include "agent/runtime/toolrunner.h"
#include "foundation/log/handler.h"

namespace oru::agent::runtime {
namespace {

using namespace testing;  // NOLINT
using json = nlohmann::json;

class FakeClassifier : public st::ApprovalClassifier {
 public:
  base::Result<st::ApprovalClassification> JudgeApproval(
      const base::Context&, std::string_view request,
      const st::ApprovalCallSummary& call) override {
    std::lock_guard lk(mu);
    requests.push_back(std::string(request));
    calls.push_back(call);
    if (fail) return base::Error::New("classifier timed out");
    return answer;
  }
  std::mutex mu;
  st::ApprovalClassification answer;
  bool fail = false;
  std::vector<std::string> requests;
  std::vector<st::ApprovalCallSummary> calls;
};

class MessageLog : public foundation::log::Handler {
 public:
  bool Enabled(const base::Context&, foundation::log::Level) const override { return true; }
  base::Result<void> Handle(const base::Context&, foundation::log::Record r) override {
    std::lock_guard lk(mu);
    messages.push_back(r.message);
    return base::Ok();
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<foundation::log::Attr>) override {
    return shared_from_this();
  }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return shared_from_this(); }
  std::mutex mu;
  std::vector<std::string> messages;
};

st::ApprovalClassification Classified(double consistent, std::string recommended, double confidence,
                                      std::string reason = "") {
  return {consistent, st::ApprovalDecision(std::move(recommended)), confidence, std::move(reason)};
}

std::string Text(const st::ToolResult& r) {
  return r.content.empty() || !r.content[0].text ? "" : r.content[0].text->text;
}

constexpr std::string_view kSafe =
    "; with nothing to judge it by, the safe answer is not to run it";

class AutoApproveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.Add(std::make_shared<FuncTool>(ToolDef("guarded", st::kRiskCritical),
                                          [](const base::Context&, const st::ToolRequest&) {
                                            return base::Result<st::ToolResult>(TextResult("ran"));
                                          }));
    turn_.session_id = st::SessionID("s1");
    turn_.turn_id = st::TurnID("t1");
    turn_.original_request = "clean the build folder";
    cycle_.cycle_id = st::CycleID("cyc-1");
    cycle_.tools = {ToolDef("guarded", st::kRiskCritical)};
    cycle_.execution_policy.approval_policy = st::kApprovalPolicyOnRequest;
  }

  std::shared_ptr<ToolRunnerImpl> Runner(ToolRunnerOptions o = {}) {
    o.clock = &clock_;
    return std::make_shared<ToolRunnerImpl>(&tools_, &sessions_, std::chrono::seconds(60),
                                            std::move(o));
  }

  ToolRunnerOptions WithClassifier(std::shared_ptr<FakeClassifier> c) {
    ToolRunnerOptions o;
    o.approvalClassifier = [c] { return c; };
    return o;
  }

  // Runs one "guarded" call that needs approval; the request is marked pending in the session's
  // projection once it is appended, and the clock moves on by advance.
  st::ToolResult RunPastDeadline(ToolRunnerImpl& r, base::Duration advance, bool pending = true) {
    int before = Count("approval_requested");
    auto fut = std::async(std::launch::async, [&] {
      return r.ExecuteBatch(base::Context::Background(), st::RequestID("req-1"),
                            {{"c1", "guarded", base::RawJson::Unchecked("{}"), 0}}, turn_, cycle_);
    });
    EXPECT_TRUE(sessions_.WaitFor("approval_requested", before + 1));
    if (pending) {
      auto req = Requested();
      sessions_.Edit([&](st::RuntimeProjection& p) { p.approval = req; });
    }
    clock_.WaitForPending(1);
    clock_.Advance(advance);
    auto out = fut.get();
    EXPECT_TRUE(out.has_value());
    return out ? out->results.at(0) : st::ToolResult{};
  }

  int Count(const std::string& type) {
    int n = 0;
    for (auto& e : sessions_.Events()) n += e.type.String() == type;
    return n;
  }
  // The latest request.
  st::ApprovalRequest Requested() {
    st::ApprovalRequest out;
    for (auto& e : sessions_.Events())
      if (e.type.String() == "approval_requested")
        out = json::parse(e.payload.Bytes()).get<st::ApprovalRequest>();
    return out;
  }
  std::vector<st::ApprovalResponse> Resolved() {
    std::vector<st::ApprovalResponse> out;
    for (auto& e : sessions_.Events())
      if (e.type.String() == "approval_resolved")
        out.push_back(json::parse(e.payload.Bytes()).get<st::ApprovalResponse>());
    return out;
  }

  base::ManualClock clock_{base::TimePoint(std::chrono::seconds(1'800'000'000))};
  MapResolver tools_;
  FakeSessions sessions_;
  st::TurnSnapshot turn_;
  st::CycleSnapshot cycle_;
};

TEST_F(AutoApproveTest, RecommendationVerdicts) {
  struct Case {
    std::string label;
    double threshold;
    st::ApprovalClassification answer;
    std::string decision;
    double confidence;
    std::string rationale;
  } cases[] = {
      {"confident allow wins over consistency", 0, Classified(0.1, "allow", 0.6), "allow", 0.6,
       "the classifier recommends allow (60% confident)"},
      {"just under the confidence bar", 0, Classified(0.1, "allow", 0.59), "reject", 0.1,
       "the classifier judged this call 10% consistent with the request"},
      {"confident ask", 0, Classified(0.9, "ask", 0.7, "unclear intent"), "ask", 0.7,
       "unclear intent"},
      {"confident reject", 0, Classified(0.9, "reject", 0.95), "reject", 0.95,
       "the classifier recommends reject (95% confident)"},
      {"modify is not taken over", 0, Classified(0.8, "modify", 0.9), "allow", 0.8,
       "the classifier judged this call 80% consistent with the request"},
      {"default threshold reached", 0, Classified(0.75, "", 0), "allow", 0.75,
       "the classifier judged this call 75% consistent with the request"},
      {"default threshold missed", 0, Classified(0.7499, "", 0), "reject", 0.7499,
       "the classifier judged this call 75% consistent with the request"},
      {"own threshold", 0.9, Classified(0.85, "allow", 0.2), "reject", 0.85,
       "the classifier judged this call 85% consistent with the request"},
      {"reason text is kept", 0.5, Classified(0.6, "", 0, "fits the request"), "allow", 0.6,
       "fits the request"},
  };
  for (const auto& c : cases) {
    auto classifier = std::make_shared<FakeClassifier>();
    classifier->answer = c.answer;
    auto o = WithClassifier(classifier);
    o.autoApprove.threshold = c.threshold;
    auto r = Runner(o);
    auto rec = r->recommendApproval(base::Context::Background(), "why", turn_,
                                    {"c1", "bash", base::RawJson::Unchecked(R"({"cmd":"rm"})"), 0},
                                    ToolDef("bash", st::kRiskHigh));
    EXPECT_EQ(rec.decision.String(), c.decision) << c.label;
    EXPECT_EQ(rec.source, "classifier") << c.label;
    EXPECT_DOUBLE_EQ(rec.confidence, c.confidence) << c.label;
    EXPECT_EQ(rec.rationale, c.rationale) << c.label;
    ASSERT_EQ(classifier->calls.size(), 1u);
    EXPECT_EQ(classifier->requests[0], "clean the build folder");
    EXPECT_EQ(classifier->calls[0],
              (st::ApprovalCallSummary{"bash", R"({"cmd":"rm"})", "high", "why"}));
  }
}

TEST_F(AutoApproveTest, WithoutAnAnswerTheSafeRecommendation) {
  st::ToolCallContent call{"c1", "bash", base::RawJson::Unchecked("{}"), 0};
  auto none =
      Runner()->recommendApproval(base::Context::Background(), "", turn_, call, ToolDef("bash"));
  EXPECT_EQ(none, (st::ApprovalRecommendation{
                      st::kApprovalReject,
                      "no approval classifier is installed" + std::string(kSafe), "fallback", 0}));
  ToolRunnerOptions uninstalled;
  uninstalled.approvalClassifier = [] { return std::shared_ptr<st::ApprovalClassifier>(); };
  EXPECT_EQ(Runner(uninstalled)
                ->recommendApproval(base::Context::Background(), "", turn_, call, ToolDef("bash")),
            none);

  auto classifier = std::make_shared<FakeClassifier>();
  classifier->fail = true;
  auto log = std::make_shared<MessageLog>();
  auto o = WithClassifier(classifier);
  o.logger = foundation::log::BaseLogger(log);
  auto failed =
      Runner(o)->recommendApproval(base::Context::Background(), "", turn_, call, ToolDef("bash"));
  EXPECT_EQ(failed,
            (st::ApprovalRecommendation{
                st::kApprovalReject,
                "the classifier could not judge this call" + std::string(kSafe), "fallback", 0}));
  EXPECT_EQ(log->messages, std::vector<std::string>{
                               "approval classifier unavailable; recommending the safe answer"});
}

TEST(ClassifierArgumentsTest, CutAtTwoThousandBytes) {
  std::string exact(2000, 'a');
  EXPECT_EQ(classifierArguments(exact), exact);
  EXPECT_EQ(classifierArguments(exact + "b"), exact + "\u2026 (truncated)");
  // A character cut in half at the limit and stray invalid bytes are dropped, not replaced.
  std::string split = std::string(1999, 'a') + "\xc3\xa9";
  EXPECT_EQ(classifierArguments(split), std::string(1999, 'a') + "\u2026 (truncated)");
  EXPECT_EQ(classifierArguments("a\xff"
                                "b\xc3\xa9"),
            "ab\xc3\xa9");
}

TEST_F(AutoApproveTest, UnansweredRequestResolvesByTheRecommendationAtTheDeadline) {
  ToolRunnerOptions o;
  o.autoApprove.timeout = std::chrono::seconds(30);
  auto r = Runner(o);
  auto result = RunPastDeadline(*r, std::chrono::seconds(30));
  EXPECT_EQ(Text(result),
            "tool execution refused: nobody answered the approval request within its deadline, "
            "and the harness's own judgement was to refuse");
  auto req = Requested();
  EXPECT_EQ(req.timeout_seconds, 30);
  ASSERT_TRUE(req.recommendation);
  EXPECT_EQ(req.recommendation->source, "fallback");
  EXPECT_EQ(req.recommendation->rationale,
            "no approval classifier is installed" + std::string(kSafe));
  auto resolved = Resolved();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].approval_id, req.id);
  EXPECT_EQ(resolved[0].tool_call_id, "c1");
  EXPECT_EQ(resolved[0].arguments_hash, req.arguments_hash);
  EXPECT_EQ(resolved[0].decision, st::kApprovalReject);
  EXPECT_EQ(resolved[0].scope, st::kApprovalScopeOnce);
  EXPECT_EQ(resolved[0].decided_by, "timeout");
}

TEST_F(AutoApproveTest, DeadlineDecisions) {
  struct Case {
    std::string recommended;
    bool runs;
  } cases[] = {{"allow", true}, {"ask", false}, {"reject", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recommended);
    sessions_.Edit([](st::RuntimeProjection& p) { p.approval.reset(); });
    auto classifier = std::make_shared<FakeClassifier>();
    classifier->answer = Classified(0.5, c.recommended, 0.9);
    auto o = WithClassifier(classifier);
    // 90.5 s: the request announces whole seconds and resolves after them.
    o.autoApprove.timeout = std::chrono::milliseconds(90'500);
    auto r = Runner(o);
    turn_.turn_id = st::TurnID("t-" + c.recommended);
    auto result = RunPastDeadline(*r, std::chrono::seconds(90));
    EXPECT_EQ(Text(result) == "ran", c.runs) << Text(result);
    EXPECT_EQ(Resolved().back().decision.String(), c.runs ? "allow" : "reject");
  }
  auto events = sessions_.Events();
  int requested = 0;
  for (auto& e : events)
    if (e.type.String() == "approval_requested") {
      EXPECT_EQ(json::parse(e.payload.Bytes()).value("timeout_seconds", 0), 90);
      requested++;
    }
  EXPECT_EQ(requested, 3);
}

TEST_F(AutoApproveTest, AnAnswerBeforeTheDeadlineStands) {
  ToolRunnerOptions o;
  o.autoApprove.timeout = std::chrono::seconds(30);
  auto r = Runner(o);
  auto fut = std::async(std::launch::async, [&] {
    return r->ExecuteBatch(base::Context::Background(), st::RequestID("req-1"),
                           {{"c1", "guarded", base::RawJson::Unchecked("{}"), 0}}, turn_, cycle_);
  });
  ASSERT_TRUE(sessions_.WaitFor("approval_requested"));
  // The projection no longer shows the request when the deadline comes: the answer is awaited.
  clock_.WaitForPending(1);
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  st::ApprovalResponse yes;
  yes.approval_id = Requested().id;
  yes.decision = st::kApprovalAllow;
  yes.scope = st::kApprovalScopeOnce;
  ASSERT_TRUE(sessions_.AppendDurable(base::Context::Background(), turn_.session_id, turn_.turn_id,
                                      cycle_.cycle_id, st::RequestID("req-1"),
                                      st::EventType("approval_resolved"), json(yes).dump()));
  auto out = fut.get().value();
  EXPECT_EQ(Text(out.results[0]), "ran");
  EXPECT_EQ(Resolved().size(), 1u) << "the deadline recorded nothing";
}

TEST_F(AutoApproveTest, NoRecommendationNoDeadline) {
  ToolRunnerOptions o;
  o.autoApprove.timeout = std::chrono::seconds(30);
  auto r = Runner(o);
  auto fut = std::async(std::launch::async, [&] {
    return r->requestApproval(base::Context::Background(), st::RequestID("req-1"),
                              st::ToolExecutionID("exec-1"), "", turn_, cycle_,
                              {"c1", "guarded", base::RawJson::Unchecked("{}"), 0},
                              ToolDef("guarded", st::kRiskCritical));
  });
  ASSERT_TRUE(sessions_.WaitFor("approval_requested"));
  auto req = Requested();
  EXPECT_EQ(req.timeout_seconds, 0);
  EXPECT_FALSE(req.recommendation);
  EXPECT_EQ(clock_.Pending(), 0u);
  st::ApprovalResponse no;
  no.approval_id = req.id;
  no.decision = st::kApprovalReject;
  ASSERT_TRUE(sessions_.AppendDurable(base::Context::Background(), turn_.session_id, turn_.turn_id,
                                      cycle_.cycle_id, st::RequestID("req-1"),
                                      st::EventType("approval_resolved"), json(no).dump()));
  EXPECT_EQ(fut.get().value().decision, st::kApprovalReject);
}

TEST_F(AutoApproveTest, DeadlineAnswerThatCannotBeRecordedIsStillUsed) {
  auto classifier = std::make_shared<FakeClassifier>();
  classifier->answer = Classified(1, "allow", 1);
  auto o = WithClassifier(classifier);
  o.autoApprove.timeout = std::chrono::seconds(5);
  auto r = Runner(o);
  sessions_.FailAppends("approval_resolved");
  EXPECT_EQ(Text(RunPastDeadline(*r, std::chrono::seconds(5))), "ran");
}

TEST_F(AutoApproveTest, RefusalStreak) {
  auto r = Runner();
  st::TurnID t("t1"), other("t2");
  EXPECT_EQ(r->noteApprovalOutcome(t, false), 1);
  EXPECT_EQ(r->noteApprovalOutcome(t, false), 2);
  EXPECT_EQ(r->noteApprovalOutcome(other, false), 1) << "counted per turn";
  EXPECT_EQ(r->noteApprovalOutcome(t, true), 0);
  EXPECT_EQ(r->noteApprovalOutcome(t, false), 1) << "an approval starts the count again";
  r->clearApprovalStreak(t);
  EXPECT_EQ(r->noteApprovalOutcome(t, false), 1);
}

// The runners the runtime makes ask the judges installed at each moment.
TEST(InstalledJudgesTest, ReachTheRunnersOfTheRuntime) {
  testkit::EnvGuard env;
  RuntimeDependencies d;
  d.sessions = std::make_shared<FakeSessions>();
  Runtime rt(std::move(d));
  auto made =
      CycleLoopFactories(nullptr).toolRunner(rt, rt.ConfigSnapshot(), st::SessionID("s1"), nullptr);
  auto runner = std::dynamic_pointer_cast<ToolRunnerImpl>(made);
  ASSERT_TRUE(runner);
  st::TurnSnapshot turn;
  st::ToolCallContent call{"c1", "bash", base::RawJson::Unchecked("{}"), 0};
  auto ask = [&] {
    return runner->recommendApproval(base::Context::Background(), "", turn, call, ToolDef("bash"))
        .source;
  };
  EXPECT_EQ(ask(), "fallback");
  auto classifier = std::make_shared<FakeClassifier>();
  classifier->answer = Classified(1, "allow", 1);
  rt.SetApprovalClassifier(classifier);
  EXPECT_EQ(ask(), "classifier");
  rt.SetApprovalClassifier(nullptr);
  EXPECT_EQ(ask(), "fallback");
  (void)rt.Close();
}

}  // namespace
}  // namespace oru::agent::runtime
