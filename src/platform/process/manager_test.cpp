/*
 * Runs the process manager against real shell commands, with fake spawners for what a shell cannot
 * produce on demand: a refused spawn and a process that is not reaped. A typical test builds a
 * Manager over the fixture's spawner and recorder, begins commands with Start, synchronises
 * through Wait, then checks Read, List and the recorded statuses. Ids come from one counter per
 * manager (p1, p2 and so on, across sessions), which is why tests name jobs literally. The
 * manager's own threads call the recorder, live writers and settlement callbacks, so what those
 * share with the test thread is kept under a mutex.
 */
#include "platform/process/manager.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace oru::platform::process {
namespace {

namespace standard = foundation::standard;
using namespace std::chrono_literals;
using testing::HasSubstr;

// Keeps states in the order they were recorded. The manager's threads append while the test thread
// reads, so states_ is touched only with mu_ held.
class Recorded : public Recorder {
 public:
  base::Result<void> RecordProcessState(const base::Context&, const ProcessState& s) override {
    // Sleeps before taking the lock, so a slow recording does not hold up Count and Statuses.
    if (s.ended_at) std::this_thread::sleep_for(slow_end);
    std::lock_guard lock(mu_);
    states_.push_back(s);
    return base::Ok();
  }
  // The states recorded for id; waits a little for the last one, which the job's waiting
  // thread records after waking its waiters.
  std::vector<std::string> Statuses(const std::string& id, size_t at_least = 0) {
    // Polls for at most 200 * 5 ms = 1 s. With at_least 0 the condition is false at once and there
    // is no wait. After a timeout the caller gets whatever is there, and its comparison fails with
    // the real list.
    for (int i = 0; i < 200 && Count(id) < at_least; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken only after the loop: Count locks the same non-recursive mutex, so calling it with the
    // lock held would deadlock.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : states_) {
      if (s.id == id) out.push_back(s.status.String());
    }
    return out;
  }
  // How long recording a state that ended takes.
  std::chrono::milliseconds slow_end{0};

  size_t Count(const std::string& id) {
    std::lock_guard lock(mu_);
    return std::count_if(states_.begin(), states_.end(),
                         [&](const ProcessState& s) { return s.id == id; });
  }

