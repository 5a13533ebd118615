// Write: creates a file or replaces its whole content, under the cross-process write lock,
// atomically, keeping an existing file's mode; an existing file must be the version this
// session last read or wrote.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"

namespace oru::tools::file::write {

namespace sd = foundation::standard;

struct Args {
  std::string file_path;
  std::string content;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("file_path", a.file_path, {.description = "Absolute path or path relative to the workspace"});
    v("content", a.content, {.description = "The complete content of the file"});
  }
};

struct Call {
  sd::SessionID session_id;
  sd::TurnID turn_id;
  std::string workspace;
  sd::ToolExecutionID execution_id;
  std::string tool_call_id;
  sd::ToolRequest request;
};

class Core {
 public:
  explicit Core(ToolContext tctx) : tctx_(std::move(tctx)) {}
  // The success text, or the reason nothing was written.
  base::Result<std::string> Write(const base::Context& ctx, std::string_view path,
                                  std::string_view content, const Call& call) const;

 private:
  ToolContext tctx_;
};

// The write path of other tools (fix, saving a page): the same checks as the tool, no working
// folder of the call.
base::Result<std::string> WriteFile(const base::Context& ctx, std::string_view path,
                                    std::string_view content, const ToolContext& tctx,
                                    const sd::ToolRequest& request);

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

}  // namespace oru::tools::file::write
