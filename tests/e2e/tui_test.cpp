// The built oru in its default mode, the terminal UI, on a real pty read through libvterm.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tui_fixture.h"
#include "testkit/fake_github.h"
#include "testkit/fake_http_server.h"
#include "testkit/pty_terminal.h"
#include "tools/resource/resource.h"

namespace oru::e2e {
namespace {

using namespace std::chrono_literals;

TEST_F(TerminalUI, AnswersAPromptAndLeavesTheResumeHint) {
  fake_->Reply(testkit::ChatReply().Text("Hello from the model.").Finish("stop"));
  auto term = Open(100, 30);
  Submit(*term, "say hello");
  EXPECT_TRUE(term->WaitForText("Hello from the model.")) << term->Output();
  Quit(*term);
  EXPECT_NE(term->Output().find("Resume with: oru -s ses_"), std::string::npos);
  ASSERT_EQ(fake_->ChatRequests().size(), 1u);
  EXPECT_NE(fake_->ChatRequests()[0].body.find("say hello"), std::string::npos);
}

// Text shows as it streams, and the window title says the turn is working until it ends.
TEST_F(TerminalUI, StreamedTextShowsAsItArrives) {
  fake_->Reply(testkit::ChatReply()
                   .Text("The first half")
                   .Pause(base::Duration(std::chrono::milliseconds(1500)))
                   .Text(" and the second half.")
                   .Finish("stop"));
  auto term = Open(100, 30);
  // The session's name joins the title once the settings are read.
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Title().find(" · ") != std::string::npos;
  })) << Title(*term);
  const std::string idle = Title(*term);
  EXPECT_TRUE(idle.starts_with("oru v")) << idle;
  Submit(*term, "stream please");
  ASSERT_TRUE(term->WaitForText("The first half")) << term->Output();
  EXPECT_EQ(Screen(*term).find("second half"), std::string::npos) << Screen(*term);
  EXPECT_TRUE(Title(*term).ends_with(" · working")) << Title(*term);
  EXPECT_TRUE(term->WaitForText("The first half and the second half.")) << Screen(*term);
  EXPECT_TRUE(term->WaitFor([&](testkit::VtermScreen& s) { return s.Title() == idle; }))
      << Title(*term);
  EXPECT_TRUE(term->WaitForText("fake-chat via fake in")) << Screen(*term);
  Quit(*term);
}

// A tool call shows as a card with its title and result, then the answer and the turn summary.
TEST_F(TerminalUI, ToolTurnShowsItsCardAndSummary) {
  std::ofstream(home_.Work() / "notes.txt") << "alpha\nbeta\n";
  fake_->Reply(testkit::ChatReply()
                   .Text("Let me read it.")
                   .ToolCall(0, "call_1", "Read", R"({"file_path":"notes.txt"})")
                   .Finish("tool_calls"));
  fake_->Reply(testkit::ChatReply().Text("The file has **two** lines.").Finish("stop"));
  auto term = Open(120, 40);
  Submit(*term, "count the lines");
  ASSERT_TRUE(term->WaitForText("1 tools")) << Screen(*term);
  std::string screen = Screen(*term);
  for (const char* want : {"Let me read it.", "read notes.txt", "| alpha", "| beta", "Took ",
                           "The file has two lines.", "fake-chat via fake in"}) {
    EXPECT_NE(screen.find(want), std::string::npos) << want << "\n" << screen;
  }
  // In that order: the card between the two texts, the summary last.
  EXPECT_LT(RowOf(*term, "Let me read it."), RowOf(*term, "| alpha"));
  EXPECT_LT(RowOf(*term, "| alpha"), RowOf(*term, "The file has two lines."));
  EXPECT_LT(RowOf(*term, "The file has two lines."), RowOf(*term, "fake-chat via fake in"));
  Quit(*term);
}

