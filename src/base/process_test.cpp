#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testkit/env_guard.h"
#include "testkit/temp_dir.h"

namespace oru::base {
namespace {

const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

ProcessSpec Spec(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  return spec;
}

ProcessResult MustRun(const ProcessSpec& spec, const Context& ctx = Bg()) {
  auto r = RunProcess(ctx, spec);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : ProcessResult{};
}

// True once the process is gone or only a zombie.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool EndsWithin(pid_t pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!Ended(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::usleep(20000);
  }
  return true;
}

void WriteExecutable(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

TEST(RunProcess, PassesArgumentsLiterallyAndOnlyTheGivenEnvironment) {
  testkit::EnvGuard env;
  env.Set("ORU_PROCESS_TEST_SECRET", "leaked");
  auto res = MustRun(Spec({"printf", "%s|", "a b", "$(echo injected)", "; touch x", "`id`", "*"}));
  EXPECT_EQ(res.out, "a b|$(echo injected)|; touch x|`id`|*|");

  ProcessSpec spec = Spec({"env"});
  spec.env = {{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}};
  EXPECT_EQ(MustRun(spec).out, "PATH=/usr/bin:/bin\nONLY=this\n");

  auto merged = OverrideEnvironment({{"A", "1"}, {"B", "2"}, {"A", "3"}}, {{"A", "x"}, {"C", "y"}});
  EXPECT_EQ(merged, (Environment{{"A", "x"}, {"B", "2"}, {"C", "y"}}));
  EXPECT_EQ(LookupEnvironment(CurrentEnvironment(), "ORU_PROCESS_TEST_SECRET"), "leaked");
}

TEST(RunProcess, FolderInputAndStreams) {
  testkit::TempDir dir;
  ProcessSpec spec = Spec({"sh", "-c", "pwd; cat; echo err >&2; exit 3"});
  spec.dir = dir.Path().string();
  spec.stdin_data = "from stdin\n";
  auto res = MustRun(spec);
  EXPECT_EQ(res.out, dir.Path().string() + "\nfrom stdin\n");
  EXPECT_EQ(res.err, "err\n");
  EXPECT_EQ(res.exit_code, 3);
  ASSERT_TRUE(res.ExitError());
  EXPECT_EQ(res.ExitError()->Message(), "exit status 3");

  spec.merge_stderr = true;
  res = MustRun(spec);
  EXPECT_EQ(res.out, dir.Path().string() + "\nfrom stdin\nerr\n");
  EXPECT_EQ(res.err, "");
}

TEST(RunProcess, CapsOutputButCountsAndStreamsEverything) {
  ProcessSpec spec = Spec({"cat"});
  spec.stdin_data = std::string(3 << 20, 'x');  // larger than a pipe holds
  spec.stdout_cap = 1000;
  uint64_t seen = 0;
  spec.on_stdout = [&](std::string_view chunk) { seen += chunk.size(); };
  auto res = MustRun(spec);
  EXPECT_EQ(res.out.size(), 1000u);
  EXPECT_EQ(res.out_bytes, 3u << 20);
  EXPECT_EQ(seen, 3u << 20);
  EXPECT_TRUE(res.Success());

  // A program that never reads its input neither blocks the run nor kills this process.
  spec = Spec({"true"});
  spec.stdin_data = std::string(3 << 20, 'x');
  EXPECT_TRUE(MustRun(spec).Success());
}

TEST(RunProcess, StartFailures) {
  auto missing = RunProcess(Bg(), Spec({"oru-no-such-program-xyz"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrProgramNotFound()));
  EXPECT_EQ(missing.error().Message(),
            "exec: \"oru-no-such-program-xyz\": executable file not found in $PATH");

  ProcessSpec spec = Spec({"true"});
  spec.dir = "/nonexistent-oru-dir";
  auto nodir = RunProcess(Bg(), spec);
  ASSERT_FALSE(nodir);
  EXPECT_EQ(nodir.error().Message(), "chdir /nonexistent-oru-dir: no such file or directory");

  auto [ctx, cancel] = WithCancel(Bg());
  cancel();
  EXPECT_FALSE(RunProcess(ctx, Spec({"true"})));
}

TEST(LookPath, SkipsEmptyAndRelativeEntries) {
  testkit::TempDir near, far;
  WriteExecutable(near.Path() / "oru-probe", "#!/bin/sh\n");
  WriteExecutable(far.Path() / "oru-probe", "#!/bin/sh\n");
  std::ofstream(far.Path() / "oru-plain") << "not executable";
  const std::string relative =
      std::filesystem::relative(near.Path(), std::filesystem::current_path()).string();
  ASSERT_NE(relative.front(), '/');

  auto found = LookPath("oru-probe", ":" + relative + "::" + far.Path().string());
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, (far.Path() / "oru-probe").string());
  EXPECT_FALSE(LookPath("oru-probe", relative));
  EXPECT_FALSE(LookPath("oru-plain", far.Path().string()));
  EXPECT_EQ(LookPath((near.Path() / "oru-probe").string(), ""),
            (near.Path() / "oru-probe").string());
}

TEST(RunProcess, ReportsTheSignalThatEndedIt) {
  auto res = MustRun(Spec({"sh", "-c", "kill -KILL $$"}));
  EXPECT_EQ(res.signal, SIGKILL);
  EXPECT_EQ(res.exit_code, -1);
  ASSERT_TRUE(res.ExitError());
  EXPECT_EQ(res.ExitError()->Message(), "signal: killed");
}

TEST(RunProcess, CancelKillsTheWholeGroup) {
  auto [ctx, cancel] = WithCancel(Bg());
  ProcessSpec spec = Spec({"sh", "-c", "sleep 60 & echo $!; sleep 60"});
  spec.on_stdout = [&](std::string_view) { cancel(); };
  auto res = MustRun(spec, ctx);
  EXPECT_TRUE(res.cancelled);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.signal, SIGTERM);
  pid_t grandchild = static_cast<pid_t>(std::stol(res.out));
  EXPECT_TRUE(EndsWithin(grandchild, std::chrono::seconds(10)));
}

