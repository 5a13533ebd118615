/*
 * Runs small shell and system commands through RunProcess and checks what it captured and
 * reported. The first tests cover arguments, environment, exit status and output limits. The last
 * two start a background sleep that prints its process id, and use Ended and EndsWithin to see
 * through /proc whether it outlived the run.
 */
#include "platform/gitworktree/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/gitworktree/test_util.h"

namespace oru::platform::gitworktree::internal {
namespace {

using testing::Bg;

TEST(RunProcess, PassesArgumentsLiterallyWithoutAShell) {
  ProcessSpec spec;
  spec.argv = {"printf", "%s|", "a b", "$(echo injected)", "; touch x", "`id`"};
  ProcessResult res = RunProcess(Bg(), spec);
  ASSERT_FALSE(res.error) << res.error->Message();
  // printf repeats its format for each further argument, so every one that arrived whole ends in
  // one bar.
  EXPECT_EQ(res.out, "a b|$(echo injected)|; touch x|`id`|");
}

TEST(RunProcess, RunsInTheFolderWithOverridingEnvironment) {
  testkit::EnvGuard env;
  env.Set("LC_ALL", "fr_FR.UTF-8");
  testkit::TempDir dir;
  ProcessSpec spec;
  // The count of LC_ALL lines shows that the inherited value was replaced and not merely followed
  // by a second one.
  spec.argv = {"sh", "-c", "pwd; echo \"$LC_ALL\"; env | grep -c '^LC_ALL='"};
  spec.dir = dir.Path().string();
  spec.env = {{"LC_ALL", "C"}};
  ProcessResult res = RunProcess(Bg(), spec);
  ASSERT_FALSE(res.error) << res.error->Message();
  EXPECT_EQ(res.out, dir.Path().string() + "\nC\n1\n");
}

TEST(RunProcess, ReportsExitStatusAndKeepsStreamsApart) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"};
  ProcessResult res = RunProcess(Bg(), spec);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->Message(), "exit status 3");
  EXPECT_EQ(res.exit_code, 3);
  EXPECT_EQ(res.out, "out\n");
  EXPECT_EQ(res.err, "err\n");

  spec.merge_stderr = true;
  res = RunProcess(Bg(), spec);
  // Both descriptors lead to one pipe, so the order of writing is kept.
  EXPECT_EQ(res.out, "out\nerr\n");
  EXPECT_EQ(res.err, "");
}

TEST(RunProcess, KeepsOnlyTheCapButCountsEverything) {
  ProcessSpec spec;
  // More than one 65536-byte read can hold, so the limit has to work across several reads.
  spec.argv = {"head", "-c", "300000", "/dev/zero"};
  spec.keep_stdout = 1000;
  ProcessResult res = RunProcess(Bg(), spec);
  ASSERT_FALSE(res.error) << res.error->Message();
  EXPECT_EQ(res.out.size(), 1000u);
  EXPECT_EQ(res.out_bytes, 300000u);
}

TEST(RunProcess, MissingProgramIsNotFoundAndNothingStarts) {
  ProcessSpec spec;
  spec.argv = {"oru-no-such-program-xyz"};
  ProcessResult res = RunProcess(Bg(), spec);
  EXPECT_TRUE(res.not_found);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->Message(),
            "exec: \"oru-no-such-program-xyz\": executable file not found in $PATH");
}

// True once the process is gone or only a zombie.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The line reads "123 (sleep) Z ...", with the state two places after the bracket. The name may
  // itself hold a bracket, hence the search from the end.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Polls every 20 ms, since a killed process does not vanish at the moment the signal is sent.
bool EndsWithin(pid_t pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!Ended(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::usleep(20000);
  }
  return true;
}

TEST(RunProcess, ContextEndKillsTheProcessGroup) {
  ProcessSpec spec;
  // The shell waits for its child, so only the time-out can end this run early; the id is printed
  // first and survives in res.out.
  spec.argv = {"sh", "-c", "sleep 60 & echo $!; wait"};
  auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::milliseconds(200));
  ProcessResult res = RunProcess(ctx, spec);
  ASSERT_TRUE(ctx.Err());
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->Message(), "signal: killed");
  pid_t grandchild = static_cast<pid_t>(std::stol(res.out));
  EXPECT_TRUE(EndsWithin(grandchild, std::chrono::seconds(10)));
  ::kill(grandchild, SIGKILL);
}

TEST(RunProcess, DoesNotWaitForChildrenThatKeepTheOutputOpen) {
  ProcessSpec spec;
  // The sleep inherits standard output and holds the pipe open for 60 seconds, so waiting for the
  // end of the stream would stall the run.
  spec.argv = {"sh", "-c", "sleep 60 & echo $!"};
  ProcessResult res = RunProcess(Bg(), spec);
  ASSERT_FALSE(res.error) << res.error->Message();
  pid_t background = static_cast<pid_t>(std::stol(res.out));
  // Still running: the run ended with the shell, not with the pipe.
  EXPECT_FALSE(Ended(background));
  ::kill(background, SIGKILL);
}

}  // namespace
}  // namespace oru::platform::gitworktree::internal
