#include "tools/present/files/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/temp_dir.h"
#include "tools/tooltest/fakes.h"

namespace oru::tools::present::files {
namespace {

namespace fs = std::filesystem;

class Recorder : public DeliverablesWriter {
 public:
  base::Result<void> PresentDeliverables(const base::Context&, const sd::SessionID& session,
                                         const sd::TurnID& turn,
                                         const std::vector<sd::Deliverable>& items) override {
    if (fail) return base::Error::New("session writer is closed");
    calls.push_back({session.String() + "/" + turn.String(), items});
    return base::Ok();
  }
  bool fail = false;
  std::vector<std::pair<std::string, std::vector<sd::Deliverable>>> calls;
};

class Redact : public ToolSecretRedactor {
 public:
  std::string RedactString(std::string_view text) const override {
    std::string s(text);
    for (size_t p = s.find("hunter2"); p != std::string::npos; p = s.find("hunter2")) {
      s.replace(p, 7, "[REDACTED]");
    }
    return s;
  }
};

struct Fixture {
  Fixture() {
    root = fs::canonical(dir.Path());
    ws = root / "ws";
    fs::create_directories(ws / "sub");
    for (const char* f : {"a.md", "b.md", "c.md", "d", "e", "f", "g", "h", "i"}) {
      std::ofstream(ws / f) << "x";
    }
    std::ofstream(root / "outside.txt") << "x";
    fs::create_symlink(ws / "a.md", ws / "link.md");
    tctx.work_dir = ws.string();
    tctx.path_access = std::make_shared<tooltest_fakes::RootsAccess>();
    tctx.deliverables = recorder;
    tctx.redactor = std::make_shared<Redact>();
  }
  sd::ToolResult Run(std::string args) {
    sd::ToolRequest r;
    r.name = "PresentFiles";
    r.session_id = sd::SessionID("s");
    r.turn_id = sd::TurnID("t");
    r.arguments = base::RawJson::Unchecked(std::move(args));
    return *New(tctx)->Execute(base::Context::Background(), r);
  }
  testkit::TempDir dir;
  fs::path root, ws;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  ToolContext tctx;
};

std::string Text(const sd::ToolResult& r) { return r.content.at(0).text->text; }

TEST(PresentFiles, PresentsReadableRegularFiles) {
  Fixture f;
  auto r = f.Run(R"({"files":[{"path":" a.md ","description":" the notes "},{"path":"link.md"},)"
                 R"({"path":")" +
                 (f.ws / "b.md").string() + R"("}]})");
  ASSERT_FALSE(r.is_error) << Text(r);
  EXPECT_EQ(Text(r), "Presented 3 file(s) to the user:\na.md — the notes\nlink.md\n" +
                         (f.ws / "b.md").string());
  ASSERT_EQ(f.recorder->calls.size(), 1u);
  EXPECT_EQ(f.recorder->calls[0].first, "s/t");
  EXPECT_EQ(f.recorder->calls[0].second[0], (sd::Deliverable{"a.md", "the notes"}));
}

TEST(PresentFiles, RefusesWithItsTextsAndRecordsNothing) {
  Fixture f;
  std::string outside = (f.root / "outside.txt").string();
  struct Case {
    std::string args, want;
  } cases[] = {
      {"[]", "Tool error: invalid arguments JSON: "},
      {R"({"path":"a.md","files":[{"path":"a.md"}]})",
       "Tool error: path is not an argument of this tool"},
      {R"({"files":[]})", "Tool error: files is required"},
      {R"({"files":[{"path":"a.md"},{"path":"  "}]})", "Tool error: path is required"},
      {R"({"files":[{"path":"a.md"},{"path":"b.md"},{"path":"c.md"},{"path":"d"},{"path":"e"},)"
       R"({"path":"f"},{"path":"g"},{"path":"h"},{"path":"missing"}]})",
       "Tool error: at most 8 files can be presented per call, got 9"},
      {R"({"files":[{"path":"a.md"},{"path":" a.md"}]})", "Tool error: duplicate file \"a.md\""},
      {R"({"files":[{"path":"a.md"},{"path":"gone.md"},{"path":"b.md"}]})",
       "Tool error: cannot present gone.md: stat " + (f.ws / "gone.md").string() +
           ": No such file or directory. Check the path, create the file if needed, and retry"},
      {R"({"files":[{"path":"sub"}]})", "Tool error: cannot present sub: not a regular file"},
      {R"({"files":[{"path":")" + outside + R"("}]})",
       "Tool error: cannot present " + outside + ": permission profile denied read access to " +
           outside},
  };
  for (const auto& c : cases) {
    auto r = f.Run(c.args);
    EXPECT_TRUE(r.is_error) << c.args;
    EXPECT_TRUE(Text(r).starts_with(c.want)) << c.args << "\n -> " << Text(r);
  }
  EXPECT_TRUE(f.recorder->calls.empty());
  // "./a.md" is another spelling, not a duplicate.
  EXPECT_FALSE(f.Run(R"({"files":[{"path":"a.md"},{"path":"./a.md"}]})").is_error);
}

TEST(PresentFiles, PortAndRedaction) {
  Fixture f;
  f.recorder->fail = true;
  EXPECT_EQ(Text(f.Run(R"({"files":[{"path":"a.md","description":"pw hunter2"}]})")),
            "Tool error: session writer is closed");
  f.recorder->fail = false;
  EXPECT_EQ(Text(f.Run(R"({"files":[{"path":"a.md","description":"pw hunter2"}]})")),
            "Presented 1 file(s) to the user:\na.md — pw [REDACTED]");
  f.tctx.deliverables = nullptr;
  EXPECT_EQ(Text(f.Run(R"({"files":[{"path":"a.md"}]})")),
            "Tool error: the deliverable list is unavailable: this session cannot own one");
  auto d = New(f.tctx)->Definition();
  EXPECT_TRUE(d.defer);
  EXPECT_NE(d.parameters.Bytes().find(R"("required":["path"])"), std::string::npos);
  EXPECT_NE(d.parameters.Bytes().find(R"("required":["files"])"), std::string::npos);
}

}  // namespace
}  // namespace oru::tools::present::files
