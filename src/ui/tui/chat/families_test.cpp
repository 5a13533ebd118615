/*
 * Checks whole cards as plain text, along with some of the helpers behind them. Most tests are
 * tables of options and the expected card, which Card draws and strips of its colours; tests about
 * colour compare style addresses or search the unstripped text instead. The expected strings
 * include header, indent, empty rows and footer, so a change to the shared chrome shows up in many
 * tables at once.
 */
#include <gtest/gtest.h>

#include "platform/termui/ansi.h"
#include "ui/tui/chat/card.h"
#include "ui/tui/chat/internal/families.h"

namespace oru::ui::tui::chat {
namespace {

using namespace internal;

// Takes the options by value, so a case can pass a temporary and New still gets a valid address.
// The default width of 60 leaves 58 cells for a row after the indent.
std::string Card(Opts o, int width = 60) { return platform::termui::StripEscapes(New(nullptr, width, &o)); }

// Covers both ways through toolLabel. "__" has no capital and comes back as it is, while in "_A_"
// the underscores turn into spaces and vanish, leaving "a".
TEST(SharedHelpers, LabelsAndPaths) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"ReadFile", "read file"}, {"Read_File", "read file"}, {" read_file ", "read_file"},
           {"SearchSymbols", "search symbols"}, {"Web2Go", "web2 go"}, {"__", "__"}, {"_A_", "a"},
           {"", "tool"}, {"  ", "tool"}}) {
    EXPECT_EQ(toolLabel(in), want) << in;
  }
  EXPECT_EQ(shortURI("./src/a.txt", 40), "src/a.txt");
  // Removing the prefix here would leave nothing to show, so a bare "./" stays.
  EXPECT_EQ(shortURI("./", 40), "./");
  // The path has 16 cells, yet a limit of 8 is small enough to switch the cutting off.
  EXPECT_EQ(shortURI("abcdefghijklmnop", 8), "abcdefghijklmnop");
  EXPECT_EQ(shortURI("src/deeply/nested/file.cpp", 12), "…ed/file.cpp");
  // Nine characters of two cells make 18. One of the 12 cells goes to the ellipsis, and in the
  // remaining 11 just five characters fit, so the result is 11 cells wide and not 12.
  EXPECT_EQ(shortURI("日本語日本語日本語", 12), "…本語日本語");
}

