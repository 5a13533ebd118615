/*
 * Runs real shells and small programs on pseudo terminals through a Manager and checks what a
 * session sees of them: cleaned text, waits, keys, exits, limits and error messages. A test starts
 * a program with StartOk, sends it input and uses WaitFor to let the output catch up before it
 * goes on, as the program runs on its own time. The window test instead puts bytes into the buffer
 * of an idle cat with AppendForTest, so that its sizes can be worked out exactly.
 */
#include "platform/terminal/terminal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace oru::platform::terminal {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
namespace standard = foundation::standard;

const SessionID kA{"ses_a"};
const SessionID kB{"ses_b"};

// Manager keeps the raw spawner pointer, so the spawner is declared first: it is then built before
// m and destroyed after it.
struct TerminalTest : testing::Test {
  std::unique_ptr<process::Spawner> spawner = process::NewUnconfinedSpawner();
  Manager m{spawner.get()};
  base::Context bg = base::Context::Background();

  // A failed start is recorded without ending the test and gives nullptr, so callers assert on the
  // pointer before using it.
  std::shared_ptr<Terminal> StartOk(Config c) {
    auto t = m.Start(bg, c);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : nullptr;
  }
};

Config Cmd(const SessionID& s, std::string command) {
  Config c;
  c.session = s;
  c.command = std::move(command);
  return c;
}

TEST(Clean, Cases) {
  EXPECT_EQ(Clean("a\rb\n"), "b\n");
  // A CR at the end has nothing after it to replace the line, so the text stays.
  EXPECT_EQ(Clean("a\r"), "a");
  EXPECT_EQ(Clean("x\r\ny"), "x\ny");
  // The literal is split after \x07 because a hex escape takes in all hex digits that follow, and
  // the d of "done" is one.
  EXPECT_EQ(Clean("\x1b[31mred\x1b[0m \x1b]0;title\x07"
                  "done"),
            "red done");
  EXPECT_EQ(Clean("\x1b]2;t\x1b\\a\x1b(Bb\x1b=c\x1b[?25hd"), "abcd");
  EXPECT_EQ(Clean("progress 10%\rprogress 100%\r\nok"), "progress 100%\nok");
  EXPECT_EQ(Clean("\x1b[?2004l\rcwd=sub\r\n"), "cwd=sub\n");
}

TEST_F(TerminalTest, InteractiveShellRunsCommandsAndReportsItsExit) {
  auto t = StartOk(Cmd(kA, ""));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ID(), "t1");
  // The terminal echoes the typed line too, but there "hi-" is followed by "$", so hi-[0-9] can
  // match only the shell's result, hi-3.
  ASSERT_TRUE(t->Send("echo hi-$((1+2))", true));
  auto w = t->WaitFor(bg, "hi-[0-9]", 10s);
  ASSERT_FALSE(w.error) << w.error->Message();
  EXPECT_TRUE(w.matched);
  EXPECT_THAT(w.text, HasSubstr("hi-3"));
  // Already seen output matches at once, with nothing new.
  auto again = t->WaitFor(bg, "hi-3", 10s);
  EXPECT_TRUE(again.matched);
  EXPECT_EQ(again.text, "");
  EXPECT_EQ(t->Read().first, "");
  EXPECT_THAT(t->Describe(), testing::StartsWith("t1  [running]  /bin/sh  ("));

  ASSERT_TRUE(t->Send("exit 0", true));
  // The pattern is one that never comes, so the wait has to end through the exit and not through
  // the 10 s limit.
  auto gone = t->WaitFor(bg, "never-printed", 10s);
  ASSERT_TRUE(gone.error);
  EXPECT_EQ(gone.error->Message(), "the program exited before \"never-printed\" appeared");
  EXPECT_EQ(t->Exited(), (std::pair<bool, int>{true, 0}));
  EXPECT_THAT(t->Describe(), HasSubstr("[exited(0)]"));
  EXPECT_TRUE(t->Read().second);
  // An exited terminal stays listed until killed.
  EXPECT_EQ(m.List(kA).size(), 1u);
  ASSERT_TRUE(m.Kill(kA, "t1"));
  EXPECT_TRUE(m.List(kA).empty());
  EXPECT_EQ(m.Kill(kA, "t1").error().Message(), "no terminal t1 in this session");
}

