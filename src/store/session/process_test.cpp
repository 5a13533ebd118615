// Real processes on one data folder: a writer killed with SIGKILL at random points, and a second
// process that may read a session another process is driving but not drive it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "store/session/manager.h"
#include "store/session/test_util.h"

namespace oru::store::session {
namespace {

namespace standard = foundation::standard;
using nlohmann::json;
using testing::Event;
using testing::Json;

constexpr const char* kDirEnv = "ORU_SESSION_CHILD_DIR";
constexpr const char* kIDEnv = "ORU_SESSION_CHILD_ID";
constexpr const char* kFdEnv = "ORU_SESSION_CHILD_FD";

// Runs one disabled test of this binary in a child process, with the data folder, session id
// and the write end of a pipe in its environment. Returns the pid and the read end.
std::pair<pid_t, int> SpawnChild(const std::string& test, const std::string& dir,
                                 const std::string& id) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  std::vector<std::string> env_strings = {std::string(kDirEnv) + "=" + dir,
                                          std::string(kIDEnv) + "=" + id,
                                          std::string(kFdEnv) + "=" + std::to_string(fds[1])};
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {exe.data(), filter.data(),
                             const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Everything the child wrote, up to its end.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Reads whole lines until n of them arrived (or the pipe ended).
std::string ReadLines(int fd, int n) {
  std::string out;
  char c;
  int lines = 0;
  while (lines < n && ::read(fd, &c, 1) == 1) {
    out.push_back(c);
    if (c == '\n') ++lines;
  }
  return out;
}

void Report(int fd, const std::string& line) {
  std::string text = line + "\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

struct ChildEnv {
  std::string dir;
  standard::SessionID id;
  int fd = -1;
};

std::optional<ChildEnv> FromEnvironment() {
  const char* dir = ::getenv(kDirEnv);
  const char* id = ::getenv(kIDEnv);
  const char* fd = ::getenv(kFdEnv);
  if (!dir || !id || !fd) return std::nullopt;
  return ChildEnv{dir, standard::SessionID(id), std::atoi(fd)};
}

// The child's own store and a read handle of the session (empty when opening failed).
std::pair<testing::Store, HandlePtr> OpenReader(const ChildEnv& env) {
  auto store = testing::OpenStore(env.dir);
  if (!store.manager) return {std::move(store), nullptr};
  auto reader = store.manager->OpenSessionRead(env.id);
  HandlePtr handle = reader ? *reader : nullptr;
  return {std::move(store), std::move(handle)};
}

// The child writer: opens the session (repairing what an earlier child left), takes its writer
// lock, and appends turns until it is killed, reporting "seq id" after each returned append.
TEST(ProcessChild, DISABLED_AppendUntilKilled) {
  auto env = FromEnvironment();
  if (!env) GTEST_SKIP() << "runs only as a child process";
  auto store = testing::OpenStore(env->dir);
  ASSERT_TRUE(store.manager);
  auto ctx = base::Context::Background();
  auto handle = store.manager->OpenSession(env->id);
  ASSERT_TRUE(handle) << handle.error().Message();
  auto h = *handle;
  auto lock = store.manager->AcquireSessionLock(env->id);
  ASSERT_TRUE(lock && lock->acquired);
  auto append = [&](standard::EventEnvelope e) {
    e.session_id = env->id;
    auto committed = h->AppendCommittedEvent(ctx, std::move(e));
    ASSERT_TRUE(committed) << committed.error().Message();
    Report(env->fd, fmt::format("{} {}", committed->seq, committed->id.String()));
  };
  for (int turn = 0;; ++turn) {
    std::string turn_id = fmt::format("turn-{}-{}", ::getpid(), turn);
    auto started = Event("turn_started", Json({{"original_request", "work"}}));
    started.turn_id = standard::TurnID(turn_id);
    append(started);
    for (int step = 0; step < 3; ++step) {
      json node = {{"id", generateID("node_")},
                   {"parent", h->ActiveBranch().head.String()},
                   {"turn_id", turn_id},
                   {"type", step == 0 ? "user_message" : "assistant_message"}};
      append(Event("node_created", Json(node)));
      append(Event("tool_execution_started", Json({{"execution_id", fmt::format("x{}", step)}})));
    }
    append(Event("turn_completed"));
  }
}

class ProcessTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data_ = root_ + "/data";
    auto store = testing::OpenStore(data_);
    ASSERT_TRUE(store.manager);
    auto h = store.manager->CreateSession(base::Context::Background(), "shared");
    ASSERT_TRUE(h);
    id_ = (*h)->ID();
  }

  std::string data_;
  standard::SessionID id_;
};

TEST_F(ProcessTest, WriterKilledAtRandomPointsLeavesAGapFreeLog) {
  std::random_device rd;
  unsigned seed = rd();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::map<uint64_t, std::string> returned;  // seq -> event id, over all children
  for (int round = 0; round < 6; ++round) {
    auto [pid, fd] = SpawnChild("ProcessChild.DISABLED_AppendUntilKilled", data_, id_.String());
    int wait_for = std::uniform_int_distribution<int>(1, 120)(rng);
    std::string early = ReadLines(fd, wait_for);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << early;
    std::istringstream lines(early + ReadAll(fd));
    uint64_t seq;
    std::string event_id;
    int reported = 0;
    while (lines >> seq >> event_id) {
      auto [it, fresh] = returned.emplace(seq, event_id);
      EXPECT_TRUE(fresh || it->second == event_id) << "sequence " << seq << " reused";
      ++reported;
    }
    ASSERT_GE(reported, wait_for) << "round " << round;

    auto store = testing::OpenStore(data_);
    ASSERT_TRUE(store.manager);
    auto reader = store.manager->OpenSessionRead(id_);
    ASSERT_TRUE(reader) << "round " << round << ": " << reader.error().Message();
    auto log = *(*reader)->EventsAfter(0);
    std::map<uint64_t, std::string> stored;
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].seq, i + 1) << "the log has a gap";
      stored[log[i].seq] = log[i].id.String();
    }
    for (const auto& [s, e] : returned) {
      auto it = stored.find(s);
      ASSERT_NE(it, stored.end()) << "returned append " << s << " is missing";
      EXPECT_EQ(it->second, e);
    }
    // The writer open repairs a turn the killed child left running.
    auto writer = store.manager->OpenSession(id_);
    ASSERT_TRUE(writer) << writer.error().Message();
    EXPECT_NE((*writer)->RuntimeProjection().turn_status, standard::kTurnRunning);
    EXPECT_EQ((*writer)->SeqCounter(), *store.manager->LastSeq(base::Context::Background(), id_));
    auto repaired = *(*writer)->EventsAfter(0);
    for (const auto& e : repaired) returned.emplace(e.seq, e.id.String());
  }
}

