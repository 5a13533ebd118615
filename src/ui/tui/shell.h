// The local shell behind a "!" composer line: a run among the program's commands that streams its
// output through a queue into the update loop, and the services it runs and records through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/ids.h"
#include "platform/termui/program.h"

namespace oru::ui::tui {

namespace st = foundation::standard;

inline constexpr size_t kShellOutputCap = 1 << 20;
inline constexpr size_t kShellQueueDepth = 64;
inline constexpr base::Duration kShellTimeLimit = std::chrono::seconds(120);
inline constexpr std::string_view kShellPrivateSuffix = " · excluded from model context";
inline constexpr std::string_view kShellTruncated = "\n… shell output truncated at 1 MiB";

using ShellWriter = std::function<void(std::string_view)>;

// Runs a shell command in the workspace; the facade offers it on the settings service.
class ShellExecutionService {
 public:
  virtual ~ShellExecutionService() = default;
  virtual base::Result<void> ExecuteShell(const base::Context& ctx, const std::string& command,
                                          const ShellWriter& out, const ShellWriter& err) = 0;
};

// Records a finished command and its output into the session's context.
class ShellContextService {
 public:
  virtual ~ShellContextService() = default;
  virtual base::Result<void> RecordShellContext(const base::Context& ctx,
                                                const st::SessionID& session,
                                                const std::string& command,
                                                const std::string& output) = 0;
};

struct ShellCommandEvent {
  std::string chunk;
  std::string output;
  int64_t duration_ms = 0;
  std::optional<base::Error> err;
  bool done = false;
};
using ShellEventQueue = std::shared_ptr<base::Channel<ShellCommandEvent>>;

struct ShellCommandStreamMsg {
  std::string id;
  std::string command;
  bool is_private = false;
  ShellEventQueue events;
  ShellCommandEvent event;
};
struct ShellContextMsg {
  std::optional<base::Error> err;
};

// Keeps at most `limit` bytes; a write is always taken whole.
class CappedBuffer {
 public:
  explicit CappedBuffer(size_t limit = kShellOutputCap) : limit_(limit) {}
  void Write(std::string_view p);
  std::string String() const;

 private:
  size_t limit_;
  std::string data_;
  bool truncated_ = false;
};

// Runs the command (service may be null) and feeds the queue; closes it when done.
void ExecuteShellCommand(const base::Context& ctx, ShellExecutionService* service,
                         const std::string& command, const ShellEventQueue& queue);
// The run and its first stream message, as two commands; the run holds the service until it
// ends, as it may outlive the model, and ends with ctx.
platform::termui::Cmd RunShellCommand(base::Context ctx,
                                      std::shared_ptr<ShellExecutionService> service,
                                      std::string command, std::string id, bool is_private);
platform::termui::Cmd WaitForShellCommand(ShellEventQueue queue, std::string id,
                                          std::string command, bool is_private);

}  // namespace oru::ui::tui
