#include "tools/toolpolicy/toolpolicy.h"

namespace oru::tools::toolpolicy {

namespace {
void Overlay(sd::ToolDefinition& def, const sd::ToolDefinition& from) {
  def.effect = from.effect;
  def.risk = from.risk;
  def.concurrency = from.concurrency;
}
}  // namespace

sd::ToolDefinition PolicyTool::DefinitionForModel(const sd::Model& model) const {
  auto* aware = dynamic_cast<const sd::ModelAwareTool*>(tool_.get());
  if (!aware) return definition_;
  sd::ToolDefinition def = aware->DefinitionForModel(model);
  Overlay(def, definition_);
  return def;
}

sd::RiskLevel PolicyTool::RiskForCall(const sd::ToolCallContent& call) const {
  return sd::CallRiskOf(*tool_, call);
}

std::shared_ptr<sd::Tool> PolicyTool::Rebind(const ToolContext& tctx) const {
  auto* rebindable = dynamic_cast<const Rebindable*>(tool_.get());
  if (!rebindable) return std::make_shared<PolicyTool>(tool_, definition_);
  return std::make_shared<PolicyTool>(rebindable->Rebind(tctx), definition_);
}

std::optional<sd::Presentation> PolicyTool::Present(const sd::ToolRequest& request,
                                                    const sd::ToolResult& result) const {
  auto* presenter = dynamic_cast<const sd::Presenter*>(tool_.get());
  if (!presenter) return std::nullopt;
  return presenter->Present(request, result);
}

std::shared_ptr<sd::Tool> Apply(std::shared_ptr<sd::Tool> tool,
                                const foundation::config::ToolPolicyOverride& override) {
  sd::ToolDefinition def = tool->Definition();
  if (override.effect) def.effect = *override.effect;
  if (override.risk) def.risk = *override.risk;
  if (override.concurrency) def.concurrency = *override.concurrency;
  return std::make_shared<PolicyTool>(std::move(tool), std::move(def));
}

}  // namespace oru::tools::toolpolicy
