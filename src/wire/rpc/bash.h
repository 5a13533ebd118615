// The client's own shell commands: run through the command sandbox in the session's working
// folder, output streamed as it arrives, long output kept whole in a private spill file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/policy.h"
#include "foundation/standard/sandbox.h"
#include "wire/piwire/wire.h"

namespace oru::wire::rpc {

namespace standard = foundation::standard;

inline constexpr size_t kBashOutputLimit = 30720;
inline constexpr base::Duration kBashDefaultTimeout = std::chrono::seconds(120);

// What the runner needs of the application.
struct BashEnvironment {
  standard::SandboxManager* sandbox = nullptr;  // absent: runs fail
  std::function<std::string()> working_directory;
  std::function<base::Duration()> timeout;  // <= 0: the default
  std::function<standard::ExecutionPolicySnapshot(const std::string& dir)> policy_for_path;
};

// Keeps a finished run in the bound session (the session view does this).
class BashRecorder {
 public:
  virtual ~BashRecorder() = default;
  virtual base::Result<void> RecordBash(const piwire::BashExecutionMeta& meta,
                                        const std::string& output) = 0;
};

struct BashOutcome {
  std::string output;
  std::optional<int64_t> exit_code;  // none when cancelled
  bool cancelled = false;
  bool truncated = false;
  std::string full_output_path;
};

class BashRunner {
 public:
  BashRunner(BashEnvironment env, std::function<void(const piwire::Event&)> emit);
  // Removes the private spill folder and everything in it.
  ~BashRunner();

  base::Result<BashOutcome> Run(const base::Context& ctx, BashRecorder* recorder,
                                const std::string& chunk_id, const std::string& command_line,
                                bool exclude_from_context);
  // Cancels every run in progress.
  void Abort();
  // Writes text to a new file of the private temporary folder.
  base::Result<std::string> SpillFullOutput(std::string_view text);

 private:
  uint64_t Register(base::Canceler cancel);
  void Release(uint64_t run);

  BashEnvironment env_;
  std::function<void(const piwire::Event&)> emit_;
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, base::Canceler> runs_;
  std::string spill_dir_;  // made on first spill, 0700
};

// The shell and the arguments before the command line.
std::pair<std::string, std::vector<std::string>> DirectShell();
// The last limit bytes of output, starting on a character and, when there is one, after the
// first line feed.
std::string OutputTail(std::string_view output, size_t limit);
// How much of text can be passed on now: everything but a character cut off at its end.
size_t CompletePrefix(std::string_view text);

}  // namespace oru::wire::rpc
