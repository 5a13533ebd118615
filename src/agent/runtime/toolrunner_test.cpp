#include "agent/runtime/toolrunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "agent/runtime/cycle_test_util.h"
#include "agent/runtime/test_util.h"

namespace oru::agent::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;  // NOLINT
using json = nlohmann::json;

class RecordingHooks : public ToolHooks {
 public:
  bool Configured() const override { return true; }
  HookAggregate PreToolUse(const base::Context&, const st::SessionID&, const st::TurnID&,
                           const std::string& tool, const base::RawJson& args) override {
    std::lock_guard lk(mu);
    seen.push_back(tool + " " + args.Bytes());
    auto it = answers.find(tool);
    return it == answers.end() ? HookAggregate{} : it->second;
  }
  void PostToolUse(const base::Context&, bool, const std::string&, int64_t, const st::SessionID&,
                   const st::TurnID&, const std::string&, const base::RawJson&) override {}
  std::mutex mu;
  std::vector<std::string> seen;
  std::map<std::string, HookAggregate> answers;
};

class ScriptedApprovals : public ApprovalRequester {
 public:
  base::Result<st::ApprovalResponse> RequestApproval(const base::Context&, const st::RequestID&,
                                                     const st::ToolExecutionID&, const std::string&,
                                                     const st::TurnSnapshot&,
                                                     const st::CycleSnapshot&,
                                                     const st::ToolCallContent& call,
                                                     const st::ToolDefinition&) override {
    asked.push_back(call.name);
    st::ApprovalResponse r = answers.empty() ? st::ApprovalResponse{} : answers.front();
    if (answers.size() > 1) answers.erase(answers.begin());
    return r;
  }
  std::vector<st::ApprovalResponse> answers;
  std::vector<std::string> asked;
};

st::ApprovalResponse Answer(std::string decision, std::string modified = "",
                            std::string decided_by = "") {
  st::ApprovalResponse r;
  r.decision = st::ApprovalDecision(std::move(decision));
  if (!modified.empty()) r.modified_arguments = base::RawJson::Unchecked(std::move(modified));
  r.decided_by = std::move(decided_by);
  return r;
}

st::ToolCallContent Call(std::string id, std::string name, std::string args) {
  return {std::move(id), std::move(name), base::RawJson::Unchecked(std::move(args)), 0};
}

std::string TextOf(const st::ToolResult& r) {
  return r.content.empty() || !r.content[0].text ? "" : r.content[0].text->text;
}

class ToolRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.Add(std::make_shared<FuncTool>(
        ToolDef("echo"), [this](const base::Context&, const st::ToolRequest& r) {
          std::lock_guard lk(mu_);
          ran_.push_back(r.call_id + " " + r.arguments.Bytes());
          return base::Result<st::ToolResult>(TextResult("echo:" + r.arguments.Bytes()));
        }));
    tools_.Add(std::make_shared<FuncTool>(ToolDef("guarded", st::kRiskCritical),
                                          [](const base::Context&, const st::ToolRequest&) {
                                            return base::Result<st::ToolResult>(TextResult("ok"));
                                          }));
    tools_.Add(std::make_shared<FuncTool>(ToolDef("hidden"),
                                          [](const base::Context&, const st::ToolRequest&) {
                                            return base::Result<st::ToolResult>(TextResult("h"));
                                          }));
    turn_.session_id = st::SessionID("s1");
    turn_.turn_id = st::TurnID("t1");
    cycle_.cycle_id = st::CycleID("cyc-1");
    cycle_.tools = {ToolDef("echo"), ToolDef("guarded", st::kRiskCritical)};
    cycle_.deferred_tools = {"later"};
    cycle_.execution_policy.approval_policy = st::kApprovalPolicyOnRequest;
    cycle_.execution_policy.permission_profile.id = st::PermissionProfileID("workspace");
  }

  std::shared_ptr<ToolRunnerImpl> Runner(ToolRunnerOptions o = {}) {
    if (!o.approvals) o.approvals = approvals_;
    return std::make_shared<ToolRunnerImpl>(&tools_, &sessions_, std::chrono::seconds(60),
                                            std::move(o));
  }

  base::Result<ToolBatchOutcome> Run(ToolRunnerImpl& r, std::vector<st::ToolCallContent> calls) {
    return r.ExecuteBatch(base::Context::Background(), st::RequestID("req-1"), calls, turn_,
                          cycle_);
  }

  // Refusal reasons of the receipts, in order.
  std::vector<std::string> Refusals() {
    std::vector<std::string> out;
    for (auto& e : sessions_.Events())
      if (e.type.String() == "tool_execution_failed") {
        auto j = json::parse(e.payload.Bytes());
        out.push_back(j.value("refusal", ""));
      }
    return out;
  }

  MapResolver tools_;
  FakeSessions sessions_;
  std::shared_ptr<ScriptedApprovals> approvals_ = std::make_shared<ScriptedApprovals>();
  st::TurnSnapshot turn_;
  st::CycleSnapshot cycle_;
  std::mutex mu_;
  std::vector<std::string> ran_;
};

