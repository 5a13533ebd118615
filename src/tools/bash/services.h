// The platform services bound to the tool context's ports, for the composition root: the
// process manager as the process service, the terminal manager as the terminal service, the
// sandbox manager as the exec service.
#pragma once

#include <memory>

#include "platform/process/manager.h"
#include "platform/sandbox/manager.h"
#include "platform/terminal/terminal.h"
#include "tools/context.h"

namespace oru::tools::bash {

std::shared_ptr<ProcessService> NewProcessService(
    std::shared_ptr<platform::process::Manager> manager);
std::shared_ptr<TerminalService> NewTerminalService(
    std::shared_ptr<platform::terminal::Manager> manager);
std::shared_ptr<SandboxService> NewSandboxService(
    std::shared_ptr<platform::sandbox::SandboxManagerImpl> manager);

}  // namespace oru::tools::bash
