#include "base/ascii.h"

#include <gtest/gtest.h>

namespace oru::base::ascii {
namespace {

TEST(Ascii, TrimsTakeOnlyTheirOwnBytes) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // not Unicode space
  EXPECT_EQ(TrimBlanks(" \t\r\na b\n\t "), "\r\na b\n");
  EXPECT_EQ(TrimTrailingLineEnds("\r\nsecret \r\n\n\r"), "\r\nsecret ");
  EXPECT_EQ(TrimTrailingLineEnds("\n\r\n"), "");
}

TEST(Ascii, CaseTouchesLettersOnly) {
  EXPECT_EQ(Lower("AbZ@[`{\xC3\x89"), "abz@[`{\xC3\x89");
  EXPECT_EQ(Upper("aBz@[`{\xC3\xA9"), "ABZ@[`{\xC3\xA9");
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"a", "ab", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\xA9", "\xC3\x89", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
  EXPECT_TRUE(HasPrefixFold("Bearer abc", "bearer"));
  EXPECT_FALSE(HasPrefixFold("Bear", "bearer"));
  EXPECT_FALSE(HasPrefixFold("Xearer", "bearer"));
}

TEST(Ascii, Split) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("", '\n'), V{""});
  EXPECT_EQ(Split("a\n", '\n'), (V{"a", ""}));
  EXPECT_EQ(Split("a\n\nb", '\n'), (V{"a", "", "b"}));
}

}  // namespace
}  // namespace oru::base::ascii
