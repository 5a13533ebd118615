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
  for (const auto& c : cases) EXPECT_EQ(ParseCommandArgs(c.text), c.want) << c.text;
}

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
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandPromptTemplate(c.tmpl, c.args), c.want) << c.tmpl;
}

}  // namespace
}  // namespace oru::ui::tui
