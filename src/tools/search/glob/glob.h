// Glob: the model finds files by a glob pattern in its workspace, newest first.
#pragma once

#include <memory>
#include <string>

#include "foundation/standard/tool.h"
#include "tools/context.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::search::glob {

namespace sd = foundation::standard;

struct Args {
  std::string pattern;
  std::string path;
  int64_t limit = 0;
  int64_t offset = 0;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("pattern", a.pattern, {.description = "Glob pattern, for example **/*.go or src/**/*.ts"});
    v("path", a.path,
      {.description = "Directory to search under (default: the workspace)", .optional = true});
    v("limit", a.limit, {.description = "Maximum paths to return (optional)", .optional = true});
    v("offset", a.offset,
      {.description = "Skip this many matches before paging (optional)", .optional = true});
  }
};

class Tool : public sd::Tool, public sd::ModelAwareTool, public Rebindable {
 public:
  Tool(ToolContext tctx, std::shared_ptr<SessionArtifactResolver> resolver, std::string root)
      : tctx_(std::move(tctx)), resolver_(std::move(resolver)), root_(std::move(root)) {}
  sd::ToolDefinition Definition() const override;
  sd::ToolDefinition DefinitionForModel(const sd::Model&) const override { return Definition(); }
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;

  base::Result<readkit::Result> Search(const base::Context& ctx, std::string_view pattern,
                                       std::string_view path, int64_t limit, int64_t offset,
                                       const readkit::Call& call) const;

 private:
  ToolContext tctx_;
  std::shared_ptr<SessionArtifactResolver> resolver_;
  std::string root_;
};

// The composition root's factory: resolver the artifact router, root the workspace folder.
std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<SessionArtifactResolver> resolver,
                          std::string root);

}  // namespace oru::tools::search::glob