TEST_F(TerminalTest, OutputJustBeforeTheExitCountsForWaitFor) {
  // The last output and the end arrive together; the wait must not report the pattern missing.
  for (int i = 0; i < 8; ++i) {
    auto t =
        StartOk(Cmd(SessionID("ses_race" + std::to_string(i)), "sleep 0.05; printf 'READY-%d' 42"));
    ASSERT_TRUE(t);
    // The command is passed at the start and not typed, so there is no echo and the text is
    // exactly what printf wrote.
    auto w = t->WaitFor(bg, "READY-42", 10s);
    EXPECT_TRUE(w.matched) << (w.error ? w.error->Message() : "");
    EXPECT_EQ(w.text, "READY-42");
  }
}

TEST_F(TerminalTest, KeysReachTheProgramAsBytes) {
  // Raw mode, so that ctrl-c arrives as a byte instead of a signal.
  auto t =
      StartOk(Cmd(kA,
                  "python3 -c 'import sys,tty,os; tty.setraw(0); print(\"ready\", flush=True); "
                  "b=os.read(0,16); print(\" \".join(\"%02x\" % c for c in b), flush=True)'"));
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitFor(bg, "ready", 10s).matched);
  // A single unknown name must stop the whole list. Had enter been sent, the program's one read
  // would return 0d and the byte check below would fail.
  EXPECT_EQ(t->SendKeys({"enter", "bogus"}).error().Message(),
            "unknown key \"bogus\"; use ctrl-a..ctrl-z, enter, tab, esc, up, down, left, right, "
            "backspace");
  EXPECT_FALSE(t->SendKeys({"ctrl+x"}));
  // Names may differ in case, carry blanks or use the caret form. They become 03, 04, 1b 5b 41, 09
  // and 01, and the program reads just once, so the seven bytes have to arrive together.
  ASSERT_TRUE(t->SendKeys({"Ctrl-C ", "^d", "up", "tab", "ctrl-a"}));
  auto w = t->WaitFor(bg, "03 04 1b 5b 41 09 01", 10s);
  EXPECT_TRUE(w.matched) << t->Read().first;
}

TEST_F(TerminalTest, CatEchoesAndKillEndsTheGroup) {
  testkit::TempDir dir;
  Config c = Cmd(kA, "sleep 300 & echo bg=$!; cat");
  c.cwd = dir.Path().string();
  c.title = "  cat  ";
  auto t = StartOk(c);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Send("hello", true));
  // The first hello is the terminal's echo and the second is cat's output; (?s) lets the dot cross
  // the line break between them.
  auto echoed = t->WaitFor(bg, "(?s)hello.*hello", 10s);
  ASSERT_TRUE(echoed.matched) << echoed.text;
  ASSERT_TRUE(t->Send("no enter", false));
  // Describe puts two spaces around the title; the blanks given with it would show up as four if
  // they were not trimmed.
  EXPECT_THAT(t->Describe(), HasSubstr("]  cat  ("));
  ASSERT_TRUE(t->Kill());
  // The exit is recorded in the background after Kill, so the test polls for up to 200 × 10 ms = 2
  // s.
  for (int i = 0; i < 200 && !t->Exited().first; ++i) std::this_thread::sleep_for(10ms);
  // Death by a signal is reported as 128 plus its number: 137 for SIGKILL.
  EXPECT_EQ(t->Exited(), (std::pair<bool, int>{true, 128 + 9}));
}

