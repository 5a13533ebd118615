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

}  // namespace
}  // namespace oru::testkit
