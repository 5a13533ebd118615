#include "platform/syntax/syntax.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/syntax/reporter.h"
#include "testkit/temp_dir.h"

namespace oru::platform::syntax {
namespace {

TEST(LanguageOf, MapsFileNamesToLanguages) {
  const std::pair<const char*, const char*> cases[] = {
      {"SRC/Main.PY", "python"}, {"lib.H", "c"},          {"lib.C", "c"},
      {"a.pyi", "python"},       {"x.mjs", "javascript"}, {"x.cjs", "javascript"},
      {"view.jsx", "javascript"}, {"view.tsx", "tsx"},    {"types.d.ts", "typescript"},
      {"a.mts", "typescript"},   {"a.cts", "typescript"}, {"Main.java", "java"},
      {"a.rs", "rust"},          {"a.rb", "ruby"},        {"a.cc", "cpp"},
      {"a.cpp", "cpp"},          {"a.cxx", "cpp"},        {"a.hh", "cpp"},
      {"a.hpp", "cpp"},          {"a.hxx", "cpp"},        {"run.sh", "bash"},
      {"run.bash", "bash"},      {"main.go", "go"},       {"Makefile", ""},
      {"README", ""},            {"archive.tar.gz", ""},  {"pkg.go/notes", ""},
      {"pkg.go\\notes", ""},     {"dir\\x.rs", "rust"},   {"", ""},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(LanguageOf(path), want) << path;
    EXPECT_EQ(Supports(path), *want != '\0') << path;
  }
}

TEST(Vocabulary, DefaultsAndCounts) {
  Bounds b = Bounds{}.WithDefaults();
  EXPECT_EQ(b.max_source_bytes, 1048576);
  EXPECT_EQ(b.timeout, std::chrono::seconds(2));
  EXPECT_EQ(b.drain_every, 64);
  EXPECT_EQ(Bounds{.drain_every = -1}.WithDefaults().drain_every, -1);

  Outline o;
  EXPECT_TRUE(o.Empty());
  o.symbols = {Symbol{.name = "a", .children = {{.name = "x"}, {.name = "y"}, {.name = "z"}}},
               Symbol{.name = "b"}};
  EXPECT_EQ(o.Count(), 5);
  EXPECT_FALSE(o.Empty());
}

// Diagnostics by the file's content: "bad" somewhere means three problems, the first with a
// verified repair.
class FakeEngine : public Engine {
 public:
  std::optional<syntax::Outline> Outline(const base::Context&, const Request& request,
                                         std::string* reason) override {
    ++calls;
    wanted_fixes = request.wants_fixes;
    if (request.source.find("decline") != std::string_view::npos) {
      *reason = "no";
      return std::nullopt;
    }
    syntax::Outline o;
    if (request.source.find("bad") == std::string_view::npos) return o;
    o.diagnostics = {
        {.line = 1, .column = 5, .message = "\")\" to close call", .missing = true,
         .suggestion = "insert \")\" at 1:5 (verified: the file parses cleanly after this)",
         .fix = Fix{4, ")", true}},
        {.line = 2, .column = 1, .message = "unexpected syntax error"},
        {.line = 3, .column = 2, .message = "\"}\" to close block", .missing = true,
         .suggestion = "insert \"}\" at the end of the file", .fix = Fix{9, "}", false}},
    };
    return o;
  }
  int calls = 0;
  bool wanted_fixes = false;
};

TEST(Reporter, WritesTheNoteOnAWrittenFilesProblems) {
  testkit::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.Path() / name, std::ios::binary) << text;
    return (dir.Path() / name).string();
  };
  auto engine = std::make_shared<FakeEngine>();
  Reporter reporter(engine);
  auto ctx = base::Context::Background();

  const std::string full =
      "x.go: 3 syntax problem(s) after the write\n"
      "  1:5  missing: \")\" to close call\n"
      "        fix: insert \")\" at 1:5 (verified: the file parses cleanly after this)\n"
      "  2:1  unexpected: unexpected syntax error\n"
      "  3:2  missing: \"}\" to close block\n"
      "        fix: insert \"}\" at the end of the file\n"
      "  1 of these have a verified repair; the fix tool applies them\n"
      "These are syntax problems found by parsing the file, not the type errors a compiler "
      "would report.";
  std::string bad = write("x.go", "bad code");
  for (int64_t limit : {0, -1, 3, 2000}) EXPECT_EQ(*reporter.DiagnosticsReport(ctx, bad, "", limit), full);
  EXPECT_TRUE(engine->wanted_fixes);
  EXPECT_EQ(*reporter.DiagnosticsReport(ctx, bad, "", 1),
            "x.go: 3 syntax problem(s) after the write\n"
            "  1:5  missing: \")\" to close call\n"
            "        fix: insert \")\" at 1:5 (verified: the file parses cleanly after this)\n"
            "  1 of these have a verified repair; the fix tool applies them\n"
            "  … 2 more\n"
            "These are syntax problems found by parsing the file, not the type errors a compiler "
            "would report.");

  int calls = engine->calls;
  std::string at_bound = write("b.go", std::string(kReportMaxBytes - 3, ' ') + "bad");
  EXPECT_NE(*reporter.DiagnosticsReport(ctx, at_bound, "", 0), "");
  EXPECT_EQ(engine->calls, calls + 1);
  const std::string quiet[] = {
      write("clean.go", "fine"),
      write("declined.go", "decline"),
      write("notes.txt", "bad"),
      write("big.go", std::string(kReportMaxBytes + 1, 'b')),
      (dir.Path() / "missing.go").string(),
      dir.Path().string() + "/",
  };
  std::filesystem::create_directory(dir.Path() / "folder.go");
  // A FIFO in a source file's place must not hang the write that asks for the note.
  ASSERT_EQ(mkfifo((dir.Path() / "pipe.go").c_str(), 0600), 0);
  EXPECT_EQ(*reporter.DiagnosticsReport(ctx, (dir.Path() / "pipe.go").string(), "", 0), "");
  for (const auto& path : quiet) EXPECT_EQ(*reporter.DiagnosticsReport(ctx, path, "", 0), "") << path;
  EXPECT_EQ(*reporter.DiagnosticsReport(ctx, (dir.Path() / "folder.go").string(), "", 0), "");
  EXPECT_EQ(*Reporter(nullptr).DiagnosticsReport(ctx, bad, "", 0), "");
}

}  // namespace
}  // namespace oru::platform::syntax
