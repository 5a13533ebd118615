/*
 * Checks shell runs from the bottom up: the function that turns output into queued events, the
 * model that shows those events as a timeline block, and a program that quits while a run is
 * blocked. The fake services let a test decide what a command prints and how it ends. Events pass
 * through a channel of fixed depth and reach the model as stream messages; Drive feeds them back
 * one at a time until the closing messages arrive.
 */
#include "ui/tui/shell.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/process.h"

#include "testkit/temp_dir.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;
using testing::Of;
using testing::Run;
using namespace std::chrono_literals;
namespace tu = platform::termui;

// Hands the run to the test's lambda with just the stdout writer. The lambda must be set first, as
// calling an empty std::function throws.
class FakeShell : public ShellExecutionService {
 public:
  std::function<base::Result<void>(const ShellWriter&)> body;
  base::Result<void> ExecuteShell(const base::Context&, const std::string&, const ShellWriter& out,
                                  const ShellWriter&) override {
    return body(out);
  }
};

// Settings that record shell runs but run none.
class RecordingSettings : public SettingsService, public ShellContextService {
 public:
  base::Result<SettingsSnapshot> Snapshot(const base::Context&) override {
    return SettingsSnapshot{};
  }
  base::Result<void> RecordShellContext(const base::Context&, const st::SessionID&,
                                        const std::string& command,
                                        const std::string& output) override {
    recorded.emplace_back(command, output);
    if (fail) return base::Error::New("store is closed");
    return base::Ok();
  }
  std::vector<std::pair<std::string, std::string>> recorded;
  bool fail = false;
};

// Settings that also run commands, as the facade does: bash -c in a folder.
class ShellSettings : public RecordingSettings, public ShellExecutionService {
 public:
  std::string dir;
  base::Result<void> ExecuteShell(const base::Context& ctx, const std::string& command,
                                  const ShellWriter& out, const ShellWriter& err) override {
    base::ProcessSpec spec;
    // The command stays one argument, so bash itself reads the semicolons and redirections in it.
    spec.argv = {"/bin/bash", "-c", command};
    spec.dir = dir;
    spec.stdout_cap = 0;
    spec.stderr_cap = 0;
    spec.on_stdout = out;
    spec.on_stderr = err;
    auto run = base::RunProcess(ctx, spec);
    // Two failures are told apart: no process result at all, and a process that ran but ended
    // badly, as "exit 3" does with its "exit status 3".
    if (!run) return run.error();
    if (auto e = run->ExitError()) return *e;
    return base::Ok();
  }
};

// Drains the run's queue through the update loop; returns the messages of the last step.
std::vector<Msg> Drive(ModelFixture& f, Cmd first) {
  auto msgs = Run(first);
  // The bound turns a run that streams without end into a test failure.
  for (int guard = 0; guard < 100000; ++guard) {
    auto streams = Of<ShellCommandStreamMsg>(msgs);
    if (streams.empty()) return msgs;
    // Just the first stream message goes back in, and the command that Update returns yields the
    // messages of the next step. Other messages that came along with a stream message are dropped.
    msgs = Run(f.m->Update(streams.front()));
  }
  ADD_FAILURE() << "the run never finished";
  return msgs;
}

TEST(ShellRunTest, ExecuteStreamsEverythingAndCapsTheFinalOutput) {
  FakeShell shell;
  const std::string piece(64 * 1024, 'x');
  shell.body = [&](const ShellWriter& out) -> base::Result<void> {
    for (int i = 0; i < 32; ++i) out(piece);  // 2 MiB
    return base::Ok();
  };
  auto queue = std::make_shared<base::Channel<ShellCommandEvent>>(kShellQueueDepth);
  // The run sends from its own thread because the queue is bounded and this thread is the one that
  // empties it.
  std::thread t([&] { ExecuteShellCommand(base::Context::Background(), &shell, "big", queue); });
  size_t streamed = 0;
  ShellCommandEvent last;
  // Receive comes back empty once the queue is closed and drained, so the loop depends on the run
  // closing it after the done event.
  while (auto ev = queue->Receive()) {
    streamed += ev->chunk.size();
    if (ev->done) last = *ev;
  }
  t.join();
  // 32 pieces of 65,536 bytes make 2,097,152, all streamed, while the final event keeps the first
  // 1,048,576 and adds the truncation marker.
  EXPECT_EQ(streamed, 2u << 20);
  ASSERT_TRUE(last.done);
  EXPECT_FALSE(last.err);
  EXPECT_EQ(last.output, std::string(1 << 20, 'x') + std::string(kShellTruncated));

  // Without a service the error shows as output and ends the run.
  auto q2 = std::make_shared<base::Channel<ShellCommandEvent>>(kShellQueueDepth);
  ExecuteShellCommand(base::Context::Background(), nullptr, "ls", q2);
  auto chunk = q2->Receive();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk, "\nshell execution service is unavailable");
  auto fin = q2->Receive();
  ASSERT_TRUE(fin && fin->done && fin->err);
  EXPECT_FALSE(q2->Receive());  // closed
}