TEST(ReadCards, Cases) {
  // An echo of the path and a snapshot row stand before the file text; the expected card has
  // neither, while the anchors stay.
  const std::string body = "notes.txt\nsnapshot: r1\n1#AAAA0001 | alpha\n2#AAAA0002 | beta\n";
  struct Case {
    std::string name;
    Opts o;
    int width;
    std::string want;
  };
  // The anchor "19#9C31AB22" is 11 cells wide. A quarter of 40 columns is 10, so that case shows
  // the line number alone, whereas the 80-column case leaves 20 and keeps the shorter anchors
  // whole. An end of 0 in a range query is left out, and the offset "3" counts as a number
  // although it is quoted. An image result gives one placeholder row with or without an
  // attachment, and its artifact is not named.
  std::vector<Case> cases = {
      {"envelope stripped, anchors shown whole at 80",
       {.ToolName = "Read", .Args = R"({"file_path":"notes.txt"})", .Result = body}, 80,
       "✓ read notes.txt\n\n  1#AAAA0001 | alpha\n  2#AAAA0002 | beta"},
      {"gutter at most a quarter of the width: the line number alone",
       {.ToolName = "Read", .Args = R"({"file_path":"notes.txt"})",
        .Result = "19#9C31AB22 | x\n2#AAAA0002 | y"}, 40,
       "✓ read notes.txt\n\n         19 | x\n          2 | y"},
      {"parameters: range query, offset, limit, search and media",
       {.ToolName = "read_file",
        .Args = R"({"path":"a","query":{"start":10,"end":0},"offset":"3","limit":5,)"
                R"("search":{"max_results":4,"depth":"deep"},"media":{"detail":"high"}})",
        .Result = "x | y"}, 120,
       "✓ read_file a (start=10, offset=3, limit=5, max_results=4, depth=deep, detail=high)\n\n  x | y"},
      {"string query and skill target",
       {.ToolName = "skill", .Args = R"({"skill":"pdf","resource":"/ref/x.md/","query":"foo"})",
        .Result = "text"}, 80,
       "✓ skill pdf/ref/x.md (q=foo)\n\n  └─ text"},
      {"a tree with a bounded-listing marker",
       {.ToolName = "Read", .Args = R"({"path":"src"})",
        .Result = "src\ndir/\na.txt\nb.txt\n[bounded directory listing: 3 more entries]"}, 80,
       "✓ read src\n\n  ├─ dir/\n  ├─ a.txt\n  └─ b.txt\n  [bounded directory listing: 3 more entries]"},
      {"empty target: a relative first line stays",
       {.ToolName = "read_goal", .Result = "src/notes.txt\nplain"}, 80,
       "✓ read_goal\n\n  ├─ src/notes.txt\n  └─ plain"},
      {"empty target: a bare absolute path is an echo",
       {.ToolName = "read_goal", .Result = "/src\nplain"}, 80, "✓ read_goal\n\n  └─ plain"},
      {"image without attachment",
       {.ToolName = "Read", .Args = R"({"file_path":"p.png"})", .Result = "Read image file [image/png]",
        .Artifact = "a1"}, 80,
       "✓ read p.png\n\n  [image: image/png]"},
      {"image with attachment: the chrome lists it",
       {.ToolName = "Read", .Args = R"({"file_path":"p.png"})", .Result = "Read image file [image/png]",
        .Artifact = "a1", .Images = {{"image/png", "x"}}}, 80,
       "✓ read p.png\n\n  [image: image/png]"},
      {"artifact footer", {.ToolName = "Read", .Result = "1 | a", .Artifact = "art"}, 80,
       "✓ read\n\n  1 | a\n\n  artifact: art"},
      {"errors belong to the chrome",
       {.ToolName = "Read", .Args = R"({"file_path":"x"})", .Result = "no such file", .IsError = true}, 80,
       "✗ read x\n\n  no such file"},
      {"pending", {.ToolName = "Read", .Args = R"({"file_path":"x"})", .Pending = true}, 80,
       "◌ read x\n\n  Waiting for tool response…"},
      {"arguments that do not decode", {.ToolName = "Read", .Args = "{nope", .Result = "1 | a"}, 80,
       "✓ read\n\n  1 | a"},
  };
  // The case name is printed on a mismatch, and the loop goes on to the next card.
  for (const auto& c : cases) EXPECT_EQ(Card(c.o, c.width), c.want) << c.name;
}

