#include "platform/codegraph/codegraph.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "platform/codegraph/internal/extract.h"
#include "platform/gitworktree/test_util.h"
#include "testkit/eventually.h"
#include "platform/syntax/tsengine/engine.h"
#include "store/database/database.h"

namespace oru::platform::codegraph {
namespace {

namespace fs = std::filesystem;
namespace gt = gitworktree::testing;
using namespace std::chrono_literals;

const char* kShapes = R"(package shapes

type Shape interface {
	Area() float64
	Name() string
}

type Square struct {
	side float64
}

func (s *Square) Area() float64 {
	return s.side * s.side
}

func (s *Square) Name() string {
	return "square"
}

func Total(items []Shape) float64 {
	sum := 0.0
	for _, it := range items {
		sum += measure(it)
	}
	return sum
}

func measure(s Shape) float64 {
	// Area() in a comment is no call, "nor Name() in a string"
	return s.Area()
}
)";

const char* kMain = R"(package main

import (
	"fmt"

	"example.com/shapes"
)

func main() {
	fmt.Println(report())
}

func report() float64 {
	return shapes.Total(nil)
}
)";

const char* kTest = R"(package shapes

import "testing"

func TestTotal(t *testing.T) {
	if Total(nil) != 0 {
		t.Fatal("empty")
	}
}
)";

struct Graph : gt::RepoTest {
  std::string repo;
  std::shared_ptr<store::database::Database> db;
  std::shared_ptr<syntax::tsengine::Engine> engine = syntax::tsengine::Default();

