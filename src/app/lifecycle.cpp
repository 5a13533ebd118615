#include "app/lifecycle.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <thread>

#include "base/signal.h"

namespace oru::app {

namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A hang-up (the terminal went away) ends the run as a termination does; one that the starter
  // ignores (nohup) stays ignored.
  struct sigaction hangup {};
  if (sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) {
    sigaddset(&set, SIGHUP);
  }
  return set;
}

}  // namespace

std::string SignalError::Error() const { return "received " + base::SignalName(Signal); }

int SignalError::ExitCode() const { return base::SignalExitCode(base::SignalError{Signal}); }

base::Error NewSignalError(int signal) {
  return base::NewSignalError(signal).WithPayload(SignalError{signal});
}

int ExitCodeForCause(const base::Context& ctx) {
  if (auto cause = ctx.Cause()) {
    if (const auto* s = cause->As<SignalError>()) return s->ExitCode();
  }
  return 130;
}

std::pair<base::Context, std::function<void()>> SignalContext(std::ostream& notices) {
  // Blocked here, before other threads exist, they stay blocked in every thread and are taken
  // only by the watcher; a second signal that arrives while the first is handled stays pending.
  sigset_t set = terminationSignals();
  // A window change is read by the terminal program's signalfd. Blocked in every thread from
  // the start, it cannot be taken, and dropped, by a thread that runs with it unblocked.
  sigset_t blocked = set;
  sigaddset(&blocked, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread([set, cancel = cancel, &notices] {
    for (int received = 0;;) {
      siginfo_t info{};
      int sig = sigwaitinfo(&set, &info);
      if (sig < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (++received == 1) {
        notices << "\nReceived " << base::SignalName(sig)
                << ", shutting down gracefully... (Press again to force quit)\n";
        notices.flush();
        cancel.Cancel(NewSignalError(sig));
        continue;
      }
      notices << "\nForced exit.\n";
      notices.flush();
      ::_exit(128 + sig);
    }
  }).detach();
  return {ctx, [cancel = cancel] { cancel(); }};
}

}  // namespace oru::app