TEST_F(ToolRunnerTest, CallsThatMustNotRunAreRefusedWithTheirTexts) {
  auto hooks = std::make_shared<RecordingHooks>();
  ToolRunnerOptions o;
  o.hooks = hooks;
  auto r = Runner(o);
  auto out =
      Run(*r, {Call("c1", "Missing", "{}"), Call("c2", "later", "{}"), Call("c3", "hidden", "{}"),
               Call("c4", "echo", R"({"a":1,"a":2})"), Call("c5", "echo", R"({"a":)"),
               Call("c6", "ECHO", R"({"ok":true})"), Call("c7", "echo", "")})
          .value();
  ASSERT_EQ(out.results.size(), 7u);
  EXPECT_EQ(TextOf(out.results[0]), "tool not found: Missing");
  EXPECT_EQ(TextOf(out.results[1]),
            "tool \"later\" is deferred: call ToolSearch({query: \"select:later\"}) to load its "
            "schema, then call it on the next step");
  EXPECT_EQ(TextOf(out.results[2]),
            "tool \"hidden\" is not available in this session: its tool scope does not include it");
  for (int i : {3, 4})
    EXPECT_EQ(TextOf(out.results[i]),
              "Tool call was not executed: its arguments were not valid JSON. Re-send the call "
              "with a complete, well-formed argument object.");
  EXPECT_EQ(TextOf(out.results[5]), R"(echo:{"ok":true})");
  EXPECT_EQ(out.results[5].name, "echo");
  EXPECT_FALSE(out.results[6].is_error);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(out.results[i].is_error) << i;
  EXPECT_THAT(Refusals(), ElementsAre("not offered in this cycle's tool list",
                                      "not offered in this cycle's tool list",
                                      "not offered in this cycle's tool list",
                                      "malformed tool arguments", "malformed tool arguments"));
  // Arguments that are not strict JSON never reach a hook.
  EXPECT_THAT(hooks->seen, ElementsAre(R"(echo {"ok":true})", "echo "));
}

TEST_F(ToolRunnerTest, HookHaltStopsTheBatch) {
  auto hooks = std::make_shared<RecordingHooks>();
  HookAggregate halt;
  halt.decision = HookAggregate::kDeny;
  halt.halt = true;
  halt.reason = " stop now ";
  hooks->answers["guarded"] = halt;
  ToolRunnerOptions o;
  o.hooks = hooks;
  auto r = Runner(o);
  auto out =
      Run(*r, {Call("c1", "echo", "{}"), Call("c2", "guarded", "{}"), Call("c3", "echo", "{}")})
          .value();
  EXPECT_EQ(out.haltReason, "halted by PreToolUse hook: stop now");
  EXPECT_EQ(TextOf(out.results[0]), "not executed: halted by PreToolUse hook: stop now");
  EXPECT_EQ(TextOf(out.results[1]), "Stop now");
  EXPECT_EQ(TextOf(out.results[2]), "not executed: halted by PreToolUse hook: stop now");
  EXPECT_TRUE(ran_.empty());
  EXPECT_THAT(Refusals(), ElementsAre("blocked by PreToolUse hook: stop now",
                                      "not executed: halted by PreToolUse hook: stop now",
                                      "not executed: halted by PreToolUse hook: stop now"));
}

