// How the built oru's terminal UI ends, stops and comes back on a real pty: interrupting and
// quitting during a turn, the resume hint and `oru -s`, ctrl+z, and the start mode flag.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "store/database/sqlite.h"
#include "tui_fixture.h"

namespace oru::e2e {
namespace {

using namespace std::chrono_literals;
using testkit::ChatReply;

constexpr std::string_view kHint = "Resume with: oru -s ";

// The session the exit banner names, or "".
std::string HintedSession(const std::string& out) {
  const size_t at = out.rfind(kHint);
  if (at == std::string::npos) return "";
  const size_t from = at + kHint.size();
  return out.substr(from, out.find_first_of("\r\n \x1b", from) - from);
}

// The types of a session's events, in order, as the program stored them.
std::vector<std::string> EventTypes(const OruHome& home, const std::string& session) {
  std::vector<std::string> types;
  auto db = store::database::Conn::Open((home.Data() / "oru.db").string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(db) << db.error().Message();
  if (!db) return types;
  auto read = (*db)->Query(base::Context::Background(),
                           "SELECT type FROM events WHERE session_id = ? ORDER BY seq", {session},
                           [&](const store::database::Row& row) -> base::Result<void> {
                             types.push_back(row.Text(0));
                             return base::Ok();
                           });
  EXPECT_TRUE(read) << read.error().Message();
  return types;
}

// The event types of the session the exit banner names.
std::vector<std::string> HintedSessionEvents(const OruHome& home, testkit::PtyTerminal& term) {
  const std::string session = HintedSession(term.Output());
  EXPECT_FALSE(session.empty()) << term.Output();
  return session.empty() ? std::vector<std::string>{} : EventTypes(home, session);
}

// The last event that ended a turn, or "".
std::string LastTurnEnd(const std::vector<std::string>& types) {
  for (auto it = types.rbegin(); it != types.rend(); ++it) {
    if (*it == "turn_completed" || *it == "turn_failed" || *it == "turn_paused" ||
        *it == "turn_aborted") {
      return *it;
    }
  }
  return "";
}

std::string Joined(const std::vector<std::string>& types) {
  std::string out;
  for (const auto& t : types) out += t + " ";
  return out;
}

// The one child process of pid, or -1.
pid_t OnlyChild(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = -1;
  if (!(in >> child)) return -1;
  pid_t more;
  return in >> more ? -1 : child;
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', ...), or '?'.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

bool Raw(const termios& t) { return !(t.c_lflag & (ICANON | ECHO | ISIG)); }

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

using TuiLifecycle = TerminalUI;

// ctrl+c in a turn whose answer stalls aborts it: the screen and the session log say so, and
// the next ctrl+c within the double-press window quits with 0, also before the abort has
// landed.
TEST_F(TuiLifecycle, InterruptAbortsTheTurnAndASecondPressQuits) {
  for (bool wait_for_abort : {true, false}) {
    SCOPED_TRACE(wait_for_abort ? "abort shown, then the second press" : "two presses at once");
    StartFake();
    fake_->Reply(ChatReply().Text("partial answer").Stall());
    auto term = Open(100, 30);
    Submit(*term, "a long job");
    ASSERT_TRUE(term->WaitForText("partial answer", 20s)) << Screen(*term);
    term->TypeChar('c', VTERM_MOD_CTRL);
    if (wait_for_abort) {
      ASSERT_TRUE(term->WaitForText("× Cancelled", 20s)) << Screen(*term);
      EXPECT_NE(Screen(*term).find("aborted"), std::string::npos) << Screen(*term);
    }
    term->TypeChar('c', VTERM_MOD_CTRL);
    const int status = term->Wait(20s);
    ASSERT_NE(status, -1) << "the second ctrl+c did not quit\n" << Screen(*term);
    EXPECT_EQ(ExitCode(status), 0) << status;
    const auto types = HintedSessionEvents(home_, *term);
    EXPECT_EQ(LastTurnEnd(types), "turn_aborted") << Joined(types);
    EXPECT_EQ(std::count(types.begin(), types.end(), "turn_paused"), 0) << Joined(types);
  }
}

// Leaving during a turn pauses the turn once and ends the program: by the quit command, by the
// quit key (which interrupts unless a menu is open) and by a termination signal.
TEST_F(TuiLifecycle, QuitOrTerminationDuringATurnPausesItOnce) {
  enum class How { kQuitCommand, kCtrlDOnAMenu, kSigterm, kSighup };
  const struct {
    How how;
    const char* name;
  } cases[] = {{How::kQuitCommand, "/quit"},
               {How::kCtrlDOnAMenu, "ctrl+d on the model menu"},
               {How::kSigterm, "SIGTERM"},
               {How::kSighup, "SIGHUP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartFake();
    fake_->Reply(ChatReply().Text("working on it").Stall());
    auto term = Open(100, 30);
    Submit(*term, "a long job");
    ASSERT_TRUE(term->WaitForText("working on it", 20s)) << Screen(*term);
    switch (c.how) {
      case How::kQuitCommand: Submit(*term, "/quit"); break;
      case How::kCtrlDOnAMenu:
        Submit(*term, "/model");
        ASSERT_TRUE(term->WaitForText("[fake] · default", 20s)) << Screen(*term);
        term->TypeChar('d', VTERM_MOD_CTRL);
        break;
      case How::kSigterm: ASSERT_EQ(::kill(term->Pid(), SIGTERM), 0); break;
      case How::kSighup: ASSERT_EQ(::kill(term->Pid(), SIGHUP), 0); break;
    }
    // The pause is waited for at most 5 s; the deadline leaves room for a loaded machine.
    const int status = term->Wait(30s);
    ASSERT_NE(status, -1) << "the program did not end\n" << Screen(*term);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    if (c.how != How::kSigterm && c.how != How::kSighup) {
      EXPECT_EQ(ExitCode(status), 0);
    }
    const auto types = HintedSessionEvents(home_, *term);
    EXPECT_EQ(LastTurnEnd(types), "turn_paused") << Joined(types);
    EXPECT_EQ(std::count(types.begin(), types.end(), "turn_paused"), 1) << Joined(types);
  }
}

// After quitting, the hint stands on the normal screen; `oru -s` with its id on a new terminal
// shows the earlier conversation without asking the model again.
TEST_F(TuiLifecycle, ResumeHintOnTheNormalScreenAndResumingShowsTheTranscript) {
  fake_->Reply(ChatReply().Text("The lighthouse keeps its light.").Finish("stop"));
  auto term = Open(100, 30);
  Submit(*term, "tell me about the lighthouse");
  ASSERT_TRUE(term->WaitForText("The lighthouse keeps its light.", 20s)) << Screen(*term);
  Quit(*term);
  std::string session;
  term->WithScreen([&](testkit::VtermScreen& s) {
    EXPECT_FALSE(s.AltScreen());
    session = HintedSession(s.Text());
  });
  ASSERT_TRUE(session.starts_with("ses_")) << Screen(*term);

  auto again = Shell(100, 30, "exec " + OruCommand({"-s", session}));
  ASSERT_TRUE(again->WaitForText("The lighthouse keeps its light.", 20s)) << Screen(*again);
  EXPECT_NE(Screen(*again).find("tell me about the lighthouse"), std::string::npos)
      << Screen(*again);
  Quit(*again);
  EXPECT_EQ(HintedSession(again->Output()), session);
  EXPECT_EQ(fake_->ChatRequests().size(), 1u);
}

TEST_F(TuiLifecycle, ModeTuiOpensTheTerminalUI) {
  auto term = Shell(100, 30, "exec " + OruCommand({"--mode", "tui"}));
  ASSERT_TRUE(term->WaitForText("What do you want to build?", 20s)) << term->Output();
  term->WithScreen([](testkit::VtermScreen& s) { EXPECT_TRUE(s.AltScreen()); });
  Quit(*term);
}

// ctrl+z under a shell with job control stops oru with the terminal given back; when the shell
// lets it go on, oru takes the terminal again and draws its screen anew.
TEST_F(TuiLifecycle, CtrlZStopsWithTheTerminalRestoredAndContinueRedraws) {
  auto term = Shell(100, 30, "set -m; " + OruCommand({}) + "; echo '[stopped]'; read x; fg");
  ASSERT_TRUE(term->WaitForText("What do you want to build?", 20s)) << term->Output();
  const pid_t oru = OnlyChild(term->Pid());
  ASSERT_GT(oru, 0);
  ASSERT_TRUE(Raw(term->Modes()));
  term->TypeChar('z', VTERM_MOD_CTRL);
  ASSERT_TRUE(term->WaitForText("[stopped]", 20s)) << Screen(*term);
  EXPECT_EQ(ProcessState(oru), 'T');
  EXPECT_FALSE(Raw(term->Modes()));
  EXPECT_TRUE(term->Modes().c_lflag & ICANON);
  term->WithScreen([](testkit::VtermScreen& s) { EXPECT_FALSE(s.AltScreen()); });

  const size_t before = term->Output().size();
  term->SendBytes("\r");  // a line for the shell's read: it continues oru
  ASSERT_TRUE(term->WaitFor(
      [](testkit::VtermScreen& s) {
        return s.AltScreen() && s.Text().find("What do you want to build?") != std::string::npos;
      },
      20s))
      << Screen(*term);
  EXPECT_NE(term->Output().find("What do you want to build?", before), std::string::npos)
      << "the screen was not drawn again";
  EXPECT_NE(ProcessState(oru), 'T');
  EXPECT_TRUE(Raw(term->Modes()));
  term->SendBytes("still here");
  EXPECT_TRUE(term->WaitForText("still here", 20s)) << Screen(*term);
  term->TypeChar('c', VTERM_MOD_CTRL);  // empties the composer
  Quit(*term);
}

}  // namespace
}  // namespace oru::e2e
