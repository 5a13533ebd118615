// `oru --run` on a real pty: the terminal's interrupt character reaches oru as the foreground
// process group, and a background job of the turn does not outlive it.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "oru_process.h"
#include "testkit/pty_terminal.h"

namespace oru::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::ChatReply;

constexpr char kNotice[] =
    "Received interrupt, shutting down gracefully... (Press again to force quit)";

// A process found by its command line, with the process group it ran in.
struct Found {
  pid_t pid = 0;
  pid_t pgid = 0;
};

std::optional<Found> FindByCommandLine(const std::string& needle) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read through the stream, not its buffer: a process that ends meanwhile fails the read
    // (ESRCH), which the buffer would throw.
    std::ifstream cmdline(e.path() / "cmdline");
    std::string text;
    for (std::string arg; std::getline(cmdline, arg, '\0');) text += arg + ' ';
    if (text.find(needle) == std::string::npos) continue;
    pid_t pid = std::stoi(name);
    pid_t pgid = ::getpgid(pid);
    if (pgid > 0) return Found{pid, pgid};
  }
  return std::nullopt;
}

// Whether any process other than a zombie still runs in the group.
bool GroupAlive(pid_t pgid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != 'Z') return true;
  }
  return false;
}

class HeadlessPty : public OruTest {
 protected:
  std::unique_ptr<testkit::PtyTerminal> Start(const std::string& prompt) {
    std::vector<std::string> env = {"TERM=xterm-256color"};
    for (const auto& [key, value] : home_.Env()) env.push_back(key + "=" + value);
    auto term = std::make_unique<testkit::PtyTerminal>(120, 40);
    auto started = term->Start({"/bin/sh", "-c",
                                fmt::format("cd '{}' && exec '{}' --run '{}'",
                                            home_.Work().string(), OruBinary(), prompt)},
                               env);
    EXPECT_TRUE(started) << started.error().Message();
    return term;
  }
  // The byte the pty turns into SIGINT for its foreground process group.
  static void Interrupt(testkit::PtyTerminal& term) {
    term.SendBytes(std::string(1, static_cast<char>(term.Modes().c_cc[VINTR])));
  }
  static int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -status; }
};

// The turn starts a background job and then streams slowly; one or two interrupts end oru with
// 130, and no process of the job's group remains.
TEST_F(HeadlessPty, InterruptEndsTheTurnAndItsBackgroundJob) {
  for (bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "two interrupts" : "one interrupt");
    StartFake();
    // The job is known by a sleep length no other process uses; the shell stays its leader.
    const std::string sleeper = fmt::format("sleep 60.{}{}", ::getpid(), twice ? 2 : 1);
    fake_->Reply(
        ChatReply()
            .ToolCall(
                0, "call_1", "bash",
                fmt::format(R"({{"command":"{}; echo woke","run_in_background":true}})", sleeper))
            .Finish("tool_calls"));
    fake_->Reply(ChatReply().Text("Started").Pause(100ms).Text(" the sleeper,").Stall());
    auto term = Start("start a sleeper");
    ASSERT_TRUE(term->WaitForText("the sleeper,", 20s)) << term->Output();
    auto job = FindByCommandLine(sleeper);
    ASSERT_TRUE(job) << "no process runs " << sleeper;
    ASSERT_NE(job->pgid, ::getpgid(term->Pid())) << "the job shares oru's process group";
    ASSERT_TRUE(GroupAlive(job->pgid));

    // The second interrupt must find the graceful shutdown still under way: the database it
    // writes the turn's end to stays held until oru has ended.
    sqlite3* held = nullptr;
    if (twice) {
      ASSERT_EQ(sqlite3_open_v2((home_.Data() / "oru.db").c_str(), &held, SQLITE_OPEN_READWRITE,
                                nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(held, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(held);
    }
    struct Release {
      sqlite3* db;
      ~Release() { sqlite3_close_v2(db); }  // rolls the open transaction back
    } release{held};
    Interrupt(*term);
    ASSERT_TRUE(term->WaitForText("Press again", 20s)) << term->Output();
    if (twice) Interrupt(*term);
    int status = term->Wait(20s);
    ASSERT_NE(status, -1) << term->Output();
    EXPECT_EQ(ExitCode(status), 130) << term->Output();
    const std::string out = term->Output();
    EXPECT_THAT(out, HasSubstr(kNotice));
    if (twice) {
      EXPECT_THAT(out, HasSubstr("Forced exit."));
    } else {
      EXPECT_THAT(out, Not(HasSubstr("Forced exit.")));
    }
    EXPECT_THAT(out, Not(HasSubstr("[Turn Completed]")));
    EXPECT_FALSE(GroupAlive(job->pgid)) << "a process of the job's group outlived oru";
    EXPECT_FALSE(FindByCommandLine(sleeper)) << sleeper << " outlived oru";
    if (auto left = FindByCommandLine(sleeper)) ::kill(-left->pgid, SIGKILL);
  }
}

}  // namespace
}  // namespace oru::e2e
