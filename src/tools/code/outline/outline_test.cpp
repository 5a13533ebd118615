/*
 * Runs the Outline tool on files written to a temporary workspace, mostly with the real parsing
 * engine, and compares whole reports. A fixture supplies the folder, the context and the engine,
 * and builds a new tool for each run, so a test can swap the engine or change the context between
 * runs. Two parts of a report cannot be written as constants: the parse time is blanked, and the
 * snapshot id is computed from the file on disk.
 */
#include "tools/code/outline/outline.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "platform/syntax/tsengine/engine.h"
#include "testkit/temp_dir.h"
#include "tools/resource/resource.h"
#include "tools/tooltest/fakes.h"

namespace oru::tools::code::outline {
namespace {

namespace syn = platform::syntax;

// The order of the members matters: the context's initialiser uses the folder, so the folder must
// be declared first.
struct Fixture {
  testkit::TempDir dir;
  ToolContext tctx = [this] {
    ToolContext t = tooltest_fakes::WorkspaceContext(dir.Path().string());
    t.code_enabled = true;
    return t;
  }();
  std::shared_ptr<syn::Engine> engine = syn::tsengine::Default();

  std::string Put(const std::string& name, std::string_view bytes) {
    std::string path = (dir.Path() / name).string();
    tooltest_fakes::PutFile(path, bytes);
    return path;
  }
  sd::ToolResult Run(const std::string& args) {
    sd::ToolRequest r;
    r.name = "Outline";
    r.arguments = base::RawJson::Unchecked(args);
    // Dereferenced unchecked, so this suits refusals, which are results, but not the missing
    // engine, which makes the call itself fail.
    return *New(tctx, engine)->Execute(base::Context::Background(), r);
  }
  // The report with the parse time blanked.
  std::string Text(const std::string& args) {
    sd::ToolResult r = Run(args);
    std::string text = r.content.at(0).text->text;
    // The time differs from run to run in both number and unit, so both are replaced by T.
    RE2::Replace(&text, R"(parsed: [0-9.]+(µs|ms|s))", "parsed: T");
    return text;
  }
  // Uses the absolute path and the bytes on disk. A match shows that the report's id was made from
  // the resolved path, not from the relative one the caller gave.
  std::string Snap(const std::string& name) {
    std::string path = (dir.Path() / name).string();
    return resource::Snapshot(path, tooltest_fakes::GetFile(path)).id;
  }
};

constexpr std::string_view kGo =
    "package shapes\n"
    "\n"
    "type Shape struct {\n"
    "\tname string\n"
    "}\n"
    "\n"
    "func (s *Shape) Area() float64 {\n"
    "\treturn 0\n"
    "}\n"
    "\n"
    "func broken() {\n"
    "\tg(1, 2\n"
    "}\n";

TEST(OutlineTool, ReportsDeclarationsAndSyntaxProblems) {
  Fixture f;
  f.Put("pkg/shapes.go", kGo);
  // The blanks around the path are gone from the heading, and the function with the syntax error
  // is still listed. The expected text ends without the newline that Core writes last.
  EXPECT_EQ(f.Text(R"({"file_path":" pkg/shapes.go "})"),
            "pkg/shapes.go\n"
            "language: go  bytes: 124  snapshot: " + f.Snap("pkg/shapes.go") + "\n"
            "symbols: 3  parsed: T\n"
            "\n"
            "    3  type      Shape\n"
            "    7  method    Area\n"
            "   11  function  broken\n"
            "\n"
            "syntax problems (1):\n"
            "  12:8  missing: \")\" to close argument_list opened at line 12\n"
            "These are syntax errors only; the file may still have type errors this cannot see.");
}

TEST(OutlineTool, NestsAndStopsAtTheLimit) {
  Fixture f;
  f.Put("Main.java",
        "class Main {\n  int a;\n  int b;\n  int c;\n}\nclass Other {}\n");
  // The heading is shared by both runs below, because the count of 5 does not depend on the limit.
  std::string head = "Main.java\nlanguage: java  bytes: 57  snapshot: " + f.Snap("Main.java") +
                     "\nsymbols: 5  parsed: T\n\n";
  // The limit counts nested lines: Main is the first and its field a the second, so b, c and Other
  // are left out.
  EXPECT_EQ(f.Text(R"({"file_path":"Main.java","limit":2})"),
            head + "    1  type      Main\n      2  field     a");
  // An explicit 0 lists everything, the same as leaving the limit out.
  EXPECT_EQ(f.Text(R"({"file_path":"Main.java","limit":0})"),
            head +
                "    1  type      Main\n      2  field     a\n      3  field     b\n"
                "      4  field     c\n    6  type      Other");
}

TEST(OutlineTool, StatementsOnlyAndDeclinedOutlines) {
  Fixture f;
  f.Put("run.py", "print(1)\nprint(2\n");
  // Two statements and no declaration: the note about missing declarations and the syntax problem
  // appear together.
  EXPECT_EQ(f.Text(R"({"file_path":"run.py"})"),
            "run.py\nlanguage: python  bytes: 17  snapshot: " + f.Snap("run.py") +
                "\nsymbols: 0  parsed: T\n\n"
                "[No declarations found. The file may hold only statements, or the grammar may "
                "name its declarations differently.]\n\n"
                "syntax problems (1):\n"
                "  2:1  unexpected: unexpected syntax error: \"print(2\"\n"
                "These are syntax errors only; the file may still have type errors this cannot "
                "see.");

  // One microsecond is far too short for the half megabyte built below, so the engine gives up;
  // the source stays under the size bound, or the file would be refused before the parse.
  f.engine = syn::tsengine::New({.timeout = std::chrono::microseconds(1)});
  std::string big = "package big\n";
  while (big.size() < 500000) big += "func f() { g(1, 2, 3) }\n";
  f.Put("big.go", big);
  // This report is a success without a "symbols" line, since there is no outline to count.
  EXPECT_EQ(f.Text(R"({"file_path":"big.go"})"),
            "big.go\nlanguage: go  bytes: " + std::to_string(big.size()) +
                "  snapshot: " + f.Snap("big.go") +
                "\n\n[No outline: parse stopped early (time limit of 1µs reached)]\n"
                "Read the file normally to see its contents.");
}

TEST(OutlineTool, TheOneMebibyteBound) {
  Fixture f;
  // The package line takes 10 bytes, so the newlines fill the file to exactly 1048576.
  std::string exact = "package a\n" + std::string(kOutlineBound - 10, '\n');
  f.Put("exact.go", exact);
  sd::ToolResult ok = f.Run(R"({"file_path":"exact.go"})");
  EXPECT_FALSE(ok.is_error) << ok.content[0].text->text;
  // One newline more gives 1048577 bytes, the first size to be refused.
  f.Put("over.go", exact + "\n");
  EXPECT_EQ(f.Text(R"({"file_path":"over.go"})"),
            "Tool error: resource too large: over.go is 1048577 bytes, above the 1048576 byte "
            "outline bound");
}

TEST(OutlineTool, RefusesBadCalls) {
  Fixture f;
  // The file has to exist: a missing one would be refused as not found before its language is
  // considered.
  f.Put("notes.txt", "hello");
  std::filesystem::create_directories(f.dir.Path() / "src");
  // The refusal shows both paths, the caller's "gone.txt" and the absolute one given to stat.
  const std::string missing = (f.dir.Path() / "gone.txt").string();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"file_path":"a.go","uri":"x"})", "Tool error: uri is not an argument of this tool"},
      {R"({"file_path":1})",
       "Tool error: invalid arguments JSON: json: /file_path: want string, got number"},
      {R"({"file_path":"  "})", "Tool error: file_path is required"},
      {R"({"file_path":"gone.txt"})",
       "Tool error: resource not found: gone.txt: stat " + missing +
           ": no such file or directory"},
      {R"({"file_path":"src"})",
       "Tool error: invalid read arguments: src is a directory; Outline takes one file"},
      {R"({"file_path":"notes.txt"})",
       "Tool error: unsupported media type: notes.txt is not a language oru outlines (supported: "
       "Go (.go), Python (.py), JavaScript (.js/.jsx/.mjs/.cjs), TypeScript (.ts/.mts/.cts), "
       "TSX (.tsx), Rust (.rs), Java (.java), C (.c/.h), C++ (.cc/.cpp/.cxx/.hpp), Ruby (.rb), "
       "Shell (.sh/.bash))"},
      {R"({"file_path":"/etc/hostname"})",
       "Tool error: permission profile denied read access to /etc/hostname"},
  };
  // The cases run from arguments that cannot be decoded to paths that cannot be used. The one
  // outside the workspace is refused by the read permission, not for its file type.
  for (const auto& [args, want] : cases) {
    sd::ToolResult r = f.Run(args);
    EXPECT_TRUE(r.is_error) << args;
    EXPECT_EQ(r.content[0].text->text, want) << args;
  }

  // The same file was refused for its type above; now the disabled code surface is reported, so
  // that check comes before the file is looked at.
  f.tctx.code_enabled = false;
  EXPECT_EQ(f.Text(R"({"file_path":"notes.txt"})"),
            "Tool error: the code surface is unavailable in this workspace (not a Git working "
            "tree)");
  sd::ToolRequest r;
  r.arguments = base::RawJson::Unchecked(R"({"file_path":"a.go"})");
  // The code surface is still disabled here, yet the missing engine is what gets reported, so it
  // is checked first. It arrives as an error of Execute and not as a result.
  auto stopped = New(f.tctx, nullptr)->Execute(base::Context::Background(), r);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "outline: an engine is required");
}

