// Changes: how the working tree of the workspace differs from HEAD, for the model to review its
// own edits.
#pragma once

#include <memory>
#include <string>

#include "foundation/standard/tool.h"
#include "tools/context.h"

namespace oru::tools::git::changes {

namespace sd = foundation::standard;

struct Args {
  std::string path;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("path", a.path,
      {.description = "Repository-relative file path to diff. Omit it for the changed-file list",
       .optional = true});
  }
};

class Tool : public sd::Tool, public sd::ModelAwareTool, public Rebindable {
 public:
  explicit Tool(ToolContext tctx) : tctx_(std::move(tctx)) {}
  sd::ToolDefinition Definition() const override;
  sd::ToolDefinition DefinitionForModel(const sd::Model&) const override { return Definition(); }
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;

 private:
  ToolContext tctx_;
};

std::shared_ptr<Tool> New(ToolContext tctx);

}  // namespace oru::tools::git::changes
