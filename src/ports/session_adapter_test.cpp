/*
 * Runs the adapter against a real session store in a temporary folder, partly through a full
 * runtime with a scripted engine and partly by calling the adapter directly. The first tests cover
 * a whole turn, the durable subscription under load, event ids, batches and approval checks. A
 * pair of tests then uses a second process to show that the writer lock holds between processes.
 * The last group changes goals, to-dos, deliverables and task state, and compares the stored
 * events with the state folded from them.
 */
#include "ports/session_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/runtime/invariants.h"
#include "agent/runtime/test_util.h"
#include "base/clock.h"
#include "store/session/test_util.h"

namespace oru::ports {
namespace {

using ::testing::HasSubstr;
namespace rtt = agent::runtime::testing;
namespace sst = store::session::testing;

// A runtime over the real session store of a data folder, with the scripted engine.
struct StoreRuntime {
  // Uses one adapter both as session port and as checkpoint store, so turns and their checkpoints
  // land in the same store.
  explicit StoreRuntime(const std::string& data_dir) : store(sst::OpenStore(data_dir)) {
    adapter = std::make_shared<SessionAdapter>(store.manager);
    rt::RuntimeDependencies d;
    d.sessions = adapter;
    d.checkpoints = adapter;
    // The factory captures this copy of the shared pointer instead of the struct, so each engine
    // it makes follows the same script that a test sets later.
    auto s = script;
    d.loop.cycleEngine = [s](rt::cycleDependencies deps) {
      return std::make_unique<rtt::ScriptedEngine>(std::move(deps), s);
    };
    d.loop.turnController = [](rt::turnDependencies deps, const rt::RuntimeConfig&) {
      return std::make_unique<rtt::ScriptedController>(std::move(deps));
    };
    runtime = std::make_unique<rt::Runtime>(std::move(d));
  }
  // Closes the runtime while the store and the adapter still exist. The members then go in reverse
  // order of declaration, the store last.
  ~StoreRuntime() { (void)runtime->Close(); }

  // A refused command is still a value here, with accepted false and an error inside; tests look
  // at the ack to tell the cases apart.
  st::CommandAck Submit(const st::SessionID& session, const std::string& id) {
    st::CommandEnvelope c;
    c.id = st::CommandID(id);
    c.session_id = session;
    c.type = st::kCommandSubmitTurn;
    c.payload = base::RawJson::Unchecked(R"({"input":"hi"})");
    return runtime->Commands().Execute(base::Context::Background(), c).value();
  }
  // Lists the types of all stored events in order, read from the store and not from the runtime's
  // feed.
  std::vector<std::string> Types(const st::SessionID& session) {
    std::vector<std::string> out;
    auto events = store.manager->OpenSessionRead(session).value()->EventsAfter(0).value();
    for (const auto& e : events) out.push_back(e.type.String());
    return out;
  }

