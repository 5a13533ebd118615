#include "tools/diagnostics/diagnostics.h"

#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/log/handler.h"
#include "platform/syntax/tsengine/engine.h"
#include "testkit/temp_dir.h"
#include "tools/file/write/write.h"
#include "tools/tooltest/fakes.h"

namespace oru::tools::diagnostics {
namespace {

class Lines : public lg::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu);
    text += data;
    return data.size();
  }
  std::mutex mu;
  std::string text;
};

struct Log {
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  lg::BaseLogger logger{lg::NewTextHandler(
      lines, {.level = std::make_shared<lg::LevelVar>(lg::Level::kDebug)})};
};

class FakeTool : public sd::Tool, public sd::ModelAwareTool, public sd::CallRiskTool, public Rebindable {
 public:
  explicit FakeTool(std::string name, std::string work_dir = "") : name_(std::move(name)), work_dir(std::move(work_dir)) {}
  sd::ToolDefinition Definition() const override {
    sd::ToolDefinition d;
    d.name = name_;
    d.description = "plain";
    return d;
  }
  sd::ToolDefinition DefinitionForModel(const sd::Model&) const override {
    auto d = Definition();
    d.description = "for the model";
    return d;
  }
  sd::RiskLevel RiskForCall(const sd::ToolCallContent&) const override { return sd::kRiskHigh; }
  base::Result<sd::ToolResult> Execute(const base::Context&, const sd::ToolRequest&) override {
    ++calls;
    if (machine_error) return base::Error::New("machinery");
    sd::ToolResult r;
    r.is_error = fail;
    r.content = {sd::NewTextContent(fail ? "Tool error: no" : "done")};
    if (on_run) on_run();
    return r;
  }
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override {
    auto copy = std::make_shared<FakeTool>(name_, tctx.work_dir);
    copy->fail = fail;
    return copy;
  }
  std::string name_;
  std::string work_dir;
  bool fail = false;
  bool machine_error = false;
  int calls = 0;
  std::function<void()> on_run;
};

class FakeReporter : public Reporter {
 public:
  base::Result<std::string> DiagnosticsReport(const base::Context&, std::string_view path,
                                              std::string_view text, int limit) override {
    paths.emplace_back(path);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(limit, 2000);
    if (!error.empty()) return base::Error::New(error);
    return path.ends_with(".go") ? note : "";
  }
  std::vector<std::string> paths;
  std::string note = "a.go: 1 syntax problem(s) after the write\n";
  std::string error;
};

class FakeImpact : public ImpactReporter {
 public:
  base::Result<ImpactCount> ImpactFileCount(const base::Context& ctx, std::string_view path) override {
    paths.emplace_back(path);
    had_deadline = ctx.Deadline().has_value();
    if (!error.empty()) return base::Error::New(error);
    return count;
  }
  std::vector<std::string> paths;
  ImpactCount count{3, true};
  std::string error;
  bool had_deadline = false;
};

sd::ToolRequest Req(std::string args) {
  sd::ToolRequest r;
  r.name = "Write";
  r.arguments = base::RawJson::Unchecked(std::move(args));
  return r;
}

std::vector<std::string> Texts(const sd::ToolResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.content) out.push_back(c.text->text);
  return out;
}

