/*
 * Checks the symbol search end to end: files are written to a temporary folder, the tool is run on
 * JSON arguments with the real syntax engine, and the text it returns is compared. Fixture holds
 * the folder, context and engine, and its Run builds a new tool for each call, so a test may
 * change the context between calls. The tests cover matching, limits, read denials, cancellation,
 * refused calls and the tool's definition.
 */
#include "tools/code/symbols/symbols.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "platform/syntax/tsengine/engine.h"
#include "testkit/temp_dir.h"
#include "tools/tooltest/fakes.h"

namespace oru::tools::code::symbols {
namespace {

namespace syn = platform::syntax;

// Begins with the line break that ends the previous line plus a blank line. It has no final
// newline, although Search writes one, because the returned text comes without it.
constexpr std::string_view kTail =
    "\n\nDeclarations are matched by name from syntax alone: this is not a type-aware reference "
    "search.";

// dir must stay declared before tctx: members are initialized in order, and the lambda reads dir's
// path.
struct Fixture {
  testkit::TempDir dir;
  ToolContext tctx = [this] {
    ToolContext t = tooltest_fakes::WorkspaceContext(dir.Path().string());
    // Without this the tool refuses the call, as RefusesBadCalls checks further down.
    t.code_enabled = true;
    return t;
  }();
  std::shared_ptr<syn::Engine> engine = syn::tsengine::Default();

