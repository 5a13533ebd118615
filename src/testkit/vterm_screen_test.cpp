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

// Scripted replies follow their queries, also when a query is split between writes, and come
// after libvterm's own replies to the same write.
TEST(VtermScreen, ScriptedRepliesAnswerTheirQueries) {
  VtermScreen s(40, 3);
  s.Answer("\x1b]11;?\x07", "<bg>");
  s.Answer("\x1b[>q", "<version>");
  s.Feed("a\x1b[>q\x1b]11;?\x07");
  EXPECT_EQ(s.TakeReplies(), "<version><bg>");
  s.Feed("\x1b]1");
  s.Feed("1;");
  EXPECT_EQ(s.TakeReplies(), "");
  s.Feed("?\x07\x1b[c");
  const std::string replies = s.TakeReplies();
  EXPECT_TRUE(replies.starts_with("\x1b[?")) << "libvterm's DA1 first: " << replies;
  EXPECT_TRUE(replies.ends_with("<bg>")) << replies;
  s.Feed("\x1b[>q\x1b]11;?\x07\x1b]11;?\x07");
  EXPECT_EQ(s.TakeReplies(), "<version><bg><bg>");
  s.Feed("z");  // queries kept from the last write are not answered again
  EXPECT_EQ(s.TakeReplies(), "");
  EXPECT_EQ(s.Row(0), "az");
}

}  // namespace
}  // namespace oru::testkit