// A streamed answer with a table and a fenced code block is drawn as Markdown: the table with
// its box rules, the code lines without their fences.
TEST_F(TerminalUI, StreamedMarkdownShowsTableAndCode) {
  fake_->Reply(testkit::ChatReply()
                   .Text("Here are the sizes:\n\n| Name | Size |\n|---")
                   .Pause(base::Duration(std::chrono::milliseconds(300)))
                   .Text("---|------|\n| alpha | 1 |\n| beta | 22 |\n\n```python\n")
                   .Pause(base::Duration(std::chrono::milliseconds(300)))
                   .Text("def greet(name):\n    return name\n```\n\nAll done.")
                   .Finish("stop"));
  auto term = Open(100, 30);
  Submit(*term, "show a table");
  ASSERT_TRUE(term->WaitForText("All done.")) << Screen(*term);
  ASSERT_TRUE(term->WaitForText("fake-chat via fake in")) << Screen(*term);
  const std::string screen = Screen(*term);
  auto line_with = [&](std::string_view needle) {
    const int row = RowOf(*term, needle);
    std::string text;
    if (row >= 0) term->WithScreen([&](testkit::VtermScreen& s) { text = s.Row(row); });
    return text;
  };
  const std::string head = line_with("Name");
  EXPECT_NE(head.find("Size"), std::string::npos) << screen;
  EXPECT_NE(head.find("│"), std::string::npos) << screen;
  EXPECT_NE(line_with("alpha").find("│"), std::string::npos) << screen;
  EXPECT_NE(line_with("beta").find("22"), std::string::npos) << screen;
  EXPECT_NE(screen.find("─┼─"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("|---"), std::string::npos) << screen;
  EXPECT_NE(screen.find("def greet(name):"), std::string::npos) << screen;
  EXPECT_NE(screen.find("    return name"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("```"), std::string::npos) << screen;
  EXPECT_LT(RowOf(*term, "Here are the sizes:"), RowOf(*term, "alpha"));
  EXPECT_LT(RowOf(*term, "beta"), RowOf(*term, "def greet(name):"));
  EXPECT_LT(RowOf(*term, "return name"), RowOf(*term, "All done."));
  Quit(*term);
}

// A twelve-line tool result shows collapsed with its notice; ctrl+o shows every line.
TEST_F(TerminalUI, LongToolResultCollapsesAndCtrlOExpandsIt) {
  fake_->Reply(testkit::ChatReply()
                   .ToolCall(0, "call_1", "bash",
                             R"({"command":"for i in $(seq -w 1 12); do echo row-$i; done"})")
                   .Finish("tool_calls"));
  fake_->Reply(testkit::ChatReply().Text("Printed them.").Finish("stop"));
  auto term = Open(120, 50);
  Submit(*term, "print twelve rows");
  ASSERT_TRUE(term->WaitForText("Printed them.")) << Screen(*term);
  ASSERT_TRUE(term->WaitForText("ctrl+o to expand")) << Screen(*term);
  auto shown = [&] {
    int n = 0;
    const std::string screen = Screen(*term);
    for (int i = 1; i <= 12; ++i) {
      if (screen.find(fmt::format("row-{:02}", i)) != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_LT(shown(), 12) << Screen(*term);
  term->TypeChar('o', VTERM_MOD_CTRL);
  ASSERT_TRUE(term->WaitFor([&](testkit::VtermScreen& s) {
    return s.Text().find("row-12") != std::string::npos &&
           s.Text().find("ctrl+o to expand") == std::string::npos;
  })) << Screen(*term);
  EXPECT_EQ(shown(), 12) << Screen(*term);
  EXPECT_LT(RowOf(*term, "row-01"), RowOf(*term, "row-12"));
  Quit(*term);
}

// The model edits a workspace file: the file changes and its card shows the removed and added
// lines.
TEST_F(TerminalUI, EditCardShowsItsDiff) {
  const std::string before = "def greet():\n    return 'hello'\n";
  std::ofstream(home_.Work() / "greet.py") << before;
  const std::string line2 = tools::resource::Anchor(2, "    return 'hello'").String();
  fake_->Reply(testkit::ChatReply()
                   .ToolCall(0, "call_1", "edit",
                             nlohmann::json(
                                 {{"path", "greet.py"},
                                  {"snapshot", tools::resource::Snapshot("", before).id},
                                  {"edits", {{{"start", line2}, {"end", line2},
                                              {"replacement", "    return 'goodbye'"}}}}})
                                 .dump())
                   .Finish("tool_calls"));
  fake_->Reply(testkit::ChatReply().Text("Changed the greeting.").Finish("stop"));
  auto term = Open(120, 40);
  Submit(*term, "change the greeting");
  ASSERT_TRUE(term->WaitForText("Changed the greeting.")) << Screen(*term);
  std::stringstream file;
  file << std::ifstream(home_.Work() / "greet.py").rdbuf();
  EXPECT_EQ(file.str(), "def greet():\n    return 'goodbye'\n");
  const int removed = RowOf(*term, "return 'hello'");
  const int added = RowOf(*term, "return 'goodbye'");
  ASSERT_GE(removed, 0) << Screen(*term);
  ASSERT_GE(added, 0) << Screen(*term);
  EXPECT_LT(removed, added);
  EXPECT_LT(added, RowOf(*term, "Changed the greeting."));
  std::string removed_row, added_row;
  term->WithScreen([&](testkit::VtermScreen& s) {
    removed_row = s.Row(removed);
    added_row = s.Row(added);
  });
  EXPECT_NE(removed_row.find("-    return 'hello'"), std::string::npos) << Screen(*term);
  EXPECT_NE(added_row.find("+    return 'goodbye'"), std::string::npos) << Screen(*term);
  EXPECT_NE(Screen(*term).find("@@ -2,1 +2,1 @@"), std::string::npos) << Screen(*term);
  Quit(*term);
}

// Inside tmux the kitty graphics query goes out wrapped for passthrough; with passthrough on,
// tmux unwraps it and the outer terminal receives the bare query: from a shell in a drawn pane,
// as the session's own command, and when the first query found no client to pass it to (tmux
// drops passthrough while its client has not drawn the pane yet), which the query asked once
// more reaches.
TEST_F(TerminalUI, KittyQueryReachesTheTerminalOutsideTmux) {
  if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  enum class Start { kFromAShell, kAsTheSessionCommand, kBeforeTheClientAttaches };
  const std::string oru = "cd '" + home_.Work().string() + "' && exec '" + OruBinary() + "'";
  for (Start start :
       {Start::kFromAShell, Start::kAsTheSessionCommand, Start::kBeforeTheClientAttaches}) {
    SCOPED_TRACE(static_cast<int>(start));
    // Its own socket folder and socket name: no user's tmux server is seen or touched.
    const std::string socket = fmt::format("oru-e2e-{}-{}", ::getpid(), static_cast<int>(start));
    const std::string sockets = home_.Tmp().string();
    fs::create_directories(sockets);
    const std::string tmux = "tmux -L " + socket + " -f /dev/null";
    const std::string outside = "TMUX_TMPDIR='" + sockets + "' " + tmux;
    struct KillServer {
      std::string tmux;
      ~KillServer() { (void)std::system((tmux + " kill-server >/dev/null 2>&1").c_str()); }
    } kill_server{outside};

    // The option is set before the session exists, so it holds when oru writes its probe.
    std::string script = tmux + " start-server \\; set -g allow-passthrough on \\; ";
    switch (start) {
      case Start::kFromAShell:
        // oru starts once the client has drawn the pane, as from a shell in it.
        script = "exec " + script + "new-session \"tmux wait-for oru-e2e-go; " + oru + "\"";
        break;
      case Start::kAsTheSessionCommand:
        script = "exec " + script + "new-session \"" + oru + "\"";
        break;
      case Start::kBeforeTheClientAttaches:
        script += "new-session -d -x 120 -y 40 \"" + oru + "\" && until " + tmux +
                  " capture-pane -p | grep -q 'What do you want to build'; do sleep 0.05; done; "
                  "exec " + tmux + " attach";
        break;
    }
    std::vector<std::string> env = {"TERM=xterm-256color", "TMUX_TMPDIR=" + sockets};
    for (const auto& [key, value] : home_.Env()) env.push_back(key + "=" + value);
    testkit::PtyTerminal term(120, 40);
    ASSERT_TRUE(term.Start({"/bin/sh", "-c", script}, env));
    bool drawn = true;
    if (start == Start::kFromAShell) {
      drawn = term.WaitFor([](testkit::VtermScreen& s) {
        return s.Row(s.Rows() - 1).find("[0]") != std::string::npos;
      }, 15s);
      (void)std::system((outside + " wait-for -S oru-e2e-go >/dev/null 2>&1").c_str());
    }
    if (!drawn || !term.WaitForText("What do you want to build?", 15s)) {
      if (std::system((outside + " has-session >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "tmux could not start a session on the test pty: " << term.Output();
      }
      FAIL() << Screen(term);
    }
    const std::string bare = "\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\";
    EXPECT_TRUE(term.WaitForOutput(
        [&](std::string_view out) { return out.find(bare) != std::string_view::npos; }, 20s))
        << "the outer terminal never received the kitty query";
    EXPECT_EQ(term.Output().find("\x1bPtmux;"), std::string::npos)
        << "tmux passed the wrapper through";
    Quit(term);
  }
}

// A background job of the model's shows in the jobs panel, where its stop key ends it.
TEST_F(TerminalUI, JobsPanelStopsABackgroundJob) {
  fake_->Reply(testkit::ChatReply()
                   .ToolCall(0, "call_1", "bash",
                             R"({"command":"sleep 30","run_in_background":true})")
                   .Finish("tool_calls"));
  fake_->Reply(testkit::ChatReply().Text("Started it.").Finish("stop"));
  auto term = Open(120, 40);
  Submit(*term, "start a sleeper");
  ASSERT_TRUE(term->WaitForText("Started it.")) << Screen(*term);
  term->TypeChar('b', VTERM_MOD_CTRL);
  ASSERT_TRUE(term->WaitForText("k stop")) << Screen(*term);
  ASSERT_TRUE(term->WaitForText("p1 · running")) << Screen(*term);
  term->TypeKey(VTERM_KEY_ENTER);
  ASSERT_TRUE(term->WaitForText("no output yet")) << Screen(*term);
  term->TypeChar('k');
  ASSERT_TRUE(term->WaitForText("Stopped background job")) << Screen(*term);
  EXPECT_EQ(Screen(*term).find("process control is unavailable"), std::string::npos);
  Quit(*term);
}

TEST_F(TerminalUI, FailedTurnShowsItsErrorBlock) {
  fake_->Reply(testkit::ChatReply::Error(400, "the request is malformed"));
  auto term = Open(100, 30);
  Submit(*term, "fail please");
  ASSERT_TRUE(term->WaitForText("× provider returned HTTP 400")) << Screen(*term);
  EXPECT_TRUE(term->WaitForText("the request is malformed")) << Screen(*term);
  EXPECT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    for (int r = 0; r < s.Rows(); ++r) {
      std::string row = s.Row(r);
      if (row.find("fake-chat via fake in") != std::string::npos && row.ends_with("failed")) {
        return true;
      }
    }
    return false;
  })) << Screen(*term);
  Quit(*term);
}

// Scrolled up into a long answer, a resize keeps the same transcript row at the top.
TEST_F(TerminalUI, ResizeWhileScrolledUpKeepsTheTopRow) {
  std::string answer;
  for (int i = 1; i <= 120; ++i) answer += "line " + std::to_string(1000 + i) + "\n\n";
  fake_->Reply(testkit::ChatReply().Text(answer).Finish("stop"));
  auto term = Open(100, 30);
  Submit(*term, "many lines");
  ASSERT_TRUE(term->WaitForText("line 1120")) << Screen(*term);
  ASSERT_TRUE(term->WaitForText("fake-chat via fake in")) << Screen(*term);
  // The first answer line on screen, before and after the resize.
  auto top_line = [](testkit::VtermScreen& s) {
    for (int r = 0; r < s.Rows(); ++r) {
      std::string row = s.Row(r);
      if (auto at = row.find("line 1"); at != std::string::npos) return row.substr(at, 9);
    }
    return std::string();
  };
  // The rows below the window, as the scroll hint on the last rows says; it is drawn after the
  // rows above it, so a new count means the whole frame is on screen.
  auto below = [](testkit::VtermScreen& s) {
    const std::string text = s.Text();
    const size_t at = text.find("↓ ");
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + std::strlen("↓ "));
  };
  int scrolled = 0;
  for (int i = 0; i < 3; ++i) {
    term->TypeKey(VTERM_KEY_PAGEUP, VTERM_MOD_SHIFT);
    ASSERT_TRUE(term->WaitFor([&](testkit::VtermScreen& s) {
      if (below(s) <= scrolled) return false;
      scrolled = below(s);
      return true;
    })) << Screen(*term);
  }
  std::string before;
  term->WithScreen([&](testkit::VtermScreen& s) { before = top_line(s); });
  ASSERT_FALSE(before.empty()) << Screen(*term);
  EXPECT_EQ(Screen(*term).find("line 1120"), std::string::npos) << Screen(*term);
  term->Resize(80, 30);
  // Drawn anew at 80 columns: the hint at the right edge, cut off on the old rows, shows whole.
  std::string after;
  EXPECT_TRUE(term->WaitFor([&](testkit::VtermScreen& s) {
    after = top_line(s);
    return s.Cols() == 80 && s.Text().find("lines · shift+end") != std::string::npos;
  })) << Screen(*term);
  EXPECT_EQ(after, before) << Screen(*term);
  Quit(*term);
}

// The wheel scrolls the transcript (SGR reports as a terminal sends them), and a click on the
// scroll hint goes back to the end.
TEST_F(TerminalUI, WheelScrollsAndTheHintReturnsToTheEnd) {
  std::string answer;
  for (int i = 1; i <= 60; ++i) answer += "line " + std::to_string(1000 + i) + "\n\n";
  fake_->Reply(testkit::ChatReply().Text(answer).Finish("stop"));
  auto term = Open(100, 30);
  Submit(*term, "many lines");
  ASSERT_TRUE(term->WaitForText("line 1060")) << Screen(*term);
  ASSERT_TRUE(term->WaitForText("fake-chat via fake in")) << Screen(*term);
  for (int i = 0; i < 4; ++i) term->SendBytes("\x1b[<64;10;10M");
  // Four notches of three rows, none held back by the input filter's coalescing.
  ASSERT_TRUE(term->WaitForText("↓ 12 lines · shift+end")) << Screen(*term);
  // The hint sits at the right end of the last row, beside the scrollbar.
  term->SendBytes("\x1b[<0;97;30M\x1b[<0;97;30m");
  EXPECT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("shift+end") == std::string::npos;
  })) << Screen(*term);
  Quit(*term);
}