 private:
  std::mutex mu_;
  std::vector<ProcessState> states_;
};

// Two sessions, to show that limits, lookups and stops stay within one session.
const SessionID kA{"ses_a"};
const SessionID kB{"ses_b"};

// The shell is left empty, so the command runs under /bin/sh -c. An empty turn gives a job that
// StopTurn cannot select.
StartRequest Req(const SessionID& s, std::string cmd, bool fg = false, std::string turn = "") {
  StartRequest r;
  r.session_id = s;
  r.turn_id = TurnID(turn);
  r.command = std::move(cmd);
  r.foreground = fg;
  return r;
}

// gtest builds a new fixture for each test, so recorded states do not carry over. The manager does
// not own its spawner and recorder; as fixture members they outlive the managers that are locals
// of a test body.
struct Fixture : testing::Test {
  std::unique_ptr<Spawner> spawner = NewUnconfinedSpawner();
  Recorded recorder;
  base::Context bg = base::Context::Background();
};

using ManagerTest = Fixture;

TEST(ProcessConfig, Defaults) {
  Config c = WithDefaults({});
  EXPECT_EQ(c.max_concurrent, 10);
  EXPECT_EQ(c.max_foreground, 1);
  EXPECT_EQ(c.max_queued, 16);
  EXPECT_EQ(c.global_max_concurrent, 64);
  EXPECT_EQ(c.output_limit, 32768);
  EXPECT_EQ(c.retention, std::chrono::hours(8));
  EXPECT_EQ(c.max_retained, 64);
  EXPECT_EQ(c.close_wait, std::chrono::seconds(3));
  // The global limit is raised to the per-session one: 64 would be below 100, so it becomes 100.
  EXPECT_EQ(WithDefaults({.max_concurrent = 100}).global_max_concurrent, 100);
}

TEST_F(ManagerTest, ForegroundCommandsEndAsExitedOrFailedWithCompleteOutput) {
  Manager m(bg, spawner.get(), &recorder, {});
  // seq writes 9*2 + 90*3 + 900*4 + 9000*5 + 10001*6 = 108894 bytes, over three times the default
  // 32768 per stream, which forces dropping. The one line on standard error stays within its own
  // limit.
  auto ok = m.Start(bg, Req(kA, "seq 1 20000; echo oops >&2", true));
  ASSERT_FALSE(ok.error) << ok.error->Message();
  EXPECT_EQ(ok.transition, (ProcessStateTransition{"p1", standard::kProcessStatusStarting,
                                                   standard::kProcessStatusRunning}));
  EXPECT_GT(ok.state.pid, 0);
  // The token joins pid and start time, so a later process that reuses the id "p1" or the pid can
  // still be told apart. Reconcile's test depends on this.
  EXPECT_EQ(ok.state.start_token,
            fmt::format("{}:{}", ok.state.pid, ok.state.started_at.time_since_epoch().count()));
  ASSERT_TRUE(m.Wait(bg, kA, "p1"));
  auto read = m.Read(kA, "p1", 0, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state.status, standard::kProcessStatusExited);
  EXPECT_EQ(read->state.exit_code, 0);
  // 108894 bytes of digits: head, marker, the very last lines, then standard error.
  EXPECT_THAT(read->bytes, HasSubstr("bytes dropped"));
  EXPECT_THAT(read->bytes, testing::EndsWith("19999\n20000\n--- STDERR ---\noops\n"));
  // "starting" appears in the transition returned by Start but is not recorded. Two entries are
  // asked for because Wait may return before the second is stored.
  EXPECT_EQ(recorder.Statuses("p1", 2), (std::vector<std::string>{"running", "exited"}));

  // A non-zero exit is no error of Start, since the launch worked. It shows up later as status
  // failed, with the exit code kept.
  auto bad = m.Start(bg, Req(kA, "exit 3", true));
  ASSERT_FALSE(bad.error);
  ASSERT_TRUE(m.Wait(bg, kA, bad.state.id));
  auto st = m.Read(kA, bad.state.id, 0, 0)->state;
  EXPECT_EQ(st.status, standard::kProcessStatusFailed);
  EXPECT_EQ(st.exit_code, 3);
  EXPECT_TRUE(st.ended_at.has_value());
}

TEST_F(ManagerTest, ShellLiveWritersAndReadWindows) {
  Manager m(bg, spawner.get(), &recorder, {});
  std::mutex mu;
  std::string live;
  auto r = Req(kA, "printf 'hello world'", true);
  r.shell = "/bin/bash";
  r.shell_args = {"-c"};
  r.live_stdout = [&](std::string_view c) {
    std::lock_guard lock(mu);
    live += c;
  };
  auto s = m.Start(bg, r);
  ASSERT_FALSE(s.error);
  ASSERT_TRUE(m.Wait(bg, kA, s.state.id));
  // Read without the lock, which relies on all output having reached the live writer before Wait
  // returned.
  EXPECT_EQ(live, "hello world");
  // The text has 11 bytes. A negative offset counts as 0, a limit of 0 means up to the end, a
  // limit past the end is cut to what is there (6 + 100 gives "world"), and an offset past the end
  // gives an empty result, not an error.
  EXPECT_EQ(m.Read(kA, s.state.id, -5, 5)->bytes, "hello");
  EXPECT_EQ(m.Read(kA, s.state.id, 6, 0)->bytes, "world");
  EXPECT_EQ(m.Read(kA, s.state.id, 6, 100)->bytes, "world");
  EXPECT_EQ(m.Read(kA, s.state.id, 50, 3)->bytes, "");
  // Another session's job is reported just like an id that does not exist, and Wait on it returns
  // false instead of blocking.
  auto other = m.Read(kB, s.state.id, 0, 0);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrUnknownProcess()));
  EXPECT_EQ(other.error().Message(), "unknown process \"p1\"");
  EXPECT_FALSE(m.Wait(bg, kB, s.state.id));
  EXPECT_TRUE(m.Wait(bg, kA, s.state.id));  // already ended: at once
}

