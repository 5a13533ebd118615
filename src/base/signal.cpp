#include "base/signal.h"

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

}  // namespace oru::base