TEST(RunProcess, TimeOutEscalatesToSigkill) {
  ProcessSpec spec = Spec({"sh", "-c", "trap '' TERM; sleep 60 & echo $!; wait"});
  spec.timeout = std::chrono::milliseconds(100);
  spec.kill_grace = std::chrono::milliseconds(100);
  auto res = MustRun(spec);
  EXPECT_TRUE(res.timed_out);
  EXPECT_EQ(res.signal, SIGKILL);
  pid_t grandchild = static_cast<pid_t>(std::stol(res.out));
  EXPECT_TRUE(EndsWithin(grandchild, std::chrono::seconds(10)));
}

TEST(RunProcess, LeftoversAreKilledAndNotWaitedFor) {
  auto res = MustRun(Spec({"sh", "-c", "sleep 60 & echo $!"}));
  EXPECT_TRUE(res.Success());
  pid_t background = static_cast<pid_t>(std::stol(res.out));
  EXPECT_TRUE(EndsWithin(background, std::chrono::seconds(10)));

  // With a drain time, output written after the program ended by what it started still counts.
  ProcessSpec spec = Spec({"sh", "-c", "(sleep 0.2; echo late) & echo early"});
  spec.drain_after_exit = std::chrono::seconds(20);
  EXPECT_EQ(MustRun(spec).out, "early\nlate\n");

  // Left alone on request after a clean end, but not when the run is stopped.
  ProcessSpec leave = Spec({"sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $!"});
  leave.leave_group = true;
  auto kept = MustRun(leave);
  pid_t server = static_cast<pid_t>(std::stol(kept.out));
  ::usleep(200000);
  EXPECT_FALSE(Ended(server));
  ::kill(server, SIGKILL);
  leave.argv = {"sh", "-c", "sleep 60 & echo $!; sleep 60"};
  leave.timeout = std::chrono::milliseconds(200);
  auto stopped = MustRun(leave);
  EXPECT_TRUE(stopped.timed_out);
  EXPECT_TRUE(EndsWithin(static_cast<pid_t>(std::stol(stopped.out)), std::chrono::seconds(10)));
}

TEST(RunProcess, EndsWhenSomethingElseReapsTheChild) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  auto res = RunProcess(Bg(), Spec({"sh", "-c", "echo done"}));
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->out, "done\n");
  EXPECT_FALSE(res->Success());
}

TEST(RunProcess, ChildDiesWithTheProcessThatStartedIt) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ::close(p[0]);
    ProcessSpec spec = Spec({"sh", "-c", "echo $$; exec sleep 60"});
    spec.on_stdout = [&](std::string_view chunk) {
      [[maybe_unused]] auto n = ::write(p[1], chunk.data(), chunk.size());
    };
    (void)RunProcess(Context::Background(), spec);
    ::_exit(0);
  }
  ::close(p[1]);
  char buf[32] = {};
  ssize_t n = ::read(p[0], buf, sizeof buf - 1);
  ::close(p[0]);
  ASSERT_GT(n, 0);
  pid_t child = static_cast<pid_t>(std::stol(buf));
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  EXPECT_TRUE(EndsWithin(child, std::chrono::seconds(10)));
  ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace oru::base

namespace oru::base {
namespace {

TEST(RunProcess, ChildIsNotTiedToTheCallingThread) {
  // The death signal follows the thread that forked the child. The caller's thread ends here
  // at once, with nothing unwound, and must not take the running child along.
  std::atomic<int> pid{0};
  std::thread([&] {
    ProcessSpec spec = Spec({"sleep", "30"});
    spec.on_started = [&](int started) {
      pid = started;
      ::syscall(SYS_exit, 0);
    };
    (void)RunProcess(Context::Background(), spec);
  }).detach();
  for (int i = 0; i < 500 && pid == 0; ++i) ::usleep(20000);
  ASSERT_NE(pid, 0);
  ::usleep(300000);
  EXPECT_FALSE(Ended(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(RunProcess, KeepsGivenDescriptorsAndReportsTheStart) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", fmt::format("echo hi >&{}", p[1])};
  spec.keep_fds = {p[1]};
  int started = 0;
  spec.on_started = [&](int pid) {
    started = pid;
    ::close(p[1]);
  };
  auto res = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(res);
  EXPECT_GT(started, 0);
  char buf[8] = {};
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "hi\n");
  ::close(p[0]);
}

// The program starts inside the given cgroup, and does not start at all when it cannot enter it.
TEST(RunProcess, EntersTheCgroupBeforeItRuns) {
  int bad = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(bad, 0);
  ProcessSpec refused = Spec({"/bin/true"});
  refused.cgroup_fd = bad;
  auto r = RunProcess(Bg(), refused);
  ::close(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "start /bin/true: bad file descriptor");

  const std::string dir = fmt::format("/sys/fs/cgroup/pids/oru-test-{}", ::getpid());
  if (::mkdir(dir.c_str(), 0700) != 0) GTEST_SKIP() << "no writable v1 pids cgroup here";
  int join = ::open((dir + "/tasks").c_str(), O_WRONLY | O_CLOEXEC);
  ProcessSpec spec = Spec({"cat", "/proc/self/cgroup"});
  spec.cgroup_fd = join;
  auto res = MustRun(spec);
  ::close(join);
  ::rmdir(dir.c_str());
  EXPECT_NE(res.out.find("pids:/oru-test-"), std::string::npos) << res.out;
}

}  // namespace
}  // namespace oru::base