// Settings that only the screen reads reach it: the timestamps over the messages, and the
// session's name in the window title.
TEST_F(TerminalUI, TimestampsAndSessionNameReachTheScreen) {
  {
    std::ofstream f(home_.Data() / "config.yaml", std::ios::app);
    f << "tui:\n  timestamps: true\n";
  }
  fake_->Reply(testkit::ChatReply().Text("Hello from the model.").Finish("stop"));
  auto term = Open(100, 30);
  Submit(*term, "say hello");
  ASSERT_TRUE(term->WaitForText("Hello from the model.")) << Screen(*term);
  // A clock line ("14:05") above the prompt and above the answer.
  EXPECT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    int clocks = 0;
    for (int r = 0; r < s.Rows(); ++r) {
      std::string row = s.Row(r);
      size_t a = row.find_first_not_of(' ');
      size_t b = row.find_last_not_of(' ');
      if (a == std::string::npos || b - a != 4) continue;
      std::string t = row.substr(a, 5);
      if (std::isdigit(static_cast<unsigned char>(t[0])) && std::isdigit(static_cast<unsigned char>(t[1])) &&
          t[2] == ':' && std::isdigit(static_cast<unsigned char>(t[3])) &&
          std::isdigit(static_cast<unsigned char>(t[4]))) {
        ++clocks;
      }
    }
    return clocks >= 2;
  })) << Screen(*term);
  Submit(*term, "/name Flaky test hunt");
  ASSERT_TRUE(term->WaitForText("Session renamed to Flaky test hunt")) << Screen(*term);
  // The session list read for the picker carries the new name to the title.
  Submit(*term, "/resume");
  ASSERT_TRUE(term->WaitForText("Enter to select")) << Screen(*term);
  EXPECT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Title().ends_with(" · Flaky test hunt");
  })) << Title(*term);
  term->TypeKey(VTERM_KEY_ESCAPE);
  Quit(*term);
}

