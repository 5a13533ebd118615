/*
 * Exercises the search engine from its small parts up to finished pages. The walker, the glob
 * matcher and the ripgrep record parsers are called directly; Glob and Grep then run on temporary
 * trees built with Write. Fixtures that leave the sandbox option empty get their answers from the
 * walker. Recording sits between the engine and a sandbox manager: without an inner manager it
 * replays canned output, with one it passes the request on and keeps the exit code, so a test can
 * tell whether ripgrep really answered. In BothBackEnds, Policy has to run before Files or Search,
 * because both use the policy and read filter it stores.
 */
#include "tools/fssearch/fssearch.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ranges>

#include "foundation/log/base_logger.h"
#include "foundation/orupath/path.h"
#include "platform/sandbox/linux_backend.h"
#include "platform/security/access.h"
#include "platform/security/policy.h"
#include "testkit/env_guard.h"
#include "testkit/temp_dir.h"
#include "tools/fssearch/internal/engine.h"
#include "tools/fssearch/internal/pool.h"
#include "tools/tooltest/fakes.h"

namespace oru::tools::fssearch {
namespace {

namespace fs = std::filesystem;
using namespace internal;
using namespace std::string_literals;

// Creates missing parent folders and replaces a file that exists. Binary mode and the string_view
// keep "\r\n" and NUL bytes as given. The stream is a temporary, so it is closed and its text
// written out before Write returns.
void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sets access and modification time to the same whole second with no fraction, so two files can be
// given exactly equal times.
void SetMtime(const fs::path& p, time_t sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ::utimes(p.c_str(), tv);
}

// The walk alone and with helper threads must offer the same files in the same order.
std::vector<std::string> Walk(const fs::path& root, int64_t budget = 0, bool* stopped = nullptr) {
  // Index 0 holds the walk on the calling thread alone, index 1 the one that was also given a
  // pool.
  std::vector<std::string> out[2];
  bool stop[2] = {false, false};
  for (int helpers : {0, 1}) {
    WorkPool pool(4);
    // With the default budget of 0 the tests expect the whole tree to be listed.
    auto r = walkFiles(
        root.string(), budget,
        [&](const std::string& p) {
          // Paths are stored in the order they arrive and are not sorted here, so the comparison
          // after the loop checks the order as well as the set.
          out[helpers].push_back(fs::path(p).lexically_relative(root).string());
          return true;
        },
        helpers ? &pool : nullptr);
    EXPECT_TRUE(r.has_value());
    stop[helpers] = r->stopped;
  }
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(stop[0], stop[1]);
  if (stopped) *stopped = stop[0];
  return out[0];
}

// A sandbox manager that records what ran through it.
class Recording : public sd::SandboxManager {
 public:
  explicit Recording(std::shared_ptr<sd::SandboxManager> inner) : inner_(std::move(inner)) {}
  // Counts the call and copies the request before anything else happens, since the real manager
  // below takes the request by move and leaves nothing to inspect.
  base::Result<void> Run(const base::Context& ctx, sd::ExecRequest req,
                         const sd::ExecutionPolicySnapshot& policy,
                         sd::ExecResult& result) override {
    ++runs;
    last = req;
    if (!inner_) {
      // As the sandbox does: the stream sees everything, the result keeps only its head.
      for (size_t i = 0; req.Stdout && i < canned.Stdout.size(); i += 65536) {
        // Hands over at most 65536 bytes at a time; substr shortens the last piece to what is
        // left.
        req.Stdout(std::string_view(canned.Stdout).substr(i, 65536));
      }
      result = canned;
      // The result keeps at most 1 MiB, so a caller that needs more has to collect it through the
      // Stdout callback.
      result.Stdout.resize(std::min<size_t>(result.Stdout.size(), 1 << 20));
      // A nonzero exit is returned as an error, yet the result is filled in first. The caller has
      // to look at ExitCode to tell exit 1, which means no match, from exit 2, a failure.
      if (canned.ExitCode != 0) return base::Errorf("exit status {}", canned.ExitCode);
      return base::Ok();
    }
    auto r = inner_->Run(ctx, std::move(req), policy, result);
    // Stored even when the inner run returns an error, so an assertion can print the exit code and
    // the error text.
    last_exit = result.ExitCode;
    last_stderr = result.Stderr;
    return r;
  }
  std::shared_ptr<sd::SandboxManager> inner_;
  sd::ExecResult canned;
  int runs = 0;
  // Starts at a value no finished process reports, so a check for 0 also fails when nothing has
  // run.
  int last_exit = -2;
  std::string last_stderr;
  sd::ExecRequest last;
};

// Each file is there for one rule: it is either caught by it or just misses it. The list at the
// end holds only the near misses and the files no rule names.
TEST(Walker, IgnoreRulesAndSkippedNames) {
  testkit::TempDir dir;
  fs::path r = dir.Path();
  Write(r / ".gitignore",
        "# comment\nlogs/\n*.log\n!keep.log\n/tmp\ndocs/api\n**/gen/**\na/**/b\nspaced.txt  \n"
        "\\#file\nx[!0-9].dat\nbad[\n");
  for (const char* f : {"logs/one.txt",
                        "src/logs/two.txt",
                        "logs2/logs",
                        "app.log",
                        "keep.log",
                        "tmp/t.txt",
                        "a/tmp/t.txt",
                        "docs/api/x.md",
                        "docs/guide/api/y.md",
                        "gen/g.txt",
                        "sub/gen/deep/g.txt",
                        "a/b",
                        "a/x/b",
                        "a/x/y/b",
                        "a/c",
                        "spaced.txt",
                        "#file",
                        "xa.dat",
                        "x1.dat",
                        "bad[",
                        "badx",
                        ".env",
                        ".github/ci.yml",
                        "node_modules/m.js",
                        ".git/HEAD",
                        "pkg/build/o.txt",
                        "build.txt",
                        "sub/inner/.gitignore",
                        "sub/inner/hidden.txt",
                        "sub/inner/shown.txt",
                        "sub/sibling/hidden.txt",
                        "re/.gitignore",
                        "re/.ignore",
                        "re/back.tmp",
                        "star/.gitignore",
                        "star/s.txt"}) {
    // The nested ignore files get this filler too and are overwritten with their rules below.
    Write(r / f, "x\n");
  }
  Write(r / "sub/inner/.gitignore", "hidden.txt\n");
  Write(r / "re/.gitignore", "*.tmp\n");
  // Both files sit in one folder and disagree about back.tmp. The .ignore file wins, so back.tmp
  // is listed.
  Write(r / "re/.ignore", "!back.tmp\n");
  // A lone star hides all of the folder, its own .gitignore included, so nothing below star is
  // expected.
  Write(r / "star/.gitignore", "*\n");
  fs::create_directory_symlink(r / "src", r / "linked");
  // The link is not listed, although keep.log, which it points to, is.
  fs::create_symlink(r / "keep.log", r / "link.txt");
  // In byte order of the whole path, as the walk has to deliver it: ".github/ci.yml" comes before
  // ".gitignore" because 'h' sorts before 'i'. No rule above names node_modules, .git or
  // pkg/build; they are missing because the walker skips such folders by name, while the file
  // build.txt stays.
  std::vector<std::string> want = {".env",
                                   ".github/ci.yml",
                                   ".gitignore",
                                   "a/c",
                                   "a/tmp/t.txt",
                                   "badx",
                                   "build.txt",
                                   "docs/guide/api/y.md",
                                   "keep.log",
                                   "logs2/logs",
                                   "re/.gitignore",
                                   "re/.ignore",
                                   "re/back.tmp",
                                   "sub/inner/.gitignore",
                                   "sub/inner/shown.txt",
                                   "sub/sibling/hidden.txt",
                                   "x1.dat"};
  EXPECT_EQ(Walk(r), want);
}

// Spreads five files over two folders, f0, f2 and f4 in d0 and f1 and f3 in d1, so a budget of 3
// runs out before the second folder is done.
TEST(Walker, BudgetStopsTheWalk) {
  testkit::TempDir dir;
  for (int i = 0; i < 5; ++i)
    Write(dir.Path() / ("d" + std::to_string(i % 2)) / ("f" + std::to_string(i)), "x");
  bool stopped = false;
  EXPECT_EQ(Walk(dir.Path(), 3, &stopped).size(), 3u);
  EXPECT_TRUE(stopped);
  // A budget equal to the number of files does not count as stopped. The two folders are not
  // charged to it, or 5 would be too little.
  EXPECT_EQ(Walk(dir.Path(), 5, &stopped).size(), 5u);
  EXPECT_FALSE(stopped);
  // A root that does not exist gives an empty walk and no error; Walk itself checks that the
  // result holds a value.
  EXPECT_TRUE(Walk(dir.Path() / "missing").empty());
}

TEST(Walker, IgnoreExpressions) {
  struct Case {
    std::string glob, expr;
  } cases[] = {
      {"**/x", "(?:.*/)?x"}, {"a**", "a.*"},     {"*.c", "[^/]*\\.c"}, {"?", "[^/]"},
      {"[!ab]c", "[^ab]c"},  {"[a-c]", "[a-c]"}, {"[x", "\\[x"},       {"é", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(ignoreGlobExpression(c.glob), c.expr) << c.glob;
  auto rule = compileIgnoreRule("[!a]*.txt", "/r");
  ASSERT_TRUE(rule);
  EXPECT_TRUE(RE2::PartialMatch("b.txt", *rule->pattern));
  EXPECT_FALSE(RE2::PartialMatch("a.txt", *rule->pattern));
  // A blank line, or a "!" with nothing after it, yields no rule at all.
  EXPECT_FALSE(compileIgnoreRule("   ", "/r"));
  EXPECT_FALSE(compileIgnoreRule("!", "/r"));
  // A name added to the skip list has to go in at its sorted place, and this count has to grow
  // with it.
  EXPECT_EQ(skippedDirectoryNames().size(), 25u);
  EXPECT_TRUE(std::is_sorted(skippedDirectoryNames().begin(), skippedDirectoryNames().end()));
}

TEST(GlobLanguage, Matches) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"**/*.go", "a/b/c.go", true},
      {"*.go", "a/b/c.go", true},
      {"src/**/*.ts", "src/x.ts", true},
      {"src/**/*.ts", "src/a/b/x.ts", true},
      {"src/**/*.ts", "lib/x.ts", false},
      {"{a,b}/*.md", "a/x.md", true},
      {"{a,b}/*.md", "b/x.md", true},
      {"{a,b}/*.md", "c/x.md", false},
      {"{a,b}/{c,d}.md", "a/{c,d}.md", true},
      {"{a,b}/{c,d}.md", "a/c.md", false},
      {"docs/**", "docs", true},
      {"docs/**", "docs/a/b", true},
      {"docs/**", "docsx/a", false},
      {"d*cs/**", "docs/a", false},
      {"d*cs/**", "d*cs/a", true},
      {"*.GO", "a.go", false},
      {"src\\*.ts", "src/x.ts", true},
      {"[a-c]?.txt", "bx.txt", true},
      {"[^a-c]?.txt", "bx.txt", false},
      {"[a-c.txt", "a", false},
      {"", "a", false},
      {"**/b/*.c", "a/b/x.c", true},
      {"a/*/c", "a/x/y/c", false},
      {"?.txt", "é.txt", true},
      {"{}x", "x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchGlob(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
  }
}

// Paths outside the base stay absolute. A trailing slash on the base or a ".." in the path is
// resolved first, so "/w/./a/../b" below "/w/" shows as "b". A name that merely begins with two
// dots, as in "/w/..x", is shown in full too.
TEST(GlobLanguage, DisplayPaths) {
  EXPECT_EQ(displayPath("/w", "/w/a/b.txt"), "a/b.txt");
  EXPECT_EQ(displayPath("/w", "/w"), ".");
  EXPECT_EQ(displayPath("/w", "/other/x"), "/other/x");
  EXPECT_EQ(displayPath("", "/w/x"), "/w/x");
  EXPECT_EQ(displayPath("/w/", "/w/./a/../b"), "b");
  EXPECT_EQ(displayPath("/w", "/w/..x"), "/w/..x");
}

class GlobEngine : public ::testing::Test {
 protected:
  // No sandbox is set, so these searches use the walker. Newest first is the default here; a test
  // that depends on the order has to set the file times itself.
  GlobOptions Opts(std::string pattern) {
    GlobOptions o;
    o.root = dir_.Path().string();
    o.pattern = std::move(pattern);
    o.sort = "mtime";
    o.sink = sink_;
    o.spill_name = "glob-results";
    return o;
  }
  testkit::TempDir dir_;
  std::shared_ptr<tooltest_fakes::MemoryArtifacts> sink_ =
      std::make_shared<tooltest_fakes::MemoryArtifacts>();
  base::Context ctx_ = base::Context::Background();
};

// 151 files over three folders put 51 in d0 and 50 each in d1 and d2. The default page holds 150,
// so the sampling takes fifty from each folder and just one path of d0 is left for the artifact.
TEST_F(GlobEngine, PagesSamplesAndSpills) {
  for (int i = 0; i < 151; ++i) {
    Write(dir_.Path() / ("d" + std::to_string(i % 3)) / fmt::format("f{:03}.txt", i), "x");
  }
  auto page = Glob(ctx_, Opts("**/*.txt"));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->paged);
  EXPECT_EQ(page->total, 151);
  EXPECT_EQ(page->shown, 150);
  EXPECT_EQ(page->sampled_entries, 3);
  EXPECT_EQ(page->top_level_entries, 3);
  ASSERT_TRUE(page->artifact);
  EXPECT_NE(page->output.find(
                "\n\n(Recursive glob: showing 150 of 151 paths, sampled across 3 of the 3 "
                "top-level entries this pattern matched instead of taking them in path order. "
                "The complete result is stored as artifact_id \"art-1\" — page it with "
                "ReadArtifact({artifact_id: \"art-1\", offset: <byte>, limit: <bytes>}), or narrow "
                "the search with a path or a glob)"),
            std::string::npos);
  // 151 paths joined by newlines, with none at the end, contain 150 of them.
  EXPECT_EQ(std::count(sink_->data["art-1"].first.begin(), sink_->data["art-1"].first.end(), '\n'),
            150);
  EXPECT_EQ(sink_->data["art-1"].second.name, "glob-results");

