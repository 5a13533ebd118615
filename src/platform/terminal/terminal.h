// Interactive programs of a session that keep running between tool calls: a shell or a command
// on a pseudo terminal, its output collected in the background and read piece by piece, text and
// named keys sent to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/policy.h"
#include "platform/process/spawner.h"

namespace oru::platform::terminal {

using foundation::standard::SessionID;

struct Config {
  SessionID session;
  std::string command;  // empty: an interactive shell
  // Carried, not applied: the program gets no extra arguments and inherits this environment.
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;
  foundation::standard::ExecutionPolicySnapshot policy;
  std::string shell;                    // "/bin/sh" when empty
  std::vector<std::string> shell_args;  // {"-c"} when empty
  int rows = 0;                         // 24 below 1
  int cols = 0;                         // 80 below 1
  std::string title;
};

// The program on the terminal.
class TermProcess {
 public:
  virtual ~TermProcess() = default;
  virtual int ExitCode() = 0;
  virtual base::Result<void> Start() = 0;
  virtual base::Result<void> Terminate() = 0;
  virtual base::Result<void> Wait() = 0;
};

// The parent's side of the terminal: reads give the program's output, writes its input.
class Master {
 public:
  explicit Master(int fd);
  ~Master();
  // Fails once closed, and at the end of the terminal (the program's side is gone).
  base::Result<size_t> Read(char* buf, size_t n);
  base::Result<void> Write(std::string_view data);
  // Ends reads in progress; the descriptor itself goes with the Master.
  void Close();

 private:
  int fd_;
  int wake_;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
};

struct PtyPair {
  std::shared_ptr<Master> master;
  int slave = -1;  // the child's end; closed by the caller once the child holds it
  std::function<base::Result<void>()> release;
};

// The Linux layer.
base::Result<PtyPair> openPTY(int rows, int cols);
base::Result<std::unique_ptr<TermProcess>> startOnPTY(const PtyPair& pair, const std::string& shell,
                                                      const std::vector<std::string>& args,
                                                      const Config& config);
std::vector<std::string> interactiveArgs(const std::string& shell);

// Escape sequences out, CR LF to LF, and what follows a lone CR replaces its line.
std::string Clean(std::string_view text);

class Terminal {
 public:
  ~Terminal();
  const std::string& ID() const { return id_; }
  base::Result<void> Send(std::string_view text, bool enter);
  base::Result<void> SendKeys(const std::vector<std::string>& names);
  // The cleaned output since the last read, and whether the program has exited.
  std::pair<std::string, bool> Read();
  struct WaitResult {
    std::string text;
    bool matched = false;
    std::optional<base::Error> error;
  };
  WaitResult WaitFor(const base::Context& ctx, const std::string& pattern, base::Duration timeout);
  std::string Describe();
  std::pair<bool, int> Exited();
  base::Result<void> Kill();
  base::Result<void> Close();

  // For tests: the raw output window and the read cursor.
  std::pair<std::string, size_t> RawForTest();
  void AppendForTest(std::string_view bytes) { Append(bytes); }

 private:
  friend class Manager;
  Terminal() = default;
  void Append(std::string_view bytes);
  std::string Snapshot();

  std::string id_;
  SessionID session_;
  std::string title_;
  std::string command_;
  base::TimePoint started_;
  std::unique_ptr<TermProcess> process_;
  std::shared_ptr<Master> master_;
  std::function<base::Result<void>()> release_;

  std::mutex mu_;
  std::condition_variable done_cv_;
  std::string output_;
  size_t cursor_ = 0;
  std::optional<int> exit_code_;
  bool closed_ = false;
  bool pump_done_ = false;
  std::once_flag release_once_;
  std::thread pump_;
  std::thread reaper_;
};

class Manager {
 public:
  // exec has to be present (terminals do not run through it).
  explicit Manager(process::Spawner* exec);
  ~Manager();

  base::Result<std::shared_ptr<Terminal>> Start(const base::Context& ctx, const Config& config);
  std::shared_ptr<Terminal> Get(const SessionID& session, const std::string& id);
  std::vector<std::shared_ptr<Terminal>> List(const SessionID& session);
  base::Result<void> Kill(const SessionID& session, const std::string& id);
  base::Result<void> Close();

  static constexpr int kMaxPerSession = 8;

 private:
  process::Spawner* exec_;
  std::mutex mu_;
  std::map<SessionID, std::map<std::string, std::shared_ptr<Terminal>>> terminals_;
  int next_id_ = 0;
};

}  // namespace oru::platform::terminal
