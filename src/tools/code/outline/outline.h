// Outline: the declarations of one source file with their lines, nested as in the source, and
// the syntax problems the parser met.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/tool.h"
#include "platform/syntax/syntax.h"
#include "tools/context.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::code::outline {

namespace sd = foundation::standard;

// Files above this many bytes are refused before the engine is asked.
inline constexpr int64_t kOutlineBound = 1048576;

struct Args {
  std::string file_path;
  int64_t limit = 0;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("file_path", a.file_path,
      {.description = "Absolute or workspace-relative path to the source file"});
    v("limit", a.limit, {.description = "Maximum declarations to list (optional)", .optional = true});
  }
};

class Core {
 public:
  Core(ToolContext tctx, std::shared_ptr<platform::syntax::Engine> engine)
      : tctx_(std::move(tctx)), engine_(std::move(engine)) {}
  base::Result<readkit::Result> Read(const base::Context& ctx, std::string_view file_path,
                                     int64_t limit, const readkit::Call& call) const;

 private:
  ToolContext tctx_;
  std::shared_ptr<platform::syntax::Engine> engine_;
};

class Tool : public sd::Tool, public sd::ModelAwareTool, public Rebindable {
 public:
  Tool(ToolContext tctx, std::shared_ptr<platform::syntax::Engine> engine)
      : tctx_(std::move(tctx)), engine_(std::move(engine)) {}
  sd::ToolDefinition Definition() const override;
  sd::ToolDefinition DefinitionForModel(const sd::Model&) const override { return Definition(); }
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;

 private:
  ToolContext tctx_;
  std::shared_ptr<platform::syntax::Engine> engine_;
};

std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<platform::syntax::Engine> engine);

// The declaration lines: two blanks per level, the line in five columns, the kind in nine.
// Stops after limit lines when limit is above 0.
std::string renderSymbols(const std::vector<platform::syntax::Symbol>& symbols, int64_t limit);

}  // namespace oru::tools::code::outline
