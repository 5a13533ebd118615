// SearchSymbols: the declarations of one name under a folder, found by outlining every source
// file there with the syntax engine. No index: each call walks and parses afresh.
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

namespace oru::tools::code::symbols {

namespace sd = foundation::standard;

inline constexpr int64_t kDefaultLimit = 60;
inline constexpr int64_t kMaxLimit = 200;
inline constexpr int64_t kMaxFilesParsed = 4000;
inline constexpr int64_t kMaxFileBytes = 1048576;

struct Args {
  std::string name;
  std::string path;
  int64_t limit = 0;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("name", a.name, {.description = "Symbol name to find"});
    v("path", a.path,
      {.description = "Directory to search under (default: the workspace)", .optional = true});
    v("limit", a.limit, {.description = "Maximum declarations", .optional = true});
  }
};

class Core {
 public:
  Core(ToolContext tctx, std::shared_ptr<platform::syntax::Engine> engine)
      : tctx_(std::move(tctx)), engine_(std::move(engine)) {}
  base::Result<readkit::Result> Search(const base::Context& ctx, std::string_view name,
                                       std::string_view path, int64_t limit,
                                       const readkit::Call& call) const;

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

// The declaration's name is the query, or the part of a dotted query after its last dot.
bool matchesName(std::string_view declared, std::string_view query);

}  // namespace oru::tools::code::symbols