TEST_F(ToolRunnerTest, ApprovalAnswers) {
  struct Case {
    std::vector<st::ApprovalResponse> answers;
    int max_rejections;
    std::vector<std::string> texts;
    std::string halt;
  };
  const std::string rejected = "tool execution rejected by user";
  const std::string timed_out =
      "tool execution refused: nobody answered the approval request within its deadline, and "
      "the harness's own judgement was to refuse";
  std::vector<Case> cases = {
      {{Answer("allow")}, 0, {"ok", "ok"}, ""},
      {{Answer("reject")}, 0, {rejected, rejected}, ""},
      {{Answer("reject", "", "timeout")}, 0, {timed_out, timed_out}, ""},
      {{Answer("reject"), Answer("reject")},
       2,
       {rejected, rejected},
       "turn stopped after 2 consecutive tool refusals"},
      {{Answer("reject"), Answer("allow")}, 2, {rejected, "ok"}, ""},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    approvals_->answers = cases[i].answers;
    ToolRunnerOptions o;
    o.autoApprove.max_consecutive_rejections = cases[i].max_rejections;
    auto r = Runner(o);
    turn_.turn_id = st::TurnID("t" + std::to_string(i));
    auto out = Run(*r, {Call("c1", "guarded", "{}"), Call("c2", "guarded", "{}")}).value();
    ASSERT_EQ(out.results.size(), 2u);
    EXPECT_EQ(TextOf(out.results[0]), cases[i].texts[0]);
    EXPECT_EQ(TextOf(out.results[1]), cases[i].texts[1]);
    EXPECT_EQ(out.haltReason, cases[i].halt);
  }
}

// Asks for every write outside /safe; records what it was asked.
class AskingPolicy : public ExecPolicy {
 public:
  PreflightDecision Evaluate(const st::RiskLevel&, const st::ToolEffectClass&,
                             const RequestedPermissions& req,
                             const st::ExecutionPolicySnapshot&) const override {
    std::lock_guard lk(mu);
    for (auto& w : req.writePaths) asked.push_back(w);
    PreflightDecision d;
    for (auto& w : req.writePaths)
      if (w.rfind("/safe", 0) != 0) {
        d.decision = "ask";
        d.reason = "write path is outside the permission profile";
      }
    if (denyAll) {
      d.decision = "deny";
      d.reason = "write path is outside the permission profile";
    }
    return d;
  }
  RequestedPermissions ShellRequestedPermissions(std::string_view) const override { return {}; }
  mutable std::mutex mu;
  mutable std::vector<std::string> asked;
  bool denyAll = false;
};

TEST_F(ToolRunnerTest, ModifiedCallRunsWithTheGrantOfItsNewArguments) {
  approvals_->answers = {Answer("modify", R"({"path":"/safe/x"})")};
  auto policy = std::make_shared<AskingPolicy>();
  ToolRunnerOptions o;
  o.execPolicy = policy;
  std::vector<std::string> grants;
  tools_.Add(std::make_shared<FuncTool>(
      ToolDef("write"), [&](const base::Context& ctx, const st::ToolRequest& req) {
        auto p = st::ExecutionPolicyFromContext(ctx);
        if (p)
          for (auto& w : p->temporary_grant.write_roots) grants.push_back(w);
        return base::Result<st::ToolResult>(TextResult(req.arguments.Bytes()));
      }));
  cycle_.tools.push_back(ToolDef("write"));
  auto r = Runner(o);
  auto out = Run(*r, {Call("c1", "write", R"({"path":"/etc/passwd"})")}).value();
  EXPECT_EQ(TextOf(out.results[0]), R"({"path":"/safe/x"})");
  EXPECT_THAT(policy->asked, ElementsAre("/etc/passwd", "/safe/x"));
  // The grant covers what the modified call writes, not what was first asked.
  EXPECT_THAT(grants, ElementsAre("/safe/x"));
}

TEST_F(ToolRunnerTest, PreflightDenialAndUnattendedRefusal) {
  auto policy = std::make_shared<AskingPolicy>();
  policy->denyAll = true;
  ToolRunnerOptions o;
  o.execPolicy = policy;
  cycle_.avoid_prompts = true;
  cycle_.tools.push_back(ToolDef("write"));
  tools_.Add(std::make_shared<FuncTool>(ToolDef("write"),
                                        [](const base::Context&, const st::ToolRequest&) {
                                          return base::Result<st::ToolResult>(TextResult("wrote"));
                                        }));
  auto r = Runner(o);
  auto out =
      Run(*r, {Call("c1", "write", R"({"path":"/etc/x"})"), Call("c2", "guarded", "{}")}).value();
  EXPECT_EQ(TextOf(out.results[0]),
            "permission denied: write path is outside the permission profile");
  EXPECT_EQ(TextOf(out.results[1]),
            "permission denied: write path is outside the permission profile");
  EXPECT_THAT(Refusals(),
              ElementsAre("denied by the execution policy: write path is outside the permission "
                          "profile",
                          "denied by the execution policy: write path is outside the permission "
                          "profile"));
  policy->denyAll = false;
  auto r2 = Runner(o);
  auto out2 = Run(*r2, {Call("c3", "guarded", "{}")}).value();
  EXPECT_EQ(TextOf(out2.results[0]),
            "tool execution refused: this subagent runs unattended and cannot ask for approval. "
            "Choose a path that does not need one, or report what is blocking you.");
  EXPECT_TRUE(approvals_->asked.empty());
}

