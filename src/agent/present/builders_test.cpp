#include <gtest/gtest.h>

#include "agent/present/internal/cards.h"
#include "agent/present/present.h"

namespace oru::agent::present {
namespace {

st::ToolResult Result(std::string text, std::map<std::string, std::string> metadata = {},
                      bool is_error = false) {
  st::ToolResult r;
  if (!text.empty()) r.content.push_back(st::NewTextContent(std::move(text)));
  r.metadata = std::move(metadata);
  r.is_error = is_error;
  return r;
}

struct Want {
  std::string title;
  std::string subtitle;
  st::PresentationKind kind;
  std::vector<st::PresentationBlock> blocks;
  std::vector<std::string> footer;
};

st::PresentationBlock Text(std::string text, int64_t lines, st::PresentationTone tone = {}) {
  st::PresentationBlock b;
  b.kind = st::kPresentationBlockText;
  b.text = std::move(text);
  b.collapsed_lines = lines;
  b.tone = std::move(tone);
  return b;
}

st::PresentationBlock Args(std::string json) {
  st::PresentationBlock b;
  b.kind = st::kPresentationBlockCode;
  b.label = "arguments";
  b.language = "json";
  b.text = std::move(json);
  b.collapsed_lines = 6;
  return b;
}

st::PresentationBlock Code(std::string text, std::string path, std::string language,
                           int64_t start) {
  st::PresentationBlock b;
  b.kind = st::kPresentationBlockCode;
  b.text = std::move(text);
  b.path = std::move(path);
  b.language = std::move(language);
  b.start_line = start;
  b.collapsed_lines = 20;
  return b;
}

st::PresentationBlock Diff(std::string text, std::string path) {
  st::PresentationBlock b;
  b.kind = st::kPresentationBlockDiff;
  b.text = std::move(text);
  b.path = std::move(path);
  b.collapsed_lines = 24;
  return b;
}

st::PresentationBlock Prompt(std::string text) {
  st::PresentationBlock b = Text(std::move(text), 6, st::kPresentationToneMuted);
  b.label = "prompt";
  return b;
}

struct Case {
  std::string label;
  std::string name;
  std::string args;
  st::ToolResult result;
  Want want;
};

TEST(BuildersTest, CardsOfEachFamily) {
  const auto K = [](const char* k) { return st::PresentationKind(k); };
  std::string hunks = R"([{"start_line":3,"end_line":3,"removed":"old\n","added":"new1\nnew2\n"}])";
  Case cases[] = {
      {"read with offset",
       "read_file",
       R"({"path":"src/util.py","offset":40})",
       Result("body"),
       {"read", "src/util.py:40", K("read"), {Code("body", "src/util.py", "python", 40)}, {}}},
      {"read with offset as text",
       "read_file",
       R"({"path":"src/util.py","offset":"40"})",
       Result("body"),
       {"read", "src/util.py:40", K("read"), {Code("body", "src/util.py", "python", 40)}, {}}},
      {"read without offset",
       "ReadFile",
       R"({"file_path":"a.go","offset":0})",
       Result("b"),
       {"read", "a.go", K("read"), {Code("b", "a.go", "go", 0)}, {}}},
      {"read goal",
       "read_goal",
       "",
       Result("g"),
       {"goal", "current goal", K("read"), {Code("g", "current goal", "", 0)}, {}}},
      {"skill resource",
       "skill",
       R"({"skill":"pdf","resource":"forms.md"})",
       Result("s"),
       {"skill", "pdf/forms.md", K("read"), {Code("s", "pdf/forms.md", "markdown", 0)}, {}}},
      {"docs",
       "docs",
       R"({"name":"tools"})",
       Result("d"),
       {"docs", "tools", K("read"), {Code("d", "tools", "", 0)}, {}}},
      {"remote skill",
       "read_remote_skill",
       R"({"id":"r1"})",
       Result(""),
       {"remote skill", "r1", K("read"), {Code("", "r1", "", 0)}, {}}},
      {"install skill without name",
       "install_skill",
       R"({"scope":"user"})",
       Result("ok"),
       {"skill", "user", K("write"), {Text("ok", 12)}, {}}},
      {"memory save",
       "memory_save",
       R"({"id":"m","slug":"s"})",
       Result("ok"),
       {"memory", "s", K("write"), {Text("ok", 12)}, {}}},
      {"write",
       "write_file",
       R"({"uri":"f.txt"})",
       Result("w"),
       {"write", "f.txt", K("write"), {Text("w", 12)}, {}}},
      {"edit with hunks",
       "edit_file",
       R"({"path":"a.c"})",
       Result("done", {{"diff", hunks}}),
       {"edit",
        "a.c",
        K("edit"),
        {Diff("@@ -3,1 +3,2 @@\n-old\n+new1\n+new2", "a.c"),
         Text("done", 12, st::kPresentationToneMuted)},
        {}}},
      {"edit with a ready diff",
       "edit",
       R"({"file":"a.c"})",
       Result("", {{"diff", "--- a\n+++ b\n"}}),
       {"edit",
        "a.c",
        K("edit"),
        {Diff("--- a\n+++ b\n", "a.c"), Text("", 12, st::kPresentationToneMuted)},
        {}}},
      {"edit with blank diff",
       "str_replace_editor",
       "",
       Result("x", {{"diff", "  "}}),
       {"edit", "", K("edit"), {Text("x", 12, st::kPresentationToneMuted)}, {}}},
      {"shell",
       "bash",
       R"({"command":"make\nmake test","cwd":"/w"})",
       Result("out", {{"exit_code", " 2 "}}),
       {"$ make", "cwd=/w", K("execute"), {Text("out", 12)}, {"exit code 2"}}},
      {"shell error",
       "bash",
       R"({"cmd":"false"})",
       Result("no", {}, true),
       {"$ false", "", K("execute"), {Text("no", 12, st::kPresentationToneDanger)}, {}}},
      {"shell without command",
       "sh",
       "{}",
       Result("x"),
       {"$ ", "", K("execute"), {Text("x", 12)}, {}}},
      {"github search",
       "GitHub",
       R"({"query":"q"})",
       Result("r"),
       {"github", "q", K("search"), {Text("r", 16)}, {}}},
      {"search",
       "web_search",
       R"({"url":"u","query":"q"})",
       Result("r"),
       {"web search", "q", K("search"), {Text("r", 16)}, {}}},
      {"process",
       "job_output",
       R"({"job_id":"j1"})",
       Result("o"),
       {"job output", "j1", K("execute"), {Text("o", 12)}, {}}},
      {"browser click",
       "browser",
       R"({"action":"click","ref":"e12"})",
       Result("ok"),
       {"browser click", "e12", K("other"), {Text("ok", 10)}, {}}},
      {"computer bare",
       "computer",
       "",
       Result("ok"),
       {"computer", "", K("other"), {Text("ok", 10)}, {}}},
      {"todos",
       "todo_write",
       R"({"todos":[{"status":"completed","content":"A"},{"status":"in_progress","text":"B"},"plain"]})",
       Result("saved"),
       {"todos", "2 entries", K("other"), {Text("[x] A\n[~] B\n\nsaved", 16)}, {}}},
      {"todos not a list",
       "todo_read",
       R"({"todos":"x"})",
       Result("list"),
       {"todos", "", K("other"), {Text("list", 16)}, {}}},
      {"files",
       "present_files",
       R"({"files":[{"path":"a.txt","description":"notes"},{"path":"b.png"}]})",
       Result(""),
       {"files", "2 files", K("other"), {Text("a.txt \u2014 notes\nb.png", 16)}, {}}},
      {"two questions",
       "ask",
       R"({"questions":[{"header":"Lang","question":"Which?","options":[{"label":"Go","description":"fast"},{"label":"C"}]},{"text":"Why?"}]})",
       Result("Go"),
       {"question",
        "2 questions",
        K("other"),
        {Text("Lang: Which?\n  - Go \u2014 fast\n  - C\nWhy?\n\nGo", 16)},
        {}}},
      {"one question",
       "ask_user_question",
       R"({"questions":[{"header":"H","question":"Q?"}]})",
       Result(""),
       {"question", "H", K("other"), {Text("H: Q?", 16)}, {}}},
      {"subagent spawn",
       "task",
       R"({"action":"spawn","description":"survey","prompt":"look around"})",
       Result("done"),
       {"subagent spawn", "survey", K("other"), {Prompt("look around"), Text("done", 12)}, {}}},
      {"subagent bare",
       "subagent",
       R"({"child":"c1"})",
       Result("s"),
       {"subagent", "c1", K("other"), {Text("s", 12)}, {}}},
      {"mcp split",
       "mcp__github__create_issue",
       R"({"title":"t"})",
       Result("#1"),
       {"mcp github",
        "create_issue",
        K("other"),
        {Args("{\n  \"title\": \"t\"\n}"), Text("#1", 12)},
        {}}},
      {"mcp upper prefix",
       "MCP_github_create",
       "",
       Result("r"),
       {"mcp", "", K("other"), {Text("r", 12)}, {}}},
      {"generic",
       "frobnicate",
       R"({"b":"text","a":5})",
       Result("r"),
       {"frobnicate",
        "5",
        K("other"),
        {Args("{\n  \"a\": 5,\n  \"b\": \"text\"\n}"), Text("r", 12)},
        {}}},
  };
  for (const auto& c : cases) {
    auto r = c.result;
    r.name = c.name;
    auto p = Build(c.name, c.args, r);
    EXPECT_EQ(p.title, c.want.title) << c.label;
    EXPECT_EQ(p.subtitle, c.want.subtitle) << c.label;
    EXPECT_EQ(p.kind, c.want.kind) << c.label;
    EXPECT_EQ(p.blocks, c.want.blocks) << c.label;
    EXPECT_EQ(p.footer, c.want.footer) << c.label;
  }
}

TEST(BuildersTest, EditDiffText) {
  EXPECT_EQ(editDiffText(R"([{"start_line":3,"removed":"","added":"x"}])"), "@@ -3,0 +3,1 @@\n+x");
  EXPECT_EQ(editDiffText(R"([{"start_line":1,"removed":"a\n\nb","added":"a\nb\n"},)"
                         R"({"start_line":9,"removed":"z","added":""}])"),
            "@@ -1,3 +1,2 @@\n-a\n-\n-b\n+a\n+b\n@@ -9,1 +9,0 @@\n-z");
  // What is not a hunk list passes through unchanged, untrimmed.
  for (std::string v : {" @@ -1 +1 @@\n", " [not json", R"([{"start_line":"3"}])", "[1]"})
    EXPECT_EQ(editDiffText(v), v) << v;
  EXPECT_EQ(diffTextLines("a\n"), std::vector<std::string>{"a"});
  EXPECT_EQ(diffTextLines("\n"), std::vector<std::string>{});
  EXPECT_EQ(diffTextLines("a\n\n"), (std::vector<std::string>{"a", ""}));
}

TEST(BuildersTest, TodoMarkers) {
  struct M {
    std::string status, want;
  } cases[] = {{"done", "[x]"}, {" Completed ", "[x]"}, {"active", "[~]"}, {"IN_PROGRESS", "[~]"},
               {"", "[ ]"},     {"pending", "[ ]"}};
  for (const auto& c : cases) EXPECT_EQ(todoMarker(c.status), c.want) << c.status;
}

}  // namespace
}  // namespace oru::agent::present