  std::string Root() const { return dir.Path().string(); }
  void Put(const std::string& name, std::string_view bytes) {
    tooltest_fakes::PutFile((dir.Path() / name).string(), bytes);
  }
  sd::ToolResult Run(const std::string& args, const base::Context& ctx = base::Context::Background()) {
    sd::ToolRequest r;
    r.name = "SearchSymbols";
    r.arguments = base::RawJson::Unchecked(args);
    // Dereferences the result unchecked, so it suits only calls that yield a ToolResult, including
    // those marked as errors. The test without an engine calls Execute directly for that reason.
    return *New(tctx, engine)->Execute(ctx, r);
  }
  std::string Text(const std::string& args) { return Run(args).content.at(0).text->text; }
};

// Leaves three files to scan: a.go, a/b.go and py/m.py. The text file is not a supported language,
// the skipped folders each hold a Start that would raise the counts if entered, and huge.go is too
// big.
void PutTree(Fixture& f) {
  f.Put("a.go",
        "package a\n\ntype Server struct{}\n\nfunc (s *Server) Start() error {\n\treturn nil\n}\n\n"
        "func Start() {}\n");
  // The lowercase start must not be found, as names are compared with case.
  f.Put("a/b.go", "package b\n\nfunc Start() {}\nfunc start() {}\n");
  f.Put("py/m.py", "class Worker:\n    def Start(self):\n        pass\n");
  f.Put("notes.txt", "Start");
  for (const char* skipped : {"vendor", ".git", "node_modules", "build", "__pycache__", "target"}) {
    f.Put(fmt::format("{}/s.go", skipped), "package s\nfunc Start() {}\n");
  }
  // The package line adds 10 bytes to the maximum, which puts the file just over the bound.
  f.Put("huge.go", "package h\n" + std::string(kMaxFileBytes, '\n'));
}

TEST(SearchSymbols, FindsDeclarationsByName) {
  Fixture f;
  PutTree(f);
  // a.go comes before a/b.go because the list is sorted by the full path, not by folder.
  const std::string found =
      "\n\n4 declaration(s):\n"
      "  a.go:5  method func (s *Server) Start() error\n"
      "  a.go:9  function func Start()\n"
      "  a/b.go:3  function func Start()\n"
      "  py/m.py:2  function def Start(self):\n"
      "\n[1 file(s) were skipped for exceeding the parse size bound.]";
  // The spaces around the name are trimmed, so the heading shows plain "Start".
  EXPECT_EQ(f.Text(R"({"name":" Start "})"),
            "Symbol search: Start\nscope: " + f.Root() + "  files scanned: 3" + found +
                std::string(kTail));
  // Only the part after the last dot is matched, so the plain functions named Start are found
  // along with the method. The heading keeps the query as given.
  EXPECT_EQ(f.Text(R"({"name":"Server.Start","path":"."})"),
            "Symbol search: Server.Start\nscope: " + f.Root() + "  files scanned: 3" + found +
                std::string(kTail));
  // Paths are relative to the folder searched, hence b.go and not a/b.go. One match equals the
  // limit of 1, which brings the note about stopping, and huge.go lies outside this folder, so its
  // note is missing.
  EXPECT_EQ(f.Text(R"({"name":"Start","path":"a","limit":1})"),
            "Symbol search: Start\nscope: " + f.Root() + "/a  files scanned: 1\n\n"
            "1 declaration(s):\n  b.go:3  function func Start()\n\n"
            "[Stopped at the limit of 1. Raise limit or narrow path for more.]" +
                std::string(kTail));
  // The note on skipped files appears even with no match, so the reader knows that some files were
  // not looked at.
  EXPECT_EQ(f.Text(R"({"name":"Stop"})"),
            "Symbol search: Stop\nscope: " + f.Root() + "  files scanned: 3\n\n"
            "No declaration named \"Stop\" was found in the 3 files scanned.\n"
            "This searches declarations by name only. A method reached through an interface, a "
            "name built by a macro, or a symbol in a language oru cannot parse will not appear. "
            "Use Grep for a textual search.\n\n"
            "[1 file(s) were skipped for exceeding the parse size bound.]" +
                std::string(kTail));
  // A search folder with a skipped name scans nothing.
  EXPECT_NE(f.Text(R"({"name":"Start","path":"vendor"})").find("files scanned: 0\n"),
            std::string::npos);
  EXPECT_NE(f.Text(R"({"name":"Start","path":".git"})").find("files scanned: 0\n"),
            std::string::npos);
}

TEST(SearchSymbols, LimitsTheMatches) {
  Fixture f;
  std::string many = "package m\n";
  // 250 declarations exceed both the default of 60 and the maximum of 200, so either limit shows
  // in the count. They share one file, so the limit has to take effect inside a file.
  for (int i = 0; i < 250; ++i) many += "func X() {}\n";
  f.Put("m.go", many);
  auto count = [&](const std::string& args) {
    std::string text = f.Text(args);
    // Takes the text between the start of the heading's line and " declaration(s):", which is the
    // number alone.
    size_t end = text.find(" declaration(s):");
    size_t begin = text.rfind('\n', end) + 1;
    return text.substr(begin, end - begin);
  };
  EXPECT_EQ(count(R"({"name":"X"})"), "60");
  EXPECT_EQ(count(R"({"name":"X","limit":-3})"), "60");
  EXPECT_EQ(count(R"({"name":"X","limit":500})"), "200");
  EXPECT_NE(f.Text(R"({"name":"X","limit":500})").find("[Stopped at the limit of 200."),
            std::string::npos);
}

TEST(SearchSymbols, LeavesOutFilesThePolicyRefuses) {
  Fixture f;
  f.Put("open/a.go", "package a\nfunc Key() {}\n");
  f.Put("secret/b.go", "package b\nfunc Key() {}\n");
  class DenyRoots : public tooltest_fakes::RootsAccess {
   public:
    // Refuses paths under the denied roots first and leaves the rest to the base class.
    base::Result<void> CanRead(std::string_view path, const sd::PermissionProfile& p,
                               const sd::TemporaryPermissionGrant& g) override {
      if (withinRoots(p.filesystem.deny_read_roots, path)) return base::Errorf("denied {}", path);
      return RootsAccess::CanRead(path, p, g);
    }
  };
  f.tctx.path_access = std::make_shared<DenyRoots>();
  auto& profile = f.tctx.execution_policy.permission_profile;
  profile.id = sd::kPermissionProfileWorkspace;
  // The read root covers the whole workspace, so the search folder itself is allowed and
  // secret/b.go can be left out only by the check made for each file.
  profile.filesystem.read_roots = {f.Root()};
  profile.filesystem.deny_read_roots = {f.Root() + "/secret"};
  std::string text = f.Text(R"({"name":"Key"})");
  // The refused file is missing from the scanned count as well as from the matches.
  EXPECT_NE(text.find("files scanned: 1\n\n1 declaration(s):\n  open/a.go:2  function func Key()"),
            std::string::npos)
      << text;
}

TEST(SearchSymbols, CancellationReturnsWhatWasFound) {
  Fixture f;
  f.Put("a.go", "package a\nfunc Run() {}\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the search starts, so the walk stops at its first file with nothing scanned.
  // The call still succeeds with an ordinary result.
  cancel();
  sd::ToolResult r = f.Run(R"({"name":"Run"})", ctx);
  EXPECT_FALSE(r.is_error);
  EXPECT_NE(r.content[0].text->text.find("files scanned: 0\n"), std::string::npos);
}

TEST(SearchSymbols, RefusesBadCalls) {
  Fixture f;
  f.Put("a.go", "package a\n");
  // Each case stops at a different point: an unknown argument, a wrong type, a blank name, a file
  // instead of a folder, a missing path and a path outside what may be read.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"A","uri":"x"})", "Tool error: uri is not an argument of this tool"},
      {R"({"name":1})", "Tool error: invalid arguments JSON: json: /name: want string, got number"},
      {R"({"name":" "})", "Tool error: name is required"},
      {R"({"name":"A","path":"a.go"})",
       "Tool error: invalid read arguments: Symbol search takes a directory, and a.go is a file"},
      {R"({"name":"A","path":"gone"})",
       "Tool error: resource not found: gone: stat " + f.Root() + "/gone: no such file or directory"},
      {R"({"name":"A","path":"/etc"})",
       "Tool error: permission profile denied read access to /etc"},
  };
  for (const auto& [args, want] : cases) {
    sd::ToolResult r = f.Run(args);
    EXPECT_TRUE(r.is_error) << args;
    EXPECT_EQ(r.content[0].text->text, want) << args;
  }
  // Takes effect because Run builds its tool from the current context.
  f.tctx.code_enabled = false;
  EXPECT_EQ(f.Text(R"({"name":"A"})"),
            "Tool error: the code surface is unavailable in this workspace (not a Git working "
            "tree)");
  sd::ToolRequest r;
  r.arguments = base::RawJson::Unchecked(R"({"name":"A"})");
  // The code surface is still switched off here, yet the engine error is returned: Execute tests
  // the engine before it decodes the arguments.
  auto stopped = New(f.tctx, nullptr)->Execute(base::Context::Background(), r);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "symbols: an engine is required");
}

TEST(SearchSymbols, Definition) {
  Fixture f;
  auto tool = New(f.tctx, f.engine);
  sd::ToolDefinition d = tool->Definition();
  EXPECT_EQ(d.name, "SearchSymbols");
  EXPECT_EQ(d.description,
            "Finds declarations of a symbol name under a directory. This is a syntax search, not "
            "a type-aware reference search. Use CodeGraph for callers and impact.");
  EXPECT_TRUE(d.defer);
  EXPECT_EQ(d.effect, sd::kToolEffectReadOnly);
  EXPECT_EQ(d.concurrency, sd::kConcurrencyParallel);
  // Compared as exact text, so the order of the keys matters too. name is the one required
  // argument; the other two are marked optional.
  EXPECT_EQ(d.parameters.Bytes(),
            R"j({"properties":{"limit":{"description":"Maximum declarations","type":"integer"},"name":{"description":"Symbol name to find","type":"string"},"path":{"description":"Directory to search under (default: the workspace)","type":"string"}},"required":["name"],"type":"object"})j");
  // Rebinding to the same context must not change what is offered to a model.
  EXPECT_EQ(tool->Rebind(f.tctx)->Definition(), d);
  EXPECT_TRUE(matchesName("Execute", "Tool.Execute"));
  EXPECT_TRUE(matchesName("Execute", "a.b.Execute"));
  EXPECT_FALSE(matchesName("Start", "start"));
  // Matching works one way: a dotted declaration is not found by its last part.
  EXPECT_FALSE(matchesName("Tool.Execute", "Execute"));
}

}  // namespace
}  // namespace oru::tools::code::symbols
