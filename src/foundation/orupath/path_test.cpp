#include "foundation/orupath/path.h"

#include <gtest/gtest.h>

namespace oru::foundation::orupath {
namespace {

TEST(CleanTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"/../a", "/a"},
      {"../../a/b/../c", "../../a/c"},
      {"/a/b/c/../../", "/a"},
      {"./", "."},
      {"..a/b", "..a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(JoinTest, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a", "", "b/"), "a/b");
  EXPECT_EQ(Join("/x/", "../y"), "/y");
  EXPECT_EQ(Join("", "/abs"), "/abs");
}

TEST(RelTest, Table) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/a/b", "/a/b", "."},          {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b", "/a/c", "../c"},
      {"/a/b/c", "/x", "../../../x"}, {"a", "a/..b", "..b"},       {"/", "/a", "a"},
      {"/a", "a", nullptr},           {"..", "a", nullptr},        {".", "a/b", "a/b"},
  };
  for (const auto& c : cases) {
    auto got = Rel(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.base << " " << c.target;
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " " << c.target << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
    }
  }
}

TEST(DirBaseTest, Table) {
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Dir("/"), "/");
  EXPECT_EQ(Dir("name"), ".");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base("/"), "/");
  EXPECT_EQ(Base(""), ".");
}

}  // namespace
}  // namespace oru::foundation::orupath
