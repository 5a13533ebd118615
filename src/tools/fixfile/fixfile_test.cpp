#include "tools/fixfile/fixfile.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/syntax/tsengine/engine.h"
#include "testkit/temp_dir.h"
#include "tools/filetrack/tracker.h"
#include "tools/resource/resource.h"
#include "tools/tooltest/fakes.h"

namespace oru::tools::fixfile {
namespace {

namespace rd = file::read;

using Rule = std::function<std::optional<rd::Outline>(std::string_view source, std::string* reason)>;

class ScriptedEngine : public rd::Engine {
 public:
  explicit ScriptedEngine(Rule rule) : rule_(std::move(rule)) {}
  std::optional<rd::Outline> Outline(const base::Context&, const rd::OutlineRequest& request,
                                     std::string* reason) override {
    ++parses;
    return rule_(request.source, reason);
  }
  int parses = 0;

 private:
  Rule rule_;
};

rd::Diagnostic Missing(int64_t at, std::string insert, bool verified) {
  rd::Diagnostic d;
  d.missing = true;
  d.message = "\"" + insert + "\" to close block";
  d.fix = rd::Fix{at, std::move(insert), verified};
  return d;
}

rd::Outline With(std::vector<rd::Diagnostic> diagnostics) {
  rd::Outline o;
  o.language = "go";
  o.diagnostics = std::move(diagnostics);
  return o;
}

// A missing "}" at the end of any source with more "{" than "}"; verified when it is one.
std::optional<rd::Outline> Braces(std::string_view s, std::string*) {
  int open = 0;
  for (char c : s) open += c == '{' ? 1 : c == '}' ? -1 : 0;
  std::vector<rd::Diagnostic> d;
  for (int i = 0; i < open; ++i) d.push_back(Missing(static_cast<int64_t>(s.size()), "}", open == 1));
  return With(d);
}

struct Fixture {
  testkit::TempDir dir;
  ToolContext tctx = tooltest_fakes::WorkspaceContext(dir.Path().string());
  std::string Path(const std::string& name) { return (dir.Path() / name).string(); }
  void Put(const std::string& name, std::string_view bytes, bool read = true) {
    tooltest_fakes::PutFile(Path(name), bytes);
    if (read) tooltest_fakes::MarkRead(tctx, sd::SessionID("s"), Path(name));
  }
  std::string Get(const std::string& name) { return tooltest_fakes::GetFile(Path(name)); }
  sd::ToolResult Run(std::shared_ptr<rd::Engine> engine, const std::string& args) {
    sd::ToolRequest r;
    r.name = "fix";
    r.session_id = sd::SessionID("s");
    r.arguments = base::RawJson::Unchecked(args);
    return *New(tctx, std::move(engine))->Execute(base::Context::Background(), r);
  }
};

TEST(FixTool, AppliesVerifiedInsertions) {
  struct Case {
    std::string name, before;
    Rule rule;
    std::string after, text;
  };
  std::vector<Case> cases = {
      {"missing brace", "func f() {\n", Braces, "func f() {\n}",
       "Applied 1 verified syntax fix(es) to a.go; the file now parses cleanly.\nSuccessfully "
       "wrote 12 bytes to a.go"},
      {"from the end backwards", "ab",
       [](std::string_view s, std::string*) {
         if (s != "ab") return std::optional(With({}));
         return std::optional(With({Missing(1, "X", true), Missing(2, "Y", true)}));
       },
       "aXbY", "Applied 2 verified syntax fix(es) to a.go; the file now parses cleanly.\n"
               "Successfully wrote 4 bytes to a.go"},
      {"offsets clamped", "mid",
       [](std::string_view s, std::string*) {
         if (s != "mid") return std::optional(With({}));
         return std::optional(With({Missing(-5, "A", true), Missing(100, "Z", true)}));
       },
       "AmidZ", "Applied 2 verified syntax fix(es) to a.go; the file now parses cleanly.\n"
                "Successfully wrote 5 bytes to a.go"},
      {"four passes at most", "x",
       [](std::string_view s, std::string*) {
         return std::optional(With({Missing(static_cast<int64_t>(s.size()), "x", true)}));
       },
       "xxxxx", "Applied 4 verified syntax fix(es) to a.go; 1 syntax problem(s) remain.\n"
                "Successfully wrote 5 bytes to a.go"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Put("a.go", c.before);
    auto engine = std::make_shared<ScriptedEngine>(c.rule);
    auto r = f.Run(engine, R"({"path":" a.go "})");
    EXPECT_FALSE(r.is_error) << c.name << ": " << r.content[0].text->text;
    EXPECT_EQ(r.content[0].text->text, c.text) << c.name;
    EXPECT_EQ(f.Get("a.go"), c.after) << c.name;
    EXPECT_LE(engine->parses, 5) << c.name;
  }
}

TEST(FixTool, WithTheSyntaxEngine) {
  Fixture f;
  f.Put("a.go", "package a\n\nfunc f() {\n\tg(1, 2\n}\n");
  auto r = f.Run(platform::syntax::tsengine::Default(), R"({"path":"a.go"})");
  EXPECT_FALSE(r.is_error) << r.content[0].text->text;
  EXPECT_EQ(f.Get("a.go"), "package a\n\nfunc f() {\n\tg(1, 2)\n}\n");
}

TEST(FixTool, LeavesTheFileAloneOtherwise) {
  std::string big(rd::kParseBound + 1, 'a');
  struct Case {
    std::string name, file, bytes;
    bool read;
    Rule rule;
    std::string args, text;
  };
  Rule boom_later = [](std::string_view s, std::string* reason) -> std::optional<rd::Outline> {
    if (s == "{") return With({Missing(1, "}", true)});
    *reason = "parse stopped early";
    return std::nullopt;
  };
  Rule none = [](std::string_view, std::string*) {
    return std::optional(With({Missing(0, "(", false), Missing(1, "", true)}));
  };
  std::vector<Case> cases = {
      {"clean", "a.go", "package a\n", true, Braces, R"({"path":"a.go"})",
       "a.go has no syntax problems; nothing to repair"},
      {"not read", "a.go", "func f() {\n", false, Braces, R"({"path":"a.go"})",
       "Tool error: refusing to overwrite a.go: this session has not read it. Read the file "
       "first, then write (snapshot " + resource::Snapshot("", "func f() {\n").id + ")."},
      {"no verified repair", "a.go", "{{", true, Braces, R"({"path":"a.go"})",
       "a.go has 2 syntax problem(s), none with a verified repair; fix them by hand"},
      {"verified but empty or unverified", "a.go", "x", true, none, R"({"path":"a.go"})",
       "a.go has 2 syntax problem(s), none with a verified repair; fix them by hand"},
      {"later parse fails", "a.go", "{", true, boom_later, R"({"path":"a.go"})",
       "Tool error: could not parse a.go: parse stopped early"},
      {"unknown language", "notes.txt", "", false, Braces, R"({"path":"notes.txt"})",
       "Tool error: notes.txt is not a language the syntax tier parses"},
      {"above the bound", "big.go", big, true, Braces, R"({"path":"big.go"})",
       "Tool error: big.go is above the parse bound; no verified fix can be computed"},
      {"blank path", "a.go", "", false, Braces, R"({"path":" "})", "Tool error: path is required"},
      {"bad arguments", "a.go", "", false, Braces, R"({"path":3})",
       "Invalid arguments JSON: json: /path: want string, got number"},
      {"outside policy", "a.go", "", false, Braces, R"({"path":"/etc/passwd.go"})",
       "Tool error: permission profile denied read access to /etc/passwd.go"},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.name != "unknown language") f.Put(c.file, c.bytes, c.read);
    auto r = f.Run(std::make_shared<ScriptedEngine>(c.rule), c.args);
    EXPECT_TRUE(r.is_error) << c.name;
    EXPECT_EQ(r.content[0].text->text, c.text) << c.name;
    if (c.name != "unknown language") {
      EXPECT_EQ(f.Get(c.file), c.bytes) << c.name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(Fixture().Path("notes.txt")));

  Fixture f;
  f.Put("a.go", "{");
  EXPECT_EQ(f.Run(nullptr, R"({"path":"a.go"})").content[0].text->text,
            "Tool error: the syntax tier is unavailable");
  auto def = New(f.tctx, nullptr)->Definition();
  EXPECT_TRUE(def.defer);
  EXPECT_EQ(def.concurrency, sd::kConcurrencyResourceLocked);
}

}  // namespace
}  // namespace oru::tools::fixfile