TEST(ShellRunTest, ShellRunsThroughTheSettingsServiceAndRecords) {
  testkit::TempDir dir;
  ModelFixture f;
  ShellSettings settings;
  settings.dir = dir.Path().string();
  f.m->settings = &settings;
  for (char c : std::string_view("!pwd; echo out; echo err >&2")) f.Type(std::string(1, c));
  auto msgs = Drive(f, [&] {
    // Key returns messages, but Drive starts from a command, so the first message is wrapped in
    // one.
    auto sent = f.Key("enter");
    return Cmd([sent]() -> Msg { return sent.empty() ? Msg{} : sent.front(); });
  }());
  const auto& b = f.m->timeline.blocks.back();
  EXPECT_EQ(b.type, "tool");
  EXPECT_TRUE(b.id.starts_with("shell-"));
  EXPECT_EQ(b.tool_name, "bash");
  EXPECT_EQ(b.title, "$ pwd; echo out; echo err >&2");
  EXPECT_NE(b.content.find(dir.Path().string()), std::string::npos) << b.content;
  EXPECT_NE(b.content.find("out"), std::string::npos);
  EXPECT_NE(b.content.find("err"), std::string::npos);
  EXPECT_FALSE(b.streaming || b.pending || b.is_error);
  EXPECT_GE(b.duration_ms, 0);
  EXPECT_EQ(f.m->composer.input, "");
  ASSERT_EQ(Of<ShellContextMsg>(msgs).size(), 1u);
  ASSERT_EQ(settings.recorded.size(), 1u);
  EXPECT_TRUE(settings.recorded[0].second.ends_with("err\n"));  // untrimmed

  // A recording failure is shown wrapped.
  settings.fail = true;
  msgs = Drive(f, f.m->StartShellCommand("true", false));
  EXPECT_EQ(f.m->timeline.blocks.back().content, "(no output)");
  // Drive hands back the closing messages unapplied; the model must see them before it can show
  // the recording error.
  for (const auto& m : msgs) f.m->Update(m);
  ASSERT_TRUE(f.m->last_error);
  EXPECT_EQ(f.m->last_error->Message(), "record shell output in session context: store is closed");
}

TEST(ShellRunTest, PrivateAndFailingRuns) {
  ModelFixture f;
  ShellSettings settings;
  f.m->settings = &settings;
  // The true argument keeps the run out of the model context: the title says so, and nothing is
  // passed to RecordShellContext.
  auto msgs = Drive(f, f.m->StartShellCommand("echo oops; exit 3", true));
  const auto& b = f.m->timeline.blocks.back();
  EXPECT_EQ(b.title, "$ echo oops; exit 3 · excluded from model context");
  EXPECT_TRUE(b.is_error);
  // The blank line comes from two breaks: the one echo prints after "oops" and the one put in
  // front of the error text.
  EXPECT_EQ(b.content, "oops\n\nexit status 3");
  ASSERT_TRUE(f.m->last_error);
  EXPECT_TRUE(Of<ShellContextMsg>(msgs).empty());
  EXPECT_TRUE(settings.recorded.empty());

  // Settings that run nothing: the run says so, and nothing runs on the host.
  RecordingSettings no_shell;
  f.m->settings = &no_shell;
  Drive(f, f.m->StartShellCommand("touch should-not-exist", false));
  EXPECT_FALSE(std::filesystem::exists("should-not-exist"));
  EXPECT_EQ(f.m->timeline.blocks.back().content, "shell execution service is unavailable");
  EXPECT_TRUE(f.m->timeline.blocks.back().is_error);
}

