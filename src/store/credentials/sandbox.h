// What the command source of secret references needs of the command sandbox: one run of a
// program, without a shell, under a given execution policy. The sandbox subsystem supplies the
// real manager; until then NewBareSandboxManager gives an unconfined child-process runner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/policy.h"
#include "foundation/standard/tool.h"

namespace oru::store::credentials {

using SandboxType = foundation::standard::TypedString<struct SandboxTypeTag>;
inline const SandboxType kSandboxNone{"none"};

// Receives a chunk of a child's output as it arrives.
using ByteSink = std::function<void(std::string_view)>;

struct ExecRequest {
  std::string Command;  // program, looked up in PATH when it has no slash
  std::vector<std::string> Args;
  std::string Dir;  // empty: the caller's working folder
  // Variables set on top of the reduced base set every child gets.
  std::map<std::string, std::string> Env;
  ByteSink Stdout;
  ByteSink Stderr;
  base::Duration Timeout{0};  // <= 0: none
  foundation::standard::RiskLevel Risk;
  foundation::standard::ToolEffectClass Effect;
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
                                 const foundation::standard::ExecutionPolicySnapshot& policy,
                                 ExecResult& result) = 0;
};

// An unconfined runner for policies with the profile "danger-full-access" and enforcement
// "disabled": no shell, the reduced environment, its own process group, the whole group killed
// on time-out, cancellation and after the program ends.
std::shared_ptr<SandboxManager> NewBareSandboxManager();

}  // namespace oru::store::credentials
