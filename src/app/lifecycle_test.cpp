// Signal handling against real signals: the test binary starts itself as a child that installs
// the handling, and the parent signals it.
#include "app/lifecycle.h"
#include "app/internal/child_test_util.h"
#include "base/signal.h"

#include <signal.h>

#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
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
  // Started as nohup starts it: a hang-up, even one that comes after the set-up, is ignored.
  if (std::string(mode) == "nohup") ::signal(SIGHUP, SIG_IGN);
  auto [ctx, stop] = SignalContext(std::cerr);
  if (std::string(mode) == "stop") stop();
  if (std::string(mode) == "nohup") ::kill(::getpid(), SIGHUP);
  // Threads started later inherit a mask that keeps window changes for the terminal program.
  bool winch_blocked = false;
  std::thread([&] {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    winch_blocked = sigismember(&now, SIGWINCH) == 1;
  }).join();
  std::cout << "winch=" << winch_blocked << "\nready" << std::endl;
  if (!ctx.WaitFor(std::chrono::seconds(20))) ::_exit(3);
  const auto* shared = ctx.Cause()->As<base::SignalError>();
  std::cout << "cause=" << ctx.Cause()->Message() << " code=" << ExitCodeForCause(ctx)
            << " base=" << (shared ? base::SignalExitCode(*shared) : -1) << std::endl;
  testing::WaitForParent();
  ::_exit(0);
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
      {"one interrupt",
       "signals",
       {SIGINT},
       "cause=received interrupt code=130 base=130",
       0,
       false},
      {"termination first",
       "signals",
       {SIGTERM},
       "cause=received terminated code=143 base=143",
       0,
       false},
      {"hang-up first",
       "signals",
       {SIGHUP},
       "cause=received hangup code=129 base=129",
       0,
       false},
      {"hang-up ignored by its starter",
       "nohup",
       {SIGTERM},
       "cause=received terminated code=143 base=143",
       0,
       false},
      {"interrupt then termination",
       "signals",
       {SIGINT, SIGTERM},
       "cause=received interrupt code=130 base=130",
       143,
       true},
      {"two interrupts",
       "signals",
       {SIGINT, SIGINT},
       "cause=received interrupt code=130 base=130",
       130,
       true},
      {"stop before any signal", "stop", {}, "cause=context canceled code=130 base=-1", 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::Child c = testing::StartSelf("SignalChild.Run", kChildEnv, tc.mode);
    std::string out = testing::ReadUntil(c.out, "ready\n");
    ASSERT_THAT(out, HasSubstr("ready\n"));
    EXPECT_THAT(out, HasSubstr("winch=1\n"));
    if (!tc.signals.empty()) ::kill(c.pid, tc.signals[0]);
    if (out.find("base=") == std::string::npos) out += testing::ReadUntil(c.out, "base=");
    EXPECT_THAT(out, HasSubstr(tc.cause));
    for (size_t i = 1; i < tc.signals.size(); i++) ::kill(c.pid, tc.signals[i]);
    // A forced exit must come from the signal, not from the end of the child's input.
    if (!tc.forced) ::close(std::exchange(c.in, -1));
    EXPECT_EQ(testing::WaitExit(c.pid), tc.exit_code);
    if (tc.forced) ::close(std::exchange(c.in, -1));
    std::string err = testing::ReadUntil(c.err, "\x01");  // everything until the pipe closes
    if (!tc.signals.empty()) {
      std::string name = base::SignalName(tc.signals[0]);
      EXPECT_THAT(err, HasSubstr("\nReceived " + name +
                                 ", shutting down gracefully... (Press again to force quit)\n"));
    }
    if (tc.forced) {
      EXPECT_THAT(err, HasSubstr("\nForced exit.\n"));
    } else {
      EXPECT_THAT(err, ::testing::Not(HasSubstr("Forced exit.")));
    }
    testing::CloseChild(c);
  }
}

}  // namespace
}  // namespace oru::app
