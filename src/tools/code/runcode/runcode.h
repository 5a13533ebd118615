// run_code: one JavaScript program per call on an embedded interpreter, in-process, never on the
// host shell. The program may call the cycle's read-only tools through a ToolCaller.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"
#include "tools/registry.h"

namespace oru::tools::code::runcode {

// How a script reaches other tools.
class ToolCaller {
 public:
  virtual ~ToolCaller() = default;
  // The tools a script in this cycle may call, by name.
  virtual std::vector<std::string> ReadOnlyTools(const base::Context& ctx) = 0;
  // The tool's text; an error's message is what the script's exception says.
  virtual base::Result<std::string> CallTool(const base::Context& ctx, std::string_view name,
                                             std::string_view arguments, const ToolContext& tctx,
                                             const sd::ToolRequest& parent) = 0;
};

// The tool runner's authorisation path as a nested call needs it: the policy, approval rules
// and hooks decide, and the tool's own time limit bounds it, as for a call of the model.
class NestedCallAuthorizer {
 public:
  virtual ~NestedCallAuthorizer() = default;
  // Authorises the call and runs it; a refusal is an error whose message says why.
  virtual base::Result<sd::ToolResult> Run(const base::Context& ctx, sd::Tool& tool,
                                           const sd::ToolDefinition& def,
                                           const sd::ToolRequest& request) = 0;
};

// The production caller: tools of the process-wide registry, each nested call passing through
// the authoriser.
class RegistryCaller final : public ToolCaller {
 public:
  static base::Result<std::shared_ptr<RegistryCaller>> New(
      std::shared_ptr<Registry> registry, std::shared_ptr<NestedCallAuthorizer> authorizer);

  std::vector<std::string> ReadOnlyTools(const base::Context& ctx) override;
  base::Result<std::string> CallTool(const base::Context& ctx, std::string_view name,
                                     std::string_view arguments, const ToolContext& tctx,
                                     const sd::ToolRequest& parent) override;

 private:
  RegistryCaller(std::shared_ptr<Registry> registry,
                 std::shared_ptr<NestedCallAuthorizer> authorizer)
      : registry_(std::move(registry)), authorizer_(std::move(authorizer)) {}
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<NestedCallAuthorizer> authorizer_;
};

// The texts of the result's text contents, one per line.
std::string ResultText(const sd::ToolResult& result);

class Tool final : public sd::Tool, public Rebindable {
 public:
  Tool(ToolContext tctx, std::shared_ptr<ToolCaller> caller);
  sd::ToolDefinition Definition() const override;
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;

 private:
  ToolContext tctx_;
  std::shared_ptr<ToolCaller> caller_;
};

std::shared_ptr<sd::Tool> NewTool(const ToolContext& tctx, std::shared_ptr<ToolCaller> caller);

}  // namespace oru::tools::code::runcode