// Ignores the source and returns a fixed outline, because the two conditions wanted here are hard
// to get from a real parse: a name with an invalid byte and a list marked as truncated.
class OneSymbol : public syn::Engine {
 public:
  std::optional<syn::Outline> Outline(const base::Context&, const syn::Request&,
                                      std::string*) override {
    syn::Outline o;
    // 0xE9 at the end of the name opens a UTF-8 sequence that never continues, so the report must
    // show U+FFFD (EF BF BD) instead.
    o.symbols = {syn::Symbol{.kind = "function", .name = "caf\xe9", .start_line = 1}};
    o.truncated = true;
    return o;
  }
};

TEST(OutlineTool, InvalidUtf8BecomesReplacementCharactersAndATruncatedListIsMarked) {
  Fixture f;
  f.engine = std::make_shared<OneSymbol>();
  f.Put("a.sh", "x\n");
  std::string text = f.Text(R"({"file_path":"a.sh"})");
  EXPECT_NE(text.find("\n\n    1  function  caf\xef\xbf\xbd\n\n[The list is incomplete: a parser "
                      "work limit stopped the parse early.]"),
            std::string::npos)
      << text;
}

TEST(OutlineTool, Definition) {
  Fixture f;
  f.tctx.artifact_inline_limit = 1234;
  auto tool = New(f.tctx, f.engine);
  sd::ToolDefinition d = tool->Definition();
  EXPECT_EQ(d.name, "Outline");
  EXPECT_EQ(d.id.String(), "Outline");
  EXPECT_TRUE(d.defer);
  EXPECT_FALSE(d.always_load);
  EXPECT_EQ(d.effect, sd::kToolEffectReadOnly);
  EXPECT_EQ(d.idempotency, sd::kToolIdempotencyPure);
  EXPECT_EQ(d.risk, sd::kRiskLow);
  EXPECT_EQ(d.concurrency, sd::kConcurrencyParallel);
  // The inline limit comes from the context, not from a constant of the tool.
  EXPECT_EQ(d.output.inline_limit, 1234);
  // Compared as exact text, so a changed description or field in Args needs the same change here.
  // Only the path is required.
  EXPECT_EQ(d.parameters.Bytes(),
            R"j({"properties":{"file_path":{"description":"Absolute or workspace-relative path to the source file","type":"string"},"limit":{"description":"Maximum declarations to list (optional)","type":"integer"}},"required":["file_path"],"type":"object"})j");
  EXPECT_EQ(tool->DefinitionForModel(sd::Model{}), d);
  // Rebinding gives a separate tool that must still describe itself as Outline.
  auto rebound = tool->Rebind(f.tctx);
  EXPECT_EQ(rebound->Definition().name, "Outline");
}

}  // namespace
}  // namespace oru::tools::code::outline
