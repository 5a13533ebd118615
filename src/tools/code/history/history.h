// CodeHistory: the edits this session made to a file, or whose lines hold some text, with the
// user's request behind each, as the session's event log records them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/codehistory/codehistory.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"

namespace oru::tools::code::history {

namespace sd = foundation::standard;
namespace ch = agent::codehistory;

inline constexpr int kDefaultLimit = 20;
inline constexpr int kMaxLimit = 100;

// The session's edit history.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<std::vector<ch::Change>> History(const base::Context& ctx,
                                                        const sd::SessionID& session,
                                                        const ch::Query& query) = 0;
};

// The reader over the session store.
class StoreReader : public Reader {
 public:
  explicit StoreReader(std::shared_ptr<ch::CodeHistory> history) : history_(std::move(history)) {}
  base::Result<std::vector<ch::Change>> History(const base::Context& ctx,
                                                const sd::SessionID& session,
                                                const ch::Query& query) override;

 private:
  std::shared_ptr<ch::CodeHistory> history_;
};

struct Args {
  std::string path;
  std::string symbol;
  int limit = 0;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("path", a.path,
      {.description = "File path to inspect (relative or absolute)", .optional = true});
    v("symbol", a.symbol,
      {.description = "Text that appears in the removed or added lines, for example a function name",
       .optional = true});
    v("limit", a.limit, {.description = "Maximum rounds to return (default 20)", .optional = true});
  }
};

class Tool : public sd::Tool, public sd::ModelAwareTool, public Rebindable {
 public:
  Tool(ToolContext tctx, std::shared_ptr<Reader> reader)
      : tctx_(std::move(tctx)), reader_(std::move(reader)) {}
  sd::ToolDefinition Definition() const override;
  sd::ToolDefinition DefinitionForModel(const sd::Model&) const override { return Definition(); }
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;

 private:
  ToolContext tctx_;
  std::shared_ptr<Reader> reader_;
};

std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<Reader> reader);
// The tool over the sessions' stored events, as the application builds it.
std::shared_ptr<Tool> NewOverSessions(ToolContext tctx,
                                      std::shared_ptr<store::session::Manager> sessions);

}  // namespace oru::tools::code::history
