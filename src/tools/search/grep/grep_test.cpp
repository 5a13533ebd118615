#include "tools/search/grep/grep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/temp_dir.h"
#include "tools/spill.h"
#include "tools/tooltest/fakes.h"

namespace oru::tools::search::grep {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  Fixture() {
    ws = fs::canonical(dir.Path()) / "ws";
    fs::create_directories(ws);
    ToolContext tctx;
    tctx.work_dir = ws.string();
    tctx.path_access = std::make_shared<tooltest_fakes::RootsAccess>();
    tool = New(tctx, FixedArtifactResolver(store), ws.string());
  }
  void Write(const std::string& rel, std::string_view text) {
    fs::create_directories((ws / rel).parent_path());
    std::ofstream(ws / rel) << text;
  }
  sd::ToolResult Run(std::string args) {
    sd::ToolRequest r;
    r.name = "Grep";
    r.session_id = sd::SessionID("s");
    r.arguments = base::RawJson::Unchecked(std::move(args));
    return *tool->Execute(base::Context::Background(), r);
  }
  testkit::TempDir dir;
  fs::path ws;
  std::shared_ptr<tooltest_fakes::MemoryArtifacts> store =
      std::make_shared<tooltest_fakes::MemoryArtifacts>();
  std::shared_ptr<Tool> tool;
};

std::string Text(const sd::ToolResult& r) { return r.content.at(0).text->text; }

TEST(GrepTool, RefusesBadInputWithItsTexts) {
  Fixture f;
  struct Case {
    std::string args, want;
  } cases[] = {
      {"\"x\"", "Tool error: invalid arguments JSON: "},
      {R"({"pattern":"a","uri":"x"})", "Tool error: uri is not an argument of this tool"},
      {R"({"pattern":" "})", "Tool error: pattern is required"},
      {R"({"pattern":"a","context":"2"})", "Tool error: invalid arguments JSON: "},
      {R"({"pattern":"(","path":"/etc"})",
       "Tool error: resource not found: permission profile denied read access to "},
      {R"({"pattern":" (a "})",
       "Tool error: invalid read arguments: invalid pattern \"(a\": missing ): (?i)(a"},
  };
  for (const auto& c : cases) {
    auto r = f.Run(c.args);
    EXPECT_TRUE(r.is_error) << c.args;
    EXPECT_TRUE(Text(r).starts_with(c.want)) << c.args << " -> " << Text(r);
  }
}

TEST(GrepTool, OutputModesLimitsAndMetadata) {
  Fixture f;
  f.Write("a.go", "Hit\nmiss\nhit\n");
  f.Write("b.py", "hit\n");
  struct Case {
    std::string mode, want;
  } modes[] = {
      {"FILES", "a.go\nb.py"},
      {" files ", "a.go\nb.py"},
      {"files_with_matches", "a.go\nb.py"},
      {"Count", "a.go:2\nb.py:1"},
      {"json", "a.go:1: Hit\na.go:3: hit\nb.py:1: hit"},
      {"", "a.go:1: Hit\na.go:3: hit\nb.py:1: hit"},
  };
  for (const auto& m : modes) {
    auto r = f.Run(R"({"pattern":"hit","output_mode":")" + m.mode + "\"}");
    EXPECT_EQ(Text(r), m.want) << m.mode;
  }
  auto r = f.Run(R"({"pattern":"hit","type":"go","context":1})");
  EXPECT_EQ(Text(r), "a.go:1: Hit\na.go-2- miss\na.go-2- miss\na.go:3: hit");
  EXPECT_EQ(r.metadata["results"], "2");
  EXPECT_EQ(r.metadata["source"], "hit");
  r = f.Run(R"({"pattern":"hit","path":"b.py"})");
  EXPECT_EQ(Text(r), "b.py:1: hit");
  std::string many;
  for (int i = 0; i < 1001; ++i) many += "x\n";
  f.Write("many.txt", many);
  r = f.Run(R"({"pattern":"x","limit":2000})");
  EXPECT_EQ(r.metadata["results"], "1001");
  EXPECT_EQ(r.metadata["shown"], "1000");
  EXPECT_FALSE(r.metadata["artifact"].empty());
  r = f.Run(R"({"pattern":"x","limit":0,"offset":1000})");
  EXPECT_EQ(r.metadata["shown"], "1");
  EXPECT_TRUE(Text(r).starts_with("many.txt:1001: x\n\n(Showing 1 of 1001 matches."));
}

TEST(GrepTool, InvalidUtf8BecomesReplacement) {
  Fixture f;
  f.Write("u.txt", "caf\xe9 hit\n");
  EXPECT_EQ(Text(f.Run(R"({"pattern":"hit"})")), "u.txt:1: caf\xEF\xBF\xBD hit");
  auto d = f.tool->Definition();
  EXPECT_EQ(d.name, "Grep");
  EXPECT_NE(d.parameters.Bytes().find(
                R"("output_mode":{"description":"content, files, or count","enum":["content",)"
                R"("files_with_matches","count"],"type":"string"})"),
            std::string::npos);
}

}  // namespace
}  // namespace oru::tools::search::grep