TEST_F(ToolRunnerTest, ParallelLimitHoldsAndResultsKeepCallOrder) {
  std::atomic<int> running{0}, peak{0};
  tools_.Add(std::make_shared<FuncTool>(
      ToolDef("busy"), [&](const base::Context&, const st::ToolRequest& req) {
        int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --running;
        return base::Result<st::ToolResult>(TextResult(req.call_id));
      }));
  cycle_.tools.push_back(ToolDef("busy"));
  cycle_.max_parallel_tool_calls = 2;
  auto r = Runner();
  std::vector<st::ToolCallContent> calls;
  for (int i = 0; i < 5; i++) calls.push_back(Call("c" + std::to_string(i), "busy", "{}"));
  auto out = Run(*r, calls).value();
  ASSERT_EQ(out.results.size(), 5u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(TextOf(out.results[i]), "c" + std::to_string(i));
  EXPECT_LE(peak.load(), 2);
}

// A session port whose appends of some types wait until their context ends, that can end a
// turn right after storing one type, and that refuses to subscribe with a context already done.
class HangingSessions : public FakeSessions {
 public:
  base::Result<st::EventEnvelope> AppendDurable(const base::Context& ctx,
                                                const st::SessionID& session,
                                                const st::TurnID& turn, const st::CycleID& cycle,
                                                const st::RequestID& request,
                                                const st::EventType& type,
                                                std::string payload) override {
    if (hang.count(type.String())) {
      ctx.Wait();
      return *ctx.Err();
    }
    auto r =
        FakeSessions::AppendDurable(ctx, session, turn, cycle, request, type, std::move(payload));
    if (type.String() == cancel_after) cancel();
    return r;
  }
  base::Result<EventQueue> SubscribeDurable(const base::Context& ctx,
                                            const st::EventCursor& cursor) override {
    if (ctx.Done()) return *ctx.Err();
    return FakeSessions::SubscribeDurable(ctx, cursor);
  }
  std::set<std::string> hang;
  std::string cancel_after;
  base::Canceler cancel;
};

class ApprovalAbandonedTest : public ToolRunnerTest {
 protected:
  // The session's events after a call with these arguments asked for approval and its turn
  // ended just after the request was stored.
  std::vector<st::EventEnvelope> Events(const std::string& arguments) {
    HangingSessions sessions;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    sessions.cancel_after = "approval_requested";
    sessions.cancel = cancel;
    auto r = std::make_shared<ToolRunnerImpl>(&tools_, &sessions, std::chrono::seconds(60),
                                              ToolRunnerOptions{});
    (void)r->ExecuteBatch(ctx, st::RequestID("req"), {Call("c1", "guarded", arguments)}, turn_,
                          cycle_);
    return sessions.Events();
  }
  static std::vector<std::string> Payloads(const std::vector<st::EventEnvelope>& events,
                                           std::string_view type) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.type.String() == type) out.push_back(std::string(e.payload.Bytes()));
    return out;
  }
};

// The subscription for the answer is refused, yet the prompt is still withdrawn for every user
// interface.
TEST_F(ApprovalAbandonedTest, ApprovalWithdrawnWhenTheTurnEndsBeforeTheWait) {
  std::vector<std::string> decided_by;
  for (const auto& p : Payloads(Events("{}"), "approval_resolved"))
    decided_by.push_back(json::parse(p).value("decided_by", ""));
  EXPECT_THAT(decided_by, ElementsAre("timeout"));
}

