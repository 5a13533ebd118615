// Installs the real cycle engine, turn controller and tool runner into an agent runtime.
#pragma once

#include <functional>
#include <memory>

#include "agent/runtime/loop_dependencies.h"
#include "agent/runtime/toolrunner.h"
#include "base/clock.h"

namespace oru::agent::runtime {

// What the tool runner takes from outside the runtime; each may be absent.
struct ToolRunnerExtras {
  std::shared_ptr<ApprovalRequester> approvals;
  std::shared_ptr<ExecPolicy> execPolicy;
  std::function<bool(const std::string&)> trustedProject;
  std::vector<foundation::config::ApprovalRule> rules;
  std::shared_ptr<Spiller> spiller;
  base::Duration progressWindow{0};  // stall window; 0: the consumer's default
};

// clock: the runtime's clock (null: the real one).
LoopFactories CycleLoopFactories(base::Clock* clock, ToolRunnerExtras extras = {});

}  // namespace oru::agent::runtime
