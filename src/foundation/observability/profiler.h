// An optional profiling endpoint on the loopback interface, switched on by ORU_PROFILE alone:
// CPU profiles (pprof format, through gperftools), heap profiles when the program runs on
// tcmalloc, the thread list, the command line and symbol lookup.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace oru::foundation::observability {

class Profiler {
 public:
  // The absent profiler: Addr is empty and Stop does nothing.
  Profiler() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // The address actually bound, host:port.
  std::string Addr() const;
  // Stops sampling and shuts the server down within ctx; runs once, later calls return the
  // first result.
  base::Result<void> Stop(const base::Context& ctx) const;

  struct State;

 private:
  friend base::Result<Profiler> Start(std::string_view address);
  explicit Profiler(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// ORU_PROFILE, trimmed and lower-cased, is "1", "on", "yes" or "true".
bool Enabled();
// ORU_PROFILE_ADDR, trimmed.
std::string AddrFromEnv();
// The absent profiler when not Enabled; else Start(AddrFromEnv()).
base::Result<Profiler> StartFromEnv();
// Listens on address (blank: "127.0.0.1:6060"), which must resolve to a loopback IP.
base::Result<Profiler> Start(std::string_view address);

}  // namespace oru::foundation::observability
