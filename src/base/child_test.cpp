#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"

namespace oru::base {
namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(StartChild, PipesExitCodesAndSignals) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "read x; echo \"got $x\"; echo err >&2; exit 4"};
  spec.env = CurrentEnvironment();
  spec.pipe_stdin = true;
  auto child = StartChild(spec);
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_EQ(::write((*child)->StdinFd(), "hi\n", 3), 3);
  ::close((*child)->TakeStdin());
  EXPECT_EQ(ReadAll((*child)->StdoutFd()), "got hi\n");
  EXPECT_EQ(ReadAll((*child)->StderrFd()), "err\n");
  ASSERT_TRUE((*child)->Wait(Context::Background()));
  EXPECT_EQ((*child)->ExitCode(), 4);

  spec.argv = {"sleep", "30"};
  spec.pipe_stdin = false;
  auto sleeper = StartChild(spec);
  ASSERT_TRUE(sleeper);
  EXPECT_FALSE((*sleeper)->Exited());
  EXPECT_EQ(::getpgid((*sleeper)->Pid()), (*sleeper)->Pid());  // leads its own group
  (*sleeper)->SignalGroup(SIGKILL);
  ASSERT_TRUE((*sleeper)->Wait(Context::Background()));
  EXPECT_EQ((*sleeper)->Signal(), SIGKILL);
  EXPECT_EQ((*sleeper)->ExitCode(), 128 + SIGKILL);

  spec.argv = {"/no/such/program"};
  EXPECT_TRUE(StartChild(spec).error().Is(ErrProgramNotFound()));
  spec.argv = {"true"};
  spec.dir = "/no/such/folder";
  EXPECT_EQ(StartChild(spec).error().Message(), "chdir /no/such/folder: no such file or directory");
}

TEST(StartChild, OutlivesTheThreadThatAskedForIt) {
  // The death signal follows the forking thread; a caller's short-lived thread must not take
  // the child with it.
  std::unique_ptr<Child> child;
  std::thread([&] {
    ChildSpec spec;
    spec.argv = {"sleep", "30"};
    spec.env = CurrentEnvironment();
    child = std::move(*StartChild(spec));
  }).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(child->Exited());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  EXPECT_FALSE(child->Wait(ctx));  // still running; the wait ends with its context
}

TEST(StartChild, WaitEndsWhenSomethingElseReapsTheChild) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  ChildSpec spec;
  spec.argv = {"true"};
  spec.env = CurrentEnvironment();
  auto child = StartChild(spec);
  ASSERT_TRUE(child) << child.error().Message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  EXPECT_TRUE((*child)->Wait(ctx));
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ((*child)->ExitCode(), -1);  // how it ended is unknown
}

}  // namespace
}  // namespace oru::base