// A picture the agent read shows inline on a terminal that takes OSC 1337, placed again after
// the frame that carries it; once its bytes are let go, a key that draws it anew loads them
// back from the session's artifacts.
TEST_F(TerminalUI, ReadImageShowsInlineAndAgainWhenDrawnAnew) {
  ScriptPictureRead();
  auto term = Open(100, 30, {"TERM_PROGRAM=WezTerm"});
  Submit(*term, "look at the picture");
  ASSERT_TRUE(term->WaitForText("It is a dot.")) << Screen(*term);
  constexpr std::string_view kImage = "\x1b]1337;File=inline=1;";
  auto output_has = [&](size_t from, std::string_view lead) {
    return term->WaitForOutput(
        [&](std::string_view out) {
          size_t at = out.find(lead, from);
          return at != std::string_view::npos && out.find(kImage, at) != std::string_view::npos;
        },
        20s);
  };
  ASSERT_TRUE(output_has(0, "\x1b" "7\x1b[")) << "the image placed after a frame\n" << Screen(*term);
  // The loop lets the bytes go once the frame carrying the image is out, which nothing on the
  // screen shows: this pause is the time it is given, so that the redraw must load them back.
  std::this_thread::sleep_for(500ms);
  const size_t before = term->Output().size();
  term->TypeChar('o', VTERM_MOD_CTRL);  // every tool result unfolds: drawn anew
  // A typed character changes a row for certain, so a frame is written after the redraw.
  term->SendBytes("x");
  EXPECT_TRUE(output_has(before, "")) << "drawn again after ctrl+o";
  Quit(*term);
}