TEST_F(ManagerTest, QueueAdmissionAndTermination) {
  // One running and one queued job fill this session: p1 runs, p2 queues and the third is refused.
  Manager m(bg, spawner.get(), &recorder, {.max_concurrent = 1, .max_queued = 1});
  auto first = m.Start(bg, Req(kA, "sleep 30"));
  ASSERT_FALSE(first.error);
  EXPECT_EQ(first.state.status, standard::kProcessStatusRunning);
  auto second = m.Start(bg, Req(kA, "echo second"));
  ASSERT_FALSE(second.error);
  // A default ProcessStatus as the state before means the job did not exist until now.
  EXPECT_EQ(second.transition,
            (ProcessStateTransition{"p2", ProcessStatus(), standard::kProcessStatusQueued}));
  auto third = m.Start(bg, Req(kA, "echo third"));
  ASSERT_TRUE(third.error);
  EXPECT_EQ(
      third.error->Message(),
      "background job queue is full for this session (1 running, 1 queued); stop a running or "
      "queued job and try again");
  // Another session is not held up.
  auto other = m.Start(bg, Req(kB, "true"));
  EXPECT_EQ(other.state.status, standard::kProcessStatusRunning);

  // Ending the running job admits the queued one.
  auto stop = m.Terminate(bg, kA, "p1");
  ASSERT_FALSE(stop.error);
  EXPECT_EQ(stop.transition, (ProcessStateTransition{"p1", standard::kProcessStatusRunning,
                                                     standard::kProcessStatusTerminated}));
  // A killed job reports 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(stop.state.exit_code, 128 + SIGKILL);
  // Terminating an ended job succeeds and changes nothing, so before and after are equal.
  auto again = m.Terminate(bg, kA, "p1");
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.transition, (ProcessStateTransition{"p1", standard::kProcessStatusTerminated,
                                                      standard::kProcessStatusTerminated}));
  // Wait also accepts a job that is still queued and covers its admission, launch and end.
  ASSERT_TRUE(m.Wait(bg, kA, "p2"));
  auto read = m.Read(kA, "p2", 0, 0);
  EXPECT_EQ(read->bytes, "second\n");
  EXPECT_EQ(read->state.status, standard::kProcessStatusExited);
  // The waiting thread records the ended state once more when the process is gone.
  EXPECT_THAT(recorder.Statuses("p1", 4),
              testing::ElementsAre("running", "terminating", "terminated", "terminated"));
  EXPECT_EQ(recorder.Statuses("p2", 3), (std::vector<std::string>{"queued", "running", "exited"}));
}

TEST_F(ManagerTest, TerminatingAQueuedJobNeverLaunchesIt) {
  Manager m(bg, spawner.get(), &recorder, {.max_concurrent = 1});
  ASSERT_FALSE(m.Start(bg, Req(kA, "sleep 30")).error);
  ASSERT_FALSE(m.Start(bg, Req(kA, "echo never")).error);
  ASSERT_FALSE(m.Start(bg, Req(kA, "echo next")).error);
  // p2 leaves the queue without having had a process, hence exit code -1 here and pid 0 below.
  // When p1 ends, its place must go to p3, not to the terminated p2.
  auto stop = m.Terminate(bg, kA, "p2");
  EXPECT_EQ(stop.transition, (ProcessStateTransition{"p2", standard::kProcessStatusQueued,
                                                     standard::kProcessStatusTerminated}));
  EXPECT_EQ(stop.state.exit_code, -1);
  ASSERT_FALSE(m.Terminate(bg, kA, "p1").error);
  ASSERT_TRUE(m.Wait(bg, kA, "p3"));
  EXPECT_EQ(m.Read(kA, "p3", 0, 0)->bytes, "next\n");
  EXPECT_EQ(m.Read(kA, "p2", 0, 0)->state.pid, 0);
  auto missing = m.Terminate(bg, kB, "p3");
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->Is(ErrUnknownProcess()));
}

