#include "tools/todo/read/read.h"

#include <fmt/format.h>

#include "tools/arguments.h"
#include "tools/read_errors.h"

namespace oru::tools::todo::read {

std::shared_ptr<Tool> New(ToolContext tctx) {
  auto board = tctx.todos;
  return std::make_shared<Tool>(std::move(tctx), std::move(board));
}

std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx, board_);
}

sd::ToolDefinition Tool::Definition() const {
  auto d = readkit::ReadOnlyDefinition(
      "TodoRead", "Reads the session task list with each entry's handle. Update it with TodoWrite.",
      GenerateSchemaJSON<Args>(), tctx_);
  d.defer = true;
  return d;
}

std::string Counts(const std::vector<sd::TodoItem>& items) {
  int pending = 0, in_progress = 0, completed = 0;
  for (const auto& item : items) {
    if (item.status == sd::kTodoPending) ++pending;
    if (item.status == sd::kTodoInProgress) ++in_progress;
    if (item.status == sd::kTodoCompleted) ++completed;
  }
  return fmt::format("{} pending, {} in progress, {} completed.", pending, in_progress, completed);
}

std::string Line(const sd::TodoItem& item) {
  return fmt::format("\n{} {} [{}]", item.id, item.content, item.status.String());
}

std::string render(const std::vector<sd::TodoItem>& items) {
  if (items.empty()) {
    return "The task list is empty. Write the whole list with TodoWrite before working.";
  }
  std::string out = "Todo list: " + Counts(items);
  for (const auto& item : items) out += Line(item);
  return out;
}

base::Result<readkit::Result> Core::Read(const base::Context& ctx,
                                         const readkit::Call& call) const {
  if (!board_) {
    return ErrResourceNotFound().WrapAs(
        "resource not found: the task list is unavailable in this deployment");
  }
  auto items = ORU_TRY(board_->ListTodos(ctx, call.session_id));
  return readkit::TextResult("todo", render(items));
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = readkit::Clock::now();
  auto args = DecodeArguments<Args>(request.arguments.Bytes());
  if (!args) return readkit::Failure(start, args.error(), request);
  auto call = readkit::CallFor(ctx, tctx_, request);
  auto result = Core(board_).Read(ctx, call);
  if (!result) return readkit::Failure(start, result.error(), request);
  return readkit::Complete(ctx, tctx_, request, start, *result, false, "");
}

}  // namespace oru::tools::todo::read
