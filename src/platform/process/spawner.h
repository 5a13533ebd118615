// What the process manager needs of the command sandbox: Spawn judges and prepares a command
// without starting it; the Process starts it, waits for it and kills everything it started.
// The sandbox manager binds to Spawner; UnconfinedSpawner runs commands without confinement.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/policy.h"
#include "foundation/standard/sandbox.h"

namespace oru::platform::process {

using ByteSink = foundation::standard::ByteSink;

struct SpawnRequest {
  std::string command;  // the program
  std::vector<std::string> args;
  std::string dir;
  ByteSink stdout_sink;
  ByteSink stderr_sink;
  // What the command asks for, judged against the policy before it starts.
  foundation::standard::RequestedPermissions requested;
};

class Process {
 public:
  virtual ~Process() = default;
  virtual base::Result<void> Start() = 0;
  // Returns once the program has ended and its output has been read to the end; fails for a
  // non-zero exit ("exit status N").
  virtual base::Result<void> Wait() = 0;
  // True when the process was waited for within d.
  virtual bool WaitDone(base::Duration d) = 0;
  // The exit code once waited for (128 plus the signal for a killed one); -1 before.
  virtual int ExitCode() const = 0;
  virtual int PID() const = 0;
  // Kills the process and everything it started.
  virtual base::Result<void> Terminate() = 0;
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  // The process ends with ctx: it is killed when ctx is cancelled.
  virtual base::Result<std::unique_ptr<Process>> Spawn(
      const base::Context& ctx, SpawnRequest request,
      const foundation::standard::ExecutionPolicySnapshot& policy) = 0;
};

// Runs each command in its own process group, in this process's environment, with no
// confinement.
std::unique_ptr<Spawner> NewUnconfinedSpawner();

}  // namespace oru::platform::process
