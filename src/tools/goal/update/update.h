// UpdateGoal: the model sets the objective, completes the goal, records a blocker or declares
// the scope. Pausing, resuming and clearing stay with the human.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/standard/goal.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"

namespace oru::tools::goal::update {

namespace sd = foundation::standard;

struct Args {
  std::string action;
  std::string content;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("action", a.action,
      {.description = "set, complete, blocked, or scope", .values = "set,complete,blocked,scope"});
    v("content", a.content,
      {.description = "Objective (set), blocker (blocked), or scope JSON (scope)",
       .optional = true});
  }
};

class Writer {
 public:
  explicit Writer(std::shared_ptr<GoalPort> goal) : goal_(std::move(goal)) {}
  // action is one of set, complete, blocked and scope.
  base::Result<std::string> Update(const base::Context& ctx, const sd::SessionID& session,
                                   std::string_view action, std::string_view content) const;

 private:
  std::shared_ptr<GoalPort> goal_;
};

// The goal as the answer to a change: objective, rounds, blocker, scope, open drift.
std::string render(const sd::Goal& goal);
base::Result<sd::GoalScope> parseScope(std::string_view text);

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

// Registered only when tctx has a goal port.
std::shared_ptr<Tool> New(ToolContext tctx);

}  // namespace oru::tools::goal::update