TEST_F(ManagerTest, SecondForegroundCommandWaitsForHandoff) {
  Manager m(bg, spawner.get(), &recorder, {});
  auto first = m.Start(bg, Req(kA, "sleep 30", true));
  ASSERT_FALSE(first.error);
  // Another session's foreground command starts at once.
  auto b = m.Start(bg, Req(kB, "true", true));
  EXPECT_EQ(b.state.status, standard::kProcessStatusRunning);

  std::atomic<bool> started{false};
  // With one foreground place per session, Start blocks its caller until the place is free, so the
  // second command needs a thread of its own.
  std::thread t([&] {
    auto second = m.Start(bg, Req(kA, "true", true));
    EXPECT_FALSE(second.error);
    started = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(started);
  // Handoff gives up the foreground place without ending the command: the blocked Start returns,
  // yet the first job is still running afterwards.
  ASSERT_TRUE(m.Handoff(kA, first.state.id));
  t.join();
  EXPECT_TRUE(started);
  EXPECT_EQ(m.Read(kA, first.state.id, 0, 0)->state.status, standard::kProcessStatusRunning);

  // A waiting start ends with its caller's context.
  auto third = m.Start(bg, Req(kA, "sleep 30", true));
  ASSERT_FALSE(third.error);
  auto [ctx, cancel] = base::WithCancel(bg);
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto waited = m.Start(ctx, Req(kA, "true", true));
  canceller.join();
  ASSERT_TRUE(waited.error);
  EXPECT_TRUE(waited.error->Is(base::ErrCanceled()));
}

// Running, not a zombie waiting for whoever adopted it.
bool Alive(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the process can be signalled. A zombie passes
  // this check too, so the state has to be read as well.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name in stat stands in parentheses and may itself contain spaces or ")", so the
  // state letter is found from the last ")": in "12 (a) b) S 1" it is the S two characters further
  // on. If the process vanished after the check above, the text is empty and the answer is false.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(ManagerTest, TerminateAndCloseEndTheWholeGroup) {
  testkit::TempDir dir;
  auto pidfile = (dir.Path() / "child").string();
  Manager m(bg, spawner.get(), &recorder, {});
  // The shell starts a child, writes the child's pid to the file and waits, so the job's group has
  // two members and killing only the shell would leave the sleep behind.
  auto job = m.Start(bg, Req(kA, "sleep 300 & echo $! > " + pidfile + "; wait"));
  ASSERT_FALSE(job.error);
  pid_t child = 0;
  // The file appears some time after Start returns, so it is polled for up to 200 * 10 ms = 2 s.
  for (int i = 0; i < 200 && child == 0; ++i) {
    std::ifstream in(pidfile);
    in >> child;
    if (child == 0) std::this_thread::sleep_for(10ms);
  }
  // A pid of 0 must not go further: kill would take it as the caller's own process group and Alive
  // would look at the wrong thing.
  ASSERT_GT(child, 0);
  ASSERT_FALSE(m.Terminate(bg, kA, job.state.id).error);
  for (int i = 0; i < 200 && Alive(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(child));

  // A program that ends leaves nothing of its group behind.
  auto leaves = m.Start(bg, Req(kA, "sleep 300 > /dev/null 2>&1 & echo $!", true));
  ASSERT_TRUE(m.Wait(bg, kA, leaves.state.id));
  pid_t orphan = std::stoi(m.Read(kA, leaves.state.id, 0, 0)->bytes);
  for (int i = 0; i < 200 && Alive(orphan); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(orphan));

  auto running = m.Start(bg, Req(kB, "sleep 300"));
  ASSERT_FALSE(running.error);
  // Close returns once the end of what it stopped is recorded, however slowly: the session
  // log closed after it takes no late write.
  recorder.slow_end = 200ms;
  ASSERT_TRUE(m.Close());
  // Asks for no minimum count, so nothing is waited for here: the last state must already be
  // stored when Close returns, despite the 200 ms delay. A job ended by Close counts as failed,
  // not terminated.
  EXPECT_EQ(recorder.Statuses(running.state.id).back(), "failed");
  // Ended jobs can still be waited for and read after Close; only new starts are refused.
  ASSERT_TRUE(m.Wait(bg, kB, running.state.id));
  EXPECT_EQ(m.Read(kB, running.state.id, 0, 0)->state.status, standard::kProcessStatusFailed);
  auto after = m.Start(bg, Req(kA, "true"));
  ASSERT_TRUE(after.error);
  EXPECT_EQ(after.error->Message(), "process manager is closed");
}

// A job whose process outlives its kill (uninterruptible sleep): it is reaped only when the
// test lets it go, and says when its last owner has let go of it.
struct Unreapable {
  // Shared by the test and the fake process. release must be declared before released, whose
  // initialiser uses it. A shared_future lets Wait and WaitDone both look at the same event.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> gone;
};

// Its process starts normally, ignores Terminate and ends only when released is ready. It serves a
// single Spawn: a second Stuck being destroyed would set gone twice, and a promise throws on that.
class UnreapableSpawner : public Spawner {
 public:
  explicit UnreapableSpawner(std::shared_ptr<Unreapable> u) : u_(std::move(u)) {}
  base::Result<std::unique_ptr<Process>> Spawn(const base::Context&, SpawnRequest,
                                               const standard::ExecutionPolicySnapshot&) override {
    class Stuck final : public Process {
     public:
      explicit Stuck(std::shared_ptr<Unreapable> u) : u_(std::move(u)) {}
      // Runs when the last owner drops the process object, which tells the test that the job's
      // waiting thread is done with it.
      ~Stuck() override { u_->gone.set_value(); }
      base::Result<void> Start() override { return base::Ok(); }
      base::Result<void> Wait() override {
        u_->released.wait();
        return base::Ok();
      }
      bool WaitDone(base::Duration d) override {
        return u_->released.wait_for(d) == std::future_status::ready;
      }
      int ExitCode() const override { return 137; }
      int PID() const override { return 1 << 22; }
      base::Result<void> Terminate() override { return base::Ok(); }  // and it lives on

     private:
      std::shared_ptr<Unreapable> u_;
    };
    return std::unique_ptr<Process>(new Stuck(u_));
  }

 private:
  std::shared_ptr<Unreapable> u_;
};

// Close gives up on a job that is not reaped in time, and the job's waiter, ending after the
// manager is gone, touches neither the manager nor the recorder the caller closed.
TEST_F(ManagerTest, CloseLeavesAJobThatCannotBeReapedToEndAlone) {
  auto stuck = std::make_shared<Unreapable>();
  auto gone = stuck->gone.get_future();
  UnreapableSpawner unreapable(stuck);
  auto m = std::make_unique<Manager>(bg, &unreapable, &recorder, Config{.close_wait = 50ms});
  auto job = m->Start(bg, Req(kA, "sleep 300"));
  ASSERT_FALSE(job.error);
  const std::string id = job.state.id;
  // Close and the destructor run on another thread, so a hang shows up as a timeout below instead
  // of blocking the test.
  auto closed = std::async(std::launch::async, [&] {
    (void)m->Close();
    m.reset();
  });
  // Lets the process go on every way out of the block, including the early return of a failed
  // ASSERT. Without that, the destructor of the future from std::async would wait for a Close that
  // might never return.
  struct Release {
    Unreapable& u;
    ~Release() { u.release.set_value(); }  // the kernel lets go at last
  };
  size_t recorded = 0;
  {
    Release release{*stuck};
    ASSERT_EQ(closed.wait_for(30s), std::future_status::ready) << "Close waits for ever";
    // Counted after the manager is gone but before the process is released, so any record the
    // waiting thread adds later shows up as a difference.
    recorded = recorder.Count(id);
  }
  ASSERT_EQ(gone.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(recorder.Count(id), recorded);
}

// Fails at Spawn, before a process object exists. A missing shell fails one step later, when the
// process is started.
class RefusingSpawner : public Spawner {
 public:
  base::Result<std::unique_ptr<Process>> Spawn(const base::Context&, SpawnRequest,
                                               const standard::ExecutionPolicySnapshot&) override {
    return base::Error::New("security.permission_denied: no");
  }
};

TEST_F(ManagerTest, SpawnRefusalDropsTheJobStartFailureKeepsIt) {
  RefusingSpawner refusing;
  Manager m(bg, &refusing, &recorder, {});
  auto r = m.Start(bg, Req(kA, "true"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "security.permission_denied: no");
  EXPECT_EQ(r.state.status, standard::kProcessStatusFailed);
  // A refused spawn leaves no job in the list, while the failed start below keeps its job, listed
  // as failed.
  EXPECT_TRUE(m.List(kA).empty());

  Manager real(bg, spawner.get(), &recorder, {});
  auto req = Req(kA, "x");
  req.shell = "/no/such/shell";
  auto failed = real.Start(bg, req);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.transition.after, standard::kProcessStatusFailed);
  ASSERT_EQ(real.List(kA).size(), 1u);

  Manager none(bg, nullptr, nullptr, {});
  EXPECT_EQ(none.Start(bg, Req(kA, "true")).error->Message(),
            "process manager requires a sandbox manager");
  EXPECT_EQ(real.Start(bg, Req(kA, "")).error->Message(), "process command is required");
}

TEST_F(ManagerTest, ReapForgetsByAgeThenByCount) {
  base::ManualClock clock(base::Now());
  Manager m(bg, spawner.get(), &recorder, {.max_retained = 3, .clock = &clock});
  // Each job starts and ends at one instant of the manual clock: p1 at 0 s up to p5 at 4 s. The
  // fifth Start finds four ended jobs and forgets p1; the explicit Reap again finds four, p2 to
  // p5, and forgets p2.
  for (int i = 0; i < 5; ++i) {
    auto r = m.Start(bg, Req(kA, "true", true));
    ASSERT_FALSE(r.error);
    ASSERT_TRUE(m.Wait(bg, kA, r.state.id));
    clock.Advance(1s);
  }
  // Five ended, three allowed: the two that started first go (the fifth Start reaped one).
  EXPECT_EQ(m.Reap(clock.Now()), 1);
  std::vector<std::string> ids;
  for (const auto& s : m.List(kA)) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"p3", "p4", "p5"}));
  // p5 ended at start+4s; retention is 8 hours.
  auto p3_end = *m.Read(kA, "p3", 0, 0)->state.ended_at;
  // The age limit is inclusive: one nanosecond short of 8 hours nothing goes, at exactly 8 hours
  // p3 does. p4 and p5 ended 1 s and 2 s later and stay.
  EXPECT_EQ(m.Reap(p3_end + std::chrono::hours(8) - 1ns), 0);
  EXPECT_EQ(m.Reap(p3_end + std::chrono::hours(8)), 1);
}

TEST_F(ManagerTest, ReconcileMarksJobsOfAnEarlierProcessUnknown) {
  base::ManualClock clock(base::Now());
  Manager m(bg, spawner.get(), &recorder, {.clock = &clock});
  auto mine = m.Start(bg, Req(kA, "sleep 30"));
  ASSERT_FALSE(mine.error);
  ASSERT_EQ(mine.state.id, "p1");

  // A "running" p1 of the same session that an earlier process stored: same id, other start.
  ProcessState stale = mine.state;
  stale.pid = 4242;
  stale.start_token = "4242:1";
  ProcessState done = stale;
  done.id = "p9";
  done.status = standard::kProcessStatusExited;
  ProcessState foreign = mine.state;
  foreign.session_id = kB;

  auto out = m.Reconcile(bg, {mine.state, stale, done, foreign});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], mine.state);
  EXPECT_EQ(out[1].status, standard::kProcessStatusUnknown);
  EXPECT_EQ(out[1].ended_at, clock.Now());
  EXPECT_EQ(out[2], done);
  EXPECT_EQ(out[3].status, standard::kProcessStatusUnknown);
  EXPECT_EQ(recorder.Statuses("p1").back(), "unknown");
  // The live p1 is unaffected by the stale states that share its id, and can still be terminated.
  ASSERT_FALSE(m.Terminate(bg, kA, "p1").error);
}