  auto o = Opts("**/*.txt");
  o.sink = nullptr;
  o.offset = 1;
  page = Glob(ctx_, o);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->paged);  // exactly 150 left
  EXPECT_EQ(page->shown, 150);
  // An offset equal to the number of matches is already past the last one.
  o.offset = 151;
  EXPECT_EQ(Glob(ctx_, o)->output, "No files found at this offset");
  o.offset = 0;
  // With no sink there is no artifact to point to, so the note may only advise a narrower search.
  o.limit = 10;
  EXPECT_TRUE(Glob(ctx_, o)->output.ends_with(
      ". Narrow the search with a path or a glob to see the rest)"));
  EXPECT_EQ(Glob(ctx_, Opts("*.none"))->output, "No files found");
  EXPECT_EQ(Glob(ctx_, Opts("  ")).error().Message(), "pattern is required");
}

// Files get rising times, one second apart, before two of them are set equal.
TEST_F(GlobEngine, NewestFirstAndSampledRounds) {
  const char* files[] = {"a/1", "a/2", "a/3", "b/1", "b/2", "c/1", "c/2"};
  time_t t = 1700000000;
  for (const char* f : files) {
    Write(dir_.Path() / f, "x");
    SetMtime(dir_.Path() / f, t++);
  }
  SetMtime(dir_.Path() / "b/1", 1700000003);  // same time as a/3 wait: ties sort by path
  SetMtime(dir_.Path() / "a/3", 1700000003);
  auto o = Opts("**");
  // Above the seven matches, so the page is complete and shows the time order itself. a/3 and b/1
  // share a time and come out in path order.
  o.limit = 10;
  auto page = Glob(ctx_, o);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->output, "c/2\nc/1\nb/2\na/3\nb/1\na/2\na/1");
  // Now five of seven fit. The first round takes a/3, b/2 and c/2, the second a/2 and b/1. The
  // page then lists the picks by path, so the times decide what is shown but not where it stands.
  o.limit = 5;
  page = Glob(ctx_, o);
  // Newest of each folder first, then the next of the first two folders by name.
  EXPECT_TRUE(page->output.starts_with("a/2\na/3\nb/1\nb/2\nc/2\n\n(")) << page->output;
}