TEST_F(TerminalTest, SizeWorkingFolderAndRefusals) {
  testkit::TempDir dir;
  Config c = Cmd(kA, "python3 -c 'import os; print(os.get_terminal_size(), os.getcwd())'");
  c.rows = 0;
  c.cols = -5;
  c.cwd = dir.Path().string();
  auto t = StartOk(c);
  auto w = t->WaitFor(bg, "lines=", 10s);
  EXPECT_THAT(w.text, HasSubstr("columns=80, lines=24"));
  EXPECT_THAT(w.text, HasSubstr(dir.Path().string()));

  Config managed = Cmd(kA, "true");
  managed.policy.permission_profile.enforcement = standard::kSandboxEnforcementManaged;
  EXPECT_THAT(
      m.Start(bg, managed).error().Message(),
      testing::StartsWith("interactive terminals need the process started on a pseudo terminal"));
  // A missing spawner is accepted by the constructor and refused only by Start.
  Manager none(nullptr);
  EXPECT_EQ(none.Start(bg, Cmd(kA, "true")).error().Message(),
            "terminals need an execution service");
}

TEST_F(TerminalTest, EightPerSessionCountingExitedOnes) {
  // The first program ends at once, yet keeps its place among the eight.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(StartOk(Cmd(kA, i == 0 ? "true" : "cat")));
  auto ninth = m.Start(bg, Cmd(kA, "cat"));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().Message(), "session ses_a already has 8 terminals; kill one first");
  auto other = StartOk(Cmd(kB, "cat"));
  // Ids are numbered across sessions, and the refused ninth start used none up: eight started
  // before, so this is t9.
  EXPECT_EQ(other->ID(), "t9");
  EXPECT_EQ(m.List(kA).size(), 8u);
}

TEST_F(TerminalTest, OutputWindowAndLongReads) {
  auto t = StartOk(Cmd(kA, "cat"));
  ASSERT_TRUE(t);
  std::this_thread::sleep_for(50ms);
  (void)t->Read();
  std::string big(100000, 'x');
  t->AppendForTest(big);
  (void)t->Read();  // cursor at the end of the first 100,000 bytes (plus whatever cat echoed)
  auto before = t->RawForTest();
  // Fills the total up to 300,000 bytes whatever cat has echoed. The window holds 256 × 1024 =
  // 262,144, so 37,856 bytes fall off the front and the cursor moves back by as many to stay at
  // the same byte.
  t->AppendForTest(std::string(300000 - before.first.size(), 'y'));
  auto after = t->RawForTest();
  EXPECT_EQ(after.first.size(), 262144u);
  EXPECT_EQ(after.second, before.second - 37856);

  (void)t->Read();
  // Adds exactly 40,000 bytes: 39,990 z, 5 of escape sequence and 5 of "end" with CR LF. That is
  // more than one read returns, so only the last 32,768 are cleaned, which takes out the 5 escape
  // bytes and the CR.
  t->AppendForTest(std::string(40000 - 10, 'z') + "\x1b[31mend\r\n");
  auto [text, exited] = t->Read();
  EXPECT_FALSE(exited);
  EXPECT_THAT(
      text, testing::StartsWith("… (older output dropped; the terminal keeps the last 256 KiB)\n"));
  EXPECT_EQ(text.size(),
            std::string("… (older output dropped; the terminal keeps the last 256 KiB)\n").size() +
                32768 - 5 - 1);

  // An unclosed parenthesis is no valid regular expression, so this one has to be found as plain
  // text.
  t->AppendForTest("a(b");
  EXPECT_TRUE(t->WaitFor(bg, "a(b", 1s).matched);
  // cat is still running, so here it is the time limit that ends the wait.
  auto miss = t->WaitFor(bg, "nothing-like-this", 120ms);
  EXPECT_EQ(miss.error->Message(), "waited 120ms for \"nothing-like-this\" and did not see it");
  EXPECT_EQ(t->WaitFor(bg, "  ", 1s).error->Message(), "wait_for needs a pattern");
}

}  // namespace
}  // namespace oru::platform::terminal
