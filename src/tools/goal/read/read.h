// ReadGoal: the session's goal as text.
#pragma once

#include <memory>

#include "foundation/standard/tool.h"
#include "tools/context.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::goal::read {

namespace sd = foundation::standard;

struct Args {
  template <typename V>
  static void Fields(V&, Args&) {}
};

class Core {
 public:
  explicit Core(std::shared_ptr<GoalPort> goal) : goal_(std::move(goal)) {}
  base::Result<readkit::Result> Read(const base::Context& ctx, const readkit::Call& call) const;

 private:
  std::shared_ptr<GoalPort> goal_;
};

class Tool : public sd::Tool, public sd::ModelAwareTool, public Rebindable {
 public:
  Tool(ToolContext tctx, std::shared_ptr<GoalPort> goal)
      : tctx_(std::move(tctx)), goal_(std::move(goal)) {}
  sd::ToolDefinition Definition() const override;
  sd::ToolDefinition DefinitionForModel(const sd::Model&) const override { return Definition(); }
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  // The copy keeps the port this tool was built with.
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;

 private:
  ToolContext tctx_;
  std::shared_ptr<GoalPort> goal_;
};

// Registered only when tctx has a goal port.
std::shared_ptr<Tool> New(ToolContext tctx);

}  // namespace oru::tools::goal::read