// The menus over the real facade: the slash popup, the settings menu writing config.yaml with
// its comments kept, and the model picker listing the configured provider's model.
TEST_F(TerminalUI, MenusChangeRealSettings) {
  {
    std::ofstream f(home_.Data() / "config.yaml", std::ios::app);
    f << "# kept\n";
  }
  // A repository, so that the branch watcher runs and must let the program end.
  ASSERT_EQ(std::system(("git init -q '" + home_.Work().string() + "'").c_str()), 0);
  auto term = Open(100, 40);
  term->SendBytes("/");
  ASSERT_TRUE(term->WaitForText("Commands")) << term->Output();
  EXPECT_TRUE(term->WaitForText("Start a new session"));
  term->SendBytes("settings");
  ASSERT_TRUE(term->WaitForText("Open settings menu"));
  term->TypeKey(VTERM_KEY_ENTER);
  ASSERT_TRUE(term->WaitForText("Show reasoning summaries")) << term->Output();
  term->TypeKey(VTERM_KEY_ENTER);
  ASSERT_TRUE(term->WaitForText("✓ Settings updated")) << term->Output();
  std::ifstream in(home_.Data() / "config.yaml");
  std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(yaml.find("show_reasoning:"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("# kept"), std::string::npos) << yaml;

  // Esc goes back to the slash menu it came from, a second one closes it.
  term->TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("Show reasoning summaries") == std::string::npos &&
           s.Text().find("Open settings menu") != std::string::npos;
  })) << Screen(*term);
  term->TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("Commands") == std::string::npos;
  }));
  Submit(*term, "/model");
  ASSERT_TRUE(term->WaitForText("[fake] · default")) << Screen(*term);
  term->TypeKey(VTERM_KEY_ESCAPE);
  Quit(*term);
}

