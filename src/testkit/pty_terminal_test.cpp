#include "testkit/pty_terminal.h"

#include <gtest/gtest.h>

namespace oru::testkit {
namespace {

// A scripted reply answers its query whether it was set before the program wrote the query or
// after, and a query written in two pieces still counts once.
TEST(PtyTerminal, ScriptedRepliesAnswerTheirQueries) {
  PtyTerminal t(60, 3);
  t.Answer("two?", "TWO");
  ASSERT_TRUE(
      t.Start({"/bin/sh", "-c",
               "stty -echo -icanon min 1; printf 'one?'; a=$(head -c 3); "
               "printf 'tw'; printf 'o?'; b=$(head -c 3); printf ' [%s%s]' \"$a\" \"$b\""}));
  ASSERT_TRUE(t.WaitForText("one?")) << t.Output();
  t.Answer("one?", "ONE");
  EXPECT_TRUE(t.WaitForText("one?two? [ONETWO]")) << t.Output();
  EXPECT_EQ(t.Wait(), 0);
}

}  // namespace
}  // namespace oru::testkit
