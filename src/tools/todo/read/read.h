// TodoRead: the session's task list with each entry's handle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/standard/subagent.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::todo::read {

namespace sd = foundation::standard;

struct Args {
  template <typename V>
  static void Fields(V&, Args&) {}
};

// "%d pending, %d in progress, %d completed."; other statuses count in none.
std::string Counts(const std::vector<sd::TodoItem>& items);
// "\n<handle> <content> [<status>]".
std::string Line(const sd::TodoItem& item);
std::string render(const std::vector<sd::TodoItem>& items);

class Core {
 public:
  explicit Core(std::shared_ptr<TodoBoard> board) : board_(std::move(board)) {}
  base::Result<readkit::Result> Read(const base::Context& ctx, const readkit::Call& call) const;

 private:
  std::shared_ptr<TodoBoard> board_;
};

class Tool : public sd::Tool, public sd::ModelAwareTool, public Rebindable {
 public:
  Tool(ToolContext tctx, std::shared_ptr<TodoBoard> board)
      : tctx_(std::move(tctx)), board_(std::move(board)) {}
  sd::ToolDefinition Definition() const override;
  sd::ToolDefinition DefinitionForModel(const sd::Model&) const override { return Definition(); }
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  // The copy keeps the board this tool was built with.
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;

 private:
  ToolContext tctx_;
  std::shared_ptr<TodoBoard> board_;
};

// Registered only when tctx has a board.
std::shared_ptr<Tool> New(ToolContext tctx);

}  // namespace oru::tools::todo::read