// Reuses the temporary tree and the artifact sink. Its Opts hides the one of the base class, so a
// plain call here builds Grep options.
class GrepEngine : public GlobEngine {
 protected:
  GrepOptions Opts(std::string pattern) {
    GrepOptions o;
    o.root = dir_.Path().string();
    o.pattern = std::move(pattern);
    o.sink = sink_;
    return o;
  }
  // A failed search is reported as a test failure and gives an empty string, so the caller's
  // comparison still runs and nothing reads a missing page.
  std::string Out(const GrepOptions& o) {
    auto page = Grep(ctx_, o);
    EXPECT_TRUE(page) << (page ? "" : page.error().Message());
    return page ? page->output : "";
  }
};

TEST_F(GrepEngine, LinesContextAndPreviews) {
  Write(dir_.Path() / "a.txt", "one\nTwo\n  three  \nfour\nfive\n");
  Write(dir_.Path() / "crlf.txt", "alpha\r\nbeta\r\n");
  std::string long_line = std::string(399, 'x') + "é" + "tail";
  Write(dir_.Path() / "long.txt", long_line + "\n");
  // Searches ignore case unless told otherwise, so "two" finds "Two".
  EXPECT_EQ(Out(Opts("two")), "a.txt:2: Two");
  auto o = Opts("two");
  o.case_sensitive = true;
  EXPECT_EQ(Out(o), "No matches found");
  o = Opts("t[wh]");
  o.context = 1;
  o.before = 5;
  EXPECT_EQ(Out(o),
            "a.txt-1- one\na.txt:2: Two\na.txt-3- three\na.txt-2- Two\na.txt:3: three\n"
            "a.txt-4- four");
  o = Opts("one");
  // The match is on the first line, so the three lines asked for shrink to none.
  o.before = 3;
  EXPECT_EQ(Out(o), "a.txt:1: one");
  // "$" has to match before the carriage return, which is not part of the line's text.
  o = Opts("ta$");
  o.glob = "crlf*";
  EXPECT_EQ(Out(o), "crlf.txt:2: beta");
  // All three files end in a newline, and that must not count as one more, empty line.
  o = Opts("^$");
  EXPECT_EQ(Out(o), "No matches found");
  // The preview is cut at 400 bytes. The line has 399 x and then é in two bytes, so the cut would
  // split é, and the whole character is dropped. The match lies behind the cut and is still
  // reported.
  EXPECT_EQ(Out(Opts("tail")), "long.txt:1: " + std::string(399, 'x') + " (line truncated)");
  o = Opts("e\\sT");  // spans a line break: single lines never see it
  EXPECT_EQ(Out(o), "No matches found");
  o.multiline = true;
  // A match over several lines carries the number of the line it starts on and only the matched
  // text.
  EXPECT_EQ(Out(o), "a.txt:1: e\nT");
  // The message quotes the pattern as typed and then as compiled, with the "(?i)" that ignoring
  // case puts in front.
  EXPECT_EQ(Grep(ctx_, Opts("(unclosed")).error().Message(),
            "invalid pattern \"(unclosed\": missing ): (?i)(unclosed");
  EXPECT_EQ(Grep(ctx_, Opts(" ")).error().Message(), "pattern is required");
}

