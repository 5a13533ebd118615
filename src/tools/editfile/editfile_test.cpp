/*
 * Runs the edit tool against real files in a temporary directory and checks the reply text, the
 * bytes on disk and the revision held by the tracker. Fixture sends JSON arguments through
 * Execute; the small helpers build snapshots, anchors and edit objects from the test content, so
 * they match unless a case breaks them on purpose. Two tests are tables of applied and refused
 * anchored edits; the others cover malformed calls, file errors, the older form, the diff and
 * chained snapshots.
 */
#include "tools/editfile/editfile.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/crypto.h"
#include "testkit/temp_dir.h"
#include "tools/filetrack/tracker.h"
#include "tools/resource/resource.h"
#include "tools/tooltest/fakes.h"

namespace oru::tools::editfile {
namespace {

namespace fs = std::filesystem;

// The tool computes its snapshot with the file's resolved path and this helper does not, yet the
// ids are compared, so these tests rely on the id coming from the bytes alone.
std::string Snap(std::string_view bytes) { return resource::Snapshot("", bytes).id; }

// The anchor Read prints for line n of content.
std::string A(std::string_view content, int n) {
  return resource::SplitLines(content).at(static_cast<size_t>(n - 1)).anchor.String();
}

std::string Edit(const std::string& start, const std::string& end, const std::string& replacement) {
  return nlohmann::json({{"start", start}, {"end", end}, {"replacement", replacement}}).dump();
}

struct Fixture {
  testkit::TempDir dir;
  // Members initialise in this order: the context needs the directory, and the tracker is the one
  // the tool records into, so tests can see what it stored.
  ToolContext tctx = tooltest_fakes::WorkspaceContext(dir.Path().string());
  std::shared_ptr<filetrack::Tracker> tracker = tctx.file_tracker;
  std::string Path(const std::string& name) { return (dir.Path() / name).string(); }
  void Put(const std::string& name, std::string_view bytes) {
    tooltest_fakes::PutFile(Path(name), bytes);
  }
  std::string Get(const std::string& name) { return tooltest_fakes::GetFile(Path(name)); }
  sd::ToolResult Run(const std::string& args) {
    sd::ToolRequest r;
    r.name = "edit";
    r.call_id = "c";
    r.session_id = sd::SessionID("s");
    r.arguments = base::RawJson::Unchecked(args);
    auto out = New(tctx)->Execute(base::Context::Background(), r);
    EXPECT_TRUE(out);
    return *out;
  }
  // Edits f.txt holding content with the given edits (JSON objects) at its current snapshot.
  sd::ToolResult Apply(const std::string& content, const std::vector<std::string>& edits) {
    // The file and the snapshot come from the same bytes, so a case can fail on its edits but not
    // as stale.
    Put("f.txt", content);
    std::string list;
    for (const auto& e : edits) list += (list.empty() ? "" : ",") + e;
    return Run(R"({"path":"f.txt","snapshot":")" + Snap(content) + R"(","edits":[)" + list + "]}");
  }
};

std::string Ten() {
  std::string s;
  for (int i = 1; i <= 10; ++i) s += fmt::format("line {}\n", i);
  return s;
}

TEST(EditTool, AppliedEdits) {
  std::string ten = Ten();
  struct Case {
    std::string name, content;
    std::vector<std::string> edits;
    std::string want;
  };
  // Adjacent ranges 5-6 and 7-8 are allowed and give the same file in either order. In the bare
  // hash case substr(2) drops "2#", which works because the line number has one digit; the start
  // is sent without the # and the end with it. The CRLF case shows that breaks inside a
  // replacement are not converted: B1 and B2 are joined by a plain \n, while the old \r\n after
  // the range stays.
  std::vector<Case> cases = {
      {"keeps the line break", ten, {Edit(A(ten, 4), A(ten, 4), "four")},
       "line 1\nline 2\nline 3\nfour\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\n"},
      {"final break adds a line", ten, {Edit(A(ten, 4), A(ten, 4), "four\n")},
       "line 1\nline 2\nline 3\nfour\n\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\n"},
      {"empty deletes lines", ten, {Edit(A(ten, 3), A(ten, 4), "")},
       "line 1\nline 2\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\n"},
      {"delete last line without break", "a\nb\nc", {Edit(A("a\nb\nc", 3), A("a\nb\nc", 3), "")},
       "a\nb\n"},
      {"adjacent edits", ten,
       {Edit(A(ten, 5), A(ten, 6), "X"), Edit(A(ten, 7), A(ten, 8), "Y")},
       "line 1\nline 2\nline 3\nline 4\nX\nY\nline 9\nline 10\n"},
      {"descending order", ten,
       {Edit(A(ten, 7), A(ten, 8), "Y"), Edit(A(ten, 5), A(ten, 6), "X")},
       "line 1\nline 2\nline 3\nline 4\nX\nY\nline 9\nline 10\n"},
      {"crlf kept after range", "a\r\nb\r\nc\r\n",
       {Edit(A("a\r\nb\r\nc\r\n", 2), A("a\r\nb\r\nc\r\n", 2), "B1\nB2")}, "a\r\nB1\nB2\r\nc\r\n"},
      {"bare hash", ten, {Edit(A(ten, 2).substr(2), "#" + A(ten, 2).substr(2), "two")},
       "line 1\ntwo\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.Apply(c.content, c.edits);
    ASSERT_FALSE(r.is_error) << c.name << ": " << r.content[0].text->text;
    EXPECT_EQ(f.Get("f.txt"), c.want) << c.name;
    EXPECT_EQ(r.content[0].text->text, "Successfully edited f.txt\nsnapshot: " + Snap(c.want))
        << c.name;
    EXPECT_EQ(*f.tracker->Revision(sd::SessionID("s"), f.Path("f.txt")), Snap(c.want)) << c.name;
  }
}

TEST(EditTool, RefusedEditsLeaveTheFileAlone) {
  std::string ten = Ten();
  std::string dup = "x\ny\nx\n";
  std::string moved = "12#DFC28B07";
  struct Case {
    std::string name, content;
    std::vector<std::string> edits;
    std::string text;
  };
  std::vector<Case> cases = {
      {"overlap", ten, {Edit(A(ten, 5), A(ten, 6), "X"), Edit(A(ten, 6), A(ten, 8), "Y")},
       "edits 1 and 2 overlap; no changes committed"},
      {"overlap reported in line order", ten,
       {Edit(A(ten, 9), A(ten, 9), "Z"), Edit(A(ten, 6), A(ten, 8), "Y"),
        Edit(A(ten, 5), A(ten, 6), "X")},
       "edits 1 and 2 overlap; no changes committed"},
      {"mismatch one line", ten, {Edit("4#00000000", "4#00000000", "x")},
       "edit 1 anchor mismatch; the current anchor for line 4 is " + A(ten, 4)},
      {"mismatch even if the hash is elsewhere", ten, {Edit("3" + A(ten, 4).substr(1), A(ten, 4), "x")},
       "edit 1 anchor mismatch; the current anchors are " + A(ten, 3) + " (start) and " + A(ten, 4) +
           " (end)"},
      {"reversed", ten, {Edit(A(ten, 5), A(ten, 4), "x")}, "edit 1 anchor range is outside current file"},
      {"past the end", ten, {Edit(A(ten, 9), "11#00000000", "x")},
       "edit 1 anchor range is outside current file"},
      {"bare hash twice", dup, {Edit(A(dup, 1).substr(2), A(dup, 1), "z")},
       "edit 1 start: anchor hash " + A(dup, 1).substr(2) + " matches lines [1 3]; use the full "
       "line#hash form"},
      {"bare hash nowhere", ten, {Edit(A(ten, 1), "ABCDEF12", "z")},
       "edit 1 end: anchor hash ABCDEF12 matches no line; re-read the file and copy the anchor it "
       "printed"},
      {"not an anchor", ten, {Edit("line four", "4#1", "z")},
       "edit 1 start: invalid line anchor \"line four\"; use the line#hash that read printed, for "
       "example 12#DFC28B07"},
      {"second edit fails", ten, {Edit(A(ten, 1), A(ten, 1), "ok"), Edit(moved, moved, "z")},
       "edit 2 anchor range is outside current file"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.Apply(c.content, c.edits);
    EXPECT_TRUE(r.is_error) << c.name;
    EXPECT_EQ(r.content[0].text->text, "Tool error: " + c.text) << c.name;
    EXPECT_EQ(f.Get("f.txt"), c.content) << c.name;
    // The tool records a revision only after a write, so a refused edit leaves the tracker with
    // none for the file.
    EXPECT_FALSE(f.tracker->Revision(sd::SessionID("s"), f.Path("f.txt"))) << c.name;
  }
}

TEST(EditTool, CallShapeAndFileFailures) {
  Fixture f;
  std::string ten = Ten();
  f.Put("f.txt", ten);
  f.Put("ro.txt", ten);
  ASSERT_EQ(chmod(f.Path("ro.txt").c_str(), 0444), 0);
  std::string snap = Snap(ten);
  std::string e = Edit(A(ten, 1), A(ten, 1), "x");
  struct Case {
    std::string args, text;
  };
  // Several cases depend on the order of checks in apply: the missing file is reported before its
  // snapshot "x" is compared, and the empty edits list only after the snapshot has matched. "line"
  // occurs once on each of the ten lines, hence the 10 matches.
  std::vector<Case> cases = {
      {R"({"path":"f.txt","snapshot":")" + snap + R"(","edits":[{"start":19,"end":"1#0","replacement":""}]})",
       "invalid arguments JSON: json: /edits/0/start: want string, got number — \"start\" takes a "
       "string, for example \"19#9C31AB22\""},
      {R"({"path":"f.txt","snapshot":")" + snap + R"(","edits":[)" + e +
           R"(,{"start":"1#0","end":"1#0","replacement":null}]})",
       "edit 2: \"replacement\" is required; pass an explicit empty string to delete lines"},
      {R"({"path":"","snapshot":"x","edits":[]})", "path is required"},
      {R"({"path":"missing.txt","snapshot":"x","edits":[)" + e + "]}",
       "failed to read file missing.txt: open " + f.Path("missing.txt") +
           ": no such file or directory"},
      {R"({"path":"ro.txt","snapshot":")" + snap + R"(","edits":[)" + e + "]}",
       "refusing to edit ro.txt: it is read-only (mode 0444). Change the permissions first if the "
       "change is intended."},
      {R"({"path":"f.txt","edits":[)" + e + "]}", "snapshot is required; read the file before editing"},
      {R"({"path":"f.txt","snapshot":"OLD","edits":[)" + e + "]}",
       "stale snapshot\nexpected: OLD\nactual: " + snap},
      {R"({"path":"f.txt","snapshot":")" + snap + R"(","edits":[]})",
       "edits must contain at least one anchored edit"},
      {R"({"path":"f.txt","old_content":"line 1","new_content":"L"})",
       "legacy edit requires expected_sha; read and use snapshot/anchors for new calls"},
      {R"({"path":"f.txt","old_content":"line 1","new_content":"L","expected_sha":"abc"})",
       "stale snapshot\nexpected: abc\nactual: " + base::Sha256Hex(ten)},
      {R"({"path":"f.txt","old_content":"line","new_content":"L","expected_sha":")" +
           base::Sha256Hex(ten) + "\"}",
       "legacy old_content matched 10 times in f.txt"},
  };
  // One fixture serves all the cases, since none of them may change f.txt; the checks after the
  // loop confirm it.
  for (const auto& c : cases) {
    auto r = f.Run(c.args);
    EXPECT_TRUE(r.is_error) << c.args;
    EXPECT_EQ(r.content[0].text->text, "Tool error: " + c.text) << c.args;
  }
  EXPECT_FALSE(fs::exists(f.Path("missing.txt")));
  EXPECT_EQ(f.Get("f.txt"), ten);

  // The older form, digest in capitals, replaces the one occurrence and reports no diff.
  auto legacy = f.Run(R"({"path":"f.txt","old_content":"line 10\n","new_content":"end\n",)"
                      R"("expected_sha":")" + base::ascii::Upper(base::Sha256Hex(ten)) + "\"}");
  // The raw literal leaves \n for the JSON decoder, so old_content holds a real line break and
  // matches once, at the end of the file.
  ASSERT_FALSE(legacy.is_error) << legacy.content[0].text->text;
  EXPECT_TRUE(f.Get("f.txt").ends_with("line 9\nend\n"));
  EXPECT_FALSE(legacy.metadata.count("diff"));
}

TEST(EditTool, DiffSnapshotChainAndMode) {
  Fixture f;
  std::string ten = Ten();
  f.Put("f.txt", ten);
  // 0640 differs from the 0644 that WriteEdited passes, so the mode check below can tell a kept
  // mode from that value.
  ASSERT_EQ(chmod(f.Path("f.txt").c_str(), 0640), 0);
  std::string big(20000, 'b');
  auto r = f.Run(R"({"path":"f.txt","snapshot":")" + Snap(ten) + R"(","edits":[)" +
                 Edit(A(ten, 2), A(ten, 3), big) + "," + Edit(A(ten, 7), A(ten, 7), "") + "]}");
  ASSERT_FALSE(r.is_error) << r.content[0].text->text;
  auto diff = nlohmann::json::parse(r.metadata.at("diff"));
  ASSERT_EQ(diff.size(), 2u);
  EXPECT_EQ(diff[0]["start_line"], 2);
  EXPECT_EQ(diff[0]["end_line"], 3);
  EXPECT_EQ(diff[0]["removed"], "line 2\nline 3");
  EXPECT_EQ(diff[0]["added"], std::string(16384, 'b') + "\n… (diff truncated)");
  EXPECT_EQ(diff[1]["removed"], "line 7\n");
  std::string now = f.Get("f.txt");
  EXPECT_NE(now.find(big), std::string::npos);  // the file got the whole replacement
  // The dump is compact, so [ and { fill offsets 0 and 1 and the first key's quote is at 2.
  EXPECT_EQ(r.metadata.at("diff").find("\"start_line\""), 2u);  // members in record order

  struct stat st {};
  stat(f.Path("f.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640);

  // The new snapshot from the result edits again without a read; the old one is stale.
  std::string again = R"({"path":"f.txt","snapshot":")" + Snap(now) + R"(","edits":[)" +
                      Edit(A(now, 1), A(now, 1), "first") + "]}";
  EXPECT_FALSE(f.Run(again).is_error);
  auto stale = f.Run(again);
  EXPECT_TRUE(stale.content[0].text->text.starts_with("Tool error: stale snapshot\nexpected: "));
}

}  // namespace
}  // namespace oru::tools::editfile
