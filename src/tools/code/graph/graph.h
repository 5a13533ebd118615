// CodeGraph: the model's questions to the workspace's code index, passed to the code graph's
// querier; the tool only checks the arguments and wraps the report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/tool.h"
#include "platform/codegraph/query.h"
#include "tools/context.h"

namespace oru::tools::code::graph {

namespace sd = foundation::standard;

// The code graph's query and the reader of one repository that answers it.
using Query = platform::codegraph::Query;
using Querier = platform::codegraph::Querier;

// The querier for a working folder; null when no code graph serves it.
using QuerierFor = std::function<std::shared_ptr<Querier>(std::string_view work_dir)>;

struct Args {
  std::string operation;
  std::string target;
  std::string path;
  int64_t line = 0;
  std::string from;
  std::string to;
  int64_t limit = 0;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("operation", a.operation,
      {.description = "search, callers, callees, impact, file, children, tests, implements"});
    v("target", a.target, {.description = "Symbol name or operation argument", .optional = true});
    v("path", a.path, {.description = "File path for operation=file or at", .optional = true});
    v("line", a.line, {.description = "1-based line for operation=at", .optional = true});
    v("from", a.from, {.description = "Source symbol for operation=path", .optional = true});
    v("to", a.to, {.description = "Destination symbol for operation=path", .optional = true});
    v("limit", a.limit, {.description = "Maximum results (optional)", .optional = true});
  }
};

class Tool : public sd::Tool, public sd::ModelAwareTool, public Rebindable {
 public:
  Tool(ToolContext tctx, QuerierFor querier)
      : tctx_(std::move(tctx)), querier_(std::move(querier)) {}
  sd::ToolDefinition Definition() const override;
  sd::ToolDefinition DefinitionForModel(const sd::Model&) const override { return Definition(); }
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;

 private:
  ToolContext tctx_;
  QuerierFor querier_;
};

std::shared_ptr<Tool> New(ToolContext tctx, QuerierFor querier);

// The argument error of an operation, none when it has what it needs.
base::Result<void> validate(std::string_view operation, std::string_view target,
                            std::string_view path, int64_t line, std::string_view from,
                            std::string_view to);

}  // namespace oru::tools::code::graph
