#include "tools/todo/write/write.h"

#include <gtest/gtest.h>

#include "tools/todo/read/read.h"

namespace oru::tools::todo::write {
namespace {

class MemoryBoard : public TodoBoard {
 public:
  base::Result<std::vector<sd::TodoItem>> ListTodos(const base::Context&,
                                                    const sd::SessionID&) override {
    if (fail) return base::Error::New("session store is closed");
    return items;
  }
  base::Result<void> ReplaceTodos(const base::Context&, const sd::SessionID&,
                                  const sd::TurnID& turn,
                                  const std::vector<sd::TodoItem>& list) override {
    if (fail) return base::Error::New("session store is closed");
    items = sd::WithTodoIDs(list);
    turns.push_back(turn.String());
    return base::Ok();
  }
  base::Result<std::vector<sd::TodoItem>> UpdateTodoStatus(const base::Context&,
                                                           const sd::SessionID&,
                                                           const sd::TurnID&, std::string_view,
                                                           const sd::TodoStatus&) override {
    return base::Error::New("unused");
  }
  std::vector<sd::TodoItem> items;
  std::vector<std::string> turns;
  bool fail = false;
};

struct Fixture {
  Fixture() { tctx.todos = board; }
  sd::ToolResult Run(std::shared_ptr<sd::Tool> tool, std::string args) {
    sd::ToolRequest r;
    r.session_id = sd::SessionID("s");
    r.turn_id = sd::TurnID("t");
    r.arguments = base::RawJson::Unchecked(std::move(args));
    return *tool->Execute(base::Context::Background(), r);
  }
  sd::ToolResult Write(std::string args) { return Run(New(tctx), std::move(args)); }
  sd::ToolResult Read() { return Run(read::New(tctx), "{}"); }
  std::shared_ptr<MemoryBoard> board = std::make_shared<MemoryBoard>();
  ToolContext tctx;
};

std::string Text(const sd::ToolResult& r) { return r.content.at(0).text->text; }

TEST(TodoTools, WriteReplacesTheListAndReadShowsIt) {
  Fixture f;
  EXPECT_EQ(Text(f.Read()),
            "The task list is empty. Write the whole list with TodoWrite before working.");
  auto written = f.Write(R"({"todos":[)"
                         R"({"id":" tba7816bf","content":" abc ","status":"pending"},)"
                         R"({"content":"abc2","status":" completed "},)"
                         R"({"content":"run tests","status":"in_progress","activeForm":"Running tests"},)"
                         R"({"content":"odd","status":"pending","id":" "}]})");
  ASSERT_FALSE(written.is_error) << Text(written);
  std::string runs = sd::TodoIDFor("run tests"), abc2 = sd::TodoIDFor("abc2"),
              odd = sd::TodoIDFor("odd");
  EXPECT_EQ(Text(written), "Updated todo list: 2 pending, 1 in progress, 1 completed.\n"
                           "tba7816bf abc [pending]\n" +
                               abc2 + " abc2 [completed]\n" + runs +
                               " run tests [in_progress] — Running tests\n" + odd +
                               " odd [pending]");
  EXPECT_EQ(f.board->turns, std::vector<std::string>{"t"});
  EXPECT_EQ(f.board->items[1].status, sd::kTodoCompleted);
  EXPECT_EQ(Text(f.Read()), "Todo list: 2 pending, 1 in progress, 1 completed.\n"
                            "tba7816bf abc [pending]\n" +
                                abc2 + " abc2 [completed]\n" + runs +
                                " run tests [in_progress]\n" + odd + " odd [pending]");

  for (const char* empty : {R"({"todos":[]})", "{}", R"({"todos":null})"}) {
    EXPECT_EQ(Text(f.Write(empty)), "Updated todo list: 0 pending, 0 in progress, 0 completed.");
    EXPECT_TRUE(f.board->items.empty());
  }
}

TEST(TodoTools, RefusalsStoreNothing) {
  Fixture f;
  struct Case {
    std::string args, want;
  } cases[] = {
      {"[]", "Tool error: invalid arguments JSON: "},
      {R"({"uri":"x"})", "Tool error: uri is not an argument of this tool"},
      {R"({"todos":[{"content":"a","status":"pending"},{"content":"b","status":"pending"},)"
       R"({"content":"  ","status":"pending"}]})",
       "Tool error: todo 3 has no content"},
      {R"({"todos":[{"content":"a","status":"pending"},{"content":" a ","status":"pending"}]})",
       "Tool error: duplicate todo content \"a\""},
      {R"({"todos":[{"content":" abc ","status":"pending","id":"t12345678"}]})",
       "Tool error: todo \"abc\" carries id \"t12345678\", but ids are derived from content "
       "(tba7816bf); send the list without ids, or set one entry's status with TodoWrite with "
       "the entry id"},
      {R"({"todos":[{"content":"a","status":"Pending"}]})",
       "Tool error: todo \"a\" has status \"Pending\"; use pending, in_progress or completed"},
      {R"({"todos":[{"content":"a","status":"done "}]})",
       "Tool error: todo \"a\" has status \"done \"; use pending, in_progress or completed"},
  };
  for (const auto& c : cases) {
    auto r = f.Write(c.args);
    EXPECT_TRUE(r.is_error) << c.args;
    EXPECT_TRUE(Text(r).starts_with(c.want)) << c.args << "\n -> " << Text(r);
  }
  EXPECT_TRUE(f.board->turns.empty());

  f.board->fail = true;
  EXPECT_EQ(Text(f.Write(R"({"todos":[]})")), "Tool error: session store is closed");
  EXPECT_EQ(Text(f.Read()), "Tool error: session store is closed");

  ToolContext none;
  EXPECT_EQ(Text(f.Run(New(none), "{}")),
            "Tool error: the todo list is unavailable: this session cannot own one");
  EXPECT_EQ(Text(f.Run(read::New(none), "{}")),
            "Tool error: resource not found: the task list is unavailable in this deployment");
  // TodoRead keeps its board when rebound; TodoWrite follows the bound context.
  EXPECT_EQ(Text(f.Run(read::New(f.tctx)->Rebind(none), "{}")),
            "Tool error: session store is closed");
  EXPECT_EQ(Text(f.Run(New(f.tctx)->Rebind(none), "{}")),
            "Tool error: the todo list is unavailable: this session cannot own one");
}

}  // namespace
}  // namespace oru::tools::todo::write
