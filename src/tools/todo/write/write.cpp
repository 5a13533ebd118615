#include "tools/todo/write/write.h"

#include <set>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "tools/arguments.h"
#include "tools/readkit/readkit.h"
#include "tools/todo/read/read.h"
#include "tools/writekit/writekit.h"

namespace oru::tools::todo::write {

std::shared_ptr<Tool> New(ToolContext tctx) { return std::make_shared<Tool>(std::move(tctx)); }

std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx);
}

sd::ToolDefinition Tool::Definition() const {
  return writekit::DeferredStateWriterDefinition(
      "TodoWrite",
      "Replaces the session task list. Send the COMPLETE list each time. Keep exactly the work in "
      "flight in_progress. Mark entries completed as soon as they are done. activeForm is the "
      "present-continuous label shown while an entry is in progress.",
      GenerateSchemaJSON<Args>());
}

base::Result<std::vector<sd::TodoItem>> parse(const std::vector<Item>& entries) {
  std::vector<sd::TodoItem> items;
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Item& e = entries[i];
    std::string content(base::ascii::TrimSpace(e.content));
    if (content.empty()) return base::Errorf("todo {} has no content", i + 1);
    if (!seen.insert(content).second) {
      return base::Errorf("duplicate todo content {}", base::Quote(content));
    }
    std::string_view id = base::ascii::TrimSpace(e.id);
    if (std::string want = sd::TodoIDFor(content); !id.empty() && id != want) {
      return base::Errorf(
          "todo {} carries id {}, but ids are derived from content ({}); send the list without "
          "ids, or set one entry's status with TodoWrite with the entry id",
          base::Quote(content), base::Quote(id), want);
    }
    std::string_view status = base::ascii::TrimSpace(e.status);
    if (status != "pending" && status != "in_progress" && status != "completed") {
      return base::Errorf("todo {} has status {}; use pending, in_progress or completed",
                          base::Quote(content), base::Quote(e.status));
    }
    items.push_back(sd::TodoItem{"", std::move(content), sd::TodoStatus(std::string(status)),
                                 std::string(base::ascii::TrimSpace(e.active_form))});
  }
  return items;
}

std::string describe(const std::vector<sd::TodoItem>& items) {
  std::string out = "Updated todo list: " + read::Counts(items);
  for (const auto& item : items) {
    out += read::Line(item);
    if (!item.active_form.empty()) out += " — " + item.active_form;
  }
  return out;
}

base::Result<std::string> Writer::Replace(const base::Context& ctx, const sd::SessionID& session,
                                          const sd::TurnID& turn,
                                          const std::vector<Item>& entries) const {
  if (!board_) return base::Error::New("the todo list is unavailable: this session cannot own one");
  auto items = ORU_TRY(parse(entries));
  ORU_TRY(board_->ReplaceTodos(ctx, session, turn, items));
  return describe(sd::WithTodoIDs(items));
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = readkit::Clock::now();
  auto fail = [&](const base::Error& err) { return writekit::Failure(start, err, tctx_, request); };
  const std::string& raw = request.arguments.Bytes();
  if (auto aliases = RejectAliases(raw, {"uri", "path"}); !aliases) return fail(aliases.error());
  auto args = DecodeArguments<Args>(raw);
  if (!args) return fail(base::Errorf("invalid arguments JSON: {}", args.error()));
  auto text = Writer(tctx_.todos).Replace(ctx, request.session_id, request.turn_id, args->todos);
  if (!text) return fail(text.error());
  return writekit::Complete(start, tctx_, request, *text, std::nullopt, std::nullopt);
}

}  // namespace oru::tools::todo::write
