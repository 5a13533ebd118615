// TodoWrite: the model replaces the session's whole task list; handles come from the content.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/standard/subagent.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"

namespace oru::tools::todo::write {

namespace sd = foundation::standard;

struct Item {
  std::string id;
  std::string content;
  std::string status;
  std::string active_form;
  template <typename V>
  static void Fields(V& v, Item& i) {
    v("id", i.id,
      {.description = "Existing entry id when updating one entry. Omit it for a new entry",
       .optional = true});
    v("content", i.content, {.description = "What the task is"});
    v("status", i.status,
      {.description = "pending, in_progress, or completed",
       .values = "pending,in_progress,completed"});
    v("activeForm", i.active_form,
      {.description = "Present-continuous label shown while the entry is in progress. For "
                      "example, \"Running tests\"",
       .optional = true});
  }
};

struct Args {
  std::vector<Item> todos;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("todos", a.todos, {.description = "The complete task list. It replaces the previous one"});
  }
};

// The entries checked in order; the first bad one fails the whole list. Handles are left empty.
base::Result<std::vector<sd::TodoItem>> parse(const std::vector<Item>& entries);
// The answer to a replacement: counts, then each entry with its in-progress label.
std::string describe(const std::vector<sd::TodoItem>& items);

class Writer {
 public:
  explicit Writer(std::shared_ptr<TodoBoard> board) : board_(std::move(board)) {}
  base::Result<std::string> Replace(const base::Context& ctx, const sd::SessionID& session,
                                    const sd::TurnID& turn, const std::vector<Item>& entries) const;

 private:
  std::shared_ptr<TodoBoard> board_;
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

// Registered only when tctx has a board.
std::shared_ptr<Tool> New(ToolContext tctx);

}  // namespace oru::tools::todo::write
