/*
 * Exercises the turn controller's correction ladders: the limited series of notices a turn
 * receives when its reply is cut off, it repeats tool calls, stalls, closes with unsupported
 * claims or is refused by a turn-end hook. The fixture joins a real controller to in-memory fakes,
 * and its append callback stores each correction as a node in a map, which the assertions read
 * back. Tests enter through challenge for one decision, ObserveCycle for whole cycles, or
 * restoreCorrectionLadders for a resumed turn. The rungs already used are counted in the shared
 * turnState, so the result of a call depends on the calls before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "agent/runtime/turn_controller.h"
#include "base/clock.h"

namespace oru::agent::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace task = foundation::task;

// A session with a projection and the nodes the controller appends.
class Sessions : public SessionPort {
 public:
  // Keeps type and payload as one string and answers with a default envelope, so callers get
  // nothing usable as an id or sequence from it.
  base::Result<st::EventEnvelope> AppendDurable(const base::Context&, const st::SessionID&,
                                                const st::TurnID&, const st::CycleID&,
                                                const st::RequestID&, const st::EventType& type,
                                                std::string payload) override {
    events.push_back(type.String() + " " + payload);
    return st::EventEnvelope{};
  }
  base::Result<uint64_t> LastDurableSeq(const base::Context&, const st::SessionID&) override {
    return 0;
  }
  base::Result<st::RuntimeProjection> Projection(const base::Context&,
                                                 const st::SessionID&) override {
    return projection;
  }
  // Rebuilds the tree from the node map on each call, so nodes a test adds by hand are seen at
  // once. Just the id and the turn are filled in: a restore that passes here works from those two
  // and not from the text.
  base::Result<st::SessionTreeView> SessionTree(const base::Context&,
                                                const st::SessionID&) override {
    if (tree_fails) return base::Error::New("tree unreadable");
    st::SessionTreeView v;
    for (const auto& [id, n] : nodes) v.nodes.push_back({st::NodeID(id), {}, n.turn, {}, "", {}});
    return v;
  }
  base::Result<std::vector<st::SubagentView>> Subagents(const base::Context&,
                                                        const st::SessionID&) override {
    return std::vector<st::SubagentView>{};
  }
  base::Result<EventQueue> SubscribeDurable(const base::Context&, const st::EventCursor&) override {
    return base::Error::New("not here");
  }

  struct node {
    st::TurnID turn;
    std::string text;
  };
  st::RuntimeProjection projection;
  // Ordered by id, which makes begin() and the list of ids the same on each run. Ids that differ
  // in a one-digit attempt sort by that attempt.
  std::map<std::string, node> nodes;
  std::vector<std::string> events;
  bool tree_fails = false;
  // Read by the fixture's append callback, not by this class.
  bool append_fails = false;
};

class Verifier : public st::AnswerVerifier {
 public:
  // Records the answer and the evidence before the failure check, so a test can see what was sent
  // even when the call reports an error.
  base::Result<st::AnswerVerification> VerifyAnswer(const base::Context&, std::string_view,
                                                    std::string_view answer,
                                                    const std::vector<std::string>& ev) override {
    answers.emplace_back(answer);
    evidence = ev;
    if (fail) return base::Error::New("service down");
    return verdict;
  }
  // Two unsupported claims followed by the reason that covers them. A test that wants an answer
  // accepted clears the claims.
  st::AnswerVerification verdict{{"tests pass", "deployed"}, "no test ran"};
  bool fail = false;
  std::vector<std::string> answers;
  std::vector<std::string> evidence;
};

// Has both bases because the controller's dependency is typed as a HookRunner pointer, while the
// turn-end calls are answered by the same object.
class Hooks : public HookRunner, public TurnEndHooks {
 public:
  bool HasTurnEndHooks() const override { return configured; }
  HookAggregate TurnEnd(const base::Context&, const st::SessionID&, const st::TurnID&,
                        const std::string& answer) override {
    answers.push_back(answer);
    return aggregate;
  }
  bool configured = true;
  HookAggregate aggregate{HookAggregate::kDeny, false, " cite the diff ", "ctx line", ""};
  std::vector<std::string> answers;
};

class LadderTest : public ::testing::Test {
 protected:
  // The turn id becomes part of each correction node's id, which is where the t1 in the expected
  // ids comes from.
  void SetUp() override {
    sessions_.projection.session_id = st::SessionID("s1");
    Make();
    ts_.snapshot.session_id = st::SessionID("s1");
    ts_.snapshot.turn_id = st::TurnID("t1");
    ts_.snapshot.original_request = "ship it";
  }
  // Builds the controller anew, so a test that needs other limits calls this again after SetUp.
  // The verifier and the hooks are fetched through callbacks that read the members when called;
  // assigning verifier_ or hooks_ later therefore takes effect without a rebuild.
  void Make(RuntimeConfig cfg = {}) {
    turnDependencies d;
    d.config = [cfg] { return cfg; };
    d.sessions = &sessions_;
    d.answerVerifier = [this] { return verifier_; };
    d.turnEndHooks = [this]() -> HookRunner* { return hooks_.get(); };
    d.appendMessageNodeIfMissing = [this](const base::Context&, const st::TurnSnapshot& s,
                                          const st::Message& m,
                                          const st::NodeType&) -> base::Result<void> {
      if (sessions_.append_fails) return base::Error::New("store refused");
      // The stored id is the message id with a prefix: msg-loop-nudge-t1-0 becomes
      // node-msg-loop-nudge-t1-0. Appending the same id again succeeds and keeps the first text.
      std::string id = "node-" + m.id.String();
      if (!sessions_.nodes.contains(id))
        sessions_.nodes[id] = {s.turn_id, m.content.at(0).text->text};
      return base::Ok();
    };
    controller_ = std::make_unique<TurnControllerImpl>(std::move(d), cfg, base::RealClock());
  }

  // One assistant text part in cycle 2, with no tool calls and no flags set; tests add what they
  // need to the returned outcome.
  static task::CycleOutcome Reply(std::string text) {
    task::CycleOutcome o;
    st::AssistantMessage m;
    m.role = st::kRoleAssistant;
    m.content.push_back(st::NewTextContent(std::move(text)));
    o.assistant = m;
    o.cycle_no = 2;
    return o;
  }

  // For tests that expect the call to succeed. An error is reported as a test failure and replaced
  // by a default result, so the test can go on to its other checks.
  challengeResult Challenge(const task::CycleOutcome& o, task::DecisionKind kind,
                            std::string reason = "evaluator says so") {
    auto r = controller_->challenge(base::Context::Background(), ts_, o, kind, reason);
    // The streamed operand is evaluated only when the expectation fails, so error() is not asked
    // for on a successful result.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(challengeResult{});
  }

  std::vector<std::string> NodeIDs() const {
    std::vector<std::string> out;
    for (const auto& [id, _] : sessions_.nodes) out.push_back(id);
    return out;
  }

  // Declared ahead of controller_ and so destroyed after it: the controller holds a raw pointer to
  // sessions_ and callbacks that reach the members through this.
  Sessions sessions_;
  std::shared_ptr<Verifier> verifier_;
  std::shared_ptr<Hooks> hooks_;
  std::unique_ptr<TurnControllerImpl> controller_;
  turnState ts_;
};

// Sets the counters by hand to pin each ladder's texts and its limit: one truncation recovery, two
// advisories, two stall nudges. The counter is also the suffix of the node id, so loopAdvisories
// at 1 yields an id ending in -1.
TEST_F(LadderTest, EachLadderAnswersWithItsTextWithinItsLimit) {
  struct Case {
    std::string name;
    std::function<void(task::CycleOutcome&, turnState&)> setup;
    task::DecisionKind kind;
    bool challenged;
    std::string reason;  // expected reason when challenged
    std::string node;    // expected correction node, empty for none
    std::string text;    // the start of its text
  };
  auto truncated = [](task::CycleOutcome& o, turnState&) { o.truncated = true; };
  std::vector<Case> cases = {
      {"truncated closing reply", truncated, task::DecisionComplete, true,
       "response was cut off by the output limit", "node-msg-truncation-nudge-t1-0",
       std::string(kTruncationNotice)},
      {"truncated reply with tool calls",
       [](task::CycleOutcome& o, turnState&) {
         // The notice is for closing replies. A cut-off reply with tool calls is answered by the
         // cycle engine with refusals, and the turn continues on those.
         o.truncated = true;
         o.tool_calls.push_back(st::ToolCallContent{"c1", "echo", {}, 0});
       },
       task::DecisionContinue, false, "", "", ""},
      {"second truncation",
       [](task::CycleOutcome& o, turnState& ts) {
         o.truncated = true;
         // One recovery is the whole allowance, so the decision passes through unchanged.
         ts.truncationRecoveries = 1;
       },
       task::DecisionComplete, false, "", "", ""},
      {"chain advisory",
       [](task::CycleOutcome& o, turnState&) {
         o.repeated_tool_loop_advisory = true;
         o.repeated_tool_names = "read × 3";
       },
       task::DecisionContinue, true, "notice after a repeated tool call",
       "node-msg-loop-advisory-nudge-t1-0",
       "Notice: read × 3 \u2014 the same call with the same arguments is repeating."},
      {"sequence advisory after one",
       [](task::CycleOutcome& o, turnState& ts) {
         // The sequence flag selects other wording than the single-call flag, but both draw on the
         // same counter.
         o.repeated_tool_sequence_advisory = true;
         o.repeated_tool_names = "read → grep";
         ts.loopAdvisories = 1;
       },
       task::DecisionContinue, true, "notice after a repeated tool call",
       "node-msg-loop-advisory-nudge-t1-1",
       "Notice: this turn has repeated the same sequence of tool calls with identical results "
       "(read → grep)."},
      {"third advisory",
       [](task::CycleOutcome& o, turnState& ts) {
         o.repeated_tool_loop_advisory = true;
         // Two notices already sent use up this ladder, and the decision stands.
         ts.loopAdvisories = 2;
       },
       task::DecisionContinue, false, "", "", ""},
      {"advisory while the evaluator completes",
       [](task::CycleOutcome& o, turnState&) { o.repeated_tool_loop_advisory = true; },
       task::DecisionComplete, false, "", "", ""},
      {"first stall", [](task::CycleOutcome&, turnState&) {}, task::DecisionStalled, true,
       "corrective nudge after evaluator says so", "node-msg-loop-nudge-t1-0",
       "Notice: this turn is repeating itself (evaluator says so). Stop and change approach"},
      {"second stall of a sequence",
       [](task::CycleOutcome& o, turnState& ts) {
         // The sequence flag turns "repeating itself" into "cycling", and the earlier nudge turns
         // the notice into a warning with STILL in it.
         o.repeated_tool_sequence = true;
         ts.loopNudges = 1;
       },
       task::DecisionStalled, true, "corrective nudge after evaluator says so",
       "node-msg-loop-nudge-t1-1",
       "Warning: this turn is STILL cycling (evaluator says so) after a previous correction."},
      {"third stall",
       [](task::CycleOutcome&, turnState& ts) { ts.loopNudges = 2; },
       task::DecisionStalled, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessions_.nodes.clear();
    // Only the snapshot is carried over. Counters and budget return to their defaults, so a case
    // cannot inherit the rungs used by the one before it.
    ts_ = turnState{ts_.snapshot};
    task::CycleOutcome o = Reply("Done.");
    c.setup(o, ts_);
    auto r = Challenge(o, c.kind);
    EXPECT_EQ(r.challenged, c.challenged);
    // A declined challenge must hand back the incoming kind and reason untouched and leave no node
    // behind.
    if (!c.challenged) {
      EXPECT_EQ(r.kind, c.kind);
      EXPECT_EQ(r.reason, "evaluator says so");
      EXPECT_TRUE(sessions_.nodes.empty());
      continue;
    }
    EXPECT_EQ(r.kind, task::DecisionContinue);
    EXPECT_EQ(r.reason, c.reason);
    // Has to stop the test on failure, because the next line dereferences begin() and the map may
    // be empty.
    ASSERT_THAT(NodeIDs(), ElementsAre(c.node));
    EXPECT_THAT(sessions_.nodes.begin()->second.text, StartsWith(c.text));
  }
}

// A nudge gives the turn a fresh allowance. Counts of 4 and 3 left in place would carry into the
// next evaluation and could stall the turn before the model has acted on the notice.
TEST_F(LadderTest, LoopNudgeResetsTheStagnationCounts) {
  ts_.budget.stagnant_cycles = 4;
  ts_.budget.repeated_errors = 3;
  ts_.lastErrorFingerprint = "fp";
  ASSERT_TRUE(Challenge(Reply("hm"), task::DecisionStalled).challenged);
  EXPECT_EQ(ts_.budget.stagnant_cycles, 0);
  EXPECT_EQ(ts_.budget.repeated_errors, 0);
  EXPECT_EQ(ts_.lastErrorFingerprint, "");
  EXPECT_EQ(ts_.loopNudges, 1);
}

// The counter moves only once the node is stored, so a refused append leaves the rung unused. The
// test calls challenge directly because the fixture's helper treats an error as a failure.
TEST_F(LadderTest, FailedAppendEndsTheChallengeWithoutCounting) {
  sessions_.append_fails = true;
  auto r = controller_->challenge(base::Context::Background(), ts_, Reply("x"),
                                  task::DecisionStalled, "stuck");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("store refused"));
  EXPECT_EQ(ts_.loopNudges, 0);
}

// With max_stagnant_cycles at 1, each of the three cycles counts as a stall. Cycle 2 takes nudge
// 0, cycle 3 takes nudge 1, and cycle 4 finds both used, so the stall comes through with its plain
// reason.
TEST_F(LadderTest, ATurnThatStallsThreeTimesGetsTwoNudgesThenStalls) {
  RuntimeConfig cfg;
  cfg.max_stagnant_cycles = 1;
  Make(cfg);
  std::vector<Observation> seen;
  for (uint64_t n = 2; n <= 4; n++) {
    // The text announces more work but no tool is called, so the cycle counts as no progress and
    // not as a closing answer.
    task::CycleOutcome o = Reply("Let me look at that next:");
    o.cycle_no = n;
    auto r = controller_->ObserveCycle(base::Context::Background(), ts_, o, st::CycleSnapshot{});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    seen.push_back(*r);
  }
  EXPECT_EQ(seen[0].kind, task::DecisionContinue);
  EXPECT_EQ(seen[0].reason, "corrective nudge after no meaningful progress");
  EXPECT_EQ(seen[1].kind, task::DecisionContinue);
  EXPECT_EQ(seen[2].kind, task::DecisionStalled);
  EXPECT_EQ(seen[2].reason, "no meaningful progress");
  EXPECT_THAT(sessions_.nodes["node-msg-loop-nudge-t1-1"].text,
              StartsWith("Warning: this turn is STILL repeating itself (no meaningful progress)"));
}

// Sends the same outcome each time, so the differing results come from the state kept in ts_. The
// first refusal appends a node and continues the turn; the second appends nothing and hands the
// decision to the user.
TEST_F(LadderTest, UnsupportedClosingAnswerIsNudgedOnceThenPausedForTheUser) {
  verifier_ = std::make_shared<Verifier>();
  // Outside a delegated session the verifier is consulted only for a turn with external effects;
  // without this line the answer would complete unchecked.
  ts_.externalEffects = true;
  ts_.steps.push_back({"c1", "deploy  → ok: pushed"});
  // The outer spaces and the report_result call show how the verified text is put together: the
  // trimmed answer, a blank line, then the call's arguments in a fenced result block.
  task::CycleOutcome o = Reply("  Deployed and tests pass.  ");
  o.tool_calls.push_back(st::ToolCallContent{
      "c9", "report_result", base::RawJson::Unchecked(R"({"ok":true})"), 0});
  auto first = Challenge(o, task::DecisionComplete);
  EXPECT_TRUE(first.challenged);
  EXPECT_EQ(first.kind, task::DecisionContinue);
  EXPECT_EQ(first.reason, "closing answer challenged by the answer verifier");
  EXPECT_EQ(verifier_->answers.at(0),
            "Deployed and tests pass.\n\n```result\n{\"ok\":true}\n```");
  // The evidence is the text of the turn's steps, without the id stored beside it.
  EXPECT_THAT(verifier_->evidence, ElementsAre("deploy  → ok: pushed"));
  EXPECT_EQ(sessions_.nodes["node-msg-verify-nudge-t1-0"].text,
            "Notice: a verification pass over your closing answer found claims the turn's own "
            "tool results do not support: tests pass; deployed (no test ran). Fix the answer or "
            "the work behind it: cite the tool result that establishes each claim, revise the "
            "claim to match the evidence, or continue working until it is supported. Do not "
            "repeat unsupported claims in the closing answer.");
  auto second = Challenge(o, task::DecisionComplete);
  EXPECT_EQ(second.kind, task::DecisionNeedsUser);
  EXPECT_EQ(second.reason,
            "closing answer repeats claims unsupported by the turn's own evidence: tests pass; "
            "deployed (no test ran)");
  EXPECT_EQ(sessions_.nodes.size(), 1u);
  // In a delegated session the answer is delivered as it is.
  ts_.scope = st::SubagentScope{};
  auto delegated = Challenge(o, task::DecisionComplete);
  EXPECT_EQ(delegated.kind, task::DecisionComplete);
  // The complaint still travels in the reason although the answer is not held back.
  EXPECT_EQ(delegated.reason, second.reason);
}

// Goes through the ways past the verifier in an order that matters: answers must still be empty
// after the first two calls, and only the third call reaches it.
TEST_F(LadderTest, VerificationIsSkippedWhereItDoesNotApply) {
  verifier_ = std::make_shared<Verifier>();
  // No external effects outside a delegated session: never verified.
  EXPECT_FALSE(Challenge(Reply("Done."), task::DecisionComplete).challenged);
  EXPECT_TRUE(verifier_->answers.empty());
  ts_.externalEffects = true;
  // A blank answer makes no claims to check, so the verifier is not asked even though the turn has
  // external effects.
  EXPECT_FALSE(Challenge(Reply("   "), task::DecisionComplete).challenged);
  EXPECT_TRUE(verifier_->answers.empty());
  verifier_->verdict.unsupported.clear();
  EXPECT_FALSE(Challenge(Reply("Done."), task::DecisionComplete).challenged);
  // A failing verifier lets the completion go on to the turn-end hooks.
  verifier_->fail = true;
  hooks_ = std::make_shared<Hooks>();
  // The hook's refusal proves that control went past the failing verifier, and the failure spends
  // no verification attempt.
  auto r = Challenge(Reply("Done."), task::DecisionComplete);
  EXPECT_EQ(r.reason, "turn-end hook blocked completion");
  EXPECT_EQ(ts_.verifyAttempts, 0);
}

// The hook denies each time it is asked, so what ends the blocking is the ladder's limit of two.
TEST_F(LadderTest, TurnEndHookBlocksTwiceThenTheTurnCompletes) {
  hooks_ = std::make_shared<Hooks>();
  for (int i = 0; i < 2; i++) {
    auto r = Challenge(Reply(" All done "), task::DecisionComplete);
    EXPECT_TRUE(r.challenged);
    EXPECT_EQ(r.kind, task::DecisionContinue);
  }
  auto third = Challenge(Reply(" All done "), task::DecisionComplete);
  EXPECT_FALSE(third.challenged);
  EXPECT_EQ(third.kind, task::DecisionComplete);
  // Two entries for three challenges: once both blocks are used the hook is not run again. It
  // receives the answer with its outer spaces, whereas the verifier gets it trimmed.
  EXPECT_THAT(hooks_->answers, ElementsAre(" All done ", " All done "));
  // The hook's reason is trimmed before it goes into the sentence, and its context line becomes a
  // paragraph of its own.
  EXPECT_EQ(sessions_.nodes["node-msg-turn-end-nudge-t1-1"].text,
            "The turn-end hook rejected this closing answer, so the turn may not end yet: cite "
            "the diff\n\nctx line\n\nAddress the feedback and finish again.");
}

// A deny has no effect when no turn-end hook is configured or the session is delegated.
TEST_F(LadderTest, TurnEndHookVerdicts) {
  struct Case {
    HookAggregate aggregate;
    bool configured;
    bool scoped;
    bool blocked;
  };
  std::vector<Case> cases = {
      {{HookAggregate::kAllow, true, "", "", ""}, true, false, true},  // halt blocks too
      {{HookAggregate::kAllow, false, "", "", ""}, true, false, false},
      {{HookAggregate::kDeny, false, "", "", ""}, false, false, false},
      {{HookAggregate::kDeny, false, "", "", ""}, true, true, false},
  };
  for (const auto& c : cases) {
    ts_ = turnState{ts_.snapshot};
    // The presence of a scope marks the session as delegated; an empty one is enough.
    if (c.scoped) ts_.scope = st::SubagentScope{};
    sessions_.nodes.clear();
    hooks_ = std::make_shared<Hooks>();
    hooks_->aggregate = c.aggregate;
    hooks_->configured = c.configured;
    EXPECT_EQ(Challenge(Reply("ok"), task::DecisionComplete).challenged, c.blocked);
    if (c.blocked) {
      // With no reason from the hook a stock sentence takes its place, and with no context the
      // text goes straight on to the closing line.
      EXPECT_THAT(sessions_.nodes["node-msg-turn-end-nudge-t1-0"].text,
                  StartsWith("The turn-end hook rejected this closing answer, so the turn may "
                             "not end yet: the turn-end hook rejected the closing answer\n\n"
                             "Address"));
    }
  }
}

// Checks that the counters can be recovered from node ids alone. Loop nudges 0 and 1 give a count
// of 2, and turnEndBlocks stays 0 because the only such node belongs to t2.
TEST_F(LadderTest, LaddersAreRebuiltFromTheTurnsCorrectionNodes) {
  auto add = [&](std::string id, std::string turn = "t1") {
    sessions_.nodes[std::move(id)] = {st::TurnID(std::move(turn)), ""};
  };
  add("node-msg-loop-nudge-t1-0");
  add("node-msg-loop-nudge-t1-1");
  add("node-msg-loop-nudge-t1-x");  // not a number: ignored
  // After the prefix this leaves -3; a sign is not accepted, so the node does not count.
  add("node-msg-loop-nudge-t1--3");
  add("node-msg-truncation-nudge-t1-0");
  add("node-msg-verify-nudge-t1-0");
  add("node-msg-turn-end-nudge-t1-4", "t2");  // another turn
  // Begins like a loop nudge id but counts for the advisory ladder.
  add("node-msg-loop-advisory-nudge-t1-0");
  ASSERT_TRUE(controller_->restoreCorrectionLadders(base::Context::Background(), ts_));
  EXPECT_EQ(ts_.loopNudges, 2);
  EXPECT_EQ(ts_.truncationRecoveries, 1);
  EXPECT_EQ(ts_.verifyAttempts, 1);
  EXPECT_EQ(ts_.loopAdvisories, 1);
  EXPECT_EQ(ts_.turnEndBlocks, 0);
  // The resumed turn gets no further loop nudge.
  EXPECT_FALSE(Challenge(Reply("x"), task::DecisionStalled).challenged);
  // An unreadable tree is reported as an error. Taking it for a turn without corrections would
  // hand out the used rungs a second time.
  sessions_.tree_fails = true;
  EXPECT_FALSE(controller_->restoreCorrectionLadders(base::Context::Background(), ts_));
}

// Restoring the ladders also drops the history of repeated calls, so calls made before the resume
// do not add to those made after it.
TEST_F(LadderTest, AResumedTurnWatchesForRepetitionAfresh) {
  // Runs one cycle with the same call, arguments and result. Only the ids and the cycle number
  // change, and they do not break the repetition.
  auto cycle = [&](uint64_t n) {
    task::CycleOutcome o = Reply("");
    o.cycle_no = n;
    o.tool_calls.push_back(
        st::ToolCallContent{"c" + std::to_string(n), "read", base::RawJson::Unchecked("{}"), 0});
    st::ToolResult r;
    r.call_id = "c" + std::to_string(n);
    r.name = "read";
    r.content.push_back(st::NewTextContent("same"));
    o.tool_results.push_back(r);
    return controller_->ObserveCycle(base::Context::Background(), ts_, o, st::CycleSnapshot{})
        .value();
  };
  std::vector<std::string> reasons;
  // Nine cycles stop one short of the advisory, so cycle 10 would be advised if the history
  // outlived the restore.
  for (uint64_t n = 1; n <= 9; n++) reasons.push_back(cycle(n).reason);
  ASSERT_TRUE(controller_->restoreCorrectionLadders(base::Context::Background(), ts_));
  auto after = cycle(10);
  EXPECT_EQ(after.kind, task::DecisionContinue);
  EXPECT_EQ(after.reason, "tool results require another model cycle")
      << ::testing::PrintToString(reasons);
  // Without a resume the tenth identical call in a row is advised.
  for (uint64_t n = 11; n <= 18; n++) cycle(n);
  // Cycle 10 counts as the first call after the restore, 11 to 18 bring the run to nine, and 19 is
  // the tenth.
  EXPECT_EQ(cycle(19).reason, "notice after a repeated tool call");
}

// The id doubles as the stored counter: correctionMessageID writes the attempt and
// correctionAttempt reads it back from the node id. The suffix must be plain digits to its end, so
// a missing number, a sign or a trailing letter gives no attempt.
TEST(CorrectionIDTest, AttemptsReadBackExactly) {
  st::TurnID t("t1");
  EXPECT_EQ(correctionMessageID("loop", t, 3), "msg-loop-nudge-t1-3");
  EXPECT_EQ(correctionAttempt("node-msg-loop-nudge-t1-3", "loop", t), 3);
  EXPECT_EQ(correctionAttempt("node-msg-loop-nudge-t1-", "loop", t), std::nullopt);
  EXPECT_EQ(correctionAttempt("node-msg-loop-nudge-t1-+3", "loop", t), std::nullopt);
  EXPECT_EQ(correctionAttempt("node-msg-loop-nudge-t1-3a", "loop", t), std::nullopt);
  // Too large for a 32-bit int: the answer is no attempt, not a wrapped or clamped number.
  EXPECT_EQ(correctionAttempt("node-msg-loop-nudge-t1-99999999999", "loop", t), std::nullopt);
  // Without the node prefix this is a message id, which is not accepted.
  EXPECT_EQ(correctionAttempt("msg-loop-nudge-t1-3", "loop", t), std::nullopt);
  // An advisory node is not a loop nudge.
  EXPECT_EQ(correctionAttempt("node-msg-loop-advisory-nudge-t1-0", "loop", t), std::nullopt);
}

}  // namespace
}  // namespace oru::agent::runtime
