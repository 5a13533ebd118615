// One judged and prepared command: forked by the process-wide launcher thread (so death signals
// tied to it fire only when oru dies), watched by a thread of its own (or by the caller, for
// Run), waited for, killed with everything it started, and finished once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "foundation/standard/policy.h"
#include "foundation/standard/sandbox.h"

namespace oru::platform::sandbox {

using foundation::standard::ExecRequest;
using foundation::standard::ExecutionPolicySnapshot;
using foundation::standard::SandboxType;

// What a backend turns a request into.
struct PreparedCommand {
  SandboxType type;
  std::vector<std::string> argv;
  std::vector<int> keep_fds;
  // The pids cgroup the program enters before it execs (base::ProcessSpec::cgroup_fd).
  int cgroup_fd = -1;
  // Runs on the start thread once the program is running; a failure kills it.
  std::function<base::Result<void>(int pid)> after_start;
  // Ends the command and everything it started.
  std::function<base::Result<void>(int pid)> terminate;
  std::function<void()> cleanup;
  bool network_namespace = false;
};

class SandboxManagerImpl;

class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  base::Result<void> Start();
  // The run's error: a non-zero exit ("exit status N"), a start failure, or the set-up error.
  base::Result<void> Wait();
  base::Result<void> Run();
  int ExitCode() const;
  int PID() const { return pid_.load(); }
  bool Done() const { return done_.load(); }
  base::Result<void> Terminate();
  const SandboxType& Type() const { return prepared_.type; }
  bool TimedOut() const;
  bool Cancelled() const;
  base::TimePoint Started() const { return started_; }

 private:
  friend class SandboxManagerImpl;
  Process(base::Context ctx, PreparedCommand prepared, base::ProcessSpec spec, ExecRequest req,
          ExecutionPolicySnapshot policy, std::weak_ptr<SandboxManagerImpl> manager);
  // The program is running: the backend's last steps, a failed one ending it.
  void onStarted(int pid);
  void finish();

  base::Context ctx_;
  PreparedCommand prepared_;
  base::ProcessSpec spec_;
  ExecRequest request_;
  ExecutionPolicySnapshot policy_;
  std::weak_ptr<SandboxManagerImpl> manager_;
  base::TimePoint started_;

  std::mutex mu_;
  std::condition_variable done_cv_;  // Run on the caller's thread has ended
  std::thread runner_;
  std::atomic<int> pid_{0};
  std::atomic<bool> done_{false};
  std::optional<base::Result<base::ProcessResult>> result_;
  std::optional<base::Error> setup_error_;
  std::once_flag finish_once_;
  bool started_thread_ = false;
  bool joined_ = false;
  bool in_caller_ = false;
};

}  // namespace oru::platform::sandbox