// The tool decides the layout: grep rows become aligned hits, while listings and session searches
// become trees even if a row looks like a hit.
TEST(FsCards, Cases) {
  struct Case {
    std::string name;
    Opts o;
    std::string want;
  };
  // In the first case "src/long.cpp:120" is 16 cells wide, so the 7 cells of "a.txt:7" get 9 of
  // padding and one space before the text. The path with a drive letter and the context row do not
  // read as hits and are shown unchanged. The glob card names just the folder, and the first
  // result row that repeats it is dropped.
  std::vector<Case> cases = {
      {"grep hits aligned, the summary names pattern and folder",
       {.ToolName = "Grep", .Args = R"({"pattern":"needle","path":"src"})",
        .Result = "a.txt:7: x\nsrc/long.cpp:120:y\nC:\\x\\notes.txt:12:text\n-- context"},
       "✓ grep needle in src\n\n  a.txt:7          x\n  src/long.cpp:120 y\n  C:\\x\\notes.txt:12:text\n  -- context"},
      {"grep without folder", {.ToolName = "grep", .Args = R"({"pattern":"needle"})", .Result = "f:1:x"},
       "✓ grep needle\n\n  f:1 x"},
      {"glob shows only its folder, the echo is dropped",
       {.ToolName = "Glob", .Args = R"({"pattern":"**/*.go","path":"/w"})", .Result = "/w\na.go\nb.go"},
       "✓ glob /w\n\n  ├─ a.go\n  └─ b.go"},
      {"listing without folder", {.ToolName = "ToolSearch", .Args = R"({"query":"x"})", .Result = "a\nb"},
       "✓ tool search .\n\n  ├─ a\n  └─ b"},
      {"a search result is a tree, never hits",
       {.ToolName = "session_search", .Result = "s1:2: x"}, "✓ session_search .\n\n  └─ s1:2: x"},
      {"find names pattern and folder",
       {.ToolName = "find", .Args = R"({"glob":"*.h","DirectoryPath":"./inc"})", .Result = "x.h",
        .Artifact = "big"},
       "✓ find *.h in inc\n\n  └─ x.h\n\n  artifact: big"},
  };
  for (const auto& c : cases) EXPECT_EQ(Card(c.o), c.want) << c.name;
  // A prefix wider than 60 cells gets one space before its text.
  std::string wide(70, 'f');
  // The prefix is 72 cells with its line number. The width of 200 keeps the row from being cut, so
  // the single space can be seen.
  EXPECT_EQ(Card({.ToolName = "grep", .Result = wide + ":1:t"}, 200), "✓ grep\n\n  " + wide + ":1 t");
  // The space after the second colon is not part of the hit text.
  auto hit = parseHit("a.txt:7: x");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->text, "x");
  // A blank file part is no hit, and neither is a line part with a letter in it.
  EXPECT_FALSE(parseHit(" :1:x"));
  EXPECT_FALSE(parseHit("a:1x:y"));
}

// Covers the sources of an edit card: outer texts, texts inside the edits, recorded hunks and
// replacements, and the drawing callback.
TEST(EditCards, Cases) {
  // Returns its arguments as text, so the expected card shows exactly what the renderer passed.
  // The extra "end" row shows that the drawing is split into rows.
  auto callback = [](std::string_view path, std::string_view before, std::string_view after, int w) {
    return std::string(path) + "|" + std::string(before) + ">" + std::string(after) + "|" + std::to_string(w) + "\nend";
  };
  struct Case {
    std::string name;
    Opts o;
    std::string want;
  };
  std::vector<Case> cases = {
      {"before and after without a callback",
       {.ToolName = "edit_file", .Args = R"({"path":"a.go","old_content":"x\ny\n","new_content":"z"})",
        .Result = "done", .Artifact = "art"},
       "✓ edit_file a.go\n\n  - x\n  - y\n  + z"},
      {"texts inside the edits joined across entries",
       {.ToolName = "edit",
        .Args = R"({"file_path":"a","edits":[{"oldText":"o1","newText":"n1"},{"oldText":"o2"},{"newText":"n2"}]})",
        .Result = "ok"},
       "✓ edit a\n\n  - o1\n  - o2\n  + n1\n  + n2"},
      {"anchored edits: range lines, replacement, deletion, absent replacement",
       {.ToolName = "edit",
        .Args = R"({"path":"f","snapshot":"r1","edits":[)"
                R"({"start":"12#AB12CD34","end":"14#0011FF22","replacement":"a\nb"},)"
                R"({"start":"20#X","end":"20#Y","replacement":""},)"
                R"({"start":"30#X","replacement":null},)"
                R"({"end":"40#X"},{"start":"","end":""}]})",
        .Result = "applied\nsnapshot: r42", .Artifact = "art"},
       "✓ edit f · snapshot r42\n\n  @@ 12 – 14 @@\n  + a\n  + b\n  @@ 20 @@\n  - [delete anchored lines]\n"
       "  @@ 30 @@\n  @@ 40 @@\n\n  artifact: art"},
      {"recorded hunks replace the replacement text where the key matches",
       {.ToolName = "edit",
        .Args = R"({"path":"f","snapshot":"r1","edits":[{"start":"12#A","end":"13#B","replacement":"new"},)"
                R"({"start":"12#A","replacement":"only-start"}]})",
        .Result = "ok",
        .ResultDiff = R"([{"start_line":12,"end_line":13,"removed":"old1\nold2\n","added":"fresh\n"},)"
                      R"({"start_line":12,"end_line":12,"removed":"x","added":"y"}])"},
       "✓ edit f · snapshot r1\n\n  @@ 12 – 13 @@\n  - old1\n  - old2\n  + fresh\n  @@ 12 @@\n  + only-start"},
      {"a malformed recorded diff falls back to the replacement",
       {.ToolName = "edit", .Args = R"({"path":"f","edits":[{"start":"1#A","end":"1#A","replacement":"r"}]})",
        .Result = "ok", .ResultDiff = R"({"start_line":1})"},
       "✓ edit f\n\n  @@ 1 @@\n  + r"},
      {"errors belong to the chrome",
       {.ToolName = "edit", .Args = R"({"path":"f","old_content":"a","new_content":"b"})",
        .Result = "anchor mismatch", .IsError = true},
       "✗ edit f\n\n  anchor mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(Card(c.o), c.want) << c.name;
  Opts o{.ToolName = "edit", .Args = R"({"path":"./p","old_content":"a","new_content":"b"})", .Result = "ok",
         .Diff = callback};
  // The header shortens "./p" to "p", while the callback gets the path with its prefix. The 58 is
  // the width of 60 less the indent of two.
  EXPECT_EQ(Card(o), "✓ edit p\n\n  ./p|a>b|58\n  end");
  // A drawing of white space alone leaves the header by itself; the card does not go back to
  // marked rows.
  o.Diff = [](auto, auto, auto, int) { return std::string("  \n"); };
  EXPECT_EQ(Card(o), "✓ edit p");
  // A missing start gives the line of the end anchor.
  EXPECT_EQ(anchorRange("", "9#x"), "9");
  EXPECT_EQ(anchorRange("", ""), "");
}

// Covers the reply with and without content, and when a JSON result is drawn as a report.
TEST(WriteCards, Cases) {
  struct Case {
    std::string name;
    Opts o;
    std::string want;
  };
  // The newline at the end of the content adds no row. In the report the keys keep the order of
  // the document, blank and null members of "checks" are skipped, and an empty list or a null
  // shows as a dash. The arrays in "tags" open up two levels deep; the third keeps its JSON text,
  // spacing included.
  std::vector<Case> cases = {
      {"reply, one empty line, the content",
       {.ToolName = "Write", .Args = R"({"file_path":"a.txt","content":"l1\nl2\n"})", .Result = "Wrote 2 lines"},
       "✓ write a.txt\n\n  Wrote 2 lines\n\n  l1\n  l2"},
      {"null content: the reply alone, media type as a parameter",
       {.ToolName = "write_artifact", .Args = R"({"path":"p","content":null,"media_type":"image/png"})",
        .Result = "saved", .Artifact = "a9"},
       "✓ write_artifact p (media_type=image/png)\n\n  saved\n\n  artifact: a9"},
      {"our syntax-fix tool draws as a write",
       {.ToolName = "fix", .Args = R"({"path":"m.c"})", .Result = "applied 1 fix"},
       "✓ fix m.c\n\n  applied 1 fix"},
      {"an admission report in document order",
       {.ToolName = "install_skill", .Args = R"({"skill":"pdf"})",
        .Result = R"({"skill_name":"pdf","score":3,"checks":{"lint":"ok","blank":"","n":null},)"
                  R"("notes":[],"extra":null,"tags":["a",{"z":"1","k":"v"},[1,[2, {"b":1,"a":2}]]]})"},
       "✓ install_skill pdf\n\n  skill_name: pdf\n  score: 3\n  checks: lint=ok\n  notes: —\n  extra: —\n"
       "  tags: a, z=1, k=v, 1, [2, {\"b\":1,\"a\":2}]"},
      {"an object without the report keys is plain text",
       {.ToolName = "write", .Result = R"({"other":1})"}, "✓ write\n\n  {\"other\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Card(c.o), c.want) << c.name;
  // An object without members is no report, nor is one that breaks off. The last check shows that
  // space before the object and text after it do not matter.
  EXPECT_FALSE(admissionReport("{}"));
  EXPECT_FALSE(admissionReport(R"({"decision": )"));
  EXPECT_TRUE(admissionReport(R"( {"decision":"allow"} trailing)"));
}

// Builds n numbered rows, each closed by a newline. The final newline must not count as a row, so
// Lines(7) is expected as "7 total".
std::string Lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "l" + std::to_string(i) + "\n";
  return s;
}

TEST(ShellCards, Cases) {
  struct Case {
    std::string name;
    Opts o;
    std::string want;
  };
  // Shell cards keep the last five rows. Six still show whole, as one row over the limit is
  // allowed; seven hide 2 and nine hide 4. A timeout of 0 gives way to the second key, whose
  // quoted "30" is read as a number. An explicit title replaces the command and also removes the
  // row of parameters. The failed call gets the word "failed" as its last row.
  std::vector<Case> cases = {
      {"six lines show whole", {.ToolName = "bash", .Args = R"({"command":"ls"})", .Result = Lines(6)},
       "✓ bash $ ls\n\n  l1\n  l2\n  l3\n  l4\n  l5\n  l6"},
      {"seven lines show their tail",
       {.ToolName = "bash", .Args = R"({"command":"ls","cwd":"src","timeout":120})", .Result = Lines(7)},
       "✓ bash $ ls\n  cwd=src, timeout=120s\n\n  … (2 earlier lines, 7 total, ctrl+o to expand)\n  l3\n  l4\n  l5\n  l6\n  l7"},
      {"the second time-out key when the first is zero",
       {.ToolName = "bash", .Args = R"({"cmd":"x","timeout":0,"timeout_seconds":"30"})", .Result = "ok",
        .Artifact = "big"},
       "✓ bash $ x\n  timeout=30s\n\n  ok\n\n  output offloaded: big"},
      {"an explicit title leaves the parameter line out",
       {.ToolName = "bash", .Title = "Run it", .Args = R"({"command":"x","cwd":"src"})", .Result = "ok"},
       "Run it\n\n  ok"},
      {"arguments that do not decode", {.ToolName = "sh", .Args = "nope", .Result = "out"}, "✓ sh $ \n\n  out"},
      {"streaming shows the tail so far",
       {.ToolName = "bash", .Args = R"({"command":"make"})", .Result = Lines(9), .Streaming = true},
       "✓ bash $ make\n\n  … (4 earlier lines, 9 total, ctrl+o to expand)\n  l5\n  l6\n  l7\n  l8\n  l9"},
      {"expanded shows everything", {.ToolName = "bash", .Result = Lines(7), .Expanded = true},
       "✓ bash $ \n\n  l1\n  l2\n  l3\n  l4\n  l5\n  l6\n  l7"},
      {"failure", {.ToolName = "bash", .Args = R"({"command":"false"})", .Result = "exit 1", .IsError = true},
       "✗ bash $ false\n\n  exit 1\n\n  failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(Card(c.o), c.want) << c.name;
  // A long command wraps under its prompt.
  EXPECT_EQ(Card({.ToolName = "bash", .Args = R"({"command":"echo 0123456789abcdef"})", .Result = "ok"}, 20),
            "✓ bash $ echo 012345\n       6789abcdef\n\n  ok");
}

TEST(ProcessCards, Cases) {
  struct Case {
    std::string name;
    Opts o;
    // Set per case, because the columns of the process table depend on it.
    int width;
    std::string want;
  };
  // The widest detail is "exit=137" with 8 cells, so "pid=42" ends in two spaces and "1m30s" in
  // three; these belong to the expected text. A process with both times but no exit code shows its
  // run time, 90.5 seconds as 1m30s. When space runs out the details go first, at 26 columns, and
  // the command next, at 22. A job object without output or state leaves the header alone, even
  // with an artifact.
  std::vector<Case> cases = {
      {"job output with its state",
       {.ToolName = "BashOutput", .Args = R"({"job_id":"j7","wait":true})",
        .Result = R"({"state":{"id":"j7","status":"exited","exit_code":0},"output":"ok"})"}, 60,
       "✓ bash output job, j7, wait\n\n  ok\n\n  state=exited, exit=0"},
      {"a job result object without output or state",
       {.ToolName = "job_output", .Args = R"({"job_id":"j7"})", .Result = R"({"x":1})", .Artifact = "a"}, 60,
       "✓ job_output job, j7"},
      {"a kill with plain text", {.ToolName = "KillBash", .Args = R"({"job_id":"j7"})", .Result = "killed j7"}, 60,
       "✓ kill bash job, j7\n\n  killed j7"},
      {"a process list",
       {.ToolName = "process", .Args = R"({"action":"list"})",
        .Result = R"([{"id":"p1","command":"make all","status":"running","pid":42},)"
                  R"({"id":"p2","command":"sleep 1","status":"exited","started_at":"2024-01-01T00:00:00Z",)"
                  R"("ended_at":"2024-01-01T00:01:30.5Z"},{"id":"p3","command":"x","status":"killed","exit_code":137}])",
        .Artifact = "art"}, 42,
       "✓ process list\n\n  p1  make all           running  pid=42  \n  p2  sleep 1            exited   1m30s   \n"
       "  p3  x                  killed   exit=137\n\n  output offloaded: art"},
      {"narrow: details dropped first",
       {.ToolName = "process", .Result = R"({"id":"p1","command":"make all targets","status":"running","pid":42})"},
       26, "✓ process\n\n  p1  make all t…  running"},
      {"narrower: the command goes too",
       {.ToolName = "process", .Result = R"({"id":"p1","command":"make all","status":"running","pid":42})"}, 22,
       "✓ process\n\n  p1  running"},
      {"an empty list keeps the artifact footer",
       {.ToolName = "process", .Args = R"({"action":"start","command":"make","cwd":"w"})", .Result = "[]",
        .Artifact = "a"}, 60,
       "✓ process start, $ make, cwd=w\n\n  output offloaded: a"},
      {"a read with offset and limit",
       {.ToolName = "process", .Args = R"({"action":"READ","process_id":"p1","offset":3,"limit":"5"})",
        .Result = "plain"}, 60,
       "✓ process read, p1, offset=3, limit=5\n\n  plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(Card(c.o, c.width), c.want) << c.name;
  auto st = styles::New(styles::DarkPalette());
  // The function returns a reference into the given style set. Comparing addresses tells the roles
  // apart even if two of them share a colour.
  EXPECT_EQ(&processStateStyle(st, {"", "", "killed", "exit=137"}), &st.Error);
  EXPECT_EQ(&processStateStyle(st, {"", "", "exited", "exit=0"}), &st.Success);
  // Without an exit code the outcome is unknown, so an exited process is neither a success nor an
  // error.
  EXPECT_EQ(&processStateStyle(st, {"", "", "exited", "1m30s"}), &st.Muted);
  EXPECT_EQ(&processStateStyle(st, {"", "", "starting", ""}), &st.Accent);
}

TEST(BrowserCards, Cases) {
  struct Case {
    std::string name;
    Opts o;
    std::string want;
  };
  std::string value = std::string(20, 'v') + "\n" + std::string(79, 'w');
  // The long value has 20 + 1 + 79 signs, the break counting as one, and is clipped after 40: 20
  // of "v", the break sign and 19 of "w". Wait members are sorted by key, so "selector" comes
  // before "state". A kind equal to the action is not repeated, whatever its case. A scroll gives
  // its delta and leaves the pointer position out. The artifact of a screenshot reads "image
  // saved", that of a click "artifact". Snapshots and element actions keep the first five rows.
  std::vector<Case> cases = {
      {"navigate", {.ToolName = "browser", .Args = R"({"action":"navigate","url":"https://x.org/a","tab":"t1"})",
                    .Result = "ok"},
       "✓ browser navigate x.org/a (tab=t1)\n\n  ok"},
      {"kind equal to the action shows once; sorted wait members",
       {.ToolName = "browser",
        .Args = R"({"action":"Click","kind":"click","ref":"e5","wait":{"state":"visible","selector":"#btn"}})",
        .Result = "done"},
       "✓ browser click #e5 (wait=selector=#btn state=visible)\n\n  done"},
      {"a long value clipped, flags, numbers",
       {.ToolName = "browser",
        .Args = R"({"action":"type","value":")" + std::string(20, 'v') + R"(\n)" + std::string(79, 'w') +
                R"(","delta_y":-300,"limit":"5","full_page":"yes","params":{"q":"cats"}})"},
       "✓ browser type (value=" + std::string(20, 'v') + "⏎" + std::string(19, 'w') +
           "…, q=cats, delta_y=-300, limit=5, full_page)"},
      {"a snapshot shows five lines",
       {.ToolName = "browser", .Args = R"({"action":"snapshot"})", .Result = Lines(30)},
       "✓ browser snapshot\n\n  l1\n  l2\n  l3\n  l4\n  l5\n  … (25 more lines, 30 total, ctrl+o to expand)"},
      {"screenshot artifact", {.ToolName = "browser", .Args = R"({"action":"screenshot"})", .Artifact = "a1"},
       "✓ browser screenshot\n\n  image saved: a1"},
      {"click artifact", {.ToolName = "browser", .Args = R"({"action":"click"})", .Artifact = "a1"},
       "✓ browser click\n\n  artifact: a1"},
      {"a computer click with target and pointer",
       {.ToolName = "computer",
        .Args = R"({"action":"click","x":10,"y":20,"coordinate_space":"normalized_1000","app":"Notepad","title":"Untitled"})"},
       "✓ computer click · Notepad · Untitled (at=10,20 normalized_1000)"},
      {"a window id as the only target", {.ToolName = "computer", .Args = R"({"action":"screenshot","window_id":"w3"})"},
       "✓ computer screenshot · window w3"},
      {"no action", {.ToolName = "computer", .Args = R"({"window_id":"w3"})"}, "✓ computer  · window w3"},
      {"a scroll shows only its delta",
       {.ToolName = "computer", .Args = R"({"action":"scroll","x":5,"y":6,"delta_y":-3,"modifiers":["ctrl","shift"]})"},
       "✓ computer scroll (delta=0,-3, modifiers=ctrl+shift)"},
      {"element actions show five lines",
       {.ToolName = "computer", .Args = R"({"action":"element"})", .Result = Lines(7)},
       "✓ computer element\n\n  l1\n  l2\n  l3\n  l4\n  l5\n  … (2 more lines, 7 total, ctrl+o to expand)"},
  };
  // The width of 120 leaves room for the long parameter lists, so a missing parameter cannot be
  // mistaken for a cut header.
  for (const auto& c : cases) EXPECT_EQ(Card(c.o, 120), c.want) << c.name;
  // This helper takes the quotes off but does not shorten the text.
  EXPECT_EQ(compactRaw(R"("a long wait string that is never clipped at all")"),
            "a long wait string that is never clipped at all");
  // Runs of white space, line breaks included, shrink to one space.
  EXPECT_EQ(compactRaw("[1,   2,\n 3]"), "[1, 2, 3]");
  EXPECT_EQ(compactRaw(R"({"n": 1})"), R"({"n": 1})");
  // Null counts as no value, also with space around it.
  EXPECT_EQ(compactRaw(" null "), "");
}

// The steps build on each other: `o` holds the address of `p`, so a change to `p` shows in the
// next card although `o` is untouched. Keep the order when adding a step.
TEST(PresentationCards, Cases) {
  namespace sd = foundation::standard;
  auto block = [](std::string kind) {
    sd::PresentationBlock b;
    b.kind = sd::PresentationBlockKind(std::move(kind));
    return b;
  };
  sd::Presentation p;
  p.subtitle = "sub";
  // With neither title nor blocks the header falls back to the tool label, and the raw result
  // stays hidden even so.
  Opts o{.ToolName = "ReadFile", .Result = "raw1\nraw2", .Presentation = &p};
  EXPECT_EQ(Card(o), "✓ read file sub");

  // The spaces around the title must not reach the header.
  p.title = " Title ";
  auto code = block("code");
  code.text = "a\nb";
  // Starts at 9 so that the two rows run from one digit to two, which shows the right alignment of
  // the numbers.
  code.start_line = 9;
  code.path = "x.go";
  code.language = "go";
  auto code1 = block("code");
  // Nine rows need just one digit, yet the expected gutter is still two cells wide. This block has
  // a language but no path, and gets no heading row.
  code1.text = "1\n2\n3\n4\n5\n6\n7\n8\n9";
  code1.start_line = 1;
  code1.language = "go";
  // The file marks and the hunk row are kept as they stand, and the context row keeps its own
  // leading space.
  auto diff = block("diff");
  diff.text = "@@ -1 +1 @@\n--- a\n-x\n+y\n ctx";
  diff.label = "changes";
  // One item per kind of marker. The number comes from the position in the list, so the third item
  // gets "3.", and an item without a state gets a bullet. The detail " why " is trimmed and set
  // below its item.
  auto list = block("list");
  list.items = {{"done", "", "ok", ""}, {"bad", " why ", "fail", ""}, {"third", "", "number", ""},
                {"later", "", "todo", ""}, {"plain", "", "", ""}};
  // The longest key, "abcde", sets the column to 5 cells and two more follow as a gap. The row
  // without cells is skipped, a third cell is ignored and a single cell stands alone.
  auto kv = block("key_value");
  kv.rows = {{"ab", "1"}, {}, {"abcde", "2", "ignored"}, {"solo"}};
  auto img = block("image");
  img.label = "shot";
  img.ref = "r1";
  // Has neither label nor reference, so the placeholder falls back to the word "image".
  auto img2 = block("image");
  auto text = block("text");
  text.text = "careful";
  text.tone = sd::PresentationTone("danger");
  // Its text is blank, so the block draws nothing at all, not even its label.
  auto empty = block("text");
  empty.label = "nothing";
  empty.text = "  ";
  p.blocks = {code, code1, diff, list, kv, img, img2, text, empty};
  p.footer = {"note"};
  // The blocks already show images, so this attachment is not listed in the first card below. Once
  // the blocks are cleared it appears in the footer.
  o.Images = {{"image/png", "x"}};
  // Without this the row limit would cut the long body and hide the later blocks.
  o.Expanded = true;
  EXPECT_EQ(Card(o),
            "✓ Title sub\n\n"
            "  x.go · go:\n   9 │ a\n  10 │ b\n"
            "   1 │ 1\n   2 │ 2\n   3 │ 3\n   4 │ 4\n   5 │ 5\n   6 │ 6\n   7 │ 7\n   8 │ 8\n   9 │ 9\n"
            "  changes:\n  @@ -1 +1 @@\n  --- a\n  -x\n  +y\n   ctx\n"
            "  ✓ done\n  ✗ bad\n    why\n  3. third\n  ○ later\n  • plain\n"
            "  ab     1\n  abcde  2\n  solo\n"
            "  shot:\n  [image: shot — r1]\n  [image: image]\n  careful\n\n  note");
  // Only an expanded card of a truncated presentation shows the raw result.
  p.blocks.clear();
  p.truncated = true;
  EXPECT_EQ(Card(o), "✓ Title sub\n\n  full output:\n  raw1\n  raw2\n\n  note\n  [image: image/png]");
  o.Expanded = false;
  EXPECT_EQ(Card(o), "✓ Title sub\n\n  note\n  [image: image/png]");
  // Styles: a danger text block is Error, a success marker Success.
  auto st = styles::New(styles::DarkPalette());
  p.blocks = {text};
  // Calls New directly because Card would strip the very colours that are searched for.
  std::string drawn = New(&st, 60, &o);
  EXPECT_NE(drawn.find(platform::termui::Styled(st.Error.CellStyle(), "careful")), std::string::npos);

  // A failed call: the chrome shows the result once; blocks that repeat it add nothing, others
  // still follow.
  sd::Presentation failed;
  // Its text equals the failed result row by row, so the whole block is dropped together with its
  // path heading.
  auto repeat = block("code");
  repeat.text = "open missing.txt: no such file\nhint: check the path";
  repeat.path = "missing.txt";
  auto extra = block("text");
  extra.text = "try Glob";
  failed.blocks = {repeat, extra};
  Opts f{.ToolName = "Read",
         .Result = "open missing.txt: no such file\nhint: check the path",
         .IsError = true,
         .Presentation = &failed};
  // The extra text follows without an empty row, since View::render adds the body rows to the rest
  // of the error text.
  EXPECT_EQ(Card(f), "✗ read\n\n  open missing.txt: no such file\n  hint: check the path\n  try Glob");
}

}  // namespace
}  // namespace oru::ui::tui::chat