TEST_F(GrepEngine, FilesBinaryTypesAndListings) {
  Write(dir_.Path() / "m.py", "hit\n");
  Write(dir_.Path() / "n.pyi", "hit\nhit\n");
  Write(dir_.Path() / "c.toml", "hit\n");
  // The NUL lies within the first 8192 bytes, so this file counts as binary and appears in none of
  // the results.
  Write(dir_.Path() / "bin.dat", std::string("hit\0", 4));
  // Here the NUL comes after 9000 bytes, beyond the part that is probed, so the file is searched
  // as text.
  Write(dir_.Path() / "late.dat", std::string(9000, 'a') + std::string("\0hit\n", 5));
  auto o = Opts("hit");
  // The type name is trimmed and its case ignored; "python" covers .pyi as well as .py.
  o.file_type = " PYTHON ";
  EXPECT_EQ(Out(o), "m.py:1: hit\nn.pyi:1: hit\nn.pyi:2: hit");
  o.file_type = "toml";
  EXPECT_EQ(Out(o), "c.toml:1: hit");
  o = Opts("hit");
  o.count = true;
  o.files_only = true;
  EXPECT_EQ(Out(o), "c.toml:1\nlate.dat:1\nm.py:1\nn.pyi:2");
  o.limit = 1;
  EXPECT_TRUE(Out(o).starts_with("c.toml:1\n\n(Showing 1 of 4 files with their match counts. "));
  o = Opts("hit");
  // Past the five matches Grep still writes its note and stores the full result, where Glob
  // answers with a fixed sentence.
  o.offset = 10;
  auto page = Grep(ctx_, o);
  EXPECT_TRUE(page->output.starts_with("\n\n(Showing 0 of 5 matches. The complete result"));
  EXPECT_EQ(page->shown, 0);
  o = Opts("hit");
  // When the root is a file it is searched even though the glob does not fit it. Its display path
  // comes from work_dir.
  o.root = (dir_.Path() / "m.py").string();
  o.work_dir = dir_.Path().string();
  o.glob = "*.nothing";
  EXPECT_EQ(Out(o), "m.py:1: hit");
  // A missing root is an error for Grep, although the bare walk takes it as empty.
  o.root = (dir_.Path() / "missing").string();
  EXPECT_FALSE(Grep(ctx_, o));
}

