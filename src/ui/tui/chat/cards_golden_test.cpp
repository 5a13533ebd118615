/*
 * Draws sample tool calls through the public card entry point and compares the text screen of each
 * with a stored file in the chat test data directory. The cases share one dark style set and the
 * width 80, so they differ just in their options. The case name is both the file name and the
 * label of a failure.
 */
#include <gtest/gtest.h>

#include "testkit/screen_golden.h"
#include "ui/tui/chat/card.h"

namespace oru::ui::tui::chat {
namespace {

// One card of each family, drawn in the dark style at 80 columns.
TEST(Cards, GoldenScreens) {
  auto st = styles::New(styles::DarkPalette());
  struct Case {
    // File name below the directory in ORU_CHAT_TESTDATA, so renaming a case points it at another
    // stored screen.
    std::string name;
    Opts o;
  } cases[] = {
      {"read_80.txt",
       {.ToolName = "Read", .Args = R"({"file_path":"notes.txt","offset":3})",
        .Result = "notes.txt\nsnapshot: r1\n3#AAAA0003 | alpha\n4#AAAA0004 | beta\n", .DurationMs = 1200}},
      {"fs_80.txt",
       {.ToolName = "Grep", .Args = R"({"pattern":"needle","path":"src"})",
        .Result = "a.txt:7: a needle\nsrc/long.cpp:120:another needle"}},
      {"edit_80.txt",
       {.ToolName = "edit", .Args = R"({"path":"f.go","old_content":"x := 1\ny := 2\n","new_content":"x := 3\n"})",
        .Result = "ok"}},
      {"write_80.txt",
       {.ToolName = "Write", .Args = R"({"file_path":"a.txt","content":"l1\nl2\n"})", .Result = "Wrote 2 lines",
        .Artifact = "art1"}},
      {"shell_80.txt",
       {.ToolName = "bash", .Args = R"({"command":"make test","cwd":"src","timeout":120})",
        .Result = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\n"}},
      {"shell_error_80.txt",
       {.ToolName = "bash", .Args = R"({"command":"false"})", .Result = "exit 1", .IsError = true}},
      {"process_80.txt",
       {.ToolName = "process", .Args = R"({"action":"list"})",
        .Result = R"([{"id":"p1","command":"make all","status":"running","pid":42},)"
                  R"({"id":"p2","command":"sleep 1","status":"exited","exit_code":0},)"
                  R"({"id":"p3","command":"x","status":"killed","exit_code":137}])"}},
      {"browser_80.txt",
       {.ToolName = "browser", .Args = R"({"action":"navigate","url":"https://x.org/a","tab":"t1"})",
        .Result = "ok"}},
      {"computer_80.txt",
       {.ToolName = "computer", .Args = R"({"action":"click","x":10,"y":20,"app":"Notepad","title":"Untitled"})",
        .Result = "clicked"}},
      {"mcp_80.txt", {.ToolName = "mcp__notes__add", .Args = R"({"title":"t","body":"b"})", .Result = "added"}},
      {"generic_80.txt",
       {.ToolName = "fetch_page", .Args = R"({"url":"http://x"})",
        .Result = "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-old\n+new"}},
      {"pending_80.txt", {.ToolName = "Read", .Args = R"({"file_path":"x"})", .Pending = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first 80 is the width the card lays itself out for, the second the one given to the
    // screen helper. The file names end in 80 too, so all three change together.
    std::string got = testkit::TextGolden(New(&st, 80, &c.o), 80);
    // EXPECT lets the loop go on after a mismatch, so one run reports each card that differs.
    EXPECT_EQ(got, testkit::Golden(std::string(ORU_CHAT_TESTDATA) + "/" + c.name, got));
  }
}

}  // namespace
}  // namespace oru::ui::tui::chat