TEST_F(ManagerTest, ReconcileKnowsAQueuedJobByItsQueueTime) {
  base::ManualClock clock(base::Now());
  Manager m(bg, spawner.get(), &recorder, {.max_concurrent = 1, .clock = &clock});
  ASSERT_FALSE(m.Start(bg, Req(kA, "sleep 30")).error);
  auto queued = m.Start(bg, Req(kA, "true"));
  ASSERT_EQ(queued.state.status, standard::kProcessStatusQueued);
  // A queued job has no process yet, so its start time, set when it was queued, identifies it. One
  // second of difference makes it a different job.
  ProcessState earlier = queued.state;
  earlier.started_at -= 1s;
  auto out = m.Reconcile(bg, {queued.state, earlier});
  EXPECT_EQ(out[0].status, standard::kProcessStatusQueued);
  EXPECT_EQ(out[1].status, standard::kProcessStatusUnknown);
  m.StopSession(bg, kA);
}

TEST_F(ManagerTest, StopTurnTouchesOnlyThatTurnOfThatSession) {
  Manager m(bg, spawner.get(), &recorder, {});
  ASSERT_FALSE(m.Start(bg, Req(kA, "sleep 30", false, "turn-1")).error);
  ASSERT_FALSE(m.Start(bg, Req(kA, "sleep 30", false, "turn-2")).error);
  ASSERT_FALSE(m.Start(bg, Req(kB, "sleep 30", false, "turn-1")).error);
  // An empty turn id selects nothing; it does not act as a wildcard.
  EXPECT_TRUE(m.StopTurn(bg, kA, TurnID()).empty());
  auto stopped = m.StopTurn(bg, kA, TurnID("turn-1"));
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].id, "p1");
  EXPECT_EQ(m.Read(kB, "p3", 0, 0)->state.status, standard::kProcessStatusRunning);
  // Only the turn-2 job is returned, because p1 had already ended.
  EXPECT_EQ(m.StopSession(bg, kA).size(), 1u);
}

