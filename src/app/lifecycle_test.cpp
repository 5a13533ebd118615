// Signal handling against real signals: the test binary starts itself as a child that installs
// the handling, and the parent signals it.
#include "app/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace oru::app {
namespace {

using ::testing::HasSubstr;

constexpr auto kChildEnv = "ORU_SIGNAL_CHILD";

// The child's side: installs the handling, says it is ready, reports the cause once the context
// ends, then stays until its standard input closes.
TEST(SignalChild, Run) {
  const char* mode = std::getenv(kChildEnv);
  if (mode == nullptr) GTEST_SKIP() << "runs only as the child of SignalTest";
  auto [ctx, stop] = SignalContext(std::cerr);
  if (std::string(mode) == "stop") stop();
  std::cout << "ready" << std::endl;
  if (!ctx.WaitFor(std::chrono::seconds(20))) ::_exit(3);
  std::cout << "cause=" << ctx.Cause()->Message() << " code=" << ExitCodeForCause(ctx)
            << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  ::_exit(0);
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // its standard output
  int err = -1;  // its standard error
};

Child StartChild(const std::string& mode) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setenv(kChildEnv, mode.c_str(), 1);
    const char* argv[] = {"oru_app_test", "--gtest_filter=SignalChild.Run", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  c.in = in[1];
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Reads fd until the text appears or 20 s pass; returns all that was read.
std::string ReadUntil(int fd, const std::string& want) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The exit code, or -1 when the child did not end within 20 s (it is then killed).
int WaitExit(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

struct SignalCase {
  std::string name;
  std::string mode;
  std::vector<int> signals;
  std::string cause;  // the line the child reports after the first signal
  int exit_code;
  bool forced;
};

TEST(SignalTest, FirstSignalCancelsSecondExits) {
  const std::vector<SignalCase> cases = {
      {"one interrupt", "signals", {SIGINT}, "cause=received interrupt code=130", 0, false},
      {"termination first", "signals", {SIGTERM}, "cause=received terminated code=143", 0, false},
      {"interrupt then termination", "signals", {SIGINT, SIGTERM},
       "cause=received interrupt code=130", 143, true},
      {"two interrupts", "signals", {SIGINT, SIGINT}, "cause=received interrupt code=130", 130,
       true},
      {"stop before any signal", "stop", {}, "cause=context canceled code=130", 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Child c = StartChild(tc.mode);
    std::string out = ReadUntil(c.out, "ready\n");
    ASSERT_THAT(out, HasSubstr("ready\n"));
    if (!tc.signals.empty()) ::kill(c.pid, tc.signals[0]);
    if (out.find("code=") == std::string::npos) out += ReadUntil(c.out, "code=");
    EXPECT_THAT(out, HasSubstr(tc.cause));
    for (size_t i = 1; i < tc.signals.size(); i++) ::kill(c.pid, tc.signals[i]);
    // A forced exit must come from the signal, not from the end of the child's input.
    if (!tc.forced) ::close(c.in);
    EXPECT_EQ(WaitExit(c.pid), tc.exit_code);
    if (tc.forced) ::close(c.in);
    std::string err = ReadUntil(c.err, "\x01");  // everything until the pipe closes
    if (!tc.signals.empty()) {
      std::string name = tc.signals[0] == SIGINT ? "interrupt" : "terminated";
      EXPECT_THAT(err, HasSubstr("\nReceived " + name +
                                 ", shutting down gracefully... (Press again to force quit)\n"));
    }
    if (tc.forced) {
      EXPECT_THAT(err, HasSubstr("\nForced exit.\n"));
    } else {
      EXPECT_THAT(err, ::testing::Not(HasSubstr("Forced exit.")));
    }
    ::close(c.out);
    ::close(c.err);
  }
}

}  // namespace
}  // namespace oru::app