// The second process: reads the session, is refused its writer lock, and opening a writer
// there does not "recover" the live turn of the first process.
TEST(ProcessChild, DISABLED_SecondProcess) {
  auto env = FromEnvironment();
  if (!env) GTEST_SKIP() << "runs only as a child process";
  auto [store, reader] = OpenReader(*env);
  ASSERT_TRUE(reader);
  auto p = reader->RuntimeProjection();
  Report(env->fd, fmt::format("read {} {}", p.turn_status.String(), p.last_durable_seq));
  auto lock = store.manager->AcquireSessionLock(env->id);
  ASSERT_TRUE(lock);
  Report(env->fd, lock->acquired ? "lock acquired" : "lock refused");
  if (lock->acquired) lock->release();
  auto writer = store.manager->OpenSession(env->id);
  ASSERT_TRUE(writer);
  Report(env->fd, fmt::format("writer {} {}", (*writer)->RuntimeProjection().turn_status.String(),
                              (*writer)->SeqCounter()));
}

TEST_F(ProcessTest, SecondProcessMayReadButNotDrive) {
  auto store = testing::OpenStore(data_);
  auto ctx = base::Context::Background();
  auto h = *store.manager->OpenSession(id_);
  auto lock = store.manager->AcquireSessionLock(id_);
  ASSERT_TRUE(lock && lock->acquired);
  auto started = Event("turn_started");
  started.session_id = id_;
  started.turn_id = standard::TurnID("turn-a");
  ASSERT_TRUE(h->AppendEvent(ctx, started));

  auto [pid, fd] = SpawnChild("ProcessChild.DISABLED_SecondProcess", data_, id_.String());
  std::string out = ReadAll(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out, "read running 3\nlock refused\nwriter running 3\n");

  // The first process goes on numbering without a gap.
  auto next = h->AppendCommittedEvent(ctx, [&] {
    auto e = Event("turn_completed");
    e.session_id = id_;
    return e;
  }());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 4u);

  // Once the lock is free the other process may take it.
  lock->release();
  auto [pid2, fd2] = SpawnChild("ProcessChild.DISABLED_SecondProcess", data_, id_.String());
  out = ReadAll(fd2);
  ::waitpid(pid2, &status, 0);
  EXPECT_EQ(out, "read completed 4\nlock acquired\nwriter completed 4\n");
}

// Holds the session open (a read handle, between turns) until it is killed.
TEST(ProcessChild, DISABLED_HoldOpen) {
  auto env = FromEnvironment();
  if (!env) GTEST_SKIP() << "runs only as a child process";
  auto [store, reader] = OpenReader(*env);
  ASSERT_TRUE(reader);
  Report(env->fd, "open");
  for (;;) ::pause();
}

TEST_F(ProcessTest, RetentionLeavesASessionOpenInAnotherProcess) {
  using namespace std::chrono_literals;
  auto store = testing::OpenStore(data_);
  auto ctx = base::Context::Background();
  auto age = [&] {
    ASSERT_TRUE(store.db->DB().Exec(ctx, "UPDATE sessions SET updated_at = ? WHERE id = ?",
                                    {base::Now() - 1000h, id_}));
  };
  database::RetentionPolicy policy;
  policy.MaxAge = 24h;
  policy.SessionsInUse = store.manager.get();

  auto [pid, fd] = SpawnChild("ProcessChild.DISABLED_HoldOpen", data_, id_.String());
  ASSERT_EQ(ReadLines(fd, 1), "open\n");
  age();
  auto kept = store.db->Prune(ctx, policy);
  ASSERT_FALSE(kept.error) << kept.error->Message();
  EXPECT_EQ(kept.report.SessionsDeleted, 0);
  EXPECT_TRUE(*store.manager->SessionExists(ctx, id_));

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  auto pruned = store.db->Prune(ctx, policy);
  ASSERT_FALSE(pruned.error) << pruned.error->Message();
  EXPECT_EQ(pruned.report.SessionsDeleted, 1);
  EXPECT_FALSE(*store.manager->SessionExists(ctx, id_));
  EXPECT_FALSE(store.manager->OpenSessionRead(id_)) << "a deleted session does not open";
}

}  // namespace
}  // namespace oru::store::session
