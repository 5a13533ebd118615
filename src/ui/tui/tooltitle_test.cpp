/*
 * Pins the exact title text for a table of tool calls, then covers path display and anchor ranges
 * separately. The table runs with the working directory "/w", so paths under it are expected in
 * relative form. Its rows include empty arguments, broken JSON, mixed key spellings and an unknown
 * tool.
 */
#include "ui/tui/tooltitle.h"

#include <gtest/gtest.h>

#include "testkit/env_guard.h"

namespace oru::ui::tui {
namespace {

TEST(ToolTitle, Table) {
  // A row holds the tool name as sent, the raw JSON and the whole expected title. The FILE_PATH
  // row shows that argument keys, unlike tool names, are case-sensitive.
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  } cases[] = {
      {"Bash", R"({"command":"ls -la"})", "$ ls -la"},
      {"bash", "", "$ bash"},
      {"powershell", R"({"CommandLine":"dir"})", "$ dir"},
      {"read_file", R"({"path":"/w/src/a.go","offset":10,"limit":20})", "read src/a.go:10-29"},
      {"read_file", R"({"path":"/w/a.go","offset":0})", "read a.go"},
      {"ReadFile", R"({"path":"/w/a.go","StartLine":5,"end_line":9})", "read a.go:5-9"},
      {"read", R"({"start_line":7})", "read :7"},
      {"read", R"({"url":"https://x.dev/a","query":"q"})", "read https://x.dev/a \"q\""},
      {"read", "{not json", "read"},
      {"edit", R"({"path":"/w/a.go","edits":[{"start":"12#ab","end":"15#cd"}]})", "edit a.go:12-15"},
      {"edit", R"({"path":"/w/a.go","edits":[{"start":"12#ab","end":"12#cd"}]})", "edit a.go:12"},
      {"edit", R"({"path":"/w/a.go","edits":[{},{},{}]})", "edit a.go (3 edits)"},
      {"edit", R"({"edits":[{},{}]})", "edit (2 edits)"},
      {"write_file", R"({"FILE_PATH":"/w/a.go"})", "write"},
      {"grep", R"({"query":"TODO"})", "grep /TODO/ in ."},
      {"grep", R"({"path":"/w/src"})", "grep in src"},
      {"glob", R"({"glob":"*.go","path":"/w"})", "find *.go in ."},
      {"ls", "{}", "ls ."},
      {"memory_read", "", "read memory handbook"},
      {"web_search", R"({"query":"a \"b\""})", R"(search "a \"b\"")"},
      {"browser", R"({"action":"act","kind":"click","ref":"e1"})", "browser act click e1"},
      {"browser", R"({"action":"type","kind":"click","ref":"e1"})", "browser type e1"},
      {"browser", R"({"action":"type","value":"0123456789012345678901234567890"})",
       R"(browser type "012345678901234567890123456...")"},
      {"todo_write", R"({"todos":[1,2]})", "todos (2)"},
      {"skill", R"({"skill":"pdf","resource":"/ref/a.md/"})", "read skill pdf/ref/a.md"},
      {"install_skill", R"({"scope":"user","name":"pdf"})", "install skill user/pdf"},
      {"present_files", R"({"files":[{"path":"a"}]})", "present 1 file(s)"},
      {"ask_user_question", "{}", "ask"},
      {"MyCustomTool", "{}", "MyCustomTool"},
  };
  // The name and arguments join the failure message, which would otherwise not tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(ToolTitle(c.name, c.args, "/w"), c.want) << c.name << " " << c.args;
}

TEST(ToolTitle, PathsOutsideTheWorkingDirectoryUseTheHomeForm) {
  testkit::EnvGuard env;
  std::string home = env.Home().string();
  // The guard's home lies outside /w, so a relative path would start with "../" and the ~ form is
  // expected instead.
  EXPECT_EQ(ToolTitle("write", R"({"path":")" + home + R"(/notes/a.md"})", "/w"),
            "write ~/notes/a.md");
  // Also outside /w, but not under home: the path stays absolute and loses its detour through
  // "..".
  EXPECT_EQ(ToolTitle("write", R"({"path":"/etc/../etc/hosts"})", "/w"), "write /etc/hosts");
}

TEST(AnchoredEditRange, Forms) {
  // An empty side leaves the other alone, without a dash.
  EXPECT_EQ(AnchoredEditRange("", "9#x"), "9");
  EXPECT_EQ(AnchoredEditRange("3#a", ""), "3");
  EXPECT_EQ(AnchoredEditRange("3#a", "4#b"), "3-4");
  EXPECT_EQ(AnchorLine("12"), "12");
}

}  // namespace
}  // namespace oru::ui::tui
