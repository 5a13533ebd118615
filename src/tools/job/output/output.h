// BashOutput: a background job's status and output, optionally after it finished, keeping
// the process service's settlement notice in step with what the model has read.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::job::output {

class Core {
 public:
  explicit Core(ToolContext tctx) : tctx_(std::move(tctx)) {}
  // limit below 1: 2 MiB.
  base::Result<readkit::Result> Read(const base::Context& ctx, const std::string& job_id, bool wait,
                                     int64_t offset, int64_t limit,
                                     const readkit::Call& call) const;

 private:
  ToolContext tctx_;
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

}  // namespace oru::tools::job::output
