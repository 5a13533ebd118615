/*
 * Checks the engine mostly through text: Render turns an outline into a string, which is compared
 * with a fixture or with the outline another engine gives for the same source. For pieces and
 * incremental parses the reference is a whole or fresh parse, and the counters in Stats tell which
 * route produced the result. MustOutline and Decline wrap requests expected to succeed or to be
 * refused. The source builders repeat numbered declarations, so that edits can single one out and
 * sizes can be steered towards the engine's limits.
 */
#include "platform/syntax/tsengine/engine.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/syntax/tsengine/internal/impl.h"

namespace oru::platform::syntax::tsengine {
namespace {

// One line per symbol: indent, line, kind, name, signature, and the doc when there is one.
void Render(std::string& out, const std::vector<Symbol>& symbols, int depth) {
  for (const Symbol& s : symbols) {
    out += fmt::format("{}{} {} {} | {}", std::string(depth * 2, ' '), s.start_line, s.kind,
                       s.name, s.signature);
    if (!s.doc.empty()) out += " | doc: " + s.doc;
    out += "\n";
    Render(out, s.children, depth + 1);
  }
}

std::string Render(const Outline& o) {
  // The fixtures' raw strings open with a newline, so the rendering does too.
  std::string out = "\n";
  Render(out, o.symbols, 0);
  // Diagnostics are part of the text, so a comparison of two renderings also compares problems,
  // and a fixture whose source gains a syntax error fails.
  for (const Diagnostic& d : o.diagnostics) {
    out += fmt::format("! {}:{} {}\n", d.line, d.column, d.message);
  }
  return out;
}

// A refusal fails the test without ending it: the caller gets an empty Outline and goes on. The
// extension of path selects the language.
Outline MustOutline(Engine& e, const std::string& path, std::string_view source,
                    bool fixes = false) {
  std::string reason;
  auto o = e.Outline(base::Context::Background(), {path, source, fixes}, &reason);
  EXPECT_TRUE(o) << path << ": " << reason;
  return o ? *o : Outline{};
}

struct Fixture {
  const char* path;
  const char* source;
  const char* want;
};

const Fixture kFixtures[] = {
    {"sample.c", R"src(#include <stdio.h>
#define MAX 10
#define SQUARE(x) ((x) * (x))

/* A point. */
struct point { int x; };
typedef struct point point_t;
enum color { RED };
union value { int i; };

int add(int a, int b) { return a + b; }
char *name(void) { return 0; }
int (*pick(void))(int) { return 0; }
)src",
     R"want(
2 constant MAX | #define MAX 10 | doc: include <stdio.h>
3 function SQUARE | #define SQUARE(x) ((x) * (x)) | doc: include <stdio.h> define MAX 10
6 type point | struct point | doc: A point. */
7 type point_t | typedef struct point point_t;
8 type color | enum color
9 type value | union value
11 function add | int add(int a, int b)
12 function name | char *name(void)
13 function pick | int (*pick(void))(int)
)want"},
    {"sample.cpp", R"src(#define VERSION 2
namespace app {
class Widget {
 public:
  void draw() {}
};
struct Pair { int a; };
enum class Mode { A };
}
void Widget::resize() {}
int main() { return 0; }
)src",
     R"want(
1 constant VERSION | #define VERSION 2
2 module app | namespace app | doc: define VERSION 2
  3 type Widget | class Widget
    5 method draw | void draw()
  7 type Pair | struct Pair
  8 type Mode | enum class Mode
10 method resize | void Widget::resize()
11 function main | int main()
)want"},
    {"sample.go", R"src(package sample

// Server serves.
// It has two lines of doc.
type Server struct {
	addr string
}

const (
	A = 1
	B = 2
)

var x, y = 1, 2
var z = 3

type Alias = Server

// Start starts the server.
func (s *Server) Start(port int) error {
	return nil
}

func helper() {}
)src",
     R"want(
5 type Server | Server struct | doc: Server serves. It has two lines of doc.
10 constant A | A = 1
11 constant B | B = 2
15 variable z | z = 3
17 type Alias | Alias = Server
20 method Start | func (s *Server) Start(port int) error | doc: Start starts the server.
24 function helper | func helper()
)want"},
    {"sample.java", R"src(package p;

/** A class. */
public class Main {
  private int count;
  public Main() {}
  void run() {}
  enum Mode { ON, OFF }
  record Point(int x, int y) {
    Point {}
  }
  interface Walker { void walk(); }
}
)src",
     R"want(
