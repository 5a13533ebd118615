#include "base/signal.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace oru::base {
namespace {

TEST(SignalError, NamesTextAndExitCode) {
  Error err = NewSignalError(SIGINT).Wrap("run");
  EXPECT_EQ(err.Message(), "run: received interrupt");
  ASSERT_NE(err.As<SignalError>(), nullptr);
  EXPECT_EQ(SignalExitCode(*err.As<SignalError>()), 130);
  EXPECT_EQ(NewSignalError(SIGTERM).Message(), "received terminated");
  EXPECT_EQ(SignalExitCode(SignalError{SIGTERM}), 143);
  EXPECT_EQ(SignalExitCode(SignalError{}), 130);
}

}  // namespace
}  // namespace oru::base