// The stored request carries the call's arguments as they came, also when their members are
// not in sorted order: a user interface shows them and the answer is matched against their hash.
TEST_F(ApprovalAbandonedTest, RequestKeepsTheArgumentsAsSent) {
  const std::string args = R"({"path":"/work/notes.txt","content":"two words"})";
  const auto requested = Payloads(Events(args), "approval_requested");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_THAT(requested[0], HasSubstr(R"("arguments":)" + args));
}

TEST_F(ToolRunnerTest, UncertainReceiptIsBoundedLikeTheCommit) {
  HangingSessions sessions;
  sessions.hang = {"tool_result_committed", "tool_execution_uncertain"};
  ToolRunnerOptions o;
  o.commitTimeout = std::chrono::milliseconds(50);
  auto r = std::make_shared<ToolRunnerImpl>(&tools_, &sessions, std::chrono::seconds(60), o);
  auto got = r->executeSingle(base::Context::Background(), st::RequestID("req"),
                              newToolExecutionID("c1", 0), 0, turn_, cycle_,
                              Call("c1", "echo", "{}"), "", nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("persist tool outcome exec-c1-0-"));
}

TEST_F(ToolRunnerTest, CallAnsweredAsCancelledRecordsOnlyItsFinalReceipt) {
  std::atomic<bool> release{false};
  tools_.Add(std::make_shared<FuncTool>(
      ToolDef("stubborn"), [&](const base::Context&, const st::ToolRequest&) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return base::Result<st::ToolResult>(TextResult("late"));
      }));
  cycle_.tools.push_back(ToolDef("stubborn"));
  auto r = Runner();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  auto out =
      r->ExecuteBatch(ctx, st::RequestID("req"), {Call("c1", "stubborn", "{}")}, turn_, cycle_)
          .value();
  canceller.join();
  EXPECT_EQ(TextOf(out.results[0]), "tool execution cancelled");
  release = true;
  ASSERT_TRUE(sessions_.WaitFor("tool_execution_completed"));
  std::vector<std::string> types;
  for (auto& t : sessions_.Types())
    if (t.rfind("tool_", 0) == 0) types.push_back(t);
  EXPECT_THAT(types, ElementsAre("tool_execution_started", "tool_execution_failed",
                                 "tool_result_committed", "tool_execution_completed"));
}