// A "!" line runs through the facade and the sandbox in the work folder; a failing one says its
// exit code.
TEST_F(TerminalUI, BangLineRunsThroughTheSandboxInTheWorkFolder) {
  auto term = Open(100, 30);
  Submit(*term, "!echo shell-$((40+2)) in $(basename \"$PWD\")");
  EXPECT_TRUE(term->WaitForText("shell-42 in " + home_.Work().filename().string()))
      << Screen(*term);
  Submit(*term, "!echo partial; exit 3");
  EXPECT_TRUE(term->WaitForText("shell exited with code 3")) << Screen(*term);
  Quit(*term);
}

// The integration menus over the real facade, whose MCP, search and skill services are not
// built: each shows its empty or default state.
TEST_F(TerminalUI, IntegrationMenusShowTheirDefaults) {
  auto term = Open(120, 40);
  // Esc back to the slash menu, a second one closes it; each waits for the screen to follow.
  auto leave = [&](std::string marker) {
    ASSERT_TRUE(PressUntil(*term, VTERM_KEY_ESCAPE, Shows(marker, false))) << Screen(*term);
    ASSERT_TRUE(PressUntil(*term, VTERM_KEY_ESCAPE, Shows("Commands", false))) << Screen(*term);
  };
  Submit(*term, "/mcp");
  ASSERT_TRUE(term->WaitForText("No MCP servers configured")) << Screen(*term);
  leave("No MCP servers configured");
  Submit(*term, "/search");
  ASSERT_TRUE(term->WaitForText("Tavily API Key")) << Screen(*term);
  EXPECT_TRUE(term->WaitForText("#1 Tavily → #2 Exa")) << Screen(*term);
  leave("Tavily API Key");
  Submit(*term, "/decision");
  ASSERT_TRUE(term->WaitForText("BM25 (built-in)")) << Screen(*term);
  leave("BM25 (built-in)");
  Quit(*term);
}

// No scheduler, browser or desktop control runs: the menus open and say so.
TEST_F(TerminalUI, SchedulesBrowserAndComputerMenusWithoutTheirServices) {
  auto term = Open(100, 40);
  Submit(*term, "/schedules");
  ASSERT_TRUE(term->WaitForText("Scheduling is unavailable")) << Screen(*term);
  EXPECT_TRUE(term->WaitForText("This process was started without the schedule store."));
  ASSERT_TRUE(PressUntil(*term, VTERM_KEY_ESCAPE, Shows("Scheduling is unavailable", false)))
      << Screen(*term);
  ASSERT_TRUE(PressUntil(*term, VTERM_KEY_ESCAPE, Shows("Commands", false))) << Screen(*term);

  // The browser menu's Status row: the menu goes and the status reaches the transcript.
  Submit(*term, "/browser");
  ASSERT_TRUE(term->WaitForText("Enable / Disable")) << Screen(*term);
  EXPECT_TRUE(PressUntil(*term, VTERM_KEY_ENTER,
                         Shows("Browser: disabled (enable via /browser → Enable / Disable)")))
      << Screen(*term);
  ASSERT_TRUE(PressUntil(*term, VTERM_KEY_ESCAPE, Shows("Commands", false))) << Screen(*term);
  Submit(*term, "/browser tabs");
  EXPECT_TRUE(term->WaitForText("browser is disabled")) << Screen(*term);

  Submit(*term, "/computer");
  ASSERT_TRUE(term->WaitForText("Restart Helper")) << Screen(*term);
  EXPECT_TRUE(PressUntil(*term, VTERM_KEY_ENTER,
                         Shows("Computer: disabled (enable via /computer → Enable / Disable)")))
      << Screen(*term);
  EXPECT_TRUE(term->WaitForText("Native helper: available on this build (darwin/windows/linux)"));
  term->TypeKey(VTERM_KEY_ESCAPE);
  Quit(*term);
}

// --resume opens the session picker on the stored sessions once the settings arrive.
TEST_F(TerminalUI, ResumeOpensTheSessionPicker) {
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
  ASSERT_TRUE(term.WaitForText("Enter to select · Esc to go back")) << term.Output();
  EXPECT_TRUE(term.WaitForText("updated just now")) << term.Output();
  term.TypeKey(VTERM_KEY_ESCAPE);
  Quit(term);
}

