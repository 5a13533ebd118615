// KillBash: stops a background job of the session, queued or running; a job that already
// ended is left as it is and said so.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"

namespace oru::tools::job::kill {

struct Stopped {
  std::string text;
  sd::ProcessStateTransition transition;
};

class Writer {
 public:
  static base::Result<Stopped> Terminate(ProcessService* processes, const base::Context& ctx,
                                         const sd::SessionID& session, const std::string& job_id);
};

class Tool final : public sd::Tool, public sd::ModelAwareTool, public Rebindable {
 public:
  explicit Tool(ToolContext tctx) : tctx_(std::move(tctx)) {}
  sd::ToolDefinition Definition() const override;
  sd::ToolDefinition DefinitionForModel(const sd::Model&) const override { return Definition(); }
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override {
    return std::make_shared<Tool>(tctx);
  }

 private:
  ToolContext tctx_;
};

std::shared_ptr<sd::Tool> NewTool(const ToolContext& tctx);

}  // namespace oru::tools::job::kill
