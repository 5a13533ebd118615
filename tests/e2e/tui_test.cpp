// The built oru in its default mode, the terminal UI, on a real pty read through libvterm.
#include <sys/wait.h>
#include <vterm.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "oru_process.h"
#include "testkit/pty_terminal.h"

namespace oru::e2e {
namespace {

using namespace std::chrono_literals;

TEST_F(OruTest, TerminalUIAnswersAPromptAndLeavesTheResumeHint) {
  fake_->Reply(testkit::ChatReply().Text("Hello from the model.").Finish("stop"));
  std::vector<std::string> env = {"TERM=xterm-256color"};
  for (const auto& [key, value] : home_.Env()) env.push_back(key + "=" + value);
  testkit::PtyTerminal term(100, 30);
  ASSERT_TRUE(term.Start({"/bin/sh", "-c",
                          "cd '" + home_.Work().string() + "' && exec '" + OruBinary() + "'"},
                         env));
  ASSERT_TRUE(term.WaitForText("What do you want to build?")) << term.Output();
  term.SendBytes("say hello");
  term.TypeKey(VTERM_KEY_ENTER);
  EXPECT_TRUE(term.WaitForText("Hello from the model.")) << term.Output();
  term.TypeChar('c', VTERM_MOD_CTRL);
  term.TypeChar('c', VTERM_MOD_CTRL);
  int status = term.Wait(10s);
  ASSERT_NE(status, -1) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(term.Output().find("Resume with: oru -s ses_"), std::string::npos);
  ASSERT_EQ(fake_->ChatRequests().size(), 1u);
  EXPECT_NE(fake_->ChatRequests()[0].body.find("say hello"), std::string::npos);
}

// The menus over the real facade: the slash popup, the settings menu writing config.yaml with
// its comments kept, and the model picker listing the configured provider's model.
TEST_F(OruTest, TerminalUIMenusChangeRealSettings) {
  {
    std::ofstream f(home_.Data() / "config.yaml", std::ios::app);
    f << "# kept\n";
  }
  // A repository, so that the branch watcher runs and must let the program end.
  ASSERT_EQ(std::system(("git init -q '" + home_.Work().string() + "'").c_str()), 0);
  std::vector<std::string> env = {"TERM=xterm-256color"};
  for (const auto& [key, value] : home_.Env()) env.push_back(key + "=" + value);
  testkit::PtyTerminal term(100, 40);
  ASSERT_TRUE(term.Start({"/bin/sh", "-c",
                          "cd '" + home_.Work().string() + "' && exec '" + OruBinary() + "'"},
                         env));
  ASSERT_TRUE(term.WaitForText("What do you want to build?")) << term.Output();
  term.SendBytes("/");
  ASSERT_TRUE(term.WaitForText("Commands")) << term.Output();
  EXPECT_TRUE(term.WaitForText("Start a new session"));
  term.SendBytes("settings");
  ASSERT_TRUE(term.WaitForText("/settings"));
  term.TypeKey(VTERM_KEY_ENTER);
  ASSERT_TRUE(term.WaitForText("Show reasoning summaries")) << term.Output();
  term.TypeKey(VTERM_KEY_ENTER);
  ASSERT_TRUE(term.WaitForText("✓ Settings updated")) << term.Output();
  std::ifstream in(home_.Data() / "config.yaml");
  std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(yaml.find("show_reasoning:"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("# kept"), std::string::npos) << yaml;

  // Esc goes back to the slash menu it came from, a second one closes it.
  term.TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term.WaitForText("Open settings menu")) << term.Output();
  term.TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term.WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("Commands") == std::string::npos;
  }));
  term.SendBytes("/model");
  term.TypeKey(VTERM_KEY_ENTER);
  ASSERT_TRUE(term.WaitForText("[fake] · default")) << term.Output();
  term.TypeKey(VTERM_KEY_ESCAPE);
  term.TypeChar('c', VTERM_MOD_CTRL);
  term.TypeChar('c', VTERM_MOD_CTRL);
  int status = term.Wait(10s);
  ASSERT_NE(status, -1) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// --resume opens the session picker on the stored sessions once the settings arrive.
TEST_F(OruTest, TerminalUIResumeOpensTheSessionPicker) {
  fake_->Reply(testkit::ChatReply().Text("First answer.").Finish("stop"));
  auto first = Run({"--run", "remember this"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::vector<std::string> env = {"TERM=xterm-256color"};
  for (const auto& [key, value] : home_.Env()) env.push_back(key + "=" + value);
  testkit::PtyTerminal term(100, 40);
  ASSERT_TRUE(term.Start({"/bin/sh", "-c",
                          "cd '" + home_.Work().string() + "' && exec '" + OruBinary() +
                              "' --resume"},
                         env));
  ASSERT_TRUE(term.WaitForText("Sessions")) << term.Output();
  EXPECT_TRUE(term.WaitForText("Enter to select · Esc to go back")) << term.Output();
  EXPECT_TRUE(term.WaitForText("updated just now")) << term.Output();
  term.TypeKey(VTERM_KEY_ESCAPE);
  term.TypeChar('c', VTERM_MOD_CTRL);
  term.TypeChar('c', VTERM_MOD_CTRL);
  EXPECT_NE(term.Wait(10s), -1);
}

}  // namespace
}  // namespace oru::e2e