// Without an A2A service the A2A tab still opens its console; the gateway and typed edits of
// the a2a section say why they cannot act.
TEST_F(TerminalUI, A2AConsoleWithoutAnA2AService) {
  auto term = Open(100, 40);
  Submit(*term, "/a2a timeout=5000");
  ASSERT_TRUE(term->WaitForText("app is not initialized")) << Screen(*term);
  term->SendBytes("/");
  ASSERT_TRUE(term->WaitForText("Commands")) << Screen(*term);
  for (int i = 0; i < 4; ++i) term->TypeKey(VTERM_KEY_RIGHT);
  ASSERT_TRUE(term->WaitForText("Node and gateway cards")) << Screen(*term);
  term->TypeKey(VTERM_KEY_ENTER);  // Console
  ASSERT_TRUE(term->WaitForText("unknown (neither node nor gateway")) << Screen(*term);
  EXPECT_NE(Screen(*term).find("A2A / Console"), std::string::npos);
  for (int i = 0; i < 9; ++i) term->TypeKey(VTERM_KEY_DOWN);
  ASSERT_TRUE(term->WaitForText("Spawns oru a2a serve from the configuration")) << Screen(*term);
  term->TypeKey(VTERM_KEY_ENTER);  // [Start gateway]
  EXPECT_TRUE(term->WaitForText("gateway control unavailable: the settings service does not"))
      << Screen(*term);
  // The console stays open; Esc goes back to the slash menu, where Tasks has no records.
  EXPECT_NE(Screen(*term).find("A2A / Console"), std::string::npos);
  // Both on one screen: the pty may hand a frame over in parts, read between them.
  term->TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    const std::string text = s.Text();
    return text.find("A2A / Console") == std::string::npos &&
           text.find("no records yet") != std::string::npos;
  })) << Screen(*term);
  term->TypeKey(VTERM_KEY_DOWN);
  term->TypeKey(VTERM_KEY_DOWN);
  term->TypeKey(VTERM_KEY_ENTER);
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    const std::string text = s.Text();
    return text.find("No task records yet") != std::string::npos &&
           text.find("open 0 · done 0 · fail 0 · cancel 0") != std::string::npos;
  })) << Screen(*term);
  term->TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("A2A / Tasks") == std::string::npos;
  })) << Screen(*term);
  term->TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("Commands") == std::string::npos;
  })) << Screen(*term);
  Quit(*term);
}

// The first screen, whole, at the two sizes people use most. The goldens hold {version} and
// {work} for the build's version and the test's work folder; ORU_UPDATE_GOLDENS=1 rewrites them.
TEST_F(TerminalUI, StartScreenGoldens) {
  struct Case {
    int cols, rows;
  } cases[] = {{80, 24}, {120, 40}};
  for (const auto& c : cases) {
    const std::string name = fmt::format("start_{}x{}.txt", c.cols, c.rows);
    SCOPED_TRACE(name);
    const fs::path golden = fs::path(ORU_E2E_TESTDATA) / name;
    const bool update = std::getenv("ORU_UPDATE_GOLDENS") != nullptr;
    std::stringstream want;
    want << std::ifstream(golden).rdbuf();
    auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
      for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) {
        s.replace(p, from.size(), to);
      }
      return s;
    };
    auto term = Open(c.cols, c.rows);
    // The screen fills in as the loads come back: waited for until it is the golden one (or,
    // when rewriting them, until the footer names the model).
    std::string got;
    term->WaitFor(
        [&](testkit::VtermScreen& s) {
          // The title is "oru v<version>", then " · " and the session's name.
          const std::string title = s.Title();
          if (title.find(" · ") == std::string::npos) return false;
          std::string version = title.substr(std::string_view("oru v").size());
          version = version.substr(0, version.find(" · "));
          got = replace_all(replace_all(s.Text(), home_.Work().string(), "{work}"), version,
                            "{version}");
          // The banner pads the version to its right edge: a longer or shorter version moves
          // only that padding, which is folded to one blank.
          while (got.find("  v{version}") != std::string::npos) {
            got = replace_all(got, "  v{version}", " v{version}");
          }
          return update ? s.Text().find("fake-chat") != std::string::npos : got == want.str();
        },
        20s);
    if (update) std::ofstream(golden) << got;
    EXPECT_EQ(got, want.str());
    Quit(*term);
  }
}

// /share uploads the session's page to the GitHub API that config.yaml names, with the token of
// the environment, shows the gist's address and opens it in the browser the environment names.
TEST_F(TerminalUI, ShareUploadsAPrivateGistAndOpensIt) {
  auto github = testkit::StartFakeGitHub({.token = "gh-e2e-token"});
  ASSERT_TRUE(github);
  {
    std::ofstream f(home_.Data() / "config.yaml", std::ios::app);
    f << "github: {api_url: " << github->URL() << "}\n"
      << "sandbox: {allowed_domains: [127.0.0.1]}\n";
  }
  const fs::path opened = home_.Root() / "opened.txt";
  const fs::path browser = home_.Root() / "browser.sh";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  fake_->Reply(testkit::ChatReply().Text("An answer worth sharing.").Finish("stop"));
  auto term = Open(120, 30, {"GITHUB_TOKEN=gh-e2e-token", "BROWSER=" + browser.string()});
  Submit(*term, "say something");
  ASSERT_TRUE(term->WaitForText("An answer worth sharing.")) << Screen(*term);
  Submit(*term, "/share");
  const std::string url(testkit::kFakeGistURL);
  ASSERT_TRUE(term->WaitForText("✓ Shared private gist: " + url)) << Screen(*term);
  EXPECT_TRUE(term->WaitFor([&](testkit::VtermScreen&) { return fs::exists(opened); }, 15s))
      << Screen(*term);
  Quit(*term);
  std::stringstream got;
  got << std::ifstream(opened).rdbuf();
  EXPECT_EQ(got.str(), url + "\n");

  const auto sent = github->Requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["public"], false);
  const std::string page = body["files"]["session.html"]["content"];
  EXPECT_NE(page.find("An answer worth sharing."), std::string::npos) << page;
  EXPECT_EQ(page.find("gh-e2e-token"), std::string::npos);
}