TEST(WriteNotes, SyntaxThenImpactAfterSuccess) {
  Log log;
  auto tool = std::make_shared<FakeTool>("Write");
  auto reporter = std::make_shared<FakeReporter>();
  auto impact = std::make_shared<FakeImpact>();
  std::vector<std::string> sourced;
  ImpactSource source = [&](std::string_view dir) -> std::shared_ptr<ImpactReporter> {
    sourced.emplace_back(dir);
    return impact;
  };
  auto wrapped = WrapFileTool(tool, reporter, source, "/ws", log.logger);
  auto ctx = base::Context::Background();

  auto r = *wrapped->Execute(ctx, Req(R"({"file_path":" src/a.go ","content":"x"})"));
  EXPECT_EQ(Texts(r), (std::vector<std::string>{"done", reporter->note,
                                                "affected files: 3 (CodeGraph impact)"}));
  EXPECT_EQ(reporter->paths, std::vector<std::string>{"/ws/src/a.go"});
  EXPECT_EQ(impact->paths, std::vector<std::string>{"/ws/src/a.go"});
  EXPECT_EQ(sourced, std::vector<std::string>{"/ws"});
  EXPECT_TRUE(impact->had_deadline);

  // edit names its file in path; an absolute path stays as it is.
  r = *wrapped->Execute(ctx, Req(R"({"path":"/abs/b.go"})"));
  EXPECT_EQ(reporter->paths.back(), "/abs/b.go");

  struct Case {
    std::string name, args;
    size_t contents;
  };
  std::vector<Case> cases = {
      {"unknown language: reporter says nothing, impact not asked", R"({"file_path":"notes.txt"})", 1},
      {"a URL names no file", R"({"file_path":"https://x/a.go"})", 1},
      {"no file named", R"({"content":"x"})", 1},
      {"arguments of another shape", R"({"file_path":5})", 1},
  };
  for (const auto& c : cases) {
    size_t asked = impact->paths.size();
    auto out = *wrapped->Execute(ctx, Req(c.args));
    EXPECT_EQ(out.content.size(), c.contents) << c.name;
    EXPECT_EQ(impact->paths.size(), asked) << c.name;
  }

  // A failed write gets nothing and nobody is asked.
  tool->fail = true;
  size_t asked = reporter->paths.size();
  r = *wrapped->Execute(ctx, Req(R"({"file_path":"a.go"})"));
  EXPECT_EQ(Texts(r), std::vector<std::string>{"Tool error: no"});
  EXPECT_EQ(reporter->paths.size(), asked);
  tool->machine_error = true;
  EXPECT_FALSE(wrapped->Execute(ctx, Req(R"({"file_path":"a.go"})")));
}

TEST(WriteNotes, QuietWhenNothingToSayAndLoggedWhenUnavailable) {
  Log log;
  auto tool = std::make_shared<FakeTool>("edit");
  auto reporter = std::make_shared<FakeReporter>();
  auto impact = std::make_shared<FakeImpact>();
  auto wrapped = WrapFileTool(tool, reporter, [&](std::string_view) { return impact; }, "/ws",
                              log.logger);
  auto ctx = base::Context::Background();
  reporter->note = "  \n";
  impact->count = {0, true};
  EXPECT_EQ(Texts(*wrapped->Execute(ctx, Req(R"({"path":"a.go"})"))),
            std::vector<std::string>{"done"});
  impact->count = {4, false};
  EXPECT_EQ(wrapped->Execute(ctx, Req(R"({"path":"a.go"})"))->content.size(), 1u);

  reporter->error = "cannot read";
  impact->error = "store closed";
  EXPECT_EQ(Texts(*wrapped->Execute(ctx, Req(R"({"path":"a.go"})"))),
            std::vector<std::string>{"done"});
  std::string logged = log.lines->text;
  EXPECT_NE(logged.find("msg=\"write diagnostics unavailable\" component=tool tool=edit "
                        "path=/ws/a.go error=\"cannot read\""),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("msg=\"write impact unavailable\" component=tool tool=edit path=/ws/a.go "
                        "error=\"store closed\""),
            std::string::npos)
      << logged;

  // No source filled in yet: only the tool runs.
  auto unfilled = WrapFileTool(tool, reporter, [](std::string_view) { return nullptr; }, "/ws",
                               log.logger);
  reporter->error.clear();
  reporter->note = "note";
  EXPECT_EQ(Texts(*unfilled->Execute(ctx, Req(R"({"path":"a.go"})"))),
            (std::vector<std::string>{"done", "note"}));
}

TEST(WriteNotes, PresentsTheWrappedToolAndRebindsThroughBothLayers) {
  Log log;
  auto tool = std::make_shared<FakeTool>("Write");
  auto reporter = std::make_shared<FakeReporter>();
  auto wrapped = WrapFileTool(tool, reporter, nullptr, "/launch", log.logger);
  EXPECT_EQ(wrapped->Definition(), tool->Definition());
  EXPECT_EQ(dynamic_cast<sd::ModelAwareTool&>(*wrapped).DefinitionForModel({}).description,
            "for the model");
  EXPECT_EQ(sd::CallRiskOf(*wrapped, {}), sd::kRiskHigh);

  ToolContext session;
  session.work_dir = " /session ";
  auto rebound = dynamic_cast<Rebindable&>(*wrapped).Rebind(session);
  auto* outer = dynamic_cast<ImpactTool*>(rebound.get());
  ASSERT_NE(outer, nullptr);
  auto* inner = dynamic_cast<DiagnosticsTool*>(outer->Wrapped().get());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->WorkDir(), "/session");
  EXPECT_EQ(dynamic_cast<FakeTool&>(*inner->Wrapped()).work_dir, " /session ");
  (void)rebound->Execute(base::Context::Background(), Req(R"({"file_path":"a.go"})"));
  EXPECT_EQ(reporter->paths.back(), "/session/a.go");

  ToolContext blank;
  auto kept = dynamic_cast<Rebindable&>(*wrapped).Rebind(blank);
  (void)kept->Execute(base::Context::Background(), Req(R"({"file_path":"a.go"})"));
  EXPECT_EQ(reporter->paths.back(), "/launch/a.go");
}

