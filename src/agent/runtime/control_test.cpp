/*
 * Drives an agent runtime through its command interface and checks what reaches the session store:
 * the order of events, message nodes, checkpoints, the projection and the session lock. A scripted
 * engine plays one Step per cycle, and a gated Step holds the turn inside a cycle so that the next
 * command lands at a known point. Turns run on their own thread, so a test waits for an event,
 * then for the lock to be free or for Close to return, before it reads final state. Timeouts run
 * on a clock the tests move by hand: first wait until a timer is pending, then advance. States
 * left behind by an earlier process are planted by editing the projection before a command is
 * sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/runtime/test_util.h"
#include "foundation/log/handler.h"

namespace oru::agent::runtime::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The helpers scan the whole event log of the session, so counts and indexes span all turns of a
// test, not just the latest one.
class TurnTest : public RuntimeTest {
 protected:
  // Starts a turn whose first cycle waits for Release.
  st::CommandAck StartGated(const std::string& id = "c1") {
    // The second step ends the turn once the gate is released. Steering tests run more cycles than
    // this list has steps, so they also rely on the script answering after its end.
    script_->Set({Step{.gate = true}, Step{}});
    auto ack = Exec(Cmd(id, st::kCommandSubmitTurn, Input("hello")));
    // gtest's ASSERT macros need a function returning void, so a refusal is only recorded here and
    // the helper still goes on to the wait.
    EXPECT_TRUE(ack.accepted) << Message(ack);
    // Returning before the turn is inside its cycle would let the next command race with the start
    // of the turn.
    EXPECT_TRUE(script_->WaitInCycle());
    return ack;
  }
  int Count(const std::string& type) {
    int n = 0;
    for (const auto& t : sessions_->Types()) n += t == type;
    return n;
  }
  // nth counts from zero among events of the same type, because the decrement runs only after the
  // type has matched. With nth = 1 the first match lowers it to 0 and the second is returned. When
  // nothing matches the result is a null json, so a comparison with an expected value fails
  // instead of crashing.
  json Payload(const std::string& type, int nth = 0) {
    for (const auto& e : sessions_->Events()) {
      if (e.type.String() == type && nth-- == 0) return json::parse(e.payload.Bytes());
    }
    return json();
  }
};

TEST_F(TurnTest, SubmittedTurnRunsToCompletion) {
  // The first step asks for another cycle and the second ends the turn, which gives the cycle
  // count of 2 checked below.
  script_->Set({Step{.decision = task::DecisionContinue}, Step{}});
  auto ack = Exec(Cmd("c1", st::kCommandSubmitTurn, Input("  do it  ")));
  ASSERT_TRUE(ack.accepted) << Message(ack);
  EXPECT_THAT(ack.turn_id.String(), HasSubstr("turn-"));
  ASSERT_TRUE(sessions_->WaitFor("turn_completed"));
  // The last checkpoint is written after the end event, so seeing turn_completed is not enough to
  // read it. The lock is free only when the turn has finished its writes.
  ASSERT_TRUE(sessions_->WaitUnlocked());
  // The user's message is stored before turn_started, so a started turn has its input in the
  // session.
  EXPECT_THAT(sessions_->Types(), ElementsAre("node_created", "turn_started", "node_created",
                                              "node_created", "turn_completed"));
  auto events = sessions_->Events();
  EXPECT_EQ(events[1].turn_id, ack.turn_id);
  // The request in the event is trimmed, while the message node below keeps the text exactly as
  // typed.
  EXPECT_EQ(json::parse(events[1].payload.Bytes())["original_request"], "do it");
  auto user = sessions_->Nodes().at(st::NodeID("node-msg-cmd-c1"));
  EXPECT_EQ(user.type, st::kNodeUserMessage);
  EXPECT_EQ(user.message->content[0].text->text, "  do it  ");
  EXPECT_EQ(Payload("turn_completed")["reason"], "completed");
  EXPECT_EQ(Payload("turn_completed")["cycles"], 2);
  auto cps = sessions_->Checkpoints();
  ASSERT_EQ(cps.size(), 2u);
  EXPECT_EQ(cps[0].status, st::kTurnRunning);
  EXPECT_EQ(cps[1].status, st::kTurnCompleted);
  // Sequence numbers start at 1, so 5 is turn_completed, the fifth and last event in the list
  // above.
  EXPECT_EQ(cps[1].last_event_seq, 5u);
}

TEST_F(TurnTest, FailedCycleWritesTurnFailed) {
  // The byte ff can't occur in UTF-8, and JSON text must be valid UTF-8, so it is stored as the
  // replacement character U+FFFD, bytes ef bf bd. The space after the escape matters: a hex escape
  // takes as many hex digits as follow, and the b of "broke" is one.
  script_->Set({Step{.fail = "model \xff broke"}});
  ASSERT_TRUE(Exec(Cmd("c1", st::kCommandSubmitTurn, Input("x"))).accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_failed"));
  json p = Payload("turn_failed");
  EXPECT_EQ(p["error"], "model \xef\xbf\xbd broke");
  EXPECT_EQ(p["exit"]["reason"], "failed");
  EXPECT_FALSE(p.contains("code"));
  ASSERT_TRUE(sessions_->WaitUnlocked());
  EXPECT_EQ(sessions_->Checkpoints().back().status, st::kTurnFailed);
}

TEST_F(TurnTest, FaultInATurnFailsItAndTheAgentGoesOn) {
  // The exception is thrown inside a cycle on the turn's thread. It has to be caught there and
  // turned into turn_failed, since an exception that leaves a std::thread ends the process.
  script_->Set({Step{.action = [] { throw std::runtime_error("engine bug"); }}});
  ASSERT_TRUE(Exec(Cmd("c1", st::kCommandSubmitTurn, Input("x"))).accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_failed"));
  EXPECT_THAT(Payload("turn_failed")["error"].get<std::string>(),
              HasSubstr("panic in turn: engine bug"));
  // There is no wait for the lock here. A submit that meets a turn about to end waits for it, as
  // SubmitWaitsForTheEndingTurn checks.
  script_->Set({Step{}});
  ASSERT_TRUE(Exec(Cmd("c2", st::kCommandSubmitTurn, Input("y"))).accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_completed"));
}

TEST_F(TurnTest, HaltAbortsAndToolBatchPauseStopsTheLoop) {
  script_->Set({Step{.halt = "loop detected"}});
  ASSERT_TRUE(Exec(Cmd("c1", st::kCommandSubmitTurn, Input("x"))).accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_aborted"));
  EXPECT_EQ(Payload("turn_aborted")["reason"], "loop detected");
  ASSERT_TRUE(sessions_->WaitUnlocked());

  // Each retry moves on to a new cycle, so this turn runs cycles 1, 2 and 3, and the paused step
  // stops the loop there.
  script_->Set({Step{.retry = true}, Step{.retry = true}, Step{.paused = true}});
  ASSERT_TRUE(Exec(Cmd("c2", st::kCommandSubmitTurn, Input("y"))).accepted);
  ASSERT_TRUE(sessions_->WaitUnlocked());
  rt_->Close().value();  // waits for the turn thread
  // Set doesn't clear the recorded cycles: the first 1 belongs to the halted turn, and numbering
  // starts again at 1 for the second.
  EXPECT_THAT(script_->Cycles(), ElementsAre(1, 1, 2, 3));
  EXPECT_EQ(Count("turn_started"), 2);
}

TEST_F(TurnTest, PauseAbortAndCloseLandDuringATurn) {
  StartGated();
  // Nobody calls Release in this test. The pause cancels the turn's context, and that alone gets
  // the gated step to return.
  EXPECT_TRUE(Exec(Cmd("p", st::kCommandPause)).accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_paused"));
  EXPECT_EQ(Payload("turn_paused")["reason"], "user");
  // The outer reason says who or what caused the pause, the one under exit says how the loop
  // ended.
  EXPECT_EQ(Payload("turn_paused")["exit"]["reason"], "paused");
  ASSERT_TRUE(sessions_->WaitUnlocked());
  EXPECT_EQ(sessions_->Checkpoints().back().status, st::kTurnPaused);
  EXPECT_EQ(sessions_->Checkpoints().back().pause_reason, st::kPauseUser);

  // The user pause is superseded by the next message.
  StartGated("c2");
  // This is the first turn_aborted of the session and belongs to the paused turn of c1, not to the
  // turn c2 has just started.
  EXPECT_EQ(Payload("turn_aborted")["reason"], "superseded by a new user message");
  ASSERT_TRUE(Exec(Cmd("f1", st::kCommandQueueFollowup, Input("later"))).accepted);
  EXPECT_TRUE(Exec(Cmd("a", st::kCommandAbort)).accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_aborted", 2));
  EXPECT_EQ(Payload("turn_aborted", 1)["reason"], "cancelled");
  // A plain abort also drops queued input. AbortWithKeepQueueLeavesQueuedInput covers the variant
  // that keeps it.
  EXPECT_EQ(Count("followup_cancelled"), 1);
  ASSERT_TRUE(sessions_->WaitUnlocked());

  StartGated("c3");
  // Close cancels the gated turn and returns after its thread is done, so the lock and the third
  // abort event can be checked without waiting.
  rt_->Close().value();
  EXPECT_FALSE(sessions_->IsSessionLocked(st::SessionID("s1")));
  EXPECT_EQ(Payload("turn_aborted", 2)["reason"], "cancelled");
}

// Close landing while a message is being stored must not wait for the turn it then starts.
TEST_F(TurnTest, CloseDuringSubmitDoesNotWaitForTheNewTurn) {
  // A second Script serves purely as a latch and feeds no engine. The hook enters it and blocks,
  // the test sees that through WaitInCycle and later lets go with Release. It is shared because
  // the hook is kept in sessions_, which outlives this function.
  auto storing = std::make_shared<Script>();
  sessions_->BeforeAppend([storing](const std::string& type) {
    if (type != "node_created") return;
    storing->Next(0);
    // The background context is never cancelled, so Close can't cut this hold short and only
    // Release ends it.
    storing->Gate(base::Context::Background());
  });
  script_->Set({Step{.gate = true}});
  auto agent = rt_->AgentFor(st::SessionID("s1")).value();
  // The submit needs its own thread because it stays blocked in the append until the latch is
  // released.
  std::thread submit([&] {
    (void)rt_->Commands().Execute(base::Context::Background(),
                                  Cmd("c1", st::kCommandSubmitTurn, Input("x")));
  });
  ASSERT_TRUE(storing->WaitInCycle());
  // Close runs beside the blocked submit. Spinning until the agent reports that it is closing
  // fixes the order: the message finishes storing, and its turn starts, only after Close has
  // begun.
  std::thread closer([&] { rt_->Close().value(); });
  while (!agent->isClosing()) std::this_thread::yield();
  storing->Release();
  closer.join();
  submit.join();
  // The engine's gate is never released, so the turn could end only by cancellation. If Close
  // waited for it without cancelling it, the join above would hang.
  EXPECT_EQ(Count("turn_aborted"), 1);
}

TEST_F(TurnTest, AbortWithKeepQueueLeavesQueuedInput) {
  StartGated();
  ASSERT_TRUE(Exec(Cmd("f1", st::kCommandQueueFollowup, Input("later"))).accepted);
  ASSERT_TRUE(Exec(Cmd("s1", st::kCommandSteer, Input("left"))).accepted);
  // With keep_queue set, the abort ends the turn but cancels neither the follow-up nor the
  // steering message.
  EXPECT_TRUE(Exec(Cmd("a", st::kCommandAbort, R"({"keep_queue":true})")).accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_aborted"));
  EXPECT_EQ(Count("followup_cancelled"), 0);
  EXPECT_EQ(Count("steering_cancelled"), 0);
}

// A pause must not chain the queued follow-up into a turn on the cancelled context.
TEST_F(TurnTest, PausedTurnDoesNotChainFollowUp) {
  StartGated();
  ASSERT_TRUE(Exec(Cmd("f1", st::kCommandQueueFollowup, Input("later"))).accepted);
  EXPECT_TRUE(Exec(Cmd("p", st::kCommandPause)).accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_paused"));
  ASSERT_TRUE(sessions_->WaitUnlocked());
  // Joining the turn thread first makes the counts final. Otherwise a wrongly chained turn could
  // start after they were read.
  rt_->Close().value();
  EXPECT_EQ(Count("turn_started"), 1);
  EXPECT_EQ(Count("followup_consumed"), 0);
  auto proj = sessions_->Projection(base::Context::Background(), st::SessionID("s1")).value();
  // The follow-up has to stay pending, so the pause neither runs it nor loses it.
  ASSERT_EQ(proj.pending_followups.size(), 1u);
  EXPECT_EQ(proj.turn_status, st::kTurnPaused);
}

TEST_F(TurnTest, FollowUpsRunOneAtATime) {
  StartGated();
  ASSERT_TRUE(Exec(Cmd("f1", st::kCommandQueueFollowup, Input("one"))).accepted);
  ASSERT_TRUE(Exec(Cmd("f2", st::kCommandQueueFollowup, Input("two"))).accepted);
  script_->Release();
  // Three completions are expected: the submitted turn, then one turn each for f1 and f2, in the
  // order they were queued.
  ASSERT_TRUE(sessions_->WaitFor("turn_completed", 3));
  ASSERT_TRUE(sessions_->WaitUnlocked());
  EXPECT_EQ(Count("turn_started"), 3);
  EXPECT_EQ(Count("followup_consumed"), 2);
  auto consumed = Payload("followup_consumed");
  EXPECT_EQ(consumed["id"], "f1");
  EXPECT_EQ(consumed["type"], "queue_followup");
  EXPECT_NE(consumed["turn_id"], "");
  // A follow-up's message node is named after the id of the command that queued it, just as for a
  // submit.
  EXPECT_TRUE(sessions_->Nodes().contains(st::NodeID("node-msg-cmd-f2")));
}

TEST_F(TurnTest, FollowUpsMergeInModeAll) {
  RuntimeConfig cfg;
  cfg.follow_up_mode = "all";
  // Builds the runtime again with the new mode, so it has to come before StartGated, which already
  // runs a turn on it.
  Make(cfg);
  StartGated();
  ASSERT_TRUE(Exec(Cmd("f1", st::kCommandQueueFollowup, Input("one"))).accepted);
  ASSERT_TRUE(Exec(Cmd("f2", st::kCommandQueueFollowup,
                       R"({"input":"two","origin":{"kind":"bot","platform":"lark"}})"))
                  .accepted);
  ASSERT_TRUE(Exec(Cmd("f3", st::kCommandQueueFollowup, Input("three"))).accepted);
  script_->Release();
  ASSERT_TRUE(sessions_->WaitFor("turn_completed", 2));
  ASSERT_TRUE(sessions_->WaitUnlocked());
  // The three follow-ups share one turn, so there are two in total, where one at a time would give
  // four.
  EXPECT_EQ(Count("turn_started"), 2);
  std::vector<std::string> consumed;
  for (const auto& e : sessions_->Events()) {
    if (e.type.String() == "followup_consumed")
      consumed.push_back(json::parse(e.payload.Bytes())["id"]);
  }
  // The merged message takes the id of the first follow-up, and that one is consumed last, after
  // the others folded into it.
  EXPECT_THAT(consumed, ElementsAre("f2", "f3", "f1"));
  auto node = sessions_->Nodes().at(st::NodeID("node-msg-cmd-f1"));
  // The texts are joined in queue order with a blank line between them. Only f2 carried an origin,
  // and the merged node takes it over.
  EXPECT_EQ(node.message->content[0].text->text, "one\n\ntwo\n\nthree");
  ASSERT_TRUE(node.origin.has_value());
  EXPECT_EQ(node.origin->platform, "lark");
}

TEST_F(TurnTest, SteeringEntersOneCyclePerSafePoint) {
  StartGated();
  for (const char* id : {"s1", "s2", "s3"}) {
    ASSERT_TRUE(
        Exec(Cmd(id, st::kCommandSteer, R"({"input":"go","origin":{"kind":"bot"}})")).accepted);
  }
  script_->Release();
  ASSERT_TRUE(sessions_->WaitFor("turn_completed"));
  // Cycle 1 is the gated one, and each of the three messages then brings one more cycle, 1 + 3 =
  // 4. Pending steering keeps the turn going where the step alone would have ended it.
  EXPECT_THAT(script_->Cycles(), ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(Count("steering_injected"), 3);
  auto node = sessions_->Nodes().at(st::NodeID("node-msg-steer-s2"));
  // The origin sent with a steering command is not copied to its node, unlike that of a follow-up.
  EXPECT_FALSE(node.origin.has_value());
}

TEST_F(TurnTest, SteeringModeAllInjectsEverythingAtOnce) {
  RuntimeConfig cfg;
  cfg.steering_mode = "all";
  Make(cfg);
  StartGated();
  for (const char* id : {"s1", "s2", "s3"})
    ASSERT_TRUE(Exec(Cmd(id, st::kCommandSteer, Input("go"))).accepted);
  script_->Release();
  ASSERT_TRUE(sessions_->WaitFor("turn_completed"));
  // All three messages enter together before cycle 2, so one extra cycle is enough.
  EXPECT_THAT(script_->Cycles(), ElementsAre(1, 2));
}

TEST_F(TurnTest, WallTimePausesForResourceAfterFinalization) {
  RuntimeConfig cfg;
  cfg.max_wall_time = std::chrono::seconds(30);
  Make(cfg);
  StartGated();
  // Reaching the limit exactly, 30 of 30 seconds, already counts as used up. The gated cycle is
  // interrupted without a Release.
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(sessions_->WaitFor("turn_paused"));
  EXPECT_EQ(Payload("turn_paused")["reason"], "resource");
  EXPECT_EQ(Payload("turn_paused")["exit"]["reason"], "paused-resource");
  ASSERT_TRUE(sessions_->WaitUnlocked());
  // Read after the lock is free, so the turn thread is past finalization. The engine must be
  // finalized once even though the turn was cut off by time.
  EXPECT_EQ(engine_->finalized_, 1);
}

TEST_F(TurnTest, SubmitWhileBusyIsRefusedAfterHalfASecond) {
  StartGated();
  std::optional<st::CommandAck> second;
  std::thread t([&] { second = Exec(Cmd("c2", st::kCommandSubmitTurn, Input("again"))); });
  // The timer has to exist before the clock moves. Advancing too early would start the 500 ms wait
  // from the later time, and the join below would never return.
  clock_.WaitForPending(1);
  clock_.Advance(std::chrono::milliseconds(500));
  t.join();
  EXPECT_EQ(Code(*second), "command.conflict");
  EXPECT_EQ(Message(*second), "a turn is already running");
}

TEST_F(TurnTest, SubmitWaitsForTheEndingTurn) {
  StartGated();
  std::optional<st::CommandAck> second;
  std::thread t([&] { second = Exec(Cmd("c2", st::kCommandSubmitTurn, Input("again"))); });
  // The clock is not advanced in this test, so the second submit can't time out and is accepted
  // only because the first turn ends.
  clock_.WaitForPending(1);
  script_->Release();  // the first turn completes while the second waits
  t.join();
  EXPECT_TRUE(second->accepted) << Message(*second);
}

TEST_F(TurnTest, CallerThatGivesUpDoesNotBlockTheServeThread) {
  StartGated();
  // Commands of a session are handled one at a time, so this submit keeps the serve thread busy
  // and the steer below can't be taken up yet.
  std::thread busy([&] { Exec(Cmd("c2", st::kCommandSubmitTurn, Input("again"))); });
  clock_.WaitForPending(1);  // the serve thread waits for the running turn
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<st::CommandAck>> gave_up;
  // The init-capture gives the thread its own copy of the context, and avoids capturing a
  // structured binding by reference, which C++17 doesn't allow.
  std::thread caller([&, ctx = ctx] {
    gave_up = rt_->Commands().Execute(ctx, Cmd("s", st::kCommandSteer, Input("x")));
  });
  // The cancel may land before or during Execute. The caller must get an error either way,
  // although the serve thread is still occupied.
  cancel();
  caller.join();
  // Giving up shows as an error of the call itself. A refusal would be a successful result holding
  // an ack that is not accepted.
  ASSERT_FALSE(gave_up->has_value());
  clock_.Advance(std::chrono::milliseconds(500));
  busy.join();
  EXPECT_TRUE(Exec(Cmd("s2", st::kCommandSteer, Input("y"))).accepted);
}

TEST_F(TurnTest, DanglingAndPausedTurnsMeetANewMessage) {
  // Plants a turn marked as running that no thread is working on, the state a crashed process
  // leaves behind.
  sessions_->Edit([](st::RuntimeProjection& p) {
    p.turn_id = st::TurnID("turn-old");
    p.turn_status = st::kTurnRunning;
    p.task = st::TaskState{};
    p.task->status = st::kTaskRunning;
  });
  script_->Set({Step{}});
  ASSERT_TRUE(Exec(Cmd("c1", st::kCommandSubmitTurn, Input("x"))).accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_completed"));
  auto events = sessions_->Events();
  // The old turn is closed before anything of the new one is stored, and its unfinished task is
  // marked aborted as well.
  EXPECT_EQ(events[0].type.String(), "turn_aborted");
  EXPECT_EQ(events[0].turn_id.String(), "turn-old");
  EXPECT_EQ(json::parse(events[0].payload.Bytes())["reason"],
            "recovered dangling turn after crash/restart");
  EXPECT_EQ(Payload("task_status_changed")["status"], "aborted");
  ASSERT_TRUE(sessions_->WaitUnlocked());

  // Waiting for the user: the message answers the paused turn.
  sessions_->Edit([](st::RuntimeProjection& p) {
    p.turn_id = st::TurnID("turn-asked");
    p.turn_status = st::kTurnPaused;
    p.pause_reason = st::kPauseNeedsUser;
  });
  auto ack = Exec(Cmd("c2", st::kCommandSubmitTurn, Input("yes")));
  ASSERT_TRUE(ack.accepted);
  // The answer continues the paused turn, so the ack and the new message node carry the old turn
  // id.
  EXPECT_EQ(ack.turn_id.String(), "turn-asked");
  ASSERT_TRUE(sessions_->WaitFor("turn_completed", 2));
  EXPECT_EQ(Count("turn_resumed"), 1);
  EXPECT_EQ(sessions_->Nodes().at(st::NodeID("node-msg-cmd-c2")).turn_id.String(), "turn-asked");
  ASSERT_TRUE(sessions_->WaitUnlocked());

  // The pause reason decides what a new message does: a user pause is superseded, a question is
  // answered by it, and a pending approval refuses it.
  sessions_->Edit([](st::RuntimeProjection& p) {
    p.turn_status = st::kTurnPaused;
    p.pause_reason = st::kPauseApproval;
  });
  auto refused = Exec(Cmd("c3", st::kCommandSubmitTurn, Input("no")));
  EXPECT_EQ(Code(refused), "command.conflict");
  EXPECT_THAT(Message(refused), HasSubstr("waiting for an approval"));
}

TEST_F(TurnTest, AnotherProcessHoldsTheSession) {
  sessions_->HoldLockElsewhere(true);
  for (const auto& type : {st::kCommandSubmitTurn, st::kCommandResume}) {
    auto ack = Exec(Cmd("c1", type, Input("x")));
    EXPECT_EQ(Code(ack), "command.conflict");
    EXPECT_EQ(Message(ack), "a turn is already running in another process");
  }
  // TurnRunning goes by the session lock, so it is true even though this runtime has no turn of
  // its own.
  EXPECT_TRUE(rt_->TurnRunning(st::SessionID("s1")));
  EXPECT_TRUE(sessions_->Types().empty());
}

// Without the session's state, a new turn could start beside a paused or dangling one.
TEST_F(TurnTest, UnreadableProjectionRefusesTheTurn) {
  sessions_->FailProjection(true);
  auto ack = Exec(Cmd("c1", st::kCommandSubmitTurn, Input("x")));
  EXPECT_EQ(Code(ack), "command.rejected");
  EXPECT_THAT(Message(ack), HasSubstr("projection unreadable"));
  // A refused submit must give the lock back, or no later turn could start in this session.
  EXPECT_FALSE(sessions_->IsSessionLocked(st::SessionID("s1")));
}

// The old node would stay as the message of the new command.
TEST_F(TurnTest, ReusedCommandIDIsRefused) {
  script_->Set({Step{}});
  ASSERT_TRUE(Exec(Cmd("c1", st::kCommandSubmitTurn, Input("first"))).accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_completed"));
  ASSERT_TRUE(sessions_->WaitUnlocked());
  // The message node's id comes from the command id, so this submit would collide with
  // node-msg-cmd-c1 from the first one.
  auto ack = Exec(Cmd("c1", st::kCommandSubmitTurn, Input("second")));
  EXPECT_EQ(Code(ack), "command.conflict");
  EXPECT_EQ(Count("turn_started"), 1);
}

// Interrupted executions are answered before the new message, so the results follow the calls.
TEST_F(TurnTest, UncertainExecutionsAreSettledBeforeTheUserMessage) {
  sessions_->Edit([](st::RuntimeProjection& p) {
    // Planted as e2, then e1, while the checks below expect e1 first: executions are settled in
    // the order of their ids, not of insertion.
    for (const char* id : {"e2", "e1"}) {
      st::ToolExecutionReceipt r;
      r.execution_id = st::ToolExecutionID(id);
      r.call_id = std::string("call-") + id;
      r.tool_name = "bash";
      r.status = st::kToolExecutionStarted;
      p.tool_executions.pending[r.execution_id] = r;
    }
  });
  script_->Set({Step{}});
  auto ack = Exec(Cmd("c1", st::kCommandSubmitTurn, Input("x")));
  ASSERT_TRUE(ack.accepted);
  ASSERT_TRUE(sessions_->WaitFor("turn_completed"));
  auto types = sessions_->Types();
  // Guards the begin() + 6 below, which would run past the end of a shorter list.
  ASSERT_GE(types.size(), 6u);
  // Each execution gives an event and a result node, 2 + 2 entries. The user's message and
  // turn_started follow.
  EXPECT_THAT(std::vector<std::string>(types.begin(), types.begin() + 6),
              ElementsAre("tool_execution_uncertain", "node_created", "tool_execution_uncertain",
                          "node_created", "node_created", "turn_started"));
  EXPECT_EQ(Payload("tool_execution_uncertain")["execution_id"], "e1");
  EXPECT_EQ(Payload("tool_execution_uncertain")["status"], "uncertain");
  auto nodes = sessions_->Nodes();
  auto user = nodes.at(st::NodeID("node-msg-cmd-c1"));
  // The nodes form a chain, so the user's message hangs below the last settled result.
  EXPECT_EQ(user.parent.String(), "node-msg-uncertain-e2");
  // The result names the interrupted call and is marked as an error, so that the call doesn't stay
  // unanswered in the conversation.
  auto result = nodes.at(st::NodeID("node-msg-uncertain-e1")).message->content[0].tool_result;
  EXPECT_EQ(result->tool_call_id, "call-e1");
  EXPECT_TRUE(result->is_error);
  EXPECT_EQ(result->content[0].text->text, kUncertainToolResult);
}

TEST_F(TurnTest, FaultInCommandHandlingIsAnsweredAndServingGoesOn) {
  sessions_->ThrowOnAppend("followup_queued");
  auto first = rt_->Commands().Execute(base::Context::Background(),
                                       Cmd("f1", st::kCommandQueueFollowup, Input("x")));
  // An exception during handling comes back as an error of Execute, not as a refused ack, and the
  // serve thread survives it to accept f2.
  ASSERT_FALSE(first.has_value());
  EXPECT_THAT(first.error().Message(), HasSubstr("unexpected fault"));
  sessions_->ThrowOnAppend("");
  EXPECT_TRUE(Exec(Cmd("f2", st::kCommandQueueFollowup, Input("y"))).accepted);
}

// A pause that lands once the turn is decided complete changes nothing.
TEST_F(TurnTest, LatePauseDoesNotSplitACompletedTurn) {
  sessions_->HonourContexts();
  auto decided = std::make_shared<Script>();
  // Holds the turn right after it is decided complete and before it is recorded. The hook is set
  // before Make so that the new runtime is built with it.
  beforeComplete_ = [decided] {
    decided->Next(0);
    decided->Gate(base::Context::Background());
  };
  Make();
  script_->Set({Step{}});
  ASSERT_TRUE(Exec(Cmd("c1", st::kCommandSubmitTurn, Input("x"))).accepted);
  ASSERT_TRUE(decided->WaitInCycle());
  // The pause is still accepted since the turn hasn't ended yet, but it must not change the
  // recorded outcome.
  EXPECT_TRUE(Exec(Cmd("p", st::kCommandPause)).accepted);
  decided->Release();
  rt_->Close().value();
  EXPECT_EQ(Count("turn_completed"), 1);
  EXPECT_EQ(Count("turn_failed"), 0);
  EXPECT_EQ(Count("turn_paused"), 0);
  EXPECT_EQ(sessions_->Checkpoints().back().status, st::kTurnCompleted);
}

TEST_F(TurnTest, FailedEndEventAppendIsReported) {
  auto agent = rt_->AgentFor(st::SessionID("s1")).value();
  // The end functions are called directly, with no turn running, so the state needs just the ids
  // set here.
  turnState ts;
  ts.snapshot.session_id = st::SessionID("s1");
  ts.snapshot.turn_id = st::TurnID("turn-1");
  sessions_->FailAppends("turn_paused");
  sessions_->FailAppends("turn_aborted");
  auto bg = base::Context::Background();
  auto paused = agent->Loop().Services().pauseTurn(bg, ts, st::kPauseUser);
  ASSERT_FALSE(paused.has_value());
  EXPECT_THAT(paused.error().Message(), HasSubstr("store refused turn_paused"));
  auto aborted = agent->Loop().abortTurn(bg, ts, "cancelled");
  ASSERT_FALSE(aborted.has_value());
  EXPECT_THAT(aborted.error().Message(), HasSubstr("store refused turn_aborted"));
  // Both calls still write their checkpoint, one each, even though the store refused the event.
  EXPECT_EQ(sessions_->Checkpoints().size(), 2u);
}

// Collects log text in memory. The lock is needed because runtime threads write while a test polls
// Text, which returns a copy for the same reason.
class LineWriter : public foundation::log::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_.append(data);
    return data.size();
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class WakeTest : public TurnTest {
 protected:
  // Sends the runtime's own log to log_ as JSON, so a test can search it for messages and fields.
  void extra(RuntimeDependencies& d) override {
    d.logger = foundation::log::BaseLogger(foundation::log::NewJSONHandler(log_, {}));
  }
  std::shared_ptr<LineWriter> log_ = std::make_shared<LineWriter>();
};

TEST_F(WakeTest, StrandedWakeIsRetriedThenReported) {
  Make();
  // A turn waiting for approval can't take a wake, so the wake is stored as a follow-up and
  // retried on a timer.
  sessions_->Edit([](st::RuntimeProjection& p) {
    p.turn_id = st::TurnID("turn-p");
    p.turn_status = st::kTurnPaused;
    p.pause_reason = st::kPauseApproval;
  });
  auto ack = Exec(Cmd("w1", st::kCommandWake, Input("ping")));
  ASSERT_TRUE(ack.accepted);
  EXPECT_EQ(ack.applied_at, 1u);
  // Ten retries 25 ms apart make 250 ms of clock time. Each round waits for the next timer first,
  // since one larger step would not cover timers set after it.
  for (int i = 0; i < 10; ++i) {
    clock_.WaitForPending(1);
    clock_.Advance(std::chrono::milliseconds(25));
  }
  // The log offers nothing to wait on, so it is polled. The bound lets a missing message fail the
  // checks below instead of hanging the test.
  for (int i = 0; i < 50'000'000 && log_->Text().find("queued wake") == std::string::npos; ++i) {
    std::this_thread::yield();
  }
  rt_->Close().value();
  // The retries must not queue the wake again, and giving up must leave it pending.
  EXPECT_EQ(Count("followup_queued"), 1);
  auto proj = sessions_->Projection(base::Context::Background(), st::SessionID("s1")).value();
  EXPECT_EQ(proj.pending_followups.size(), 1u);
  std::string text = log_->Text();
  EXPECT_THAT(text, HasSubstr("queued wake was not delivered"));
  EXPECT_THAT(text, HasSubstr("\"command_id\":\"w1\""));
}

// The queued copy of a wake the recovery delivered must not run again later, even when the
// turn it starts ends before anything else is stored.
TEST_F(WakeTest, RecoveredWakeConsumesItsQueuedCopy) {
  auto agent = rt_->AgentFor(st::SessionID("s1")).value();
  // Forces the hardest order: storing followup_consumed is held back until the turn started by the
  // wake has completed.
  sessions_->BeforeAppend([this, agent](const std::string& type) {
    if (type == "followup_consumed" && agent->turnRunning()) {
      (void)sessions_->WaitFor("turn_completed");
    }
  });
  sessions_->Edit([](st::RuntimeProjection& p) {
    p.turn_id = st::TurnID("turn-p");
    p.turn_status = st::kTurnPaused;
    p.pause_reason = st::kPauseApproval;
  });
  ASSERT_TRUE(Exec(Cmd("w1", st::kCommandWake, Input("ping"))).accepted);
  // Clears the pause after the wake is queued, so the next retry can deliver it.
  sessions_->Edit([](st::RuntimeProjection& p) { p.turn_status = st::kTurnCompleted; });
  script_->Set({Step{}});
  clock_.WaitForPending(1);
  clock_.Advance(std::chrono::milliseconds(25));
  ASSERT_TRUE(sessions_->WaitFor("turn_completed"));
  ASSERT_TRUE(sessions_->WaitFor("followup_consumed"));
  rt_->Close().value();
  auto proj = sessions_->Projection(base::Context::Background(), st::SessionID("s1")).value();
  EXPECT_TRUE(proj.pending_followups.empty());
  // A second start would mean that the queued copy ran again after the wake had been delivered.
  EXPECT_EQ(Count("turn_started"), 1);
  for (auto& t : sessions_->Types()) fprintf(stderr, "DBG %s\n", t.c_str());
}

TEST_F(WakeTest, WakeWithoutInputIsRefusedWhenQueued) {
  // With a turn running, a wake takes the queueing path, where empty input is refused instead of
  // stored.
  StartGated();
  auto ack = Exec(Cmd("w", st::kCommandWake, R"({"input":""})"));
  EXPECT_EQ(Code(ack), "standard.invalid_contract");
  EXPECT_EQ(Message(ack), "wake input is required");
}

// One row of the table below: a command sent to an idle session and the exact refusal it must get.
struct Refusal {
  std::string name;
  st::CommandType type;
  std::string payload;
  std::string code;
  std::string message;
};

TEST_F(TurnTest, RefusalsWithoutATurn) {
  // A payload without the required field gives standard.invalid_contract, while a well-formed
  // command that finds nothing to act on gives a conflict or an expired approval. Command names
  // are matched with their case.
  const std::vector<Refusal> cases = {
      {"pause", st::kCommandPause, "", "command.conflict", "there is no running turn to pause"},
      {"resume", st::kCommandResume, "", "command.conflict", "there is no paused turn to resume"},
      {"abort", st::kCommandAbort, "", "command.conflict", "there is no active turn to abort"},
      {"steer", st::kCommandSteer, Input("x"), "command.conflict",
       "there is no running turn to steer"},
      {"steer_queued_no_id", st::kCommandSteerQueued, "{}", "standard.invalid_contract",
       "command_id is required"},
      {"steer_queued", st::kCommandSteerQueued, R"({"command_id":"f"})", "command.conflict",
       "there is no running turn to guide"},
      {"cancel_queued_no_id", st::kCommandCancelQueued, "[]", "standard.invalid_contract",
       "command_id is required"},
      {"cancel_queued", st::kCommandCancelQueued, R"({"command_id":"f"})", "command.conflict",
       "that message is no longer queued"},
      {"queue_followup", st::kCommandQueueFollowup, R"({"input":""})", "standard.invalid_contract",
       "follow-up input is required"},
      {"approve_bad", st::kCommandApprove, "{}", "standard.invalid_contract",
       "approve requires an approval response"},
      {"approve_stale", st::kCommandApprove, R"({"approval_id":"a1"})", "approval.expired",
       "approval request is not pending"},
      {"capitals", st::CommandType("SUBMIT_TURN"), "", "standard.invalid_contract",
       "unsupported command: SUBMIT_TURN"},
  };
  for (const auto& c : cases) {
    auto ack = Exec(Cmd("c-" + c.name, c.type, c.payload));
    EXPECT_FALSE(ack.accepted) << c.name;
    EXPECT_EQ(Code(ack), c.code) << c.name;
    EXPECT_EQ(Message(ack), c.message) << c.name;
    EXPECT_EQ(ack.command_id.String(), "c-" + c.name);
    // Stops the test here if there is no error, because the next lines read through the optional.
    ASSERT_TRUE(ack.error.has_value());
    EXPECT_EQ(ack.error->error_class, st::kErrorClassPermanent);
    EXPECT_EQ(ack.error->recovery, st::kRecoveryFail);
  }
  // Refusals must leave no trace in the session's event log.
  EXPECT_TRUE(sessions_->Types().empty());
}

TEST_F(TurnTest, ApprovalMustMatchThePendingRequest) {
  sessions_->Edit([](st::RuntimeProjection& p) {
    p.approval = st::ApprovalRequest{};
    p.approval->id = st::ApprovalID("a1");
    p.approval->tool_call_id = "call-1";
    p.approval->arguments_hash = "h1";
  });
  // Each of the next two requests differs from the pending one in a single field, so the message
  // shows which comparison refused it.
  auto other_call =
      Exec(Cmd("x1", st::kCommandApprove, R"({"approval_id":"a1","tool_call_id":"call-2"})"));
  EXPECT_EQ(Message(other_call), "approval tool call does not match the pending request");
  auto other_args =
      Exec(Cmd("x2", st::kCommandApprove, R"({"approval_id":"a1","arguments_hash":"h2"})"));
  EXPECT_EQ(Message(other_args), "approval arguments do not match the pending request");
  sessions_->Edit([](st::RuntimeProjection& p) {
    p.approval->allowed_scopes = {st::kApprovalScopeOnce};
  });
  auto wider = Exec(Cmd("x4", st::kCommandApprove,
                        R"({"approval_id":"a1","decision":"allow","scope":"session"})"));
  EXPECT_FALSE(wider.accepted);
  EXPECT_EQ(Message(wider), "approval scope session is not offered for this request");
  const std::string body = R"({"approval_id":"a1","tool_call_id":"call-1","decision":"allow"})";
  auto ok = Exec(Cmd("x3", st::kCommandApprove, body));
  ASSERT_TRUE(ok.accepted);
  // Sequence 1 also proves that the three refusals before it stored no event.
  EXPECT_EQ(ok.applied_at, 1u);
  // The event keeps the command's payload byte for byte.
  EXPECT_EQ(sessions_->Events()[0].payload.Bytes(), body);
}

TEST_F(TurnTest, QueuedInputCommands) {
  StartGated();
  ASSERT_TRUE(Exec(Cmd("f1", st::kCommandQueueFollowup, Input("one"))).accepted);
  // During a running turn the wake becomes an ordinary queued follow-up under its own command id,
  // as the projection shows below.
  auto wake = Exec(Cmd("w1", st::kCommandWake, Input("ping")));
  ASSERT_TRUE(wake.accepted);
  EXPECT_GT(wake.applied_at, 0u);
  auto proj = sessions_->Projection(base::Context::Background(), st::SessionID("s1")).value();
  ASSERT_EQ(proj.pending_followups.size(), 2u);
  EXPECT_EQ(proj.pending_followups[1].type, st::kCommandQueueFollowup);
  EXPECT_EQ(proj.pending_followups[1].id.String(), "w1");

  // Moves f1 from the follow-up queue to steering, with an id derived from f1 and the payload
  // unchanged. The repeat finds it gone from the queue.
  ASSERT_TRUE(Exec(Cmd("g", st::kCommandSteerQueued, R"({"command_id":"f1"})")).accepted);
  auto again = Exec(Cmd("g2", st::kCommandSteerQueued, R"({"command_id":"f1"})"));
  EXPECT_EQ(Message(again), "that follow-up is no longer queued");
  proj = sessions_->Projection(base::Context::Background(), st::SessionID("s1")).value();
  ASSERT_EQ(proj.pending_steering.size(), 1u);
  EXPECT_THAT(proj.pending_steering[0].id.String(), HasSubstr("steer-f1-"));
  EXPECT_EQ(proj.pending_steering[0].payload.Bytes(), Input("one"));

  ASSERT_TRUE(Exec(Cmd("x", st::kCommandCancelQueued, R"({"command_id":"w1"})")).accepted);
  // One cancellation comes from moving f1 to steering, the other from cancelling w1.
  EXPECT_EQ(Count("followup_cancelled"), 2);
}

TEST_F(TurnTest, AbortOfAPausedTurn) {
  sessions_->Edit([](st::RuntimeProjection& p) {
    p.turn_id = st::TurnID("turn-p");
    p.turn_status = st::kTurnPaused;
    p.pause_reason = st::kPauseApproval;
    p.task = st::TaskState{};
    p.task->status = st::kTaskBlocked;
  });
  // No turn thread exists for a paused turn, so the command itself has to write the end event and
  // the checkpoint.
  auto ack = Exec(Cmd("a", st::kCommandAbort));
  ASSERT_TRUE(ack.accepted);
  EXPECT_EQ(ack.applied_at, 1u);
  EXPECT_THAT(sessions_->Types(), ElementsAre("turn_aborted", "task_status_changed"));
  EXPECT_EQ(Payload("turn_aborted")["reason"], "user abort while paused");
  EXPECT_EQ(sessions_->Checkpoints().back().status, st::kTurnAborted);
  // The checkpoint points at turn_aborted, sequence 1, and not at the task event that follows it.
  EXPECT_EQ(sessions_->Checkpoints().back().last_event_seq, 1u);
}

TEST_F(TurnTest, ResumeOfADanglingTurn) {
  sessions_->Edit([](st::RuntimeProjection& p) {
    p.turn_id = st::TurnID("turn-d");
    p.turn_status = st::kTurnRunning;
  });
  script_->Set({Step{}});
  auto ack = Exec(Cmd("r", st::kCommandResume));
  ASSERT_TRUE(ack.accepted) << Message(ack);
  EXPECT_EQ(ack.turn_id.String(), "turn-d");
  ASSERT_TRUE(sessions_->WaitFor("turn_completed"));
  // A resume first turns the dangling turn into a paused one with reason recovery, then continues
  // it under the same id. A new message would have aborted it instead.
  EXPECT_EQ(Payload("turn_paused")["reason"], "recovery");
  EXPECT_EQ(Count("turn_resumed"), 1);
}

}  // namespace
}  // namespace oru::agent::runtime::testing
