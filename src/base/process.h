// Child processes: started from an argument list (a shell only when the caller runs one as its
// program), with an explicit environment, in their own process group, with capped output, and
// killed with the whole group when their context ends or their time-out passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace oru::base {

// Name/value pairs, in order.
using Environment = std::vector<std::pair<std::string, std::string>>;

// This process's environment.
Environment CurrentEnvironment();
// env with each override replacing the entry of that name, or added at the end.
Environment OverrideEnvironment(Environment env, const Environment& overrides);
// The value of name in env, if any.
std::optional<std::string> LookupEnvironment(const Environment& env, std::string_view name);

// "executable file not found in $PATH"
const Error& ErrProgramNotFound();

// The program's path: name itself when it holds a "/" and is an executable file, else the
// first executable regular file of that name in an absolute folder of path_list (this process's
// PATH when not given). Empty and relative entries are skipped: they would find programs in
// whatever folder is current. Fails with "exec: "name": executable file not found in $PATH",
// which Is ErrProgramNotFound.
Result<std::string> LookPath(std::string_view name,
                             std::optional<std::string_view> path_list = std::nullopt);

// Sees every byte of a stream as it arrives, also bytes beyond the cap.
using OutputSink = std::function<void(std::string_view)>;

struct ProcessSpec {
  // argv[0] goes through LookPath.
  std::vector<std::string> argv;
  // Working folder; empty means this process's.
  std::string dir;
  // The child's whole environment; nothing else is inherited.
  Environment env;
  // Written to standard input, which is then closed; standard input is /dev/null when empty.
  std::string stdin_data;
  // Standard error goes into the standard-output stream, in the order written.
  bool merge_stderr = false;
  // Bytes kept of each stream; further bytes are counted and dropped.
  size_t stdout_cap = SIZE_MAX;
  size_t stderr_cap = SIZE_MAX;
  OutputSink on_stdout;
  OutputSink on_stderr;
  // Zero means no limit beyond the context.
  Duration timeout = Duration::zero();
  // Between SIGTERM and SIGKILL to the group when the run is stopped.
  Duration kill_grace = std::chrono::milliseconds(500);
  // How long the output is still read after the program ended, for children of it that hold
  // the pipes; then whatever is left in the group is killed.
  Duration drain_after_exit = Duration::zero();
  // What the program leaves running in its group after a clean end is left alone: clipboard
  // programs serve the selection from a child of their own. A stopped run still kills the group.
  bool leave_group = false;
  // Open descriptors (above 2) the program inherits under their own numbers.
  std::vector<int> keep_fds;
  // A cgroup's thread or process list, open for writing: the child enters it before it execs,
  // so everything it starts is counted there from the start. Moving itself spares the kernel
  // the process-wide lock that placing another process takes.
  int cgroup_fd = -1;
  // Called on the running thread once the program has started (its pid; it leads its own
  // process group), before any output is read.
  std::function<void(int pid)> on_started;
};

struct ProcessResult {
  std::string out;
  uint64_t out_bytes = 0;  // all bytes written, also those dropped
  std::string err;
  uint64_t err_bytes = 0;
  // The exit code, or -1 when a signal ended the program.
  int exit_code = -1;
  // The signal that ended the program, or 0.
  int signal = 0;
  // Why the run was stopped, if it was.
  bool timed_out = false;
  bool cancelled = false;
  Duration elapsed = Duration::zero();

  bool Success() const { return exit_code == 0; }
  // "exit status N" or "signal: killed"; none for a clean exit.
  std::optional<Error> ExitError() const;
};

// Runs the program to its end. Fails only when it could not be started (not found, a missing
// working folder, exec refused); how it ended is in the result.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec);

// A child started without waiting for it. It leads its own process group (or session, with a
// terminal), and its end is watched and its leader signalled through a pidfd. Every child of
// this process, also those of RunProcess, is forked by one thread that lives as long as this
// process, so the SIGKILL death signal the child asks for fires only when this process itself
// dies, never when a caller's thread ends.
struct ChildSpec {
  // argv[0] goes through LookPath.
  std::vector<std::string> argv;
  std::string dir;
  Environment env;
  // A pipe to standard input; /dev/null otherwise.
  bool pipe_stdin = false;
  // Standard error goes into the standard-output pipe.
  bool merge_stderr = false;
  // The slave side of a pseudo terminal: the child starts a session, takes it as its
  // controlling terminal and gets it as 0, 1 and 2; no pipes are made.
  int tty_fd = -1;
  // Open descriptors (above 2) the program inherits under their own numbers.
  std::vector<int> keep_fds;
  // As in ProcessSpec.
  int cgroup_fd = -1;
};

struct ChildLauncher;

class Child {
 public:
  ~Child();  // kills the group and reaps the leader when nobody waited for it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int Pid() const { return pid_; }
  int PidFd() const { return pidfd_; }
  // The parent's ends of the pipes, -1 when absent; the Child keeps owning them unless taken.
  int StdinFd() const { return stdin_fd_; }
  int StdoutFd() const { return stdout_fd_; }
  int StderrFd() const { return stderr_fd_; }
  int TakeStdin();
  int TakeStdout();
  int TakeStderr();

  // Sends sig to the leader through the pidfd and to the rest of its group. Safe until
  // Wait returned: the unreaped leader keeps the group's id from being reused.
  void SignalGroup(int sig);
  // True once the leader has exited (it stays unreaped until Wait).
  bool Exited() const;
  // Waits for the leader's end and reaps it; false when ctx ended first. Later calls return
  // the same outcome at once.
  bool Wait(const Context& ctx);
  // After Wait: the exit code, or 128 plus the signal that ended the leader.
  int ExitCode() const { return exit_code_; }
  int Signal() const { return signal_; }

 private:
  friend struct ChildLauncher;
  Child() = default;
  int pid_ = 0;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  int signal_ = 0;
};

// Starts the program and returns at once. Fails when it could not be started (not found, a
// missing working folder, exec refused).
Result<std::unique_ptr<Child>> StartChild(const ChildSpec& spec);

}  // namespace oru::base
