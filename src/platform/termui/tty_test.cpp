// Programs on a real pseudo-terminal: this test binary runs itself again as the program
// (TermuiChild.Run with ORU_TERMUI_CHILD set) and a libvterm screen stands for the terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm_keycodes.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/termui/program.h"
#include "testkit/pty_terminal.h"

namespace oru::platform::termui {
namespace {

using namespace std::chrono_literals;

struct ExecDoneMsg {
  std::string result;
};

class ChildModel : public Model {
 public:
  Cmd Init() override { return nullptr; }
  Cmd Update(const Msg& m) override {
    if (auto* k = std::any_cast<KeyMsg>(&m)) {
      std::string key = k->String();
      if (key == "q") return Quit();
      if (key == "ctrl+z") return Suspend();
      if (key == "x") throw std::runtime_error("update failed");
      if (key == "d") return RawWrite("\x1b[c");
      if (key == "e") {
        return ExecProcess({"/bin/sh", "-c", "echo EXEC-RAN; read x"}, [](base::Result<void> r) {
          return Msg(ExecDoneMsg{r ? "ok" : r.error().Message()});
        });
      }
      if (key == "a") {
        std::thread([] { throw std::runtime_error("nobody catches this"); }).detach();
      }
      if (key == "s") {
        // What a host's own signal watcher would take.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        timespec zero{};
        status_ = sigtimedwait(&term, nullptr, &zero) == SIGTERM ? "host took SIGTERM"
                                                                 : "no SIGTERM pending";
      }
      last_ = key + " text=" + k->key.text;
    } else if (auto* p = std::any_cast<PasteMsg>(&m)) {
      paste_ = std::to_string(p->text.size()) + " bytes: " + p->text.substr(0, 30);
    } else if (auto* w = std::any_cast<WindowSizeMsg>(&m)) {
      size_ = std::to_string(w->width) + "x" + std::to_string(w->height);
    } else if (std::any_cast<ResumeMsg>(&m)) {
      status_ = "resumed";
    } else if (auto* da = std::any_cast<PrimaryDeviceAttributesMsg>(&m)) {
      status_ = "da1:";
      for (int a : da->attrs) status_ += " " + std::to_string(a);
    } else if (auto* e = std::any_cast<ExecDoneMsg>(&m)) {
      status_ = "exec: " + e->result;
    }
    return nullptr;
  }
  termui::View View() override {
    termui::View v;
    v.alt_screen = true;
    v.window_title = "child";
    v.content = "ready\nkey: " + last_ + "\nsize: " + size_ + "\npaste: " + paste_ + "\n" + status_;
    v.cursor = Cursor{.x = 2, .y = 4};
    return v;
  }