TEST_F(ManagerTest, SettlementIsAnnouncedOnceAndWithdrawnOnDisarm) {
  Manager m(bg, spawner.get(), &recorder, {});
  std::mutex mu;
  std::vector<std::string> posted, withdrawn;
  // Calling Read from inside the notifier works only if the manager holds no lock that Read needs.
  // The command id returned here is what the withdrawer later receives.
  m.SetSettlementNotifier([&](const base::Context&, const ProcessState& s) {
    // The notifier reads the job back.
    auto read = m.Read(s.session_id, s.id, 0, 0);
    std::lock_guard lock(mu);
    posted.push_back(s.id + ":" + read->bytes);
    return CommandID("cmd-" + s.id);
  });
  m.SetSettlementWithdrawer([&](const SessionID& s, const CommandID& c) {
    std::lock_guard lock(mu);
    withdrawn.push_back(s.String() + "/" + c.String());
  });
  // The notifier runs on the manager's threads: the lists are read under their lock.
  auto snapshot = [&](const std::vector<std::string>& v) {
    std::lock_guard lock(mu);
    return v;
  };
  auto done = m.Start(bg, Req(kA, "echo hi"));
  ASSERT_TRUE(m.Wait(bg, kA, done.state.id));
  // Nothing has been announced yet, as the job ended unarmed, so there is no notice to withdraw.
  ASSERT_TRUE(m.DisarmSettlement(kA, done.state.id));
  EXPECT_TRUE(snapshot(withdrawn).empty());
  // Arming a job that has already ended announces it before the call returns. Arming again adds no
  // second notice.
  ASSERT_TRUE(m.ArmSettlement(kA, done.state.id));
  ASSERT_TRUE(m.ArmSettlement(kA, done.state.id));
  EXPECT_EQ(snapshot(posted), std::vector<std::string>{"p1:hi\n"});
  // Each disarm after an announcement calls the withdrawer again with the same command id, so a
  // withdrawer must tolerate repeats.
  ASSERT_TRUE(m.DisarmSettlement(kA, done.state.id));
  ASSERT_TRUE(m.DisarmSettlement(kA, done.state.id));
  EXPECT_EQ(snapshot(withdrawn), (std::vector<std::string>{"ses_a/cmd-p1", "ses_a/cmd-p1"}));

  // A job ended through Terminate is not announced even when armed. The pause gives a wrong notice
  // time to arrive; the one entry left is that of p1.
  auto killed = m.Start(bg, Req(kA, "sleep 30"));
  ASSERT_TRUE(m.ArmSettlement(kA, killed.state.id));
  ASSERT_FALSE(m.Terminate(bg, kA, killed.state.id).error);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(snapshot(posted).size(), 1u);
}