// Two files of 30000 matches give 60000, 10000 over the cap. The total then reports what was kept,
// not what exists, and the incomplete flag is what tells the caller so.
TEST_F(GrepEngine, KeepsAtMostFiftyThousandMatches) {
  std::string body;
  for (int i = 0; i < 30000; ++i) body += "m\n";
  Write(dir_.Path() / "a.txt", body);
  Write(dir_.Path() / "b.txt", body);
  auto page = Grep(ctx_, Opts("m"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 50000);
  EXPECT_TRUE(page->incomplete);
  EXPECT_TRUE(page->output.ends_with("; the walk stopped at its file budget, so more may exist)"));
}

TEST(Ripgrep, ParsesRecords) {
  // A record is a path, a NUL, the line number, a colon and the text. The s suffix keeps the NUL
  // in the string, and the pieces are joined with + because "\0" followed directly by a digit
  // would be read as one octal escape.
  std::string out = "b.txt\0"s + "2:x: y\r\n" + "c:d.txt\0"s + "1:z\n" + "/abs/f\0"s + "7:  w\n\n" +
                    "b.txt\0"s + "1:first\n";
  auto m = parseGrepOutput(out, "/r", "/r", nullptr);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0], (GrepMatch{"/abs/f", 7, "w", {}, {}}));
  EXPECT_EQ((*m)[1], (GrepMatch{"b.txt", 1, "first", {}, {}}));
  EXPECT_EQ((*m)[2], (GrepMatch{"b.txt", 2, "x: y", {}, {}}));
  EXPECT_EQ((*m)[3].path, "c:d.txt");
  // One unreadable record fails the whole parse and no partial list is returned; that lets the
  // caller turn to the walker.
  EXPECT_EQ(parseGrepOutput("a:1:x\n", "/r", "/r", nullptr).error().Message(),
            "unreadable ripgrep record: no path separator");
  EXPECT_EQ(parseGrepOutput(std::string("a\0x", 3), "/r", "/r", nullptr).error().Message(),
            "unreadable ripgrep record: no line separator");
  EXPECT_EQ(parseGrepOutput(std::string("a\0x:y", 5), "/r", "/r", nullptr).error().Message(),
            "unreadable ripgrep record: line \"x\": parsing \"x\": invalid syntax");
  // Names are trimmed, blank lines dropped and the rest sorted.
  EXPECT_EQ(parseGlobOutput("b\n a \n\n/abs/c\n", "/r", "/r", nullptr),
            (std::vector<std::string>{"/abs/c", "a", "b"}));
  // Refuses only /r/secret/k. The record holds the relative "secret/k", so the parser has to join
  // it to the root before asking the filter.
  auto deny = NewReadFilter([](std::string_view p) { return p != "/r/secret/k"; },
                            {"/r/secret", "/elsewhere"}, "/r");
  m = parseGrepOutput("secret/k\0"s + "1:x\n" + "secret/j\0"s + "1:y\n", "/r", "/r", deny.get());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].path, "secret/j");
  EXPECT_EQ(parseGlobOutput("secret/k\nsecret/j\nopen\n", "/r", "/r", deny.get()),
            (std::vector<std::string>{"open", "secret/j"}));
  EXPECT_EQ(firstLine("  one\ntwo "), "one");
  EXPECT_EQ(firstLine(std::string(300, 'e')), std::string(200, 'e'));
}