  sst::Store store;
  std::shared_ptr<SessionAdapter> adapter;
  // Created before the constructor body runs, which is why the body can already copy it.
  std::shared_ptr<rtt::Script> script = std::make_shared<rtt::Script>();
  std::unique_ptr<rt::Runtime> runtime;
};

class SessionAdapterTest : public sst::TempDirTest {
 protected:
  std::string DataDir() { return root_ + "/data"; }
};

// Follows one turn from submission to its stored end, then checks the lookups on what it left
// behind.
TEST_F(SessionAdapterTest, TurnRunsAgainstTheRealStore) {
  StoreRuntime r(DataDir());
  auto bg = base::Context::Background();
  st::SessionID session = r.store.manager->CreateSession(bg, "t").value()->ID();
  auto [ctx, cancel] = base::WithCancel(bg);
  // Subscribes before the turn is submitted and from seq 0, so the feed cannot miss the turn's
  // start.
  auto feed = r.runtime->Events().Subscribe(ctx, session, 0).value();
  // A single step without a gate lets the turn run through without waiting for the test.
  r.script->Set({rtt::Step{}});
  auto ack = r.Submit(session, "c1");
  ASSERT_TRUE(ack.accepted) << (ack.error ? ack.error->message : "");
  std::vector<std::string> seen;
  // Stops at turn_completed because the feed would otherwise stay open and block the next Receive.
  while (auto e = feed->Receive()) {
    seen.push_back(e->type.String());
    if (seen.back() == "turn_completed") break;
  }
  cancel();
  // The turn thread lets the writer lock go after its last write.
  while (r.adapter->IsSessionLocked(session)) std::this_thread::yield();
  // Only the presence of the start is checked, since the feed also carries the events from
  // creating the session.
  EXPECT_THAT(seen, ::testing::Contains("turn_started"));
  EXPECT_EQ(seen.back(), "turn_completed");
  auto proj = r.adapter->Projection(bg, session).value();
  EXPECT_EQ(proj.turn_status, st::kTurnCompleted);
  auto cp = r.adapter->Load(bg, session, ack.turn_id).value();
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(cp->status, st::kTurnCompleted);
  // A checkpoint exists, but for another turn, so asking with this id succeeds with an empty
  // result.
  EXPECT_FALSE(r.adapter->Load(bg, session, st::TurnID("other")).value().has_value());
  EXPECT_THAT(r.adapter->BranchHead(bg, session, st::BranchID("nope")).error().Message(),
              HasSubstr("branch nope not found"));
  // The node's id ends in the command id given above, c1, which ties it to the submitted message.
  EXPECT_TRUE(r.adapter->NodeExists(bg, session, st::NodeID("node-msg-cmd-c1")).value());
}

// Durable events reach a subscriber over the one-slot bus once each, in seq order and without
// a gap, while several threads append singly and in batches and the reader lags behind.
TEST_F(SessionAdapterTest, DurableSubscriptionIsGapFreeAndExactlyOnceUnderLoad) {
  auto bg = base::Context::Background();
  auto store = sst::OpenStore(DataDir());
  auto adapter = std::make_shared<SessionAdapter>(store.manager);
  const st::SessionID session = store.manager->CreateSession(bg, "t").value()->ID();
  const st::EventType type("turn_resumed");
  // These ten events exist before the subscription, so a cursor five behind the end has something
  // to fetch from the store.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(adapter->AppendDurable(bg, session, {}, {}, {}, type, ""));
  const uint64_t start = adapter->LastDurableSeq(bg, session).value();
  const uint64_t after = start - 5;  // the subscription first catches up from the store

  constexpr int kThreads = 4, kRounds = 150;  // each round: one single event, one batch of 3
  // Four threads with 150 rounds of 4 events each append 2400 events.
  constexpr uint64_t kAppended = kThreads * kRounds * 4;
  auto [ctx, cancel] = base::WithCancel(bg);
  // The feed starts before the appenders do, so its first store read overlaps with their writes.
  auto feed = adapter->SubscribeDurable(ctx, {session, after});
  ASSERT_TRUE(feed) << feed.error().Message();
  std::vector<std::jthread> appenders;
  for (int t = 0; t < kThreads; ++t) {
    appenders.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        EXPECT_TRUE(adapter->AppendDurable(bg, session, {}, {}, {}, type, ""));
        // Batches mixed with single events make the seq advance by different steps, which is where
        // a one-slot bus is likely to skip.
        std::vector<rt::DurableEvent> batch(3, rt::DurableEvent{.type = type});
        EXPECT_TRUE(adapter->AppendDurableBatch(bg, session, std::move(batch)));
      }
    });
  }
  std::vector<uint64_t> got;
  // Five events from before the subscription plus the 2400 appended make 2405.
  const uint64_t want = start - after + kAppended;
  while (got.size() < want) {
    // The time limit turns a lost event into a failed count below, not a test that hangs.
    auto e = (*feed)->ReceiveFor(std::chrono::seconds(10));
    if (!e) break;
    got.push_back(e->seq);
    // Pausing after each 50 events slows the reader, so the queue of 100 can fill and the feeding
    // thread falls behind the bus.
    if (got.size() % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Destroying a jthread joins it, so all appends are over before the results are judged, even if
  // the loop above stopped early.
  appenders.clear();
  ASSERT_EQ(got.size(), want);
  // Comparing each seq with its index catches gaps, repeats and wrong order in one check: index 0
  // must hold after + 1.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], after + 1 + i) << "at " << i;
  // Nothing more arrives; then the feed ends with its context.
  EXPECT_FALSE((*feed)->ReceiveFor(std::chrono::milliseconds(50)));
  cancel();
  EXPECT_FALSE((*feed)->ReceiveFor(std::chrono::seconds(5)));
}

// Two sessions draw their event ids from one counter, so ids differ across the process and not
// just within a session.
TEST_F(SessionAdapterTest, EventIdsCountAcrossSessions) {
  StoreRuntime r(DataDir());
  auto bg = base::Context::Background();
  st::SessionID a = r.store.manager->CreateSession(bg, "a").value()->ID();
  st::SessionID b = r.store.manager->CreateSession(bg, "b").value()->ID();
  auto first =
      r.adapter->AppendDurable(bg, a, {}, {}, {}, st::EventType("turn_resumed"), "").value();
  auto second =
      r.adapter->AppendDurable(bg, b, {}, {}, {}, st::EventType("turn_resumed"), "").value();
  // Reads the digits after the last underscore, so an id such as evt_1700_7 gives 7.
  auto counter = [](const st::EventEnvelope& e) {
    return std::stoull(e.id.String().substr(e.id.String().rfind('_') + 1));
  };
  // The exact step of one holds because nothing else appends durable events between the two calls.
  EXPECT_EQ(counter(second), counter(first) + 1);
  EXPECT_THAT(first.id.String(), ::testing::StartsWith("evt_"));
  EXPECT_GT(first.seq, 0u);
}

// Sends a batch with one bad event and then a good batch, and checks that the first left no trace.
TEST_F(SessionAdapterTest, BatchesCommitAllOrNone) {
  StoreRuntime r(DataDir());
  auto bg = base::Context::Background();
  st::SessionID session = r.store.manager->CreateSession(bg, "t").value()->ID();
  const uint64_t before = r.adapter->LastDurableSeq(bg, session).value();
  auto event = [](std::string_view type, std::string payload = "") {
    return rt::DurableEvent{st::TurnID("turn-1"), {}, {}, st::EventType(type), std::move(payload)};
  };
  // The first event is acceptable alone; the second has a payload that the store does not take for
  // its type. If events were committed one by one, the first would remain.
  auto refused = r.adapter->AppendDurableBatch(
      bg, session, {event("checkpoint_saved"), event("task_state_updated", "[]")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(r.adapter->LastDurableSeq(bg, session).value(), before);

  auto done = r.adapter->AppendDurableBatch(bg, session,
                                            {event("checkpoint_saved"), event("turn_resumed")});
  ASSERT_TRUE(done) << done.error().Message();
  ASSERT_EQ(done->size(), 2u);
  // The numbering continues right after the old end, so the refused batch used up no seq.
  EXPECT_EQ((*done)[0].seq, before + 1);
  EXPECT_EQ((*done)[1].seq, before + 2);
  EXPECT_EQ((*done)[1].turn_id.String(), "turn-1");
  // The first two events come from creating the session. With just one checkpoint_saved in the
  // list, nothing of the refused batch was kept.
  EXPECT_THAT(r.Types(session), ::testing::ElementsAre("session_created", "branch_created",
                                                       "checkpoint_saved", "turn_resumed"));
}

// With the runtime's invariants registered, the store itself turns down an event that does not fit
// the session's history.
TEST_F(SessionAdapterTest, StoreRefusesUnpairedApprovals) {
  StoreRuntime r(DataDir());
  foundation::invariant::Registry registry;
  ASSERT_TRUE(rt::RegisterInvariants(&registry).has_value());
  r.store.manager->SetInvariants(&registry);
  auto bg = base::Context::Background();
  st::SessionID session = r.store.manager->CreateSession(bg, "t").value()->ID();
  // No approval was requested yet, so resolving a1 must fail; the same event is accepted further
  // down, once the request is stored.
  auto refused = r.adapter->AppendDurable(
      bg, session, {}, {}, {}, st::EventType("approval_resolved"), R"({"approval_id":"a1"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("approval a1 has no open approval_requested"));
  ASSERT_TRUE(r.adapter
                  ->AppendDurable(bg, session, {}, {}, {}, st::EventType("approval_requested"),
                                  R"({"id":"a1"})")
                  .has_value());
  EXPECT_TRUE(r.adapter
                  ->AppendDurable(bg, session, {}, {}, {}, st::EventType("approval_resolved"),
                                  R"({"approval_id":"a1"})")
                  .has_value());
  // The registry was declared after the runtime and is destroyed before it. Detaching it here
  // keeps the manager from holding a dangling pointer while the runtime closes.
  r.store.manager->SetInvariants(nullptr);
}

// The child side of the two-process test: runs a turn and holds it until told to stop.
TEST(TwoProcessChild, HoldTurn) {
  // In a normal run the variable is unset and the test skips itself; the two-process test sets it
  // before starting this binary again.
  const char* dir = std::getenv("ORU_TEST_TWO_PROCESS_DATA");
  if (!dir) GTEST_SKIP() << "runs only as the child of TwoProcesses";
  StoreRuntime r(dir);
  // The gate keeps the turn inside its cycle, so this process holds the session's writer lock for
  // as long as the parent needs.
  r.script->Set({rtt::Step{.gate = true}});
  auto ack = r.Submit(st::SessionID(std::getenv("ORU_TEST_TWO_PROCESS_SESSION")), "child");
  ASSERT_TRUE(ack.accepted);
  // The parent acts as soon as it reads "locked", so the word must not be printed before the turn
  // is really under way.
  ASSERT_TRUE(r.script->WaitInCycle());
  // The flush from endl matters: stdout is a pipe here, and unflushed text could stay in the
  // buffer while this process waits.
  std::cout << "locked" << std::endl;
  std::string line;
  // Waits for a line from the parent. Returning then destroys the runtime, whose Close ends the
  // held turn as aborted.
  std::getline(std::cin, line);
}

// While a child process holds a turn, this process is refused one on the same session; after the
// child exits, it can run its own.
TEST_F(SessionAdapterTest, TwoProcessesRunAtMostOneTurnPerSession) {
  StoreRuntime r(DataDir());
  auto bg = base::Context::Background();
  st::SessionID session = r.store.manager->CreateSession(bg, "shared").value()->ID();

  // In each pair, index 0 is the end to read from and index 1 the end to write to.
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  // putenv keeps the pointer it is given instead of copying the text, so these strings have to
  // live until the exec in the child.
  std::string data_env = "ORU_TEST_TWO_PROCESS_DATA=" + DataDir();
  std::string session_env = "ORU_TEST_TWO_PROCESS_SESSION=" + session.String();
  pid_t pid = fork();
  if (pid == 0) {
    // Puts the pipes in place of the child's standard input and output, which the exec below
    // leaves open for the new program.
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    putenv(data_env.data());
    putenv(session_env.data());
    // Starts the running test binary again, with a filter that selects only the child's test.
    // After a fork just the calling thread exists in the child, so a fresh program is needed to
    // run a full runtime.
    execl("/proc/self/exe", "child", "--gtest_filter=TwoProcessChild.HoldTurn", nullptr);
    // Reached only if the exec failed. _exit leaves without running the parent's exit handlers in
    // the copied process.
    _exit(127);
  }
  // The parent drops the ends it does not use. If it kept the child's writing end open, the read
  // below could never see the end of output should the child die early.
  close(to_child[0]);
  close(from_child[1]);
  std::string out;
  char buf[256];
  // The test framework prints its own lines first and a read may return part of a word, so the
  // output is gathered until "locked" appears or the pipe ends.
  while (out.find("locked") == std::string::npos) {
    ssize_t n = read(from_child[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  ASSERT_THAT(out, HasSubstr("locked"));

  auto refused = r.Submit(session, "parent-1");
  EXPECT_EQ(refused.error ? refused.error->message : "",
            "a turn is already running in another process");
  // Reported as running although the turn belongs to the other process.
  EXPECT_TRUE(r.runtime->TurnRunning(session));

  // The newline is one of the five bytes and is what lets the child's getline return.
  ASSERT_EQ(write(to_child[1], "stop\n", 5), 5);
  int status = 0;
  // Waiting for the exit, not just for the signal to be sent, makes sure that the child has closed
  // its runtime before the next turn is submitted.
  waitpid(pid, &status, 0);
  close(to_child[1]);
  close(from_child[0]);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit status 0 means that the child's own assertions held as well; its output is shown if they
  // did not.
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;

  r.script->Set({rtt::Step{}});
  auto [ctx, cancel] = base::WithCancel(bg);
  auto feed = r.runtime->Events().Subscribe(ctx, session, 0).value();
  auto ack = r.Submit(session, "parent-2");
  ASSERT_TRUE(ack.accepted) << (ack.error ? ack.error->message : "");
  // The feed starts at seq 0 and replays the child's turn too. That turn was aborted, so the first
  // turn_completed belongs to parent-2.
  while (auto e = feed->Receive()) {
    if (e->type.String() == "turn_completed") break;
  }
  cancel();
  (void)r.runtime->Close();
  auto types = r.Types(session);
  // One start is the child's and one is parent-2's; the refused parent-1 wrote none.
  EXPECT_EQ(std::count(types.begin(), types.end(), "turn_started"), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), "turn_aborted"), 1);  // the child's, on close
}


// The goal, to-do and deliverable operations against a real store, each change read back from
// the stored events and the folded state.
class SessionStateTest : public SessionAdapterTest {
 protected:
  // The base class goes first because DataDir builds on the temporary folder it sets up.
  void SetUp() override {
    SessionAdapterTest::SetUp();
    store = sst::OpenStore(DataDir());
    adapter = std::make_shared<SessionAdapter>(store.manager);
    session = store.manager->CreateSession(bg, "t").value()->ID();
  }
  // Picks the stored events of one type, so a test can count them and read their payloads without
  // regard to the events from creating the session.
  std::vector<st::EventEnvelope> Events(std::string_view type) {
    std::vector<st::EventEnvelope> out;
    auto all = store.manager->OpenSessionRead(session).value()->EventsAfter(0).value();
    for (auto& e : all) {
      if (e.type.String() == type) out.push_back(std::move(e));
    }
    return out;
  }
  // Leaves the time unset, so each goal change made this way also exercises the adapter's own
  // choice of the current time. Only a create brings a new goal id.
  base::Result<std::optional<st::Goal>> Mutate(st::GoalOperation op, std::string objective = "") {
    st::GoalMutation m;
    m.operation = op;
    m.objective = std::move(objective);
    if (op == st::kGoalOpCreate) m.new_id = st::NewGoalID();
    return adapter->MutateGoal(bg, session, m);
  }
  // The id stays empty on purpose: it is filled in from the content when the list is stored.
  static st::TodoItem Item(std::string content, st::TodoStatus status = st::kTodoPending) {
    return st::TodoItem{"", std::move(content), std::move(status), ""};
  }

  base::Context bg = base::Context::Background();
  sst::Store store;
  std::shared_ptr<SessionAdapter> adapter;
  st::SessionID session;
};

TEST_F(SessionStateTest, GoalChangesAreStoredFoldedAndArmTheSession) {
  // A mutation that is refused must store nothing, which the empty event list confirms.
  auto none = Mutate(st::kGoalOpClear);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no goal to clear");
  EXPECT_TRUE(Events("goal_changed").empty());

  auto created = Mutate(st::kGoalOpCreate, "ship it").value();
  ASSERT_TRUE(created);
  // The returned goal and the one folded from the stored event have to be equal, so nothing was
  // lost in the JSON between them.
  EXPECT_EQ(adapter->CurrentGoal(bg, session).value(), created);
  EXPECT_TRUE(adapter->GoalArmed(session));
  ASSERT_TRUE(Mutate(st::kGoalOpPause));
  EXPECT_FALSE(adapter->GoalArmed(session));
  ASSERT_TRUE(Mutate(st::kGoalOpEdit, "ship it twice"));
  EXPECT_FALSE(adapter->GoalArmed(session));  // an edit keeps the flag
  ASSERT_TRUE(Mutate(st::kGoalOpResume));
  EXPECT_TRUE(adapter->GoalArmed(session));
  EXPECT_EQ(adapter->CurrentGoal(bg, session).value()->objective, "ship it twice");
  // The flag lives in memory only.
  EXPECT_FALSE(SessionAdapter(store.manager).GoalArmed(session));

  auto cleared = Mutate(st::kGoalOpClear);
  ASSERT_TRUE(cleared);
  // Two layers are checked here: the call succeeded, and the goal inside the result is empty.
  EXPECT_FALSE(*cleared);
  EXPECT_FALSE(adapter->GoalArmed(session));
  EXPECT_FALSE(adapter->CurrentGoal(bg, session).value());
  auto events = Events("goal_changed");
  // Create, pause, edit, resume and clear make five; the refused clear at the start added none.
  ASSERT_EQ(events.size(), 5u);
  // Goal changes are stored without a turn id.
  EXPECT_TRUE(events.back().turn_id.Empty());
  auto last = nlohmann::json::parse(events.back().payload.Bytes());
  EXPECT_EQ(last["operation"], "clear");
  EXPECT_EQ(last["cleared_id"], created->id.String());
  EXPECT_FALSE(last.contains("goal"));
  // The mutation carried no time: the current one is stored.
  auto at = last.get<st::GoalChange>().cleared_at;
  // The bound of one minute allows for a slow machine and still rules out a zero or unset time.
  EXPECT_LT(std::chrono::abs(at - base::RealClock().Now()), std::chrono::minutes(1));
}

TEST_F(SessionStateTest, TodosGetContentIdsAndStatusUpdatesChangeTheFirstMatch) {
  st::TurnID turn("turn_1");
  // Even an empty list is stored as an event of its own, with the payload [].
  ASSERT_TRUE(adapter->ReplaceTodos(bg, session, turn, {}));
  ASSERT_TRUE(adapter->ReplaceTodos(bg, session, turn,
                                    {Item(" build "), Item("test"), Item("build")}));
  auto events = Events("todo_updated");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload.Bytes(), "[]");
  EXPECT_EQ(events[1].turn_id, turn);

  auto listed = adapter->ListTodos(bg, session).value();
  ASSERT_EQ(listed.size(), 3u);
  // The item was given as " build ", so the surrounding spaces play no part in its id; the third
  // item, "build", gets the same one.
  EXPECT_EQ(listed[0].id, st::TodoIDFor("build"));
  EXPECT_EQ(listed[2].id, listed[0].id);

  auto updated =
      adapter->UpdateTodoStatus(bg, session, turn, listed[0].id, st::kTodoCompleted).value();
  ASSERT_EQ(updated.size(), 3u);
  // The id fits the first and third items, and only the first changes.
  EXPECT_EQ(updated[0].status, st::kTodoCompleted);
  EXPECT_EQ(updated[2].status, st::kTodoPending);
  EXPECT_EQ(updated[0].id, listed[0].id);
  // What the update returned equals what a fresh read gives, ids included.
  EXPECT_EQ(adapter->ListTodos(bg, session).value(), updated);

  auto missing = adapter->UpdateTodoStatus(bg, session, turn, "t00000000", st::kTodoCompleted);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "todo t00000000 is not on the board; TodoRead for the current ids");
  // Two replacements and one update make three; the update with the unknown id stored nothing.
  EXPECT_EQ(Events("todo_updated").size(), 3u);
}

// Each thread completes a different item at the same time. Every event carries the whole list, so
// without the gate a late writer would put back old statuses.
TEST_F(SessionStateTest, ConcurrentStatusUpdatesOfOneSessionLoseNothing) {
  std::vector<st::TodoItem> items;
  for (int i = 0; i < 16; ++i) items.push_back(Item("task " + std::to_string(i)));
  ASSERT_TRUE(adapter->ReplaceTodos(bg, session, {}, items));
  std::vector<std::thread> threads;
  for (const auto& item : st::WithTodoIDs(items)) {
    // The id is copied into the lambda because the loop variable is gone or changed by the time
    // the thread runs.
    threads.emplace_back([&, id = item.id] {
      EXPECT_TRUE(adapter->UpdateTodoStatus(bg, session, {}, id, st::kTodoCompleted));
    });
  }
  for (auto& t : threads) t.join();
  auto stored = adapter->ListTodos(bg, session).value();
  // One item still pending would mean that an update was overwritten.
  for (const auto& item : stored) {
    EXPECT_EQ(item.status, st::kTodoCompleted) << item.content;
  }
}

TEST_F(SessionStateTest, DeliverablesAndTaskStateAreFolded) {
  st::TurnID turn("turn_1");
  ASSERT_TRUE(adapter->PresentDeliverables(bg, session, turn, {{"out/report.md", "the report"}}));
  auto proj = adapter->Projection(bg, session).value();
  ASSERT_EQ(proj.deliverables.size(), 1u);
  EXPECT_EQ(proj.deliverables[0].path, "out/report.md");
  ASSERT_TRUE(adapter->PresentDeliverables(bg, session, turn, {}));
  // An empty list is recorded as [] rather than skipped, unlike a task update without a change.
  EXPECT_EQ(Events("deliverables_presented").back().payload.Bytes(), "[]");

  st::TaskStateUpdate update;
  update.goal = "fix the build";
  update.status = st::kTaskRunning;
  ASSERT_TRUE(adapter->UpdateTaskState(bg, session, turn, update));
  ASSERT_TRUE(adapter->UpdateTaskState(bg, session, turn, update));  // no change, no event
  EXPECT_EQ(Events("task_state_updated").size(), 1u);
  // Read through the projection, so this checks the folded state and not just the stored event.
  EXPECT_EQ(adapter->Projection(bg, session).value().task->goal, "fix the build");
}

}  // namespace
}  // namespace oru::ports
