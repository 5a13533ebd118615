// The process manager's commands through the sandbox manager: judged by the policy, confined by
// the backend, audited, killed with everything they started.
#pragma once

#include <memory>

#include "platform/process/spawner.h"
#include "platform/sandbox/manager.h"

namespace oru::platform::sandbox {

std::unique_ptr<process::Spawner> NewSandboxSpawner(std::shared_ptr<SandboxManagerImpl> manager);

}  // namespace oru::platform::sandbox
