#include "tools/search/glob/glob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/temp_dir.h"
#include "tools/spill.h"
#include "tools/tooltest/fakes.h"

namespace oru::tools::search::glob {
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
  void Touch(const std::string& rel, std::string_view text = "x\n") {
    fs::create_directories((ws / rel).parent_path());
    std::ofstream(ws / rel) << text;
  }
  sd::ToolResult Run(std::string args, std::string session = "s") {
    sd::ToolRequest r;
    r.name = "Glob";
    r.session_id = sd::SessionID(std::move(session));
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

TEST(GlobTool, RefusesBadInputWithItsTexts) {
  Fixture f;
  struct Case {
    std::string args, want;
  } cases[] = {
      {"[1]", "Tool error: invalid arguments JSON: "},
      {"", "Tool error: invalid arguments JSON: unexpected end of JSON input"},
      {R"({"pattern":"*","uri":"x"})", "Tool error: uri is not an argument of this tool"},
      {R"({"pattern":"  "})", "Tool error: pattern is required"},
      {R"({"pattern":"*","limit":"9"})", "Tool error: invalid arguments JSON: "},
      {R"({"pattern":"*","path":"/"})",
       "Tool error: resource not found: permission profile denied read access to /"},
  };
  for (const auto& c : cases) {
    auto r = f.Run(c.args);
    EXPECT_TRUE(r.is_error) << c.args;
    EXPECT_TRUE(Text(r).starts_with(c.want)) << c.args << " -> " << Text(r);
  }
}

TEST(GlobTool, PagesClampAndMetadata) {
  Fixture f;
  for (int i = 0; i < 1001; ++i) f.Touch("d/f" + std::to_string(i) + ".txt");
  f.Touch("other/x.md");
  auto r = f.Run(R"({"pattern":"*.txt","limit":5000})");
  EXPECT_FALSE(r.is_error) << Text(r);
  EXPECT_EQ(r.metadata["results"], "1001");
  EXPECT_EQ(r.metadata["shown"], "1000");
  EXPECT_EQ(r.metadata["source"], "*.txt");
  EXPECT_FALSE(r.metadata["artifact"].empty());
  r = f.Run(R"({"pattern":"**/*.txt","limit":0})");
  EXPECT_EQ(r.metadata["shown"], "150");
  r = f.Run(R"({"pattern":"*.md","path":"other"})", "");
  EXPECT_EQ(Text(r), "other/x.md");
  EXPECT_EQ(r.metadata["results"], "1");
  EXPECT_EQ(r.metadata.count("artifact"), 0u);
  r = f.Run(R"({"pattern":"*.txt","limit":3})", "");  // no session: nothing can be stored
  EXPECT_EQ(r.metadata.count("artifact"), 0u);
  EXPECT_TRUE(Text(r).ends_with(". Narrow the search with a path or a glob to see the rest)"));
  r = f.Run(R"({"pattern":"*.none"})");
  EXPECT_EQ(Text(r), "No files found");
  EXPECT_EQ(r.metadata["results"], "0");
  EXPECT_EQ(r.metadata["shown"], "0");
}

TEST(GlobTool, InvalidUtf8NamesAndDefinition) {
  Fixture f;
  f.Touch("bad\xff.txt");
  EXPECT_EQ(Text(f.Run(R"({"pattern":"*.txt"})")), "bad\xEF\xBF\xBD.txt");
  auto d = f.tool->Definition();
  EXPECT_EQ(d.name, "Glob");
  EXPECT_TRUE(d.always_load);
  EXPECT_FALSE(d.defer);
  const std::string& schema = d.parameters.Bytes();
  EXPECT_NE(schema.find(R"j("required":["pattern"])j"), std::string::npos) << schema;
  EXPECT_NE(
      schema.find(
          R"j("limit":{"description":"Maximum paths to return (optional)","type":"integer"})j"),
      std::string::npos)
      << schema;
}

}  // namespace
}  // namespace oru::tools::search::glob
