// What tools and the model send reaches the built oru's screen only as text: a command's output
// cannot drive the terminal the user sits at.
#include <gtest/gtest.h>

#include <string>

#include "testkit/pty_terminal.h"
#include "tui_fixture.h"

namespace oru::e2e {
namespace {

// A command the model runs prints a clipboard write and a title change: the card shows the rest
// of its output, and neither sequence reaches the terminal.
TEST_F(TerminalUI, CommandOutputSetsNoClipboardAndNoTitle) {
  const std::string args =
      R"({"command":"printf '\\033]52;c;aGk=\\a\\033]0;pwned\\a' && echo done-printing"})";
  fake_->Reply(testkit::ChatReply().ToolCall(0, "call_1", "bash", args).Finish("tool_calls"));
  fake_->Reply(testkit::ChatReply().Text("Printed it.").Finish("stop"));
  auto term = Open(120, 40);
  Submit(*term, "print the sequences");
  ASSERT_TRUE(term->WaitForText("Printed it.")) << Screen(*term);
  ASSERT_TRUE(term->WaitForText("done-printing")) << Screen(*term);
  // The command did print them: the model got them back in the result.
  ASSERT_EQ(fake_->ChatRequests().size(), 2u);
  EXPECT_NE(fake_->ChatRequests()[1].body.find("\\u001b]52;c;aGk="), std::string::npos)
      << fake_->ChatRequests()[1].body;
  const std::string out = term->Output();
  EXPECT_EQ(out.find("\x1b]52"), std::string::npos);
  EXPECT_EQ(out.find("\x1b]0;pwned"), std::string::npos);
  // The title is still oru's own.
  EXPECT_TRUE(Title(*term).starts_with("oru v")) << Title(*term);
  Quit(*term);
}

}  // namespace
}  // namespace oru::e2e
