// Applies the configured override of a tool's effect, risk and concurrency by wrapping it.
#pragma once

#include <memory>
#include <optional>

#include "foundation/config/config.h"
#include "foundation/standard/presentation.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"

namespace oru::tools::toolpolicy {

namespace sd = foundation::standard;

class PolicyTool : public sd::Tool,
                   public sd::ModelAwareTool,
                   public sd::CallRiskTool,
                   public Rebindable,
                   public sd::Presenter {
 public:
  PolicyTool(std::shared_ptr<sd::Tool> tool, sd::ToolDefinition definition)
      : tool_(std::move(tool)), definition_(std::move(definition)) {}

  // The snapshot taken when wrapping.
  sd::ToolDefinition Definition() const override { return definition_; }
  sd::ToolDefinition DefinitionForModel(const sd::Model& model) const override;
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override {
    return tool_->Execute(ctx, request);
  }
  // The wrapped tool's own per-call risk: a risk override does not replace it.
  sd::RiskLevel RiskForCall(const sd::ToolCallContent& call) const override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;
  std::optional<sd::Presentation> Present(const sd::ToolRequest& request,
                                          const sd::ToolResult& result) const override;

  const std::shared_ptr<sd::Tool>& Wrapped() const { return tool_; }

 private:
  std::shared_ptr<sd::Tool> tool_;
  sd::ToolDefinition definition_;
};

// Always wraps, also for an empty override.
std::shared_ptr<sd::Tool> Apply(std::shared_ptr<sd::Tool> tool,
                                const foundation::config::ToolPolicyOverride& override);

}  // namespace oru::tools::toolpolicy
