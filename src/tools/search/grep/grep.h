// Grep: the model searches file contents in its workspace with a regular expression.
#pragma once

#include <memory>
#include <string>

#include "foundation/standard/tool.h"
#include "tools/context.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::search::grep {

namespace sd = foundation::standard;

struct Args {
  std::string pattern;
  std::string path;
  std::string glob;
  bool case_sensitive = false;
  int64_t before = 0;
  int64_t after = 0;
  int64_t context = 0;
  bool multiline = false;
  std::string type;
  std::string output_mode;
  int64_t limit = 0;
  int64_t offset = 0;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("pattern", a.pattern, {.description = "Regular expression to search for"});
    v("path", a.path,
      {.description = "File or directory to search (default: the workspace)", .optional = true});
    v("glob", a.glob,
      {.description = "Only search paths matching this glob, for example *.go", .optional = true});
    v("case_sensitive", a.case_sensitive,
      {.description = "Match case exactly (default: case-insensitive)", .optional = true});
    v("before", a.before, {.description = "Lines of context before each match", .optional = true});
    v("after", a.after, {.description = "Lines of context after each match", .optional = true});
    v("context", a.context,
      {.description = "Context lines around each match (overrides before/after)",
       .optional = true});
    v("multiline", a.multiline, {.description = "Let the pattern span lines", .optional = true});
    v("type", a.type,
      {.description = "Only search files of this language type, for example go or py",
       .optional = true});
    v("output_mode", a.output_mode,
      {.description = "content, files, or count",
       .values = "content,files_with_matches,count",
       .optional = true});
    v("limit", a.limit, {.description = "Maximum results to return", .optional = true});
    v("offset", a.offset,
      {.description = "Skip this many results before paging", .optional = true});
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

  base::Result<readkit::Result> Search(const base::Context& ctx, const readkit::Call& call,
                                       const Args& args) const;

 private:
  ToolContext tctx_;
  std::shared_ptr<SessionArtifactResolver> resolver_;
  std::string root_;
};

// The composition root's factory: resolver the artifact router, root the workspace folder.
std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<SessionArtifactResolver> resolver,
                          std::string root);

}  // namespace oru::tools::search::grep