TEST(Ripgrep, FallsBackToTheWalkerSilently) {
  // Without the program the engine would not go through the sandbox, and the canned answers would
  // never be used.
  if (ripgrepPath().empty()) GTEST_SKIP() << "no rg on PATH";
  testkit::TempDir dir;
  Write(dir.Path() / "a.txt", "hit\n");
  // No inner manager: each run replays what the loop below puts into canned.
  auto rec = std::make_shared<Recording>(nullptr);
  GrepOptions o;
  o.root = dir.Path().string();
  o.pattern = "hit";
  o.sandbox.exec = rec;
  auto ctx = base::Context::Background();
  struct Case {
    int exit;
    std::string out;
    std::string want;
  } cases[] = {
      {2, "", "a.txt:1: hit"},  // ripgrep refused: the walker answers
      {0, "a.txt\0"s + "1:from rg\n", "a.txt:1: from rg"},
      {1, "", "No matches found"},
      {0, "garbage\n", "a.txt:1: hit"},
      {0, std::string(kRipgrepOutputLimit, 'x'), "a.txt:1: hit"},
  };
  for (const auto& c : cases) {
    rec->canned.ExitCode = c.exit;
    rec->canned.Stdout = c.out;
    EXPECT_EQ(Grep(ctx, o)->output, c.want) << c.exit;
  }
  // A user's own ripgrep configuration must not change what a search finds, so it is switched off
  // in the arguments and in the environment.
  EXPECT_EQ(rec->last.Args.front(), "--no-config");
  EXPECT_EQ(rec->last.Env.at("RIPGREP_CONFIG_PATH"), "");
  // The request asks for read access to the search root and to nothing more.
  EXPECT_EQ(rec->last.Requested.ReadPaths, std::vector<std::string>{o.root});
  // One byte below the limit is still accepted; the last case above, exactly at the limit, was
  // not.
  rec->canned.Stdout = std::string(kRipgrepOutputLimit - 1, '\n');
  EXPECT_TRUE(runRipgrep(ctx, o.sandbox, o.root, {}));
  std::string many;  // more than the sandbox keeps in its result
  for (int i = 1; i <= 40000; ++i) {
    many += "a.txt\0"s + std::to_string(i) + ":from rg, a line long enough to pass 1 MiB\n";
  }
  // Roughly 50 bytes a record make about 2 MB, twice what the result keeps. Only output gathered
  // from the stream can add up to 40000.
  rec->canned.Stdout = many;
  EXPECT_EQ(Grep(ctx, o)->total, 40000);
  // None of the four settings below may start ripgrep, so the counter has to stay where it is. The
  // unary plus turns each lambda into a plain function pointer, which gives the list a single
  // element type.
  int runs = rec->runs;
  for (auto tweak :
       {+[](GrepOptions& g) { g.engine = "go"; }, +[](GrepOptions& g) { g.disable_ripgrep = true; },
        +[](GrepOptions& g) { g.context = 1; }, +[](GrepOptions& g) { g.file_type = "go"; }}) {
    GrepOptions g = o;
    tweak(g);
    (void)Grep(ctx, g);
  }
  EXPECT_EQ(rec->runs, runs);
}