class Stopper : public AgentStopper {
 public:
  base::Result<void> StopAgent(const base::Context&, const SessionID& child) override {
    stopped.push_back(child.String());
    return base::Ok();
  }
  std::vector<std::string> stopped;
};

TEST_F(ManagerTest, TrackedSubagentJobs) {
  Manager m(bg, spawner.get(), &recorder, {});
  ProcessState st;
  EXPECT_EQ(m.TrackAgent(bg, st, "").error().Message(), "a tracked job needs an id");
  st.id = "sub1";
  EXPECT_EQ(m.TrackAgent(bg, st, "").error().Message(),
            "a tracked job needs the child session it runs");
  st.session_id = kA;
  st.agent_session = SessionID("ses_child");
  auto tracked = m.TrackAgent(bg, st, "first");
  ASSERT_TRUE(tracked);
  // Tracking the same id again replaces its note, and Read serves the note as the job's output:
  // "working " is 8 bytes, so offset 8 with limit 2 gives "on".
  ASSERT_TRUE(m.TrackAgent(bg, st, "working on it"));
  EXPECT_EQ(tracked->kind, standard::kProcessKindSubagent);
  EXPECT_EQ(tracked->status, standard::kProcessStatusRunning);
  EXPECT_EQ(m.Read(kA, "sub1", 8, 2)->bytes, "on");
  EXPECT_FALSE(m.Read(kB, "sub1", 0, 0));
  EXPECT_EQ(m.AgentSession(SessionID("ses_child")), std::optional<std::string>("sub1"));
  // Settlement applies to shell jobs only; a tracked id counts as unknown there.
  EXPECT_TRUE(m.ArmSettlement(kA, "sub1").error().Is(ErrUnknownProcess()));

  // Without a stopper it stays terminating.
  auto refused = m.Terminate(bg, kA, "sub1");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->Message(), "this build cannot stop a delegated subagent job");

  Stopper stopper;
  m.SetAgentStopper(&stopper);
  // Shell jobs of the child session itself. Terminating sub1 must end these too, not just call the
  // stopper.
  ASSERT_FALSE(m.Start(bg, Req(SessionID("ses_child"), "sleep 30")).error);
  ASSERT_FALSE(m.Start(bg, Req(SessionID("ses_child"), "sleep 30")).error);
  auto stop = m.Terminate(bg, kA, "sub1");
  ASSERT_FALSE(stop.error);
  EXPECT_EQ(stop.state.status, standard::kProcessStatusTerminated);
  EXPECT_EQ(stopper.stopped, std::vector<std::string>{"ses_child"});
  for (const auto& s : m.List(SessionID("ses_child")))
    EXPECT_EQ(s.status, standard::kProcessStatusTerminated);
  EXPECT_EQ(m.Read(kA, "sub1", 0, 0)->bytes,
            "stopped: the turn of subagent ses_child was cancelled");
  // Finishing a job that has already ended returns its state and keeps terminated. Only an id
  // never tracked gives nothing.
  auto finished = m.FinishAgent(bg, "sub1", "late");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, standard::kProcessStatusTerminated);
  EXPECT_FALSE(m.FinishAgent(bg, "nope", ""));
  EXPECT_EQ(m.Reconcile(bg, {*finished}).front(), *finished);
}

}  // namespace
}  // namespace oru::platform::process
