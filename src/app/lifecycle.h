// Interrupt and termination: the first signal cancels the process context with a cause that
// names it, the second ends the process at once.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace oru::app {

// The cause of a context ended by a signal; found on the error with As<SignalError>().
struct SignalError {
  int Signal = 0;

  // "received %v": "received interrupt", "received terminated".
  std::string Error() const;
  // 128 plus the signal number; 130 without one.
  int ExitCode() const;
};

// The error form of a SignalError, carrying it and base::SignalError as payloads.
base::Error NewSignalError(int signal);

// The exit code for a context's cause: the SignalError's, else 130.
int ExitCodeForCause(const base::Context& ctx);

// Blocks SIGINT and SIGTERM in the calling thread and starts the one thread that receives them.
// Call it before any other thread starts, so that every thread inherits the mask and no signal
// reaches a thread that would die of it. notices receives the two notices (standard error in
// the program); it must live as long as the process. The stop function cancels with the plain
// cancellation cause and may be called any number of times.
std::pair<base::Context, std::function<void()>> SignalContext(std::ostream& notices);

}  // namespace oru::app