// The real Write: the note names the file it just wrote, which is already on disk.
TEST(WriteNotes, AfterARealWrite) {
  Log log;
  testkit::TempDir dir;
  ToolContext tctx;
  tctx.work_dir = dir.Path().string();
  tctx.path_access = std::make_shared<tooltest_fakes::RootsAccess>();
  auto reporter = std::make_shared<FakeReporter>();
  auto wrapped = WrapFileTool(file::write::New(tctx), reporter, nullptr, tctx.work_dir, log.logger);
  auto r = *wrapped->Execute(base::Context::Background(),
                             Req(R"({"file_path":"pkg/a.go","content":"package a {"})"));
  EXPECT_EQ(Texts(r), (std::vector<std::string>{"Successfully wrote 11 bytes to pkg/a.go",
                                                reporter->note}));
  EXPECT_EQ(reporter->paths, std::vector<std::string>{(dir.Path() / "pkg/a.go").string()});
  EXPECT_EQ(wrapped->Definition().name, "Write");
}

TEST(WriteNotes, FromTheSyntaxEngine) {
  Log log;
  testkit::TempDir dir;
  ToolContext tctx;
  tctx.work_dir = dir.Path().string();
  tctx.path_access = std::make_shared<tooltest_fakes::RootsAccess>();
  auto reporter = NewSyntaxReporter(platform::syntax::tsengine::Default());
  auto wrapped = WrapFileTool(file::write::New(tctx), reporter, nullptr, tctx.work_dir, log.logger);
  auto r = *wrapped->Execute(base::Context::Background(),
                             Req(R"({"file_path":"a.go","content":"package a\n\nfunc f() {\n\tg()\n"})"));
  EXPECT_EQ(Texts(r),
            (std::vector<std::string>{
                "Successfully wrote 27 bytes to a.go",
                "a.go: 1 syntax problem(s) after the write\n"
                "  5:1  missing: \"}\" to close block opened at line 3\n"
                "        fix: insert \"}\" at the end of the file (verified: the file parses "
                "cleanly after this)\n"
                "  1 of these have a verified repair; the fix tool applies them\n"
                "These are syntax problems found by parsing the file, not the type errors a "
                "compiler would report."}));
}

class FakeRunner : public CommandRunner {
 public:
  std::vector<SyntaxProblem> Problems() override { return after_run ? after : before; }
  bool SyncPending(const base::Context&, base::Duration budget) override {
    EXPECT_EQ(budget, std::chrono::seconds(1));
    ++syncs;
    return synced;
  }
  std::vector<SyntaxProblem> before, after;
  bool after_run = false;
  bool synced = true;
  int syncs = 0;
};

SyntaxProblem P(std::string path, int line, int more = 0, bool missing = false) {
  return {std::move(path), line, 3, "\"}\" to close block", missing, more};
}

TEST(CommandNotes, ProblemsLeftAndCured) {
  EXPECT_EQ(formatSyntaxProblem(P("a.go", 4, 2, true)), "a.go:4:3 missing: \"}\" to close block (+2 more)");
  EXPECT_EQ(formatSyntaxProblem(P("b.py", 1)), "b.py:1:3 unexpected: \"}\" to close block");

  std::vector<SyntaxProblem> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back(P(fmt::format("f{}.go", i), i));
  struct Case {
    std::string name;
    std::vector<SyntaxProblem> before, after;
    std::string note;
  };
  std::vector<Case> cases = {
      {"seven broken", {}, seven,
       "syntax: this command left 7 file(s) with syntax problems\n"
       "  f1.go:1:3 unexpected: \"}\" to close block\n  f2.go:2:3 unexpected: \"}\" to close block\n"
       "  f3.go:3:3 unexpected: \"}\" to close block\n  f4.go:4:3 unexpected: \"}\" to close block\n"
       "  f5.go:5:3 unexpected: \"}\" to close block\n"
       "  … 2 more; CodeGraph({operation: \"status\"}) lists them\n"
       "These are parse errors, not the type errors a compiler would report."},
      {"two cured", {P("a.go", 1), P("b.go", 2), P("c.go", 3)}, {P("c.go", 3)},
       "syntax: 2 file(s) no longer have syntax problems"},
      {"moved problem counts as left", {P("a.go", 1)}, {P("a.go", 9)},
       "syntax: this command left 1 file(s) with syntax problems\n"
       "  a.go:9:3 unexpected: \"}\" to close block\n"
       "These are parse errors, not the type errors a compiler would report."},
      {"later entry wins", {P("a.go", 1)}, {P("a.go", 9), P("a.go", 1)}, ""},
      {"nothing changed", {P("a.go", 1)}, {P("a.go", 1)}, ""},
  };
  for (const auto& c : cases) {
    Log log;
    auto runner = std::make_shared<FakeRunner>();
    runner->before = c.before;
    runner->after = c.after;
    auto tool = std::make_shared<FakeTool>("bash");
    tool->on_run = [&] { runner->after_run = true; };
    CommandDiagnosticsTool wrapped(tool, [&] { return runner; }, log.logger, base::Duration(0));
    auto r = *wrapped.Execute(base::Context::Background(), Req("{}"));
    std::vector<std::string> want = {"done"};
    if (!c.note.empty()) want.push_back(c.note);
    EXPECT_EQ(Texts(r), want) << c.name;
  }
}

TEST(CommandNotes, PassThroughAndSlowCatchUp) {
  Log log;
  auto tool = std::make_shared<FakeTool>("bash");
  CommandDiagnosticsTool unbound(tool, [] { return nullptr; }, log.logger, base::Duration(0));
  EXPECT_EQ(Texts(*unbound.Execute(base::Context::Background(), Req("{}"))),
            std::vector<std::string>{"done"});
  EXPECT_EQ(sd::CallRiskOf(unbound, {}), sd::kRiskHigh);

  auto runner = std::make_shared<FakeRunner>();
  runner->after = {P("x.go", 1)};
  tool->on_run = [&] { runner->after_run = true; };
  tool->fail = true;
  CommandDiagnosticsTool wrapped(tool, [&] { return runner; }, log.logger, base::Duration(0));
  EXPECT_EQ(Texts(*wrapped.Execute(base::Context::Background(), Req("{}"))),
            std::vector<std::string>{"Tool error: no"});
  EXPECT_EQ(runner->syncs, 0);

  tool->fail = false;
  runner->after_run = false;
  runner->synced = false;
  auto r = *wrapped.Execute(base::Context::Background(), Req("{}"));
  EXPECT_EQ(r.content.size(), 2u);  // still compared with what the index holds
  EXPECT_NE(log.lines->text.find("msg=\"command diagnostics: catch-up did not finish in budget\" "
                                 "component=tool tool=bash"),
            std::string::npos)
      << log.lines->text;
}

}  // namespace
}  // namespace oru::tools::diagnostics