// A call's outcome (its result and the receipt that closes it, or a refusal and its answer) is
// one commit; when that commit fails, neither is stored and the call is recorded as uncertain.
TEST_F(ToolRunnerTest, CallOutcomeIsOneCommit) {
  using Commit = std::vector<std::string>;
  struct Case {
    const char* name;
    st::ToolCallContent call;
    std::string refuse;
    std::vector<Commit> commits;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      {"ran",
       Call("c1", "echo", "{}"),
       "",
       {{"tool_execution_started"}, {"tool_result_committed", "tool_execution_completed"}},
       {"tool_execution_started", "tool_result_committed", "tool_execution_completed"}},
      {"refused",
       Call("c1", "later", "{}"),
       "",
       {{"tool_execution_failed", "tool_result_committed"}},
       {"tool_execution_failed", "tool_result_committed"}},
      {"outcome not stored",
       Call("c1", "echo", "{}"),
       "tool_execution_completed",
       {{"tool_execution_started"}, {"tool_execution_uncertain"}},
       {"tool_execution_started", "tool_execution_uncertain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitRecorder<BatchingSessions> sessions;
    if (!c.refuse.empty()) sessions.RefuseBatchesWith(c.refuse);
    ToolRunnerOptions o;
    o.approvals = approvals_;
    auto r = std::make_shared<ToolRunnerImpl>(&tools_, &sessions, std::chrono::seconds(60), o);
    (void)r->ExecuteBatch(base::Context::Background(), st::RequestID("req"), {c.call}, turn_,
                          cycle_);
    EXPECT_EQ(sessions.Commits(), c.commits);
    EXPECT_EQ(sessions.Types(), c.types);
  }
}

// Stores everything; the preview names the stored size.
class RecordingSpiller : public Spiller {
 public:
  SpillResult Spill(const base::Context&, const st::SessionID&, std::string_view data,
                    int64_t limit, int64_t, const std::string& name, const std::string&, bool,
                    const std::string&) override {
    calls.push_back(name + " " + std::to_string(data.size()) + "/" + std::to_string(limit));
    SpillResult r;
    if (!store) return r;
    r.text = "Output truncated (" + std::to_string(data.size()) + " bytes stored)";
    r.ref = st::ArtifactRef{};
    r.ref->id = st::ArtifactID("art-1");
    r.truncated = r.stored = true;
    return r;
  }
  std::vector<std::string> calls;
  bool store = true;
};

TEST_F(ToolRunnerTest, LongOutputIsSpilledWithItsMediaKept) {
  std::string text;
  tools_.Add(
      std::make_shared<FuncTool>(ToolDef("big"), [&](const base::Context&, const st::ToolRequest&) {
        st::ToolResult r = TextResult(text);
        r.content.push_back(st::NewImageContent("image/png", "", std::nullopt));
        return base::Result<st::ToolResult>(r);
      }));
  cycle_.tools.push_back(ToolDef("big"));
  auto spiller = std::make_shared<RecordingSpiller>();
  ToolRunnerOptions o;
  o.spiller = spiller;
  o.outputLimit = 100;
  auto r = Runner(o);
  text = std::string(100, 'a');
  auto fits = Run(*r, {Call("c1", "big", "{}")}).value().results[0];
  EXPECT_EQ(fits.output_mode, st::kOutputModeInline);
  EXPECT_EQ(TextOf(fits), text);
  text = std::string(101, 'a');
  auto spilled = Run(*r, {Call("c2", "big", "{}")}).value().results[0];
  EXPECT_EQ(spilled.output_mode, st::kOutputModeArtifact);
  EXPECT_EQ(TextOf(spilled), "Output truncated (101 bytes stored)");
  ASSERT_EQ(spilled.content.size(), 2u);
  EXPECT_TRUE(spilled.content[1].image.has_value());
  EXPECT_TRUE(spilled.truncated);
  EXPECT_THAT(spiller->calls, ElementsAre("big-output 101/100"));
  // Without a store the whole text stays inline.
  spiller->store = false;
  auto kept = Run(*r, {Call("c3", "big", "{}")}).value().results[0];
  EXPECT_EQ(TextOf(kept), text);
  EXPECT_EQ(kept.output_mode, st::kOutputModeInline);
}

TEST_F(ToolRunnerTest, ToolsAskMidRunAndTimeOutOnTheRunnersClock) {
  base::ManualClock clock(base::TimePoint(std::chrono::seconds(1'800'000'000)));
  auto def = ToolDef("bash");
  def.timeout_ms = 5000;
  std::atomic<bool> asked_ok{false};
  tools_.Add(
      std::make_shared<FuncTool>(def, [&](const base::Context& ctx, const st::ToolRequest& req) {
        if (req.approval_func) asked_ok = req.approval_func(ctx, "delete the cache", "").value();
        ctx.Wait();
        return base::Result<st::ToolResult>(*ctx.Cause());
      }));
  cycle_.tools.push_back(def);
  approvals_->answers = {Answer("allow")};
  ToolRunnerOptions o;
  o.clock = &clock;
  // Every shell tool name shares the shell time-out, whatever the definition says.
  o.timeouts["bash"] = std::chrono::seconds(120);
  auto r = Runner(o);
  auto fut = std::async(std::launch::async, [&] { return Run(*r, {Call("c1", "bash", "{}")}); });
  clock.WaitForPending(1);
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(60));
  auto out = fut.get().value();
  EXPECT_TRUE(asked_ok.load());
  // Once before it ran (an empty shell command is not read-only), once from inside.
  EXPECT_THAT(approvals_->asked, ElementsAre("bash", "bash"));
  EXPECT_EQ(TextOf(out.results[0]),
            "[transient] process.timeout: tool \"bash\" timed out after 2m0s");
}

TEST_F(ToolRunnerTest, WaitingOnItsOwnApprovalPostponesTheTimeOut) {
  base::ManualClock clock(base::TimePoint(std::chrono::seconds(1'800'000'000)));
  auto def = ToolDef("asker");
  def.timeout_ms = 1000;
  std::atomic<bool> started{false};
  tools_.Add(
      std::make_shared<FuncTool>(def, [&](const base::Context& ctx, const st::ToolRequest& req) {
        sessions_.Edit([&](st::RuntimeProjection& p) {
          p.approval = st::ApprovalRequest{};
          p.approval->execution_id = req.execution_id;
        });
        started = true;
        ctx.Wait();
        return base::Result<st::ToolResult>(*ctx.Cause());
      }));
  cycle_.tools.push_back(def);
  ToolRunnerOptions o;
  o.clock = &clock;
  auto r = Runner(o);
  auto fut = std::async(std::launch::async, [&] { return Run(*r, {Call("c1", "asker", "{}")}); });
  while (!started) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(1));
  clock.Advance(std::chrono::seconds(14));
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Answered: the next look finds nothing pending and ends the call.
  sessions_.Edit([](st::RuntimeProjection& p) { p.approval.reset(); });
  clock.Advance(std::chrono::seconds(1));
  auto out = fut.get().value();
  EXPECT_THAT(TextOf(out.results[0]), HasSubstr("timed out after 1s"));
}

// A call made inside a running call passes the batch's authorisation; nothing is committed.
TEST_F(ToolRunnerTest, NestedCallsPassTheRunnersAuthorisation) {
  foundation::config::ApprovalRule deny;
  deny.name = "no-secrets";
  deny.action = "deny";
  deny.match.paths = {"**/secret*"};
  deny.reason = "secrets stay put";
  cycle_.working_directory = "/work";
  tools_.Add(std::make_shared<FuncTool>(ToolDef("Read", st::kRiskLow, st::kToolEffectReadOnly),
                                        [](const base::Context&, const st::ToolRequest& r) {
                                          return base::Result<st::ToolResult>(
                                              TextResult("read:" + r.arguments.Bytes()));
                                        }));
  HookAggregate blocked;
  blocked.decision = HookAggregate::kDeny;
  blocked.reason = "not from scripts";
  struct Case {
    std::string name;
    std::string args;
    std::vector<st::ApprovalResponse> answers;
    std::string want;  // the result's text, or the refusal's
    bool refused;
  };
  const std::vector<Case> cases = {
      {"allowed", R"({"file_path":"notes.txt"})", {}, R"(read:{"file_path":"notes.txt"})", false},
      {"denied by a rule",
       R"({"file_path":"secret.txt"})",
       {},
       "permission denied: rule no-secrets: secrets stay put",
       true},
      {"blocked by a hook", "{}", {}, "Not from scripts", true},
      {"approval rejected", "{}", {Answer("reject")}, "tool execution rejected by user", true},
      {"approval granted", "{}", {Answer("allow")}, "ok", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto hooks = std::make_shared<RecordingHooks>();
    if (tc.name == "blocked by a hook") hooks->answers["Read"] = blocked;
    approvals_->answers = tc.answers;
    approvals_->asked.clear();
    ToolRunnerOptions o;
    o.hooks = hooks;
    o.autoApproveRead = true;
    o.rules = {deny};
    auto r = Runner(o);
    bool approving = !tc.answers.empty();
    st::ToolRequest req;
    req.session_id = turn_.session_id;
    req.turn_id = turn_.turn_id;
    req.name = approving ? "guarded" : "Read";
    req.arguments = base::RawJson::Unchecked(tc.args);
    auto tool = tools_.Resolve(req.name, cycle_);
    auto before = sessions_.Events().size();
    auto out = r->RunNested(st::WithCycleSnapshot(base::Context::Background(), cycle_), *tool, req);
    if (tc.refused) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().Message(), tc.want);
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      EXPECT_EQ(TextOf(*out), tc.want);
    }
    EXPECT_EQ(approvals_->asked.size(), tc.answers.size());
    EXPECT_EQ(sessions_.Events().size(), before);
  }
  // Outside a cycle there is nothing to authorise against.
  st::ToolRequest req;
  req.name = "echo";
  auto out = Runner()->RunNested(base::Context::Background(), *tools_.Resolve("echo", cycle_), req);
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().Message(), HasSubstr("outside a tool call of a cycle"));
}

TEST_F(ToolRunnerTest, NestedCallsTimeOutOnTheToolsLimit) {
  base::ManualClock clock(base::TimePoint(std::chrono::seconds(1'800'000'000)));
  auto def = ToolDef("slow", st::kRiskLow, st::kToolEffectReadOnly);
  def.timeout_ms = 2000;
  tools_.Add(std::make_shared<FuncTool>(def, [](const base::Context& ctx, const st::ToolRequest&) {
    ctx.Wait();
    return base::Result<st::ToolResult>(*ctx.Cause());
  }));
  cycle_.tools.push_back(def);
  cycle_.execution_policy.approval_policy = st::kApprovalPolicyNever;
  ToolRunnerOptions o;
  o.clock = &clock;
  auto r = Runner(o);
  st::ToolRequest req;
  req.session_id = turn_.session_id;
  req.name = "slow";
  auto fut = std::async(std::launch::async, [&] {
    return r->RunNested(st::WithCycleSnapshot(base::Context::Background(), cycle_),
                        *tools_.Resolve("slow", cycle_), req);
  });
  clock.WaitForPending(1);
  clock.Advance(std::chrono::seconds(2));
  auto out = fut.get();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "[transient] process.timeout: tool \"slow\" timed out after 2s");
}

TEST_F(ToolRunnerTest, CallsStartWhileStreamingOnlyWithoutPreToolUseHooks) {
  auto bg = base::Context::Background();
  EXPECT_NE(Runner()->BeginStreamBatch(bg, st::RequestID("r"), turn_, cycle_), nullptr);
  ToolRunnerOptions o;
  o.hooks = std::make_shared<RecordingHooks>();
  EXPECT_EQ(Runner(o)->BeginStreamBatch(bg, st::RequestID("r"), turn_, cycle_), nullptr);
}

// Holds every request until released.
class GatedApprovals : public ApprovalRequester {
 public:
  base::Result<st::ApprovalResponse> RequestApproval(const base::Context& ctx, const st::RequestID&,
                                                     const st::ToolExecutionID&, const std::string&,
                                                     const st::TurnSnapshot&,
                                                     const st::CycleSnapshot&,
                                                     const st::ToolCallContent&,
                                                     const st::ToolDefinition&) override {
    std::unique_lock lk(mu);
    waiting = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open || ctx.Done(); });
    if (!open) return *ctx.Err();
    return Answer("allow");
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitAsked() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return waiting; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false, open = false;
};

TEST_F(ToolRunnerTest, StreamingSubmitNeverWaitsForAnApproval) {
  auto gate = std::make_shared<GatedApprovals>();
  ToolRunnerOptions o;
  o.approvals = gate;
  auto r = Runner(o);
  auto batch = r->BeginStreamBatch(base::Context::Background(), st::RequestID("r"), turn_, cycle_);
  ASSERT_NE(batch, nullptr);
  batch->Submit("c1", "guarded", base::RawJson::Unchecked("{}"), 0);
  ASSERT_TRUE(gate->WaitAsked());
  // The approval is pending on the batch's thread; submitting goes on.
  batch->Submit("c2", "echo", base::RawJson::Unchecked("{}"), 1);
  batch->Submit("c2", "echo", base::RawJson::Unchecked(R"({"again":1})"), 1);
  gate->Open();
  auto out = batch->Finish({Call("c1", "guarded", "{}"), Call("c2", "echo", "{}")}, "").value();
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(TextOf(out.results[0]), "ok");
  EXPECT_EQ(TextOf(out.results[1]), "echo:{}");
  EXPECT_THAT(ran_, ElementsAre("c2 {}"));
}

TEST(ToolRunnerHelpers, ReceiptArgumentsAreBounded) {
  std::string exact(1024, 'a');
  EXPECT_EQ(receiptArguments(base::RawJson::Unchecked(exact)), exact);
  std::string big = R"({"path":"x","content":")" + std::string(5000, 'b') + R"("})";
  auto got = receiptArguments(base::RawJson::Unchecked(big));
  EXPECT_THAT(got,
              HasSubstr(fmt::format("… (truncated: {} bytes; fields: content, path)", big.size())));
  EXPECT_EQ(receiptArguments(base::RawJson()), "");
}

TEST(ToolRunnerHelpers, DuplicateCallsMerge) {
  auto out = uniqueToolCalls({Call("a", "", ""), Call("a", "read", R"({"p":1})"),
                              Call("", "x", "{}"), Call("", "x", "{}")});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "read");
  EXPECT_EQ(out[0].arguments.Bytes(), R"({"p":1})");
  std::vector<st::ToolDefinition> twins = {ToolDef("Read"), ToolDef("read")};
  EXPECT_EQ(canonicalToolCallName(twins, "READ"), "READ");
  EXPECT_EQ(canonicalToolCallName({ToolDef("read")}, "ReAd"), "read");
  EXPECT_EQ(canonicalToolCallName({ToolDef("subagent")}, "task"), "task");
}

}  // namespace
}  // namespace oru::agent::runtime