// /update-models fetches the catalogue from the address the environment sets and reports the
// counts; a failed fetch says so.
TEST_F(TerminalUI, UpdateModelsFetchesTheConfiguredCatalogue) {
  auto catalog = testkit::FakeHttpServer::Start();
  ASSERT_TRUE(catalog);
  ASSERT_TRUE((*catalog)->On(
      "GET", "/api.json",
      {.body = R"({"lab": {"id": "lab", "models": {"m": {"id": "m"}, "n": {"id": "n"}}}})"}));
  auto term = Open(120, 30, {"ORU_MODEL_CATALOG_URL=" + (*catalog)->Url("/api.json")});
  Submit(*term, "/update-models");
  ASSERT_TRUE(term->WaitForText("✓ Model catalog updated: 1 providers / 2 models"))
      << Screen(*term);
  ASSERT_TRUE((*catalog)->On("GET", "/api.json", {.status = 503}));
  Submit(*term, "/update-models");
  EXPECT_TRUE(term->WaitForText("model catalog fetch failed: unexpected HTTP status 503"))
      << Screen(*term);
  Quit(*term);
  EXPECT_TRUE(fs::exists(home_.Data() / "cache" / "models.meta.json"));
}

// A presented file opens with the desktop's handler for it; an executable one is refused.
TEST_F(TerminalUI, DeliverableOpensWithTheDesktopHandler) {
  const fs::path xdg = home_.Root() / "xdg";
  const fs::path opened = home_.Root() / "opened.txt";
  fs::create_directories(xdg / "applications");
  {
    std::ofstream script(xdg / "record.sh");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  }
  fs::permissions(xdg / "record.sh", fs::perms::owner_all);
  std::ofstream(xdg / "applications" / "record.desktop")
      << "[Desktop Entry]\nType=Application\nName=Record\nExec=" << (xdg / "record.sh").string()
      << " %f\nMimeType=text/plain;\n";
  std::ofstream(xdg / "mimeapps.list") << "[Default Applications]\ntext/plain=record.desktop\n";
  std::ofstream(home_.Work() / "report.txt") << "the report\n";
  std::ofstream(home_.Work() / "run.sh") << "#!/bin/sh\n";
  fs::permissions(home_.Work() / "run.sh", fs::perms::owner_all);

  fake_->Reply(testkit::ChatReply()
                   .ToolCall(0, "call_1", "ToolSearch", R"({"query":"select:PresentFiles"})")
                   .Finish("tool_calls"));
  fake_->Reply(testkit::ChatReply()
                   .ToolCall(0, "call_2", "PresentFiles",
                             R"({"files":[{"path":"report.txt"},{"path":"run.sh"}]})")
                   .Finish("tool_calls"));
  fake_->Reply(testkit::ChatReply().Text("Both are ready.").Finish("stop"));
  auto term = Open(100, 30,
                   {"XDG_DATA_HOME=" + xdg.string(), "XDG_CONFIG_HOME=" + xdg.string(),
                    "XDG_DATA_DIRS=" + xdg.string(), "XDG_CURRENT_DESKTOP=", "DISPLAY=:99"});
  Submit(*term, "present the files");
  ASSERT_TRUE(term->WaitForText("Both are ready.")) << Screen(*term);
  ASSERT_TRUE(term->WaitForText("report.txt")) << Screen(*term);
  term->TypeChar('f', VTERM_MOD_CTRL);
  term->TypeKey(VTERM_KEY_ENTER);
  // The recorder writes its line after it has made the file.
  const std::string want = (fs::canonical(home_.Work()) / "report.txt").string() + "\n";
  std::string got;
  EXPECT_TRUE(term->WaitFor(
      [&](testkit::VtermScreen&) {
        std::stringstream text;
        text << std::ifstream(opened).rdbuf();
        got = text.str();
        return got == want;
      },
      20s))
      << got << "\n" << Screen(*term);
  term->TypeKey(VTERM_KEY_DOWN);
  // The first file's opener may report back after this refusal and clear its notice: Enter is
  // pressed again until the notice stays.
  EXPECT_TRUE(PressUntil(*term, VTERM_KEY_ENTER, Shows("cannot open run.sh: it is executable")))
      << Screen(*term);
  Quit(*term);
}

}  // namespace
}  // namespace oru::e2e
