// The cause with which an operating-system signal cancels the process's root context, shared by
// the entry that catches the signal and every front end that turns it into an exit code.
#pragma once

#include <string>

#include "base/error.h"

namespace oru::base {

struct SignalError {
  int signal = 0;  // the operating system's number; 0 when unknown
};

// The signal's name as the platform gives it, lower case: "interrupt", "terminated".
std::string SignalName(int signal);
// "received <name>", carrying SignalError{signal}.
Error NewSignalError(int signal);
// 128 plus the signal's number; 130 without one.
int SignalExitCode(const SignalError& err);
// Whether the signal asks the process to end (a termination or a hang-up), rather than to
// interrupt what it does.
bool IsTerminationSignal(int signal);
// Every signal back at its default action and none blocked, as a freshly started program
// expects them whatever its starter ignored. Safe between fork and exec.
void DefaultSignalsForChild();

}  // namespace oru::base
