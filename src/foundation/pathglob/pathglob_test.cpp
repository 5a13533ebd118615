#include "foundation/pathglob/pathglob.h"

#include <gtest/gtest.h>

namespace oru::foundation::pathglob {
namespace {

TEST(PathglobTest, MatchTable) {
  struct Case {
    const char* glob;
    const char* path;
    bool match;
  } cases[] = {
      {"src/**/*.md", "src/a.md", true},
      {"src/**/*.md", "src/x/y/a.md", true},
      {"src/**/*.md", "src/a.txt", false},
      {"src/**/*.md", "lib/src/a.md", false},
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"**/x", "a/bx", false},
      {"**", "", true},
      {"**", "any/deep/path", true},
      {"docs/**", "docs/", true},
      {"docs/**", "docs/a/b", true},
      {"docs/**", "docs", false},
      {"a**b", "a/x/y/b", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"*.md", "a.md", true},
      {"*.md", "d/a.md", false},
      {"[ab].md", "[ab].md", true},
      {"[ab].md", "a.md", false},
      {"{a,b}.md", "{a,b}.md", true},
      {"a.b", "axb", false},
      {"a+(b)", "a+(b)", true},
      {"dir\\file", "dir\\file", true},
      {"notes.md", "./notes.md", true},
      {"notes.md", "././notes.md", false},
      {"  notes.md  ", "notes.md", true},
      {"notes.md", " notes.md", false},
      {"caf\xC3\xA9.md", "caf\xC3\xA9.md", true},
      {"caf?.md", "caf\xC3\xA9.md", true},
      {"*.MD", "a.md", false},
      {"a**", "a\nb", false},
      {"a*", "a\xFF", true},
      {"a?", "a\xFF", true},
      {"a?", "a\xFF\xFE", false},
      {"secret/**", "secret/\xC3(", true},
  };
  for (const auto& c : cases) {
    auto m = Compile(c.glob);
    ASSERT_TRUE(m) << c.glob << ": " << m.error().Message();
    EXPECT_EQ(m->Match(c.path), c.match) << c.glob << " vs " << c.path;
  }
}

TEST(PathglobTest, CompileErrorsAndPattern) {
  for (const char* bad : {"", "   ", "\t\n"}) {
    auto m = Compile(bad);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "syntax error in pattern");
    EXPECT_TRUE(m.error().Is(ErrBadPattern()));
  }
  auto invalid = Compile("a\xFF");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Is(ErrBadPattern()));

  auto m = Compile("  src/*.go ");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Pattern(), "src/*.go");

  Matcher absent;
  EXPECT_FALSE(absent.Match("anything"));
  EXPECT_EQ(absent.Pattern(), "");
}

TEST(PathglobTest, MatchAny) {
  EXPECT_FALSE(MatchAny({}, "a.md"));
  EXPECT_FALSE(MatchAny({"*.txt", "docs/**"}, "a.md"));
  EXPECT_TRUE(MatchAny({"  ", "*.md"}, "a.md")) << "a blank glob is skipped";
  EXPECT_TRUE(MatchAny({"*.txt", "**/*.md"}, "x/y/a.md"));
}

TEST(PathglobTest, LongPathsStayLinear) {
  // A backtracking engine would take exponential time on this; RE2 answers at once.
  auto m = Compile("**a**a**a**a**a**a**a**a**b");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Match(std::string(5000, 'a')));
}

}  // namespace
}  // namespace oru::foundation::pathglob