// A command that runs until its context ends, then until the test lets it finish. Held by the
// run, so a run that escapes the test still finds it.
class BlockingShell : public ShellExecutionService {
 public:
  base::Result<void> ExecuteShell(const base::Context& ctx, const std::string&,
                                  const ShellWriter& out, const ShellWriter&) override {
    out("partial");
    started.Send(1);
    ctx.Wait();
    (void)release.Receive();
    // Set after the release, so it proves that the call ran to its end and was not just cancelled.
    finished = true;
    return *ctx.Err();
  }
  // Room for one value lets either side send without the other already waiting.
  base::Channel<int> started{1}, release{1};
  std::atomic<bool> finished{false};
};

class ShellOnlyModel : public tu::Model {
 public:
  Cmd start;
  Cmd Init() override { return start; }
  Cmd Update(const Msg&) override { return nullptr; }
  tu::View View() override { return {}; }
};

class NullWriter : public tu::Writer {
 public:
  base::Result<size_t> Write(std::string_view b) override { return b.size(); }
};

// Quitting while a command runs: the end of the program's context ends the run, and the
// program's drain waits for it, so nothing of it runs once the caller tears down.
TEST(ShellRunTest, ARunStillUnderWayEndsWithTheProgram) {
  auto shell = std::make_shared<BlockingShell>();
  auto [ctx, end_run] = base::WithCancel(base::Context::Background());
  ShellOnlyModel model;
  model.start = RunShellCommand(ctx, shell, "sleep 100", "shell-1", false);
  int keys[2];
  // The write end stays open and unused, so the program's input shows neither a key nor an end of
  // file while it runs.
  ASSERT_EQ(pipe2(keys, O_CLOEXEC), 0);
  tu::ProgramOptions o;
  o.input_fd = keys[0];
  o.output = std::make_shared<NullWriter>();
  o.width = 20;
  o.height = 3;
  o.no_terminal = true;
  tu::Program program(model, o);
  std::thread runner([&] { EXPECT_TRUE(program.Run()); });
  ASSERT_TRUE(shell->started.ReceiveFor(5s));
  program.Quit();
  runner.join();
  end_run();
  // The context has ended, yet the shell still waits for its release, so a drain with no waiting
  // time has to report an unfinished command.
  EXPECT_FALSE(program.Drain(0ms)) << "the run is not one of the program's commands";
  shell->release.Send(1);
  EXPECT_TRUE(program.Drain(5s));
  EXPECT_TRUE(shell->finished);
  close(keys[0]);
  close(keys[1]);
}

TEST(ShellRunTest, LiveOutputIsCutAndAMissingBlockComesBack) {
  ModelFixture f;
  auto queue = std::make_shared<base::Channel<ShellCommandEvent>>(kShellQueueDepth);
  ShellCommandStreamMsg m{"shell-7", "yes", false, queue, {}};
  // 4,499 ASCII bytes then a three-byte character across byte 4,500.
  m.event.chunk = std::string(4499, 'a') + "\xE2\x82\xAC" + std::string(70000 - 4502, 'b');
  // No block with this id is left, so Update has to build one from the message's id and command.
  f.m->timeline.Clear();
  f.m->Update(m);
  const auto& b = f.m->timeline.blocks.back();
  EXPECT_EQ(b.id, "shell-7");
  EXPECT_EQ(b.title, "$ yes");
  EXPECT_TRUE(b.streaming && b.pending);
  const std::string marker = "… earlier live output omitted …\n";
  ASSERT_TRUE(b.content.starts_with(marker));
  // The marker takes 36 bytes, which leaves 65,500 of the 65,536 for the tail. Counting from 0,
  // that tail would start at byte 4,500, inside the character at 4,499 to 4,501, so the rest of
  // the character goes as well and 65,498 bytes remain.
  EXPECT_EQ(b.content.substr(marker.size()), std::string(70000 - 4502, 'b'));
  EXPECT_LE(b.content.size(), 65536u);
  queue->Close();
}

}  // namespace
}  // namespace oru::ui::tui
