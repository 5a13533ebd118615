#include "base/signal.h"

#include <signal.h>
#include <string.h>

#include <fmt/format.h>

#include "base/ascii.h"

namespace oru::base {

std::string SignalName(int signal) {
  const char* name = signal > 0 ? ::sigdescr_np(signal) : nullptr;
  if (name == nullptr) return fmt::format("signal {}", signal);
  return ascii::Lower(name);
}

Error NewSignalError(int signal) {
  return Error::New(fmt::format("received {}", SignalName(signal)))
      .WithPayload(SignalError{signal});
}

int SignalExitCode(const SignalError& err) { return err.signal > 0 ? 128 + err.signal : 130; }

bool IsTerminationSignal(int signal) { return signal == SIGTERM || signal == SIGHUP; }

void DefaultSignalsForChild() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace oru::base