4 type Main | public class Main | doc: A class. */
  5 field count | private int count;
  6 method Main | public Main()
  7 method run | void run()
  8 type Mode | enum Mode
  9 other Point | record Point(int x, int y)
    10 method Point | Point
  12 type Walker | interface Walker
    12 method walk | void walk();
)want"},
    {"sample.js", R"src(// Adds.
function add(a, b) { return a + b; }
function* gen() {}
const arrow = (x) => x * 2;
const fn = function () {};
const num = 42;
class Box {
  open() {}
}
)src",
     R"want(
2 function add | function add(a, b) | doc: Adds.
3 function gen | function* gen()
4 function arrow | arrow = (x) => x * 2
5 function fn | fn = function ()
7 type Box | class Box
  8 method open | open()
)want"},
    {"sample.py", R"src("""Module doc."""
LIMIT = 10

# A class.
class Shape:
    def area(self):
        """Not a doc."""
        inner = 1
        return inner

@decorator
def free(x):
    return x
)src",
     R"want(
2 constant LIMIT | LIMIT = 10 | doc: Module doc.
5 type Shape | class Shape: | doc: A class.
  6 function area | def area(self):
12 function free | def free(x):
)want"},
    {"sample.rb", R"src(module Outer
  # A class.
  class Thing
    LIMIT = 5
    def run
    end
    def self.make
    end
  end
end
class << Outer
end
)src",
     R"want(
1 module Outer | module Outer
  3 type Thing | class Thing | doc: A class.
    4 constant LIMIT | LIMIT = 5
    5 method run | def run
    7 method make | def self.make
11 type Outer | class << Outer
)want"},
    {"sample.rs", R"src(/// A point.
struct Point { x: i32 }
enum Shape { Circle }
trait Area { fn area(&self) -> f64; }
type Id = u64;
mod inner {
    pub fn nested() {}
}
const MAX: u32 = 3;
static NAME: &str = "x";
macro_rules! twice { ($e:expr) => { $e * 2 }; }
impl Point {
    fn new() -> Self { Point { x: 0 } }
}
)src",
     R"want(
2 type Point | struct Point | doc: A point.
3 type Shape | enum Shape
4 type Area | trait Area
  4 function area | fn area(&self) -> f64;
5 type Id | type Id = u64;
6 module inner | mod inner
  7 function nested | pub fn nested()
9 constant MAX | const MAX: u32 = 3;
10 variable NAME | static NAME: &str = "x";
11 function twice | macro_rules! twice
13 function new | fn new() -> Self
)want"},
    {"sample.sh", R"src(#!/bin/bash
# Greets.
greet() {
  echo hi
}
function cleanup {
  rm -f x
}
)src",
     R"want(
3 function greet | greet() | doc: !/bin/bash Greets.
6 function cleanup | function cleanup
)want"},
    {"sample.ts", R"src(export const LIMIT = 3;
interface Shape { area(): number; }
type Id = string;
enum Color { Red, Green }
abstract class Base {
  abstract run(): void;
  walk() {}
}
function make(): Base { return null as any; }
const f = (x: number) => x;
)src",
     R"want(
1 constant LIMIT | export const LIMIT = 3;
2 type Shape | interface Shape
3 type Id | type Id = string;
4 type Color | enum Color
5 type Base | abstract class Base
  6 method run | abstract run(): void
  7 method walk | walk()
9 function make | function make(): Base
10 function f | f = (x: number) => x
)want"},
    {"sample.tsx", R"src(type Props = { name: string };
export function Hello(props: Props) {
  return <div>{props.name}</div>;
}
const Other = () => <span />;
)src",
     R"want(
1 type Props | type Props =
2 function Hello | function Hello(props: Props)
5 function Other | Other = () => <span />
)want"},
};

std::string Decline(Engine& e, const std::string& path, std::string_view source,
                    const base::Context& ctx = base::Context::Background()) {
  std::string reason;
  auto o = e.Outline(ctx, {path, source, false}, &reason);
  EXPECT_FALSE(o) << path;
  return reason;
}

// A Go file of about n bytes: functions of a few lines each.
std::string GoSource(size_t n) {
  std::string s = "package big\n\n";
  // The loop stops once n is reached, so the result passes n by less than one function. A function
  // takes 92 bytes plus four times the digits of its number. The empty line after each one gives
  // PieceStarts a cut before the next comment.
  for (int i = 0; s.size() < n; ++i) {
    s += fmt::format("// F{0} does step {0}.\nfunc F{0}(a, b int) int {{\n\tif a > b {{\n"
                     "\t\treturn a - b\n\t}}\n\treturn g(a, b) + {0}\n}}\n\n", i);
  }
  return s;
}

TEST(TsEngine, Declines) {
  auto engine = Default();
  EXPECT_EQ(Decline(*engine, "notes.txt", "x"), "no outline support for notes.txt");
  EXPECT_EQ(Decline(*engine, "", "x"), "no path to detect a language from");
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the request is made, so the reason is plain "cancelled", not a parse that
  // stopped early.
  cancel();
  EXPECT_EQ(Decline(*engine, "a.go", "package a\n", done), "cancelled");

  // Newlines fill the source to exactly the bound. The replacement swaps ten bytes for ten, so the
  // length holds; one more newline then makes 1048577 and is refused.
  std::string at_bound(kDefaultMaxSourceBytes, '\n');
  at_bound.replace(0, 10, "package a\n");
  Outline o = MustOutline(*engine, "a.go", at_bound);
  EXPECT_EQ(o.language, "go");
  EXPECT_EQ(Decline(*engine, "a.go", at_bound + "\n"),
            "source is 1048577 bytes, above the 1048576 byte parse bound");
}

TEST(TsEngine, StopsAParseAtItsTimeLimitOrCancellation) {
  // Of the default bound of 1048576 bytes, 100 are left for GoSource to overrun: it builds 9750
  // functions and ends at 1048573, still within the bound.
  std::string big = GoSource(kDefaultMaxSourceBytes - 100);
  auto quick = New({.timeout = std::chrono::microseconds(1)});
  EXPECT_EQ(Decline(*quick, "big.go", big), "parse stopped early (time limit of 1µs reached)");
  EXPECT_FALSE(quick->Cached("big.go"));

  // A context that ends while the parse runs stops it through the cancellation word; the
  // parser is reset, so the next request parses from the start. A generous limit: a loaded
  // machine can take over 2 s for the whole file.
  auto engine = New({.timeout = std::chrono::seconds(60)});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1));
  std::string reason;
  auto o = engine->Outline(ctx, {"big.go", big, false}, &reason);
  EXPECT_FALSE(o);
  // The millisecond can run out before the parser starts or while it runs, and the two give
  // different reasons.
  EXPECT_TRUE(reason == "parse stopped early (cancelled)" || reason == "cancelled") << reason;
  // The same engine serves this request, so a parser left in the middle of the stopped parse would
  // show up as errors or a short outline.
  Outline again = MustOutline(*engine, "big.go", big);
  EXPECT_TRUE(again.diagnostics.empty());
  EXPECT_GT(again.Count(), 1000);
}

TEST(TsEngine, ReportsSyntaxProblemsWithVerifiedRepairs) {
  auto engine = Default();
  Outline o = MustOutline(*engine, "a.go", "package p\n\nfunc f() {\n\tg(1, 2\n}\n", true);
  ASSERT_EQ(o.diagnostics.size(), 1u);
  const Diagnostic& d = o.diagnostics[0];
  EXPECT_EQ(d.line, 4);
  EXPECT_EQ(d.column, 8);
  EXPECT_TRUE(d.missing);
  EXPECT_EQ(d.message, "\")\" to close argument_list opened at line 4");
  EXPECT_EQ(d.suggestion, "insert \")\" at 4:8 (verified: the file parses cleanly after this)");
  ASSERT_TRUE(d.fix);
  EXPECT_EQ(d.fix->insert_at, 29);
  EXPECT_EQ(d.fix->insert, ")");
  EXPECT_TRUE(d.fix->verified);

  // Without fixes wanted nothing is test-parsed.
  Outline plain = MustOutline(*engine, "b.go", "package p\n\nfunc f() {\n\tg(1, 2\n}\n");
  EXPECT_FALSE(plain.diagnostics[0].fix->verified);
  EXPECT_EQ(plain.diagnostics[0].suggestion, "insert \")\" at 4:8");

  // A missing closer at the very end.
  std::string open = "package p\n\nfunc f() {\n\tg()\n";
  // Here the offset equals the source size, 27, so the suggestion names the end of the file
  // instead of a line and column.
  Outline end = MustOutline(*engine, "c.go", open, true);
  ASSERT_EQ(end.diagnostics.size(), 1u);
  EXPECT_EQ(end.diagnostics[0].suggestion,
            "insert \"}\" at the end of the file (verified: the file parses cleanly after this)");
  EXPECT_EQ(end.diagnostics[0].fix->insert_at, static_cast<int64_t>(open.size()));

  // An unexpected stretch has no repair.
  Outline bad = MustOutline(*engine, "d.py", "def f(x:\n    return x\n", true);
  ASSERT_EQ(bad.diagnostics.size(), 1u);
  EXPECT_EQ(bad.diagnostics[0].message, "unexpected syntax error: \"def f(x:\"");
  EXPECT_FALSE(bad.diagnostics[0].missing);
  EXPECT_FALSE(bad.diagnostics[0].fix);
}

TEST(TsEngine, BoundsTheCostOfABrokenFile) {
  auto engine = Default();
  // Three repairs, none of which alone makes the file clean: two test parses, no more.
  Outline three =
      MustOutline(*engine, "a.js", "const a = [1, 2;\nconst b = (3;\nconst c = {x: 1;\n", true);
  ASSERT_EQ(three.diagnostics.size(), 3u);
  EXPECT_EQ(engine->Stats().test_parses, 2);
  // Each trial inserts one closer and still finds the other two missing; the third repair is not
  // tried.
  for (const auto& d : three.diagnostics) EXPECT_FALSE(d.fix->verified);

  std::string many = "package p\n\n";
  // Function i stands on line i + 3. Of 25 broken ones the first 20 are reported, so the last line
  // is 22.
  for (int i = 0; i < 25; ++i) many += fmt::format("func f{}() {{ g( }}\n", i);
  Outline capped = MustOutline(*engine, "many.go", many);
  ASSERT_EQ(capped.diagnostics.size(), 20u);
  EXPECT_EQ(capped.diagnostics.front().line, 3);
  EXPECT_EQ(capped.diagnostics.back().line, 22);
}

TEST(TsEngine, CachesTreesAndReparsesSmallEditsIncrementally) {
  auto engine = Default();
  std::string src = GoSource(1000);
  Outline first = MustOutline(*engine, "a.go", src);
  // The same text under the same path is answered from the cache, which counts as a reuse, not a
  // parse.
  Outline again = MustOutline(*engine, "a.go", src);
  EXPECT_EQ(Render(again), Render(first));
  // The package lines take 13 bytes and ten functions 960, which is 973 and short of 1000, so an
  // eleventh is added.
  EXPECT_EQ(again.Count(), 11);
  EXPECT_EQ(engine->Stats().full_parses, 1);
  EXPECT_EQ(engine->Stats().reuses, 1);

  std::string one = src;
  one[one.find("return a - b")] = 'R';
  MustOutline(*engine, "a.go", one);
  EXPECT_EQ(engine->Stats().full_parses, 1);
  EXPECT_EQ(engine->Stats().incremental_parses, 1);

  std::string most = one;
  // Blanking 700 of the 1073 bytes changes too much of the source, and the engine parses it in
  // full.
  most.replace(100, 700, std::string(700, ' '));
  MustOutline(*engine, "a.go", most);
  EXPECT_EQ(engine->Stats().full_parses, 2);
  EXPECT_EQ(engine->Stats().incremental_parses, 1);

  // Drain empties the cache, so text seen a moment ago needs a full parse again.
  engine->Drain();
  EXPECT_EQ(engine->Stats().cached_entries, 0);
  MustOutline(*engine, "a.go", most);
  EXPECT_EQ(engine->Stats().full_parses, 3);
}

std::string ClassSource(size_t n) {
  std::string s;
  // Each round gives a class with five methods and an arrow function constant. Method names repeat
  // in every class, so the edits find a particular one through the number in its return line. The
  // round's only empty line follows the constant.
  for (int i = 0; s.size() < n; ++i) {
    s += fmt::format("// C{0} holds methods.\nexport class C{0} {{\n", i);
    for (int m = 0; m < 5; ++m) {
      s += fmt::format("  // m{0} adds.\n  m{0}(a: number): number {{\n    return a + {1};\n  }}\n",
                       m, i);
    }
    s += "}\nexport const K" + std::to_string(i) + " = (x: number) => x;\n\n";
  }
  return s;
}

std::string PythonSource(size_t n) {
  std::string s;
  // A round mixes a constant, a commented class and a method, separated by empty lines, so edits
  // can change a name, a doc block or the nesting.
  for (int i = 0; s.size() < n; ++i) {
    s += fmt::format("LIMIT{0} = {0}\n\n# Shape{0} draws.\nclass Shape{0}:\n"
                     "    def area(self):\n        return {0}\n\n", i);
  }
  return s;
}

// A source and the edits made to it one after another: each replaces the first from with to.
struct EditCase {
  std::string path;
  std::string source;
  std::vector<std::pair<std::string, std::string>> edits;
};

TEST(TsEngine, IncrementalReparseGivesTheOutlineOfAFreshParse) {
  // Several edits come in pairs that first break the source and then mend it, such as adding an
  // open "if {" and removing it, so the outline has to survive passing through a tree with errors.
  // Others move what lies behind them, change a doc without touching its declaration, or turn a
  // method into a top-level function.
  const EditCase cases[] = {
      {"a.go",
       GoSource(200000),
       {{"func F10(a, b int) int {", "func Renamed(a, b int) int {"},
        {"\treturn g(a, b) + 20\n", "\treturn g(a, b) + 20\n\tvar extra = 1\n"},
        {"func F30(a, b int) int {\n", "func F30(a, b int) int {\n\tif {\n"},
        {"\tif {\n", ""},
        {"// F40 does step 40.\n", ""},
        {"// F41 does step 41.", "// F41 now does something else."},
        {"package big\n", "package big\n\nconst Top = 1\n"},
        {"// F50 does", "}\n// F50 does"},
        {"}\n// F50 does", "// F50 does"},
        {"}\n\n// F60 does", "\n\n// F60 does"},
        {"\n\n// F60 does", "}\n\n// F60 does"},
        {"package big\n", "package big2\n"}}},
      {"a.ts",
       ClassSource(100000),
       {{"  m2(a: number): number {\n    return a + 7;\n  }\n", ""},
        {"export class C9 {", "export class Renamed {"},
        {"export const K12 = (x: number) => x;", "export const K12 = 12;"},
        {"// C20 holds methods.\n", "// C20 holds methods.\ninterface I20 { x: number }\n"},
        {"  m1(a: number): number {\n    return a + 30;", "  m1(a: number): number {\n    return a + (30;"},
        {"}\nexport const K40", "\nexport const K40"},
        {"\nexport const K40", "}\nexport const K40"}}},
      {"a.py",
       PythonSource(60000),
       {{"    def area(self):\n        return 3\n", "    def area(self):\n        return 3\n\n    def grow(self):\n        pass\n"},
        {"LIMIT5 = 5", "limit5 = 5"},
        {"# Shape8 draws.", "# Shape8 draws\n# in two lines."},
        {"class Shape9:", "def shape9():"},
        {"    def area(self):\n        return 12\n", "def area(self):\n        return 12\n"},
        {"LIMIT0 = 0\n", ""}}},
  };
  for (const EditCase& c : cases) {
    // One engine per case, so each outline builds on the state left by the previous edit and a
    // slip can carry on into the next comparison.
    auto engine = Default();
    std::string src = c.source;
    MustOutline(*engine, c.path, src);
    for (const auto& [from, to] : c.edits) {
      size_t at = src.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      src.replace(at, from.size(), to);
      int64_t before = engine->Stats().incremental_parses;
      Outline incremental = MustOutline(*engine, c.path, src);
      // Shows that the incremental path ran; otherwise the comparison would be between two full
      // parses.
      EXPECT_EQ(engine->Stats().incremental_parses, before + 1) << to;
      Outline fresh = MustOutline(*Default(), c.path, src);
      EXPECT_EQ(Render(incremental), Render(fresh)) << c.path << ": " << to;
    }
  }
}

// Engines that parse every source whole, and every source they can in pieces as small as cuts
// allow.
// Reference parses compare outlines, not limits: a loaded machine must not hit the default
// time limit on the big sources.
constexpr syntax::Bounds kUnhurried{.timeout = std::chrono::seconds(120)};
std::shared_ptr<Engine> Whole() { return New(kUnhurried, {.min_source_bytes = INT64_MAX}); }
// A minimum of 0 admits sources of any size. Tests of edits pass 2048 instead of 1, so that a
// piece holds several declarations.
std::shared_ptr<Engine> Pieced(uint32_t piece_bytes = 1) {
  return New(kUnhurried, {.min_source_bytes = 0, .piece_bytes = piece_bytes});
}

TEST(TsEnginePieces, CutsWhereADeclarationMayStart) {
  struct Case {
    std::string source;
    uint32_t target;
    std::vector<uint32_t> want;
  };
  // The second row skips the cut at 3, which lies below its target. In the fifth, the starts 18
  // ("/re/") and 24 ("#!x") are rejected, since a lone slash may continue an expression and "#!"
  // opens a script's first line. The row with carriage returns holds no two adjacent newlines, and
  // in the last the only candidate is the end of the source.
  const Case cases[] = {
      {"a\n\nb\n\nc\n", 1, {0, 3, 6}},
      {"a\n\nb\n\nc\n", 4, {0, 6}},
      {"a\n\n\n\nb\n", 1, {0, 5}},
      {"a\n\n  b\n\n}\n\n)\n\n+x\n", 1, {0}},
      {"a\n\n// c\n\n/* c */\n\n/re/\n\n#!x\n\n#[a]\n\n@d\n\n_e\n", 1, {0, 3, 9, 29, 35, 39}},
      {"a\r\n\r\nb\r\n", 1, {0}},
      {"a\n\n", 1, {0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::PieceStarts(c.source, c.target), c.want) << c.source;
  }
}

TEST(TsEnginePieces, OutlinesLikeAWholeParse) {
  // Counts the fixtures that were really parsed in pieces; without the bound below, the comparison
  // could pass with each of them parsed whole.
  int64_t pieced = 0;
  for (const Fixture& f : kFixtures) {
    auto engine = Pieced();
    EXPECT_EQ(Render(MustOutline(*engine, f.path, f.source, true)), f.want) << f.path;
    pieced += engine->Stats().piece_parses;
  }
  EXPECT_GE(pieced, 4);

  // Empty lines inside strings, comments and open brackets, followed by what looks like a
  // declaration: the piece before the cut holds an error, so the source is parsed whole.
  struct Case {
    std::string path;
    std::string source;
  };
  // In a.go the cut before "func Hidden" leaves a piece that reads "var s = `one", a string
  // without an end. If that error were overlooked, Hidden would be listed as a function.
  const Case cases[] = {
      {"a.go", "package p\n\nvar s = `one\n\nfunc Hidden() {}\n`\n\nfunc Shown() {}\n"},
      {"b.go", "package p\n\n/* one\n\nfunc Hidden() {}\n*/\n\nfunc Shown() {}\n"},
      {"c.go", "package p\n\nvar v = f(\n\nHidden,\n)\n\nfunc Shown() {}\n"},
      {"d.go", "package p\n\nfunc Open() {\n\nfunc Hidden() {}\n\nfunc Shown() {}\n"},
      {"a.ts", "const s = `one\n\nfunction hidden() {}\n`;\n\nfunction shown() {}\n"},
      {"b.ts", "/* one\n\nfunction hidden() {}\n*/\n\nfunction shown() {}\n"},
      {"c.ts", "const x = y\n\n/re/.test(z)\n\nfunction shown() {}\n"},
      {"d.ts", "namespace N {\n\nexport function inner() {}\n\n}\n\nfunction shown() {}\n"},
      {"a.js", "let a = b\n\n/* c */\n\nfunction shown() {}\n\n#!/bin/node\n"},
      {"a.py", "s = \"\"\"one\n\ndef hidden():\n    pass\n\"\"\"\n\ndef shown():\n    pass\n"},
      {"b.py", "@decorate\n\ndef shown():\n    pass\n"},
      {"a.cpp", "namespace n {\n\nint inner() { return 1; }\n\n}  // namespace n\n\nint shown();\n"},
      {"b.cpp", "const char* s = R\"x(one\n\nint hidden() {}\n)x\";\n\nint shown() {}\n"},
      {"a.c", "#if X\n\nint inner(void) { return 0; }\n\n#endif\n\nint shown(void);\n"},
      {"a.rs", "const S: &str = r#\"one\n\nfn hidden() {}\n\"#;\n\nfn shown() {}\n"},
      {"b.rs", "#[derive(Debug)]\n\nstruct Shown;\n"},
      {"A.java", "class A {\n\nvoid inner() {}\n\nString s = \"\"\"\n\nclass Hidden {}\n\"\"\";\n}\n"},
  };
  for (const Case& c : cases) {
    Outline pieces = MustOutline(*Pieced(), c.path, c.source, true);
    EXPECT_EQ(Render(pieces), Render(MustOutline(*Whole(), c.path, c.source, true))) << c.path;
  }
}

TEST(TsEnginePieces, ReparsesAnEditedPieceLikeAWholeParse) {
  // The edits aim at what a piece boundary can get wrong: an empty line removed or added between
  // functions, a new declaration, an opened raw string or comment that swallows what follows, and
  // its removal.
  const EditCase cases[] = {
      {"a.go",
       GoSource(40000),
       {{"func F10(a, b int) int {", "func Renamed(a, b int) int {"},
        {"\treturn g(a, b) + 20\n", "\treturn g(a, b) + 20\n\tvar extra = 1\n"},
        {"// F40 does step 40.\n", ""},
        {"}\n\n// F60 does", "}\n// F60 does"},
        {"}\n\n// F70 does", "}\n\nfunc New() {}\n\n// F70 does"},
        {"package big\n", "package big\n\nconst Top = 1\n"},
        {"func F80(a, b int) int {\n", "func F80(a, b int) int {\n\tif {\n"},
        {"\tif {\n", ""},
        {"func F90(a, b int) int {\n", "var raw = `\nfunc F90(a, b int) int {\n"},
        {"var raw = `\n", ""},
        {"// F100 does step 100.\n", "// F100 does step 100.\n\n"},
        {"\n}\n\n// F110 does", "\n}\n\n\n\n// F110 does"}}},
      {"a.ts",
       ClassSource(30000),
       {{"export class C9 {", "export class Renamed {"},
        {"  m1(a: number): number {\n    return a + 30;",
         "  m1(a: number): number {\n    return a + (30;"},
        {"return a + (30;", "return a + 30;"},
        {"// C20 holds methods.\n", "// C20 holds methods.\ninterface I20 { x: number }\n"},
        {"\n\n// C25 holds", "\n\n/*\n\n// C25 holds"},
        {"/*\n\n// C25 holds", "// C25 holds"}}},
  };
  for (const EditCase& c : cases) {
    auto engine = Pieced(2048);
    std::string src = c.source;
    MustOutline(*engine, c.path, src);
    // The counter goes up once per source, not per piece: 40000 bytes in pieces of about 2048
    // still count as 1.
    ASSERT_EQ(engine->Stats().piece_parses, 1) << c.path;
    for (const auto& [from, to] : c.edits) {
      size_t at = src.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      src.replace(at, from.size(), to);
      Outline edited = MustOutline(*engine, c.path, src);
      // Edits that ReparsePieces refuses take another route, and the outline has to match there
      // too.
      EXPECT_EQ(Render(edited), Render(MustOutline(*Whole(), c.path, src))) << c.path << ": " << to;
    }
    // One-line changes inside a piece reparse that piece alone.
    EXPECT_GT(engine->Stats().incremental_parses, 2) << c.path;
  }
}

TEST(TsEnginePieces, ParsesWholeWhileAnErrorLastsOrACutFails) {
  auto engine = Pieced(2048);
  std::string src = GoSource(40000);
  MustOutline(*engine, "a.go", src);
  std::string broken = src;
  // 24 is the length of the line with its newline. The open "if" sits in one piece, and its error
  // makes the engine go back to parsing the source whole.
  broken.replace(broken.find("func F5(a, b int) int {\n"), 24, "func F5(a, b int) int {\n\tif {");
  Outline o = MustOutline(*engine, "a.go", broken);
  EXPECT_FALSE(o.diagnostics.empty());
  EXPECT_EQ(engine->Stats().full_parses, 2);
  // The whole tree serves the edit that mends the error, and then the source goes back to
  // pieces.
  MustOutline(*engine, "a.go", src);
  EXPECT_EQ(engine->Stats().incremental_parses, 1);
  EXPECT_EQ(engine->Stats().piece_parses, 1);
  // The edit that mended the error was served by the whole tree; this next one is what brings the
  // pieces back, taking piece_parses from 1 to 2.
  src.replace(src.find("func F7("), 8, "func G7(");
  Outline back = MustOutline(*engine, "a.go", src);
  EXPECT_EQ(engine->Stats().piece_parses, 2);
  EXPECT_EQ(Render(back), Render(MustOutline(*Whole(), "a.go", src)));

  // Declarations inside a namespace: pieces hold errors the source does not, so it stays whole
  // and its edits reparse the whole tree.
  std::string ns = "namespace n {\n\n";
  // About 5400 bytes, more than twice the piece size, so the source is cut, and the first piece
  // has the namespace's opening brace without its closer.
  for (int i = 0; i < 200; ++i) ns += fmt::format("int f{0}() {{ return {0}; }}\n\n", i);
  ns += "}  // namespace n\n";
  MustOutline(*engine, "n.cpp", ns);
  ns.replace(ns.find("int f9()"), 8, "int g9()");
  Outline edited = MustOutline(*engine, "n.cpp", ns);
  // The four are a.go in pieces, a.go whole while broken, a.go in pieces again, and n.cpp whole.
  // The two incremental ones are the mended a.go and the edited n.cpp.
  EXPECT_EQ(engine->Stats().full_parses, 4);
  EXPECT_EQ(engine->Stats().incremental_parses, 2);
  EXPECT_EQ(Render(edited), Render(MustOutline(*Whole(), "n.cpp", ns)));
}

TEST(TsEnginePieces, StopsAtTheTimeLimitOrCancellation) {
  std::string big = GoSource(kDefaultMaxSourceBytes - 100);
  // Pieces can be parsed on several threads that each hit the limit, but one reason comes back,
  // the same as for a whole parse.
  auto quick = New({.timeout = std::chrono::microseconds(1)}, {.min_source_bytes = 0});
  EXPECT_EQ(Decline(*quick, "big.go", big), "parse stopped early (time limit of 1µs reached)");
  EXPECT_FALSE(quick->Cached("big.go"));
  EXPECT_EQ(quick->Stats().piece_parses, 0);

  // Cancelled while the pieces are parsed.
  auto engine = New({.timeout = std::chrono::seconds(60)});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::microseconds(300));
  std::string reason = Decline(*engine, "big.go", big, ctx);
  EXPECT_TRUE(reason == "parse stopped early (cancelled)" || reason == "cancelled") << reason;
  EXPECT_FALSE(engine->Cached("big.go"));
  // Parsers stopped midway belong to the same engine and must start afresh here.
  Outline o = MustOutline(*engine, "big.go", big);
  EXPECT_EQ(engine->Stats().piece_parses, 1);
  EXPECT_EQ(Render(o), Render(MustOutline(*Whole(), "big.go", big)));
}

TEST(TsEngine, EvictsTheLeastRecentlyUsedTree) {
  auto engine = Default();
  // Eight small entries fill the cache by count; the big sources further down fill it by bytes.
  for (int i = 0; i < 8; ++i) MustOutline(*engine, fmt::format("f{}.go", i), "package p\n");
  MustOutline(*engine, "f0.go", "package p\n");  // f1 is now the oldest
  MustOutline(*engine, "f8.go", "package p\n");
  EXPECT_EQ(engine->Stats().cached_entries, 8);
  EXPECT_TRUE(engine->Cached("f0.go"));
  EXPECT_FALSE(engine->Cached("f1.go"));
  EXPECT_TRUE(engine->Cached("f8.go"));

  // Three sources of 0.8 MiB leave room for two of them.
  std::string big = GoSource(800000);
  for (int i = 1; i <= 3; ++i) MustOutline(*engine, fmt::format("big{}.go", i), big);
  EXPECT_FALSE(engine->Cached("big1.go"));
  EXPECT_TRUE(engine->Cached("big3.go"));
  EXPECT_LE(engine->Stats().cached_bytes, kCacheBytes);
}

TEST(TsEngine, HandsPooledMemoryBackEverySoManyFullParses) {
  auto engine = New({.drain_every = 3});
  // Each path is new, so each request is a full parse. With drain_every at 3, the third and the
  // sixth hand memory back, and the seventh starts a new round.
  for (int i = 0; i < 7; ++i) MustOutline(*engine, fmt::format("f{}.go", i), "package p\n");
  EXPECT_EQ(engine->Stats().memory_handbacks, 2);
  auto never = New({.drain_every = -1});
  // A negative value turns the handbacks off and is kept as given instead of replaced by a
  // default.
  EXPECT_EQ(never->Bounds().drain_every, -1);
  for (int i = 0; i < 7; ++i) MustOutline(*never, fmt::format("f{}.go", i), "package p\n");
  EXPECT_EQ(never->Stats().memory_handbacks, 0);
}

TEST(TsEngine, FactsVersionIsStable) {
  auto engine = Default();
  std::string v = engine->FactsVersion();
  EXPECT_EQ(v, Default()->FactsVersion());
  // Two characters of prefix and twelve lowercase hex digits.
  ASSERT_EQ(v.size(), 14u);
  EXPECT_EQ(v.substr(0, 2), "1-");
  EXPECT_EQ(v.find_first_not_of("0123456789abcdef", 2), std::string::npos);
}

TEST(TsEngine, ServesManyThreads) {
  auto engine = Default();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Eight threads with 20 requests each share ten paths, so different texts for one path meet in
  // the engine. Each text has one function, and 160 counts the right answers. Threads count with
  // an atomic and leave the check to the main thread.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string reason;
        auto o = engine->Outline(base::Context::Background(),
                                 {fmt::format("t{}.go", (t + i) % 10),
                                  fmt::format("package p\nfunc F{}() {{}}\n", i), false},
                                 &reason);
        if (o && o->Count() == 1) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
}

TEST(TsEngineDoc, CollectsTheCommentBlockAbove) {
  auto lines = [](std::initializer_list<std::string_view> l) {
    return std::vector<std::string_view>(l);
  };
  // The empty row 1 cuts the comment off from the declaration in row 2.
  EXPECT_EQ(internal::DocOf(lines({"// one", "", "func f() {}"}), 2), "");
  EXPECT_EQ(internal::DocOf(lines({"/**", " * Two.", " */", "x"}), 3), "Two.");
  std::vector<std::string> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back(fmt::format("# c{}", i));
  std::vector<std::string_view> nine_lines(nine.begin(), nine.end());
  nine_lines.push_back("def f(): pass");
  // c1 is missing because the walk starts next to the declaration and stops after eight lines.
  EXPECT_EQ(internal::DocOf(nine_lines, 9), "c2 c3 c4 c5 c6 c7 c8 c9");
  std::string long_line = "// " + std::string(400, 'x');
  std::string doc = internal::DocOf(lines({long_line, "fn f() {}"}), 1);
  // The limit of 320 bytes applies to the text; the ellipsis comes on top.
  EXPECT_EQ(doc, std::string(320, 'x') + "…");
  // The double space and the tab each become one space, and the text ends before the brace.
  EXPECT_EQ(internal::SignatureOf("func  (s *S)\tRun(a int) {\n}", 0, 27), "func (s *S) Run(a int)");
  EXPECT_EQ(internal::SignatureOf("abc", 5, 9), "");
}

TEST(TsEngine, OutlinesEveryLanguage) {
  auto engine = Default();
  for (const Fixture& f : kFixtures) {
    Outline o = MustOutline(*engine, f.path, f.source);
    EXPECT_EQ(o.language, LanguageOf(f.path));
    EXPECT_EQ(Render(o), f.want) << f.path;
  }
}

}  // namespace
}  // namespace oru::platform::syntax::tsengine