 private:
  std::string last_, size_, paste_, status_;
};

// Stands for a shell with job control: runs the program in a process group of its own in the
// foreground, and when it stops says so, waits for a key, and lets it go on.
int MiniShell(const std::string& self) {
  signal(SIGTTOU, SIG_IGN);
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    setenv("ORU_TERMUI_CHILD", "program", 1);
    execl(self.c_str(), self.c_str(), "--gtest_filter=TermuiChild.Run", nullptr);
    _exit(127);
  }
  setpgid(child, child);
  tcsetpgrp(STDIN_FILENO, child);
  while (true) {
    int status = 0;
    if (waitpid(child, &status, WUNTRACED) < 0) return 1;
    if (WIFSTOPPED(status)) {
      tcsetpgrp(STDIN_FILENO, getpgrp());
      const char msg[] = "\r\n[stopped]\r\n";
      ssize_t ignored = write(STDOUT_FILENO, msg, sizeof msg - 1);
      char c;
      ignored = read(STDIN_FILENO, &c, 1);
      (void)ignored;
      tcsetpgrp(STDIN_FILENO, child);
      kill(-child, SIGCONT);
      continue;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

TEST(TermuiChild, Run) {
  const char* mode = getenv("ORU_TERMUI_CHILD");
  if (!mode) GTEST_SKIP() << "only as the program of the pty tests";
  if (std::string_view(mode) == "shell")
    _exit(MiniShell(std::filesystem::read_symlink("/proc/self/exe")));
  if (std::string_view(mode) == "devtty") {
    // Keys must come from the terminal even when standard input is something else.
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    close(null_fd);
  }
  ProgramOptions options;
  if (std::string_view(mode) == "host") {
    // As a host with a signal watcher does, before any thread starts.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    options.host_handles_termination = true;
  }
  ChildModel model;
  Program program(model, options);
  auto r = program.Run();
  if (!r) {
    fprintf(stderr, "error: %s\r\n", r.error().Message().c_str());
    _exit(3);
  }
  _exit(0);
}

std::string Self() { return std::filesystem::read_symlink("/proc/self/exe"); }

void StartChild(testkit::PtyTerminal& t, const char* mode = "program") {
  ASSERT_TRUE(
      t.Start({Self(), "--gtest_filter=TermuiChild.Run"}, {std::string("ORU_TERMUI_CHILD=") + mode})
          .has_value());
  ASSERT_TRUE(t.WaitForText("ready"));
}

bool Raw(const termios& t) { return !(t.c_lflag & (ICANON | ECHO | ISIG)); }

void ExpectRestored(testkit::PtyTerminal& t) {
  EXPECT_FALSE(Raw(t.Modes()));
  EXPECT_TRUE(t.Modes().c_lflag & ICANON);
  t.WithScreen([](testkit::VtermScreen& s) {
    EXPECT_FALSE(s.AltScreen());
    EXPECT_TRUE(s.CursorVisible());
  });
  std::string out = t.Output();
  EXPECT_NE(out.rfind("\x1b[?2004l"), std::string::npos);
}

TEST(TtyTest, RawModeKeysResizeAndRestoreOnQuit) {
  testkit::PtyTerminal t(40, 8);
  StartChild(t);
  EXPECT_TRUE(Raw(t.Modes()));
  t.WithScreen([](testkit::VtermScreen& s) {
    EXPECT_TRUE(s.AltScreen());
    EXPECT_EQ(s.Title(), "child");
    EXPECT_EQ(s.CursorRow(), 4);
    EXPECT_EQ(s.CursorCol(), 2);
    EXPECT_EQ(s.Row(2), "size: 40x8");
  });
  struct {
    std::function<void()> send;
    std::string want;
  } keys[] = {
      {[&] { t.TypeChar('c', 4); }, "key: ctrl+c text="},
      {[&] { t.TypeChar('G'); }, "key: g text=G"},
      {[&] { t.TypeKey(VTERM_KEY_UP, 1); }, "key: shift+up text="},
      {[&] { t.TypeKey(VTERM_KEY_ENTER, 2); }, "key: alt+enter text="},
      {[&] { t.TypeKey(VTERM_KEY_ESCAPE); }, "key: esc text="},
      {[&] { t.SendBytes("\x1b[99;5u"); }, "key: ctrl+c text="},
      {[&] { t.SendBytes("\xff"); }, "key: \xef\xbf\xbd text=\xef\xbf\xbd"},
  };
  for (auto& k : keys) {
    t.SendBytes("\x1b[98;1u");  // a kitty "b" between, so that each key changes the screen
    ASSERT_TRUE(t.WaitForText("key: b text=b"));
    k.send();
    EXPECT_TRUE(t.WaitForText(k.want)) << k.want;
  }
  t.Resize(50, 10);
  EXPECT_TRUE(t.WaitForText("size: 50x10"));
  // A query written raw is answered by the terminal, and the answer is decoded.
  t.TypeChar('d');
  EXPECT_TRUE(t.WaitForText("da1: 1 2"));
  t.TypeChar('q');
  int status = t.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectRestored(t);
}

TEST(TtyTest, PastesAreShownNotExecutedNorLost) {
  testkit::PtyTerminal t(60, 8);
  StartChild(t);
  t.WithScreen([](testkit::VtermScreen& s) { s.Paste("\x1b[2J\x1b]2;pwned\x07hi\x1b[31mthere"); });
  EXPECT_TRUE(t.WaitForText("paste: 26 bytes: hithere"));
  t.WithScreen([](testkit::VtermScreen& s) {
    EXPECT_EQ(s.Title(), "child");
    EXPECT_EQ(s.Row(0), "ready");
  });
  std::string big(10 << 20, 'y');
  std::thread writer([&] { t.SendBytes("\x1b[200~" + big + "\x1b[201~"); });
  EXPECT_TRUE(t.WaitForText("paste: 10485760 bytes: yyy", 30s));
  writer.join();
  t.TypeChar('q');
  EXPECT_EQ(WEXITSTATUS(t.Wait()), 0);
}

TEST(TtyTest, RestoredWhenTheProgramThrows) {
  {
    testkit::PtyTerminal t(40, 8);
    StartChild(t);
    t.TypeChar('x');
    int status = t.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_NE(t.Output().find("error: terminal program: update failed"), std::string::npos);
    ExpectRestored(t);
  }
  {
    // An exception nobody catches aborts the process; the terminal is still given back.
    testkit::PtyTerminal t(40, 8);
    StartChild(t);
    t.TypeChar('a');
    int status = t.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_FALSE(Raw(t.Modes()));
    t.WithScreen([](testkit::VtermScreen& s) {
      EXPECT_FALSE(s.AltScreen());
      EXPECT_TRUE(s.CursorVisible());
    });
  }
}

TEST(TtyTest, KeysComeFromDevTtyWhenStdinIsNoTerminal) {
  testkit::PtyTerminal t(40, 8);
  StartChild(t, "devtty");
  EXPECT_TRUE(Raw(t.Modes()));
  t.TypeChar('k');
  EXPECT_TRUE(t.WaitForText("key: k text=k"));
  t.TypeChar('q');
  EXPECT_EQ(WEXITSTATUS(t.Wait()), 0);
  ExpectRestored(t);
}

TEST(TtyTest, RestoredWhenASignalEndsTheProgram) {
  testkit::PtyTerminal t(40, 8);
  StartChild(t);
  kill(t.Pid(), SIGTERM);
  int status = t.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_NE(t.Output().find("error: ended by signal"), std::string::npos);
  ExpectRestored(t);
}

// A host that watches for termination itself gets the signal; the program runs on until told.
TEST(TtyTest, TerminationLeftToTheHost) {
  testkit::PtyTerminal t(40, 8);
  StartChild(t, "host");
  kill(t.Pid(), SIGTERM);
  t.TypeChar('s');
  EXPECT_TRUE(t.WaitForText("host took SIGTERM")) << t.Output();
  t.TypeChar('q');
  int status = t.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectRestored(t);
}

TEST(TtyTest, ExecGivesTheTerminalToAProgramAndTakesItBack) {
  testkit::PtyTerminal t(40, 8);
  StartChild(t);
  t.TypeChar('e');
  ASSERT_TRUE(t.WaitForText("EXEC-RAN"));
  EXPECT_FALSE(Raw(t.Modes()));
  t.WithScreen([](testkit::VtermScreen& s) { EXPECT_FALSE(s.AltScreen()); });
  t.SendBytes("\r");
  EXPECT_TRUE(t.WaitForText("exec: ok"));
  EXPECT_TRUE(Raw(t.Modes()));
  t.WithScreen([](testkit::VtermScreen& s) {
    EXPECT_TRUE(s.AltScreen());
    EXPECT_EQ(s.Row(0), "ready");
  });
  t.TypeChar('q');
  EXPECT_EQ(WEXITSTATUS(t.Wait()), 0);
}

TEST(TtyTest, CtrlZStopsTheProcessAndItComesBack) {
  testkit::PtyTerminal t(40, 8);
  ASSERT_TRUE(
      t.Start({Self(), "--gtest_filter=TermuiChild.Run"}, {"ORU_TERMUI_CHILD=shell"}).has_value());
  ASSERT_TRUE(t.WaitForText("ready"));
  t.TypeChar('z', 4);
  ASSERT_TRUE(t.WaitForText("[stopped]"));
  EXPECT_FALSE(Raw(t.Modes()));
  t.WithScreen([](testkit::VtermScreen& s) { EXPECT_FALSE(s.AltScreen()); });
  t.SendBytes("\r");  // the terminal is cooked again: a line
  EXPECT_TRUE(t.WaitForText("resumed"));
  EXPECT_TRUE(Raw(t.Modes()));
  t.WithScreen([](testkit::VtermScreen& s) { EXPECT_TRUE(s.AltScreen()); });
  t.TypeChar('q');
  EXPECT_EQ(WEXITSTATUS(t.Wait()), 0);
  ExpectRestored(t);
}

}  // namespace
}  // namespace oru::platform::termui
