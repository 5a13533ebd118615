// The shell tool, "bash": one-shot commands as jobs of the process service (or run directly
// through the sandbox when jobs are off), interactive terminals, the destructive-command
// refusals and the notes that point at dedicated tools.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/standard/tool.h"
#include "tools/context.h"

namespace oru::tools::bash {

// Built once from the base tool context, after the process and terminal services. Without an
// exec service the tool gets a sandbox manager of its own over the backend detected here.
std::shared_ptr<sd::Tool> NewTool(const ToolContext& tctx);

// The command text of a call's arguments, alias keys included; "" when they do not decode.
std::string Command(std::string_view raw_arguments);

}  // namespace oru::tools::bash