// ripgrep in the real sandbox and the walker on one tree.
class BothBackEnds : public ::testing::Test {
 protected:
  // A skip here also skips the test body, so the bodies can rely on rec_ and home_ being set.
  void SetUp() override {
    if (ripgrepPath().empty()) GTEST_SKIP() << "no rg on PATH";
    // Resolves links once, so the roots given to the search and to the policy are spelled the same
    // way.
    home_ = fs::canonical(env_.Home());
    rec_ = std::make_shared<Recording>(
        platform::sandbox::NewDefaultSandboxManager(foundation::log::BaseLogger()));
  }
  // The files that must stay hidden contain "Answer" too, so a leak shows up in Grep as well as in
  // Glob. bin.dat is the odd one: Glob lists it, Grep passes over it because of its NUL byte.
  void Fixture(const fs::path& ws) {
    Write(ws / ".gitignore", "*.log\nignored/\n");
    Write(ws / "src/main.cpp", "int main() { return Answer(); }\n");
    Write(ws / "src/answer.h", "int Answer();  // the answer\n");
    Write(ws / "src/sub/.ignore", "secret.txt\n");
    Write(ws / "src/sub/secret.txt", "Answer\n");
    Write(ws / "src/sub/open.txt", "answer: 42\n");
    Write(ws / "debug.log", "Answer\n");
    Write(ws / "ignored/x.txt", "Answer\n");
    Write(ws / "node_modules/m.js", "Answer\n");
    Write(ws / ".env", "ANSWER=1\n");
    Write(ws / ".docker/config.json", "{\"auth\": \"answer\"}\n");
    Write(ws / "bin.dat", "answer\0"s);
  }
  // Builds the policy for ripgrep's sandbox and, from the same policy, the read filter that both
  // back ends use.
  void Policy(const fs::path& ws) {
    platform::security::ProfileOptions po;
    po.workspace_roots = {ws.string()};
    po.home_dir = home_.string();
    auto snap = platform::security::ResolvePreset(sd::kExecutionPresetAutoApprove, 1, po);
    ASSERT_TRUE(snap) << snap.error().Message();
    policy_ = *snap;
    // The test's rg may live outside the system folders.
    policy_.permission_profile.filesystem.read_roots.push_back(
        foundation::orupath::Dir(ripgrepPath()));
    // The lambda takes its own copy, so policy_ has to be complete at this point; a later change
    // to it would not reach the filter.
    auto exact = [p = policy_](std::string_view path) {
      return platform::security::CanRead(path, p.permission_profile, p.temporary_grant).has_value();
    };
    readable_ =
        NewReadFilter(exact, policy_.permission_profile.filesystem.deny_read_roots, ws.string());
  }
  // The limit stays at 150 paths. A larger tree would put the page note among the lines split
  // here, so the fixture has to stay small.
  std::vector<std::string> Files(const fs::path& ws, bool walker) {
    GlobOptions g;
    g.root = ws.string();
    g.pattern = "**";
    g.sandbox = Sandbox{rec_, policy_};
    g.engine = walker ? "go" : "";
    g.readable = readable_;
    auto page = Glob(ctx_, g);
    EXPECT_TRUE(page);
    std::vector<std::string> got;
    for (auto line : std::views::split(page->output, '\n'))
      got.emplace_back(line.begin(), line.end());
    std::sort(got.begin(), got.end());
    return got;
  }
  // With count set the glob narrows the search to src, so the back ends are also compared on a
  // glob that contains a folder.
  std::string Search(const fs::path& ws, bool walker, bool count = false) {
    GrepOptions o;
    o.root = ws.string();
    o.pattern = "answer";
    o.sandbox = Sandbox{rec_, policy_};
    o.engine = walker ? "go" : "";
    o.readable = readable_;
    if (count) {
      o.glob = "src/**";
      o.count = true;
    }
    auto page = Grep(ctx_, o);
    EXPECT_TRUE(page);
    return page ? page->output : "";
  }