  void SetUp() override {
    repo = Dir("repo");
    gt::InitRepo(repo);
    gt::WriteFile(fs::path(repo) / "shapes" / "shapes.go", kShapes);
    gt::WriteFile(fs::path(repo) / "main.go", kMain);
    gt::WriteFile(fs::path(repo) / "shapes" / "shapes_test.go", kTest);
    gt::WriteFile(fs::path(repo) / ".gitignore", "build/\n");
    gt::WriteFile(fs::path(repo) / "build" / "gen.go", "package gen\n\nfunc Total() {}\n");
    gt::Git(repo, {"add", "."});
    gt::Git(repo, {"commit", "-q", "-m", "shapes"});
    auto opened = store::database::Database::Open("", Dir("graph.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    db = std::move(*opened);
  }
  void TearDown() override {
    if (db) (void)db->Close();
  }

  std::shared_ptr<Runner> Make(bool watch = false) {
    Config cfg;
    cfg.root = repo;
    cfg.index_on_start = true;
    cfg.watch = watch;
    cfg.debounce = 20ms;
    cfg.commit = [] { return std::string("c0ffee"); };
    auto r = NewRunner(db, engine, cfg);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : nullptr;
  }

  std::string Ask(Reader& reader, Query q) {
    auto r = reader.Query(base::Context::Background(), q);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : "";
  }
};

TEST(CodeGraphPath, NamesTheFolderAndHashesItsResolvedPath) {
  testkit::TempDir tmp;
  const fs::path dir = tmp.Path() / "My Project!";
  fs::create_directories(dir);
  fs::create_directory_symlink(dir, tmp.Path() / "link");
  const std::string resolved = fs::canonical(dir).string();
  const std::string want =
      "/home/u/.oru/code/My_Project_-" + base::Sha256Hex(resolved).substr(0, 8) + ".db";
  EXPECT_EQ(DatabasePath("/home/u/.oru", dir.string()), want);
  EXPECT_EQ(DatabasePath("/home/u/.oru", dir.string() + "/"), want);
  EXPECT_EQ(DatabasePath("/home/u/.oru", (tmp.Path() / "link").string()), want);

  const std::string home = (tmp.Path() / "home").string();
  const std::string path = DatabasePath(home, dir.string());
  fs::create_directories(fs::path(path).parent_path());
  for (const char* suffix : {"", "-wal", "-shm"}) gt::WriteFile(path + suffix, "x");
  ASSERT_TRUE(RemoveDatabase(home, dir.string()).has_value());
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(path + suffix));
  EXPECT_TRUE(RemoveDatabase(home, dir.string()).has_value());  // nothing left: no error
}

TEST_F(Graph, AnswersEveryOperationFromTheIndex) {
  auto runner = Make();
  ASSERT_TRUE(runner->Sync(base::Context::Background()).has_value());
  auto st = runner->Status();
  EXPECT_TRUE(st.enabled);
  EXPECT_TRUE(st.indexed);
  EXPECT_EQ(st.files, 3);  // build/ is ignored by git
  EXPECT_EQ(st.commit, "c0ffee");
  auto reader = ReaderOf(runner);

  std::string search = Ask(*reader, {.operation = "search", .target = "Total"});
  EXPECT_NE(search.find("CodeGraph search: Total\n1 declaration(s):\n  shapes/shapes.go:20  "
                        "function func Total(items []Shape) float64"),
            std::string::npos)
      << search;
  EXPECT_NE(Ask(*reader, {.operation = "search", .target = "measur"}).find("No exact match"),
            std::string::npos);
  EXPECT_NE(Ask(*reader, {.operation = "search", .target = "zzz"}).find("No declarations match"),
            std::string::npos);

  std::string callers = Ask(*reader, {.operation = "callers", .target = "Total"});
  EXPECT_NE(callers.find("main.go:14  report (call)"), std::string::npos) << callers;
  EXPECT_NE(callers.find("shapes/shapes_test.go:6  TestTotal (call)"), std::string::npos)
      << callers;

  // The comment and the string in measure mention Area and Name; only the call counts.
  std::string callees = Ask(*reader, {.operation = "callees", .target = "measure"});
  EXPECT_NE(callees.find("Area  -> ambiguous (2 declarations)"), std::string::npos) << callees;
  EXPECT_EQ(callees.find("Name"), std::string::npos) << callees;

  std::string impact = Ask(*reader, {.operation = "impact", .target = "measure"});
  EXPECT_NE(impact.find("Level 1 (direct callers):\n  shapes/shapes.go:20  Total"),
            std::string::npos)
      << impact;
  EXPECT_NE(impact.find("main.go:13  report (via Total)"), std::string::npos) << impact;
  EXPECT_NE(impact.find("3 file(s) affected."), std::string::npos) << impact;

  std::string file = Ask(*reader, {.operation = "file", .path = repo + "/main.go"});
  EXPECT_NE(file.find("CodeGraph file: main.go\nLanguage: go; 2 declaration(s)"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("Total (1)  -> shapes/shapes.go:20"), std::string::npos) << file;

  std::string at = Ask(*reader, {.operation = "at", .path = "shapes/shapes.go", .line = 24});
  EXPECT_NE(at.find("shapes/shapes.go:20  function func Total"), std::string::npos) << at;
  EXPECT_NE(at.find("measure  -> shapes/shapes.go:28"), std::string::npos) << at;

  std::string children = Ask(*reader, {.operation = "children", .target = "Square"});
  EXPECT_NE(children.find("Area"), std::string::npos) << children;
  EXPECT_NE(children.find("Name"), std::string::npos) << children;

  std::string tests = Ask(*reader, {.operation = "tests", .target = "Total"});
  EXPECT_NE(tests.find("1 test file(s):\n  shapes/shapes_test.go:6  (1 reference(s))"),
            std::string::npos)
      << tests;

  std::string impl = Ask(*reader, {.operation = "implements", .target = "Shape"});
  EXPECT_NE(impl.find("implemented by (matched by method names):\n    Square"), std::string::npos)
      << impl;
  std::string impl2 = Ask(*reader, {.operation = "implements", .target = "Square"});
  EXPECT_NE(impl2.find("Shape  shapes/shapes.go:3"), std::string::npos) << impl2;

  std::string path = Ask(*reader, {.operation = "path", .from = "main", .to = "Area"});
  EXPECT_NE(path.find("main (main.go:9)\n  -> report (main.go:13)\n  -> Total "
                      "(shapes/shapes.go:20)\n  -> measure (shapes/shapes.go:28)\n  -> Area"),
            std::string::npos)
      << path;

  EXPECT_NE(Ask(*reader, {.operation = "hubs"}).find("Total  2 reference(s)"), std::string::npos);
  std::string packages = Ask(*reader, {.operation = "packages"});
  EXPECT_NE(packages.find("example.com/shapes  imported by 1 file(s)"), std::string::npos)
      << packages;
  EXPECT_NE(Ask(*reader, {.operation = "explore", .target = "report"}).find("return shapes.Total(nil)"),
            std::string::npos);
  std::string status = Ask(*reader, {.operation = ""});
  EXPECT_NE(status.find("CodeGraph status: ready\n"), std::string::npos) << status;
  EXPECT_NE(status.find("Files: 3;"), std::string::npos) << status;

  auto bad = reader->Query(base::Context::Background(), {.operation = "who"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with(
      "invalid read arguments: \"who\" is not a code graph operation"));

  auto impact_count = reader->ImpactFileCount(base::Context::Background(), "shapes/shapes.go", 0);
  ASSERT_TRUE(impact_count.has_value());
  EXPECT_EQ(*impact_count, (std::pair<int64_t, bool>{2, true}));
  EXPECT_EQ(*reader->ImpactFileCount(base::Context::Background(), "nope.go", 2),
            (std::pair<int64_t, bool>{0, false}));
}

TEST_F(Graph, ReindexesOnlyChangedFilesAndDropsRemovedOnes) {
  auto runner = Make();
  ASSERT_TRUE(runner->Sync(base::Context::Background()).has_value());
  const auto parsed = engine->Stats().full_parses + engine->Stats().incremental_parses +
                      engine->Stats().reuses;
  ASSERT_TRUE(runner->Sync(base::Context::Background()).has_value());
  EXPECT_EQ(engine->Stats().full_parses + engine->Stats().incremental_parses +
                engine->Stats().reuses,
            parsed);

  // A touched file with the same bytes is not parsed again either.
  fs::last_write_time(fs::path(repo) / "main.go",
                      fs::last_write_time(fs::path(repo) / "main.go") + 5s);
  ASSERT_TRUE(runner->Sync(base::Context::Background()).has_value());
  EXPECT_EQ(engine->Stats().full_parses + engine->Stats().incremental_parses +
                engine->Stats().reuses,
            parsed);

  fs::remove(fs::path(repo) / "shapes" / "shapes_test.go");
  gt::WriteFile(fs::path(repo) / "main.go", "package main\n\nfunc main() {\n\tbroken(\n}\n");
  ASSERT_TRUE(runner->Sync(base::Context::Background()).has_value());
  auto st = runner->Status();
  EXPECT_EQ(st.files, 2);
  ASSERT_EQ(st.syntax_problems.size(), 1u);
  EXPECT_EQ(st.syntax_problems[0].path, "main.go");
  auto reader = ReaderOf(runner);
  std::string callers = Ask(*reader, {.operation = "callers", .target = "Total"});
  EXPECT_NE(callers.find("No references found."), std::string::npos) << callers;
}

// A link in the repository to a file elsewhere is not read: the index keeps only the
// repository's own files.
TEST_F(Graph, LinksOutOfTheRepositoryAreNotIndexed) {
  gt::WriteFile(fs::path(Dir("outside")) / "secret.go", "package s\n\nfunc Secret() {}\n");
  fs::create_symlink(fs::path(Dir("outside")) / "secret.go", fs::path(repo) / "linked.go");
  auto runner = Make();
  ASSERT_TRUE(runner->Sync(base::Context::Background()).has_value());
  EXPECT_EQ(runner->Status().files, 3);
  auto reader = ReaderOf(runner);
  EXPECT_NE(Ask(*reader, {.operation = "explore", .target = "Secret"}).find("No declarations"),
            std::string::npos);
}

TEST_F(Graph, WatcherReindexesAnEditedFile) {
  auto runner = Make(/*watch=*/true);
  runner->Start(base::Context::Background());
  ASSERT_TRUE(testkit::Eventually([&] { return runner->Status().indexed; }));
  auto reader = ReaderOf(runner);
  gt::WriteFile(fs::path(repo) / "shapes" / "extra.go",
                "package shapes\n\nfunc Extra() float64 {\n\treturn Total(nil)\n}\n");
  gt::WriteFile(fs::path(repo) / "build" / "more.go", "package gen\n\nfunc Extra() {}\n");
  ASSERT_TRUE(testkit::Eventually([&] {
    return Ask(*reader, {.operation = "search", .target = "Extra"})
               .find("shapes/extra.go:3") != std::string::npos;
  }));
  std::string found = Ask(*reader, {.operation = "search", .target = "Extra"});
  EXPECT_NE(found.find("1 declaration(s)"), std::string::npos) << found;  // not build/more.go

  // An edit reaches the index through the reader's catch-up even before the runner's own turn.
  gt::WriteFile(fs::path(repo) / "shapes" / "extra.go",
                "package shapes\n\nfunc Renamed() float64 {\n\treturn 1\n}\n");
  ASSERT_TRUE(testkit::Eventually([&] {
    return Ask(*reader, {.operation = "search", .target = "Renamed"}).find("extra.go:3") !=
           std::string::npos;
  }));
  fs::remove_all(fs::path(repo) / "shapes");
  ASSERT_TRUE(testkit::Eventually([&] { return runner->Status().files == 1; }));
  runner->Stop();
  runner->Stop();  // a second stop is harmless
}

TEST_F(Graph, StopKillsAGitThatHangsAndIgnoresTerm) {
  const fs::path bin = Dir("bin");
  const fs::path started = Dir("git.pid");
  gt::WriteFile(bin / "git", "#!/bin/sh\ntrap '' TERM\necho $$ > " + started.string() +
                                 ".tmp\n/bin/mv " + started.string() + ".tmp " + started.string() +
                                 "\nexec /bin/sleep 60\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  auto runner = Make(/*watch=*/true);
  env_.Set("PATH", bin.string());
  runner->Start(base::Context::Background());
  ASSERT_TRUE(testkit::Eventually([&] { return fs::exists(started); }));
  const int pid = std::stoi(gt::ReadFile(started));
  const auto before = std::chrono::steady_clock::now();
  runner->Stop();
  // Well before the 60 s sleep or git's own 15 s time-out would end it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_FALSE(runner->Status().indexed);
}

TEST_F(Graph, DisabledOutsideGitOrWithoutDatabase) {
  const std::string plain = Dir("plain");
  gt::WriteFile(fs::path(plain) / "a.go", "package a\n");
  Config cfg;
  cfg.root = plain;
  cfg.index_on_start = true;
  auto outside = NewRunner(db, engine, cfg);
  ASSERT_TRUE(outside.has_value());
  EXPECT_FALSE((*outside)->Status().enabled);
  EXPECT_EQ((*outside)->Status().reason, "not a code repository");
  (*outside)->Start(base::Context::Background());  // nothing to start
  (*outside)->Stop();

  cfg.root = repo;
  auto no_db = NewRunner(nullptr, engine, cfg);
  ASSERT_TRUE(no_db.has_value());
  EXPECT_FALSE((*no_db)->Status().enabled);
  auto reader = ReaderOf(*no_db);
  EXPECT_EQ(Ask(*reader, {.operation = "callers", .target = "x"}),
            "CodeGraph status: disabled (no code graph database)\n");
}

TEST(CodeGraphExtract, MentionsSkipCommentsStringsAndKeywords) {
  struct Case {
    std::string language, source;
    std::vector<std::string> want;  // "name" or "name()" for a call
  } cases[] = {
      {"go", "// f()\nx := g(\"h()\", `i()`) /* j() */ + k.L ()", {"x", "g()", "k", "L()"}},
      {"python", "# f()\ns = '''g()'''\nh(x)  # i()\n", {"s", "h()", "x"}},
      {"rust", "fn a<'b>(c: &'b str) { println!(\"{}\", d('e')); }", {"a", "b", "c", "b", "d()"}},
      {"cpp", "#include <vector>\nint main() { return run(1); }", {"main()", "run()"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& m : internal::ScanMentions(c.language, c.source)) {
      got.push_back(m.name + (m.call ? "()" : ""));
    }
    EXPECT_EQ(got, c.want) << c.language;
  }
  EXPECT_EQ(internal::ScanImports("python", "import os.path\nfrom a.b import c\n"),
            (std::vector<std::string>{"os.path", "a.b"}));
  EXPECT_EQ(internal::ScanImports("typescript", "import { x } from './x';\nconst y = require('y');\n"),
            (std::vector<std::string>{"./x", "y"}));
  EXPECT_TRUE(internal::IsTestPath("pkg/a_test.go"));
  EXPECT_TRUE(internal::IsTestPath("src/FooTest.java"));
  EXPECT_TRUE(internal::IsTestPath("web/x.spec.ts"));
  EXPECT_FALSE(internal::IsTestPath("pkg/latest.go"));
  EXPECT_EQ(internal::GoReceiver("func (s *Server[T]) Run()"), "Server");
}

}  // namespace
}  // namespace oru::platform::codegraph
