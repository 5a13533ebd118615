/*
 * Table tests for argument splitting, placeholder expansion and front matter cutting, each case
 * giving an input and its exact result. They also pin down what happens to malformed input, which
 * is kept as text and not reported as an error.
 */
#include "ui/tui/templates.h"

#include <gtest/gtest.h>

namespace oru::ui::tui {
namespace {

TEST(PromptTemplateTest, ParseCommandArgs) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {R"(a "b c" d)", {"a", "b c", "d"}},
      {R"(x'y z'w)", {"xy zw"}},
      {R"(a "open quote)", {"a", "open quote"}},
      {"  \t\n ", {}},
      {R"(a "" b)", {"a", "b"}},
  };
  // The input is streamed into the failure message because the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(ParseCommandArgs(c.text), c.want) << c.text;
}

// The "$1 $2" case guards the single pass: a second search over the output would turn the inserted
// "$2" into x. The "$10" case shows that the digit after $1 is left as text.
TEST(PromptTemplateTest, Expand) {
  struct Case {
    std::string tmpl, args, want;
  } cases[] = {
      {"1=$1 2=$2 all=$ARGUMENTS", R"( one "two words" )", R"(1=one 2=two words all=one "two words")"},
      {"$12", "a", "a2"},
      {"$3 stays", "a b", "$3 stays"},
      // an argument holding a placeholder is inserted as it is
      {"$1 $2", "$2 x", "$2 x"},
      {"$ARGUMENTS$ARGUMENTS", "z", "zz"},
      {"[$1][$2][$3] $ARGUMENTS", " fix  tests ", "[fix][tests][$3] fix  tests"},
      {"$1|$2", R"('a b' c)", "a b|c"},
      {"$ARGUMENTS", R"( 'a b' c )", R"('a b' c)"},
      {"$10", "x", "x0"},
      {"none $1", "", "none $1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandPromptTemplate(c.tmpl, c.args), c.want) << c.tmpl;
}

// Windows line ends fail the "---\n" prefix test, so such a file is all body. In the last front
// matter case the repeated k keeps its second value, and the quoted colon survives because the
// line is split at its first one.
TEST(PromptTemplateTest, CutFrontmatter) {
  struct Case {
    std::string text, body;
    std::map<std::string, std::string> fields;
    bool found;
  } cases[] = {
      {"---\nname: rev\ndescription: \"Review it\"\n---\nBody $1\n", "Body $1\n",
       {{"name", "rev"}, {"description", "Review it"}}, true},
      // no closing marker: the file is the body, front matter included
      {"---\nname: x\nbody", "---\nname: x\nbody", {}, false},
      {"---\r\nname: x\r\n---\r\nb", "---\r\nname: x\r\n---\r\nb", {}, false},
      {"---\n---\nb", "---\n---\nb", {}, false},
      {"---\nk: 1\n----\nb", "-\nb", {{"k", "1"}}, true},
      {"---\nk: 1\nno colon\nk: 'a: b'\n---", "", {{"k", "a: b"}}, true},
      {"plain", "plain", {}, false},
  };
  for (const auto& c : cases) {
    auto got = CutPromptFrontmatter(c.text);
    EXPECT_EQ(got.body, c.body) << c.text;
    EXPECT_EQ(got.fields, c.fields) << c.text;
    EXPECT_EQ(got.found, c.found) << c.text;
  }
}

}  // namespace
}  // namespace oru::ui::tui