  testkit::EnvGuard env_;
  fs::path home_;
  sd::ExecutionPolicySnapshot policy_;
  std::shared_ptr<const ReadFilter> readable_;
  std::shared_ptr<Recording> rec_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(BothBackEnds, AgreeOnOneTree) {
  // The workspace lies below the home folder, so its .docker/config.json is an ordinary project
  // file and has to be listed. In the next test the home folder is itself the workspace, and the
  // same name is left out.
  fs::path ws = home_ / "ws";
  Fixture(ws);
  Policy(ws);
  auto rg_files = Files(ws, false);
  // Shows that ripgrep really answered. Had it failed, the search would have fallen back quietly
  // and the next line would compare the walker with itself.
  ASSERT_EQ(rec_->last_exit, 0) << rec_->last_stderr;
  EXPECT_EQ(rg_files, Files(ws, true));
  for (const char* f : {".env", ".gitignore", "bin.dat", "src/answer.h", "src/main.cpp",
                        "src/sub/.ignore", "src/sub/open.txt", ".docker/config.json"}) {
    EXPECT_NE(std::find(rg_files.begin(), rg_files.end(), f), rg_files.end()) << f;
  }
  for (const char* f : {"src/sub/secret.txt", "debug.log", "ignored/x.txt", "node_modules/m.js"}) {
    EXPECT_EQ(std::find(rg_files.begin(), rg_files.end(), f), rg_files.end()) << f;
  }
  // bin.dat is missing although Glob lists it, and ANSWER and Answer are found because case is
  // ignored.
  const std::string want =
      ".docker/config.json:1: {\"auth\": \"answer\"}\n.env:1: ANSWER=1\n"
      "src/answer.h:1: int Answer();  // the answer\n"
      "src/main.cpp:1: int main() { return Answer(); }\nsrc/sub/open.txt:1: answer: 42";
  int runs = rec_->runs;
  EXPECT_EQ(Search(ws, false), want);
  EXPECT_EQ(rec_->last_exit, 0) << rec_->last_stderr;
  EXPECT_EQ(Search(ws, true), want);
  EXPECT_EQ(Search(ws, false, true), "src/answer.h:1\nsrc/main.cpp:1\nsrc/sub/open.txt:1");
  EXPECT_EQ(Search(ws, true, true), "src/answer.h:1\nsrc/main.cpp:1\nsrc/sub/open.txt:1");
  // Of the four searches just the two left on the automatic engine may reach the sandbox.
  EXPECT_EQ(rec_->runs - runs, 2);
}

// The home folder is the search root, so the refused files lie inside the tree and have to be
// filtered out one by one.
TEST_F(BothBackEnds, LeaveOutWhatTheSessionMayNotRead) {
  Fixture(home_);
  Write(home_ / ".ssh/id_ed25519", "answer key\n");
  Policy(home_);
  for (bool walker : {false, true}) {
    SCOPED_TRACE(walker ? "walker" : "ripgrep");
    int runs = rec_->runs;
    auto files = Files(home_, walker);
    // Confirms which back end answered; without it a silent fallback would run the walker twice.
    EXPECT_EQ(rec_->runs - runs, walker ? 0 : 1);
    EXPECT_NE(std::find(files.begin(), files.end(), "src/main.cpp"), files.end());
    EXPECT_EQ(std::find(files.begin(), files.end(), ".docker/config.json"), files.end());
    EXPECT_EQ(std::find(files.begin(), files.end(), ".ssh/id_ed25519"), files.end());
    // The refused files contain the word too, so this covers their contents and not just their
    // names.
    std::string found = Search(home_, walker);
    EXPECT_NE(found.find("src/main.cpp:1:"), std::string::npos);
    EXPECT_EQ(found.find(".docker"), std::string::npos);
    EXPECT_EQ(found.find(".ssh"), std::string::npos);
  }
}

}  // namespace
}  // namespace oru::tools::fssearch
