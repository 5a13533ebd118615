#include "testkit/vterm_screen.h"

#include <gtest/gtest.h>

namespace oru::testkit {
namespace {

// Application program commands are ignored as a terminal that does not speak them would, even
// when a write ends inside one; other escapes still work.
TEST(VtermScreen, ApplicationProgramCommandsAreIgnored) {
  VtermScreen s(40, 3);
  s.Feed("a\x1b_Gi=31,a=q;AAAA\x1b\\b");
  s.Feed("c\x1b_Gi=1;");
  s.Feed("AA\x1b");
  s.Feed("\\d\x1b");
  s.Feed("[1mE");
  EXPECT_EQ(s.Row(0), "abcdE");
  EXPECT_TRUE(s.Cell(4, 0).bold);
}

// A character cut by the end of a write, after any of its bytes, shows whole.
TEST(VtermScreen, CharactersCutBetweenWritesShowWhole) {
  const std::string text = "x\xe3\x81\x82y\xf0\x9f\x98\x80z\xc3\xa9";  // xあy😀zé
  for (size_t cut = 1; cut < text.size(); ++cut) {
    VtermScreen s(40, 3);
    s.Feed(text.substr(0, cut));
    s.Feed(text.substr(cut));
    EXPECT_EQ(s.Row(0), "x\xe3\x81\x82y\xf0\x9f\x98\x80z\xc3\xa9") << "cut at " << cut;
  }
}

}  // namespace
}  // namespace oru::testkit
