// Whether a command may start now, needs the user's approval, or is refused: what it asks for
// (paths, network) judged against the session's execution policy. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "foundation/log/base_logger.h"
#include "foundation/standard/policy.h"
#include "foundation/standard/sandbox.h"
#include "foundation/standard/typed_string.h"

namespace oru::platform::sandbox {

using foundation::standard::ExecRequest;
using foundation::standard::ExecResult;
using foundation::standard::ExecutionPolicySnapshot;
using foundation::standard::RequestedPermissions;
using foundation::standard::SandboxType;

using Decision = foundation::standard::TypedString<struct DecisionTag>;
inline constexpr Decision::Literal kDecisionAllow{"allow"};
inline constexpr Decision::Literal kDecisionAsk{"ask"};
inline constexpr Decision::Literal kDecisionDeny{"deny"};

struct PolicyDecision {
  Decision decision;
  std::string reason;  // empty for allow
  RequestedPermissions requested;
};

class ExecPolicy {
 public:
  explicit ExecPolicy(foundation::log::BaseLogger logger = foundation::log::Default())
      : logger_(std::move(logger)) {}
  // Never fails; logs one warning when it denies.
  PolicyDecision Evaluate(const ExecRequest& req, const ExecutionPolicySnapshot& policy) const;

 private:
  foundation::log::BaseLogger logger_;
};

// What a shell command line asks for, by a fixed heuristic.
RequestedPermissions ShellRequestedPermissions(std::string_view command_line);

namespace internal {
bool pathIsAbs(std::string_view text);
}  // namespace internal

}  // namespace oru::platform::sandbox
