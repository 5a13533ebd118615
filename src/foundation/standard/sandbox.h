// The door through which child processes start: one request, run under an execution policy.
// The command sandbox implements it; packages below it (secret references) hold only this.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/policy.h"
#include "foundation/standard/tool.h"

namespace oru::foundation::standard {

using SandboxType = TypedString<struct SandboxTypeTag>;
inline constexpr SandboxType::Literal kSandboxNone{"none"};
inline constexpr SandboxType::Literal kSandboxLinuxBwrap{"linux-bwrap"};
inline constexpr SandboxType::Literal kSandboxLinuxLandlock{"linux-landlock"};

// Receives a chunk of a child's output as it arrives.
using ByteSink = std::function<void(std::string_view)>;

// What a command asks for, judged against the profile before it starts.
struct RequestedPermissions {
  std::vector<std::string> ReadPaths;
  std::vector<std::string> WritePaths;
  bool Network = false;

  bool operator==(const RequestedPermissions&) const = default;
};

struct ExecRequest {
  std::string Command;  // program, looked up in PATH when it has no slash
  std::vector<std::string> Args;
  std::string Dir;  // empty: the caller's working folder
  // Variables set on top of the reduced base set every child gets.
  std::map<std::string, std::string> Env;
  ByteSink Stdout;
  ByteSink Stderr;
  std::string Stdin;          // fed to standard input, then closed
  base::Duration Timeout{0};  // <= 0: none
  RiskLevel Risk;
  ToolEffectClass Effect;
  RequestedPermissions Requested;
};

struct ExecResult {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = -1;  // -1 when the process never finished normally
  base::Duration Duration{0};
  SandboxType Sandbox;
};

class SandboxManager {
 public:
  virtual ~SandboxManager() = default;
  // Runs the request to its end. A non-zero exit status is an error; the time limit ends the
  // run with the structured error "process.timeout", cancellation of ctx with
  // "process.cancelled". result is filled also when an error is returned after the start.
  virtual base::Result<void> Run(const base::Context& ctx, ExecRequest request,
                                 const ExecutionPolicySnapshot& policy, ExecResult& result) = 0;
};

}  // namespace oru::foundation::standard

namespace oru::foundation::standard {

// A child's whole environment: a few of this process's variables (never the display or session
// bus ones unless host_integration), those beginning with "RIDUR_", then extra; names in
// withheld never reach the child. Sorted by name.
std::vector<std::pair<std::string, std::string>> SandboxChildEnvironment(
    const std::map<std::string, std::string>& extra, const std::vector<std::string>& withheld = {},
    bool host_integration = false);

}  // namespace oru::foundation::standard
