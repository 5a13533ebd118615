// The terminal UI on a real pty with a libvterm screen on the other side, driving the real
// runtime and session store against the fake OpenAI-compatible service. The test binary runs
// itself as the child: TuiPty.Child is the program under test and does nothing when the child
// variable is unset.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm_keycodes.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "agent/runtime/cycle_factories.h"
#include "agent/runtime/cycle_test_util.h"
#include "agent/runtime/event_bus.h"
#include "agent/runtime/runtime.h"
#include "base/json_decode.h"
#include "base/process.h"
#include "model/provider/openai/provider.h"
#include "ports/ask_ports.h"
#include "ports/context_adapter.h"
#include "ports/session_adapter.h"
#include "store/session/test_util.h"
#include "testkit/env_guard.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/pty_terminal.h"
#include "testkit/temp_dir.h"
#include "tools/ask/ask.h"
#include "ui/tui/app.h"

namespace oru::ui::tui {
namespace {

using namespace std::chrono_literals;
namespace rt = agent::runtime;
namespace rtt = agent::runtime::testing;
using testkit::ChatReply;

constexpr const char* kChildVar = "ORU_TUI_PTY_CHILD";
constexpr const char* kURLVar = "ORU_TUI_PTY_URL";
constexpr const char* kDataVar = "ORU_TUI_PTY_DATA";
constexpr const char* kStdinNullVar = "ORU_TUI_PTY_STDIN_NULL";
constexpr const char* kOneShotVar = "ORU_TUI_ONESHOT_CHILD";
constexpr const char* kStdoutFileVar = "ORU_TUI_PTY_STDOUT_FILE";
// A marker file: the desktop helper's restart never ends, and the file shows it began.
constexpr const char* kStuckHelperVar = "ORU_TUI_PTY_STUCK_HELPER";

// Browser services whose helper restart blocks until the run ends.
class StuckHelper final : public BrowserMenuServices {
 public:
  explicit StuckHelper(std::string marker) : marker_(std::move(marker)) {}
  base::Result<std::string> ComputerRestartHelper(const base::Context& ctx) override {
    std::ofstream(marker_) << "restarting";
    ctx.WaitFor(std::chrono::hours(1));
    return base::Error::New("helper restart abandoned");
  }
  base::Result<std::string> BrowserStatusText(const base::Context&) override { return ""; }
  base::Result<std::string> BrowserTabsText(const base::Context&) override { return ""; }
  base::Result<std::string> BrowserPairingText(const base::Context&) override { return ""; }
  base::Result<std::string> BrowserRegeneratePairing(const base::Context&) override { return ""; }
  base::Result<std::string> ComputerStatusText(const base::Context&) override { return ""; }
  bool BrowserEnabled() override { return false; }
  platform::browser::Config BrowserConfig() override { return {}; }
  platform::computer::Config ComputerConfig() override { return {}; }

 private:
  std::string marker_;
};

class FakeCatalog : public rt::ModelCatalog {
 public:
  base::Result<st::Model> DefaultModel(const base::Context&) override { return Model(); }
  base::Result<st::Model> ResolveModel(const base::Context&, const st::ModelRef&) override {
    return Model();
  }
  static st::Model Model() {
    st::Model m;
    m.ref = {st::ProviderID("fake"), st::ModelID("gpt-test")};
    m.protocol_id = st::ProtocolID("openai-chat-completions");
    m.context_window = 128000;
    m.max_output = 4096;
    return m;
  }
};

// The signals the program's watcher takes: an interrupt typed once the terminal is back in
// its own modes (a second ctrl+c after the first one quit) must not kill the child before its
// resume hint.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// As in the program, the child blocks them before any thread of the process exists, so no
// thread takes them with the default action.
const bool kChildBlocksTermination = [] {
  if (std::getenv(kDataVar) != nullptr) {
    sigset_t term = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
  }
  return true;
}();

// A tool that changes things, with one text argument, answering with a fixed text.
void AddChangingTool(rtt::MapResolver& tools, const char* name, const char* param,
                     const st::RiskLevel& risk, const char* answer,
                     const st::ToolConcurrencyPolicy& concurrency = {}) {
  st::ToolDefinition def;
  def.id = st::ToolID(name);
  def.name = name;
  def.description = name;
  def.parameters = base::RawJson::Unchecked(
      fmt::format(R"({{"type":"object","properties":{{"{}":{{"type":"string"}}}}}})", param));
  def.effect = st::kToolEffectNonIdempotentWrite;
  def.risk = risk;
  if (!concurrency.String().empty()) def.concurrency = concurrency;
  tools.Add(std::make_shared<rtt::FuncTool>(
      def, [answer](const base::Context&, const st::ToolRequest&) -> base::Result<st::ToolResult> {
        return rtt::TextResult(answer);
      }));
}

// The program under test: a runtime over a fresh store and the fake, and the terminal UI on
// this process's terminal.
int RunChild() {
  // An interrupt or termination ends the run context, as the composition root's signal watcher
  // does; they are blocked since before the first thread (above).
  sigset_t term = TerminationSignals();
  auto [root, cancel_root] = base::WithCancel(base::Context::Background());
  std::thread([term, cancel_root] {
    int sig = 0;
    sigwait(&term, &sig);
    cancel_root();
  }).detach();
  // Log records go to a file in the real program, never onto the screen.
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
  // Keys then come from the terminal device.
  if (null_fd >= 0 && std::getenv(kStdinNullVar)) dup2(null_fd, STDIN_FILENO);
  if (const char* out = std::getenv(kStdoutFileVar)) {
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) dup2(fd, STDOUT_FILENO);
  }
  auto store = store::session::testing::OpenStore(std::getenv(kDataVar));
  if (!store.manager) return 3;
  auto adapter = std::make_shared<ports::SessionAdapter>(store.manager);
  auto tools = std::make_shared<rtt::MapResolver>();
  // A shell tool: a command that changes things asks the user first.
  AddChangingTool(*tools, "Bash", "command", st::kRiskHigh, "shell ran fine");
  // A file tool: its path lets the user allow that one file; a rule sends it for consent.
  AddChangingTool(*tools, "Write", "file_path", st::kRiskHigh, "file written",
                  st::kConcurrencyResourceLocked);
  tools::ToolContext tctx;
  tctx.ask = std::make_shared<ports::AskPorts>(adapter);
  tools->Add(tools::ask::NewTool(tctx));
  model::provider::openai::ProviderOptions po;
  po.id = st::ProviderID("fake");
  po.name = "fake";
  po.api_key = "k";
  po.endpoint = std::getenv(kURLVar);
  std::shared_ptr<st::Provider> provider(model::provider::openai::NewProvider(po));
  rt::EventBus bus;
  rt::RuntimeDependencies d;
  d.sessions = adapter;
  d.checkpoints = adapter;
  d.context = std::make_shared<ports::ContextAdapter>(
      adapter, agent::context::BudgetCalculator(4000, 6000, 6000, 2000));
  d.capabilities = std::make_shared<rtt::FixedCapabilities>(tools);
  d.providers = std::make_shared<rtt::OneProvider>(provider);
  d.models = std::make_shared<FakeCatalog>();
  d.tools = tools;
  d.transient = bus.AsTransientBus();
  rt::ToolRunnerExtras extras;
  foundation::config::ApprovalRule ask_for_writes;
  ask_for_writes.name = "ask-for-writes";
  ask_for_writes.match.tools = {"Write"};
  ask_for_writes.action = "ask";
  extras.rules.push_back(ask_for_writes);
  d.loop = rt::CycleLoopFactories(nullptr, std::move(extras));
  rt::Runtime runtime(std::move(d));
  auto bg = base::Context::Background();
  auto session = store.manager->CreateSession(bg, "pty").value()->ID();
  struct RuntimeApp : AppServices {
    explicit RuntimeApp(rt::Runtime& r) : r(r) {}
    st::CommandService& Commands() override { return r.Commands(); }
    st::QueryService& Queries() override { return r.Queries(); }
    st::EventSubscriber& Events() override { return r.Events(); }
    std::string TempDir() override { return ""; }
    st::CodeGraphStatus CodeGraphStatus() override { return {}; }
    rt::Runtime& r;
  } app(runtime);
  StartOptions options;
  options.session = session;
  std::unique_ptr<StuckHelper> stuck;
  if (const char* marker = std::getenv(kStuckHelperVar)) {
    stuck = std::make_unique<StuckHelper>(marker);
    options.browser = stuck.get();
  }
  auto result = StartTUI(root, app, options);
  (void)runtime.Close();
  return result ? 0 : 5;
}

// Without any terminal: the transcript is printed once.
TEST(TuiPty, OneShotChild) {
  if (!std::getenv(kOneShotVar)) GTEST_SKIP() << "runs only as the child of TuiPty tests";
  st::RuntimeProjection p;
  p.session_id = st::SessionID("ses_oneshot");
  auto model = NewUIModelWithSettings(nullptr, nullptr, nullptr, nullptr, p);
  TimelineBlock b;
  b.type = std::string(block::kSystem);
  b.content = "one-shot transcript line";
  model->timeline.AppendBlock(b);
  std::_Exit(tui::Run(base::Context::Background(), std::move(model)) ? 0 : 5);
}

TEST(TuiPty, Child) {
  if (!std::getenv(kChildVar)) GTEST_SKIP() << "runs only as the child of TuiPty tests";
  std::_Exit(RunChild());
}

std::string ScreenText(testkit::PtyTerminal& term) {
  std::string text;
  term.WithScreen([&](testkit::VtermScreen& s) { text = s.Text(); });
  return text;
}

class TuiPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = testkit::FakeOpenAIChat::Start().value();
    data_ = (dir_.Path() / "data").string();
  }

  void Start(testkit::PtyTerminal& term, std::vector<std::string> env = {}) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    env.insert(env.end(),
               {std::string(kChildVar) + "=1", std::string(kURLVar) + "=" + fake_->BaseURL(),
                std::string(kDataVar) + "=" + data_, "TERM=xterm-256color"});
    ASSERT_TRUE(term.Start({self, "--gtest_filter=TuiPty.Child"}, env).has_value());
    ASSERT_TRUE(term.WaitForText("What do you want to build?")) << term.Output();
  }

  void TypeLine(testkit::PtyTerminal& term, std::string_view text) {
    term.SendBytes(text);
    term.TypeKey(VTERM_KEY_ENTER);
  }

  testkit::EnvGuard env_;
  testkit::TempDir dir_{"oru-tui-pty-"};
  std::unique_ptr<testkit::FakeOpenAIChat> fake_;
  std::string data_;
};

TEST_F(TuiPtyTest, AnswerStreamsThenInterruptAbortsAndASecondQuits) {
  fake_->Reply(ChatReply()
                   .Text("Hello ")
                   .Pause(100ms)
                   .Text("from the fake service")
                   .Finish("stop")
                   .Usage(10, 5)
                   .Done());
  testkit::PtyTerminal term(100, 30);
  Start(term);
  TypeLine(term, "say hello");
  EXPECT_TRUE(term.WaitForText("say hello")) << ScreenText(term);
  EXPECT_TRUE(term.WaitForText("Hello from the fake service"));
  // The turn ends: the running-status line goes away.
  EXPECT_TRUE(term.WaitFor(
      [](testkit::VtermScreen& s) { return s.Text().find("time in ") == std::string::npos; }));

  // A reply that never finishes keeps the turn running until it is interrupted.
  fake_->Reply(ChatReply().Text("partial answer").Stall());
  TypeLine(term, "second question");
  ASSERT_TRUE(term.WaitForText("partial answer"));
  ASSERT_TRUE(term.WaitForText("time in "));
  term.TypeChar('c', 4);
  EXPECT_TRUE(term.WaitFor(
      [](testkit::VtermScreen& s) { return s.Text().find("time in ") == std::string::npos; }, 5s))
      << "ctrl+c did not end the turn";
  term.TypeChar('c', 4);
  int status = term.Wait(5s);
  ASSERT_NE(status, -1) << "a second ctrl+c did not quit";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto out = term.Output();
  EXPECT_NE(out.find("Resume with: oru -s ses_"), std::string::npos);
  // The terminal was given back: the normal screen with the hint on it.
  term.WithScreen([](testkit::VtermScreen& s) {
    EXPECT_FALSE(s.AltScreen());
    EXPECT_NE(s.Text().find("Resume with: oru -s ses_"), std::string::npos);
  });
}

TEST_F(TuiPtyTest, DoublePressQuitsWhileTheTurnStillRuns) {
  fake_->Reply(ChatReply().Text("thinking hard").Stall());
  testkit::PtyTerminal term(100, 30);
  Start(term);
  TypeLine(term, "long task");
  ASSERT_TRUE(term.WaitForText("thinking hard"));
  term.TypeChar('c', 4);
  term.TypeChar('c', 4);
  int status = term.Wait(5s);
  ASSERT_NE(status, -1) << "two quick ctrl+c did not quit";
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TuiPtyTest, ExternalEditorEditsTheDraftAndLeavesNoFile) {
  auto tmp = dir_.Path() / "tmp";
  std::filesystem::create_directories(tmp);
  auto editor = dir_.Path() / "editor.sh";
  { std::ofstream(editor) << "#!/bin/sh\nprintf ' edited' >> \"$1\"\n"; }
  std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
  testkit::PtyTerminal term(100, 30);
  Start(term, {"VISUAL=" + editor.string(), "TMPDIR=" + tmp.string()});
  term.SendBytes("draft");
  ASSERT_TRUE(term.WaitForText("draft"));
  term.SendBytes(
      "\x1b"
      "e");  // alt+e
  EXPECT_TRUE(term.WaitForText("draft edited"));
  term.TypeChar('c', 4);  // empties the composer
  term.TypeChar('c', 4);  // quits
  ASSERT_NE(term.Wait(5s), -1);
  for (const auto& folder : std::filesystem::directory_iterator(tmp)) {
    for (const auto& f : std::filesystem::directory_iterator(folder.path())) {
      ADD_FAILURE() << "left behind: " << f.path();
    }
  }
}

TEST_F(TuiPtyTest, KeysComeFromTheTerminalWhenStdinIsRedirected) {
  testkit::PtyTerminal term(100, 30);
  Start(term, {std::string(kStdinNullVar) + "=1"});
  term.SendBytes("typed");
  EXPECT_TRUE(term.WaitForText("typed"));
  term.TypeChar('c', 4);
  term.TypeChar('c', 4);
  EXPECT_NE(term.Wait(5s), -1);
}

TEST_F(TuiPtyTest, TerminationDuringATurnEndsTheTurnAndTheProgram) {
  fake_->Reply(ChatReply().Text("working on it").Stall());
  testkit::PtyTerminal term(100, 30);
  Start(term);
  TypeLine(term, "a long job");
  ASSERT_TRUE(term.WaitForText("working on it"));
  auto sent = std::chrono::steady_clock::now();
  kill(term.Pid(), SIGTERM);
  int status = term.Wait(8s);
  ASSERT_NE(status, -1) << "the program did not end";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5500ms);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(term.Output().find("Resume with: oru -s ses_"), std::string::npos);
  auto store = store::session::testing::OpenStore(data_);
  ASSERT_TRUE(store.manager);
  auto sessions = store.manager->ListSessions(base::Context::Background());
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 1u);
  auto handle = store.manager->OpenSessionRead(sessions->front().id);
  ASSERT_TRUE(handle.has_value());
  auto events = (*handle)->EventsAfter(0);
  ASSERT_TRUE(events.has_value());
  // The turn was paused, once, before the program ended.
  std::string last;
  int paused = 0;
  for (const auto& e : *events) {
    const auto& t = e.type.String();
    if (t.starts_with("turn_")) last = t;
    if (t == "turn_paused") ++paused;
  }
  EXPECT_EQ(last, "turn_paused");
  EXPECT_EQ(paused, 1);
}

TEST_F(TuiPtyTest, OutputToAFilePrintsTheDocumentOnce) {
  auto out = dir_.Path() / "out.txt";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testkit::PtyTerminal term(100, 30);
  ASSERT_TRUE(
      term.Start({self, "--gtest_filter=TuiPty.Child"},
                 {std::string(kChildVar) + "=1", std::string(kURLVar) + "=" + fake_->BaseURL(),
                  std::string(kDataVar) + "=" + data_,
                  std::string(kStdoutFileVar) + "=" + out.string()})
          .has_value());
  int status = term.Wait(10s);
  ASSERT_NE(status, -1) << "the program waited for keys";
  EXPECT_TRUE(WIFEXITED(status));
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("\x1b[?1049h"), std::string::npos);
  EXPECT_EQ(text.find("Resume with"), std::string::npos);
  EXPECT_NE(text.find("What do you want to build?"), std::string::npos) << text;
}

TEST(TuiOneShot, WithoutATerminalTheDocumentIsPrintedOnce) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  base::ProcessSpec spec;
  spec.argv = {"setsid", "--wait", self, "--gtest_filter=TuiPty.OneShotChild"};
  spec.env = base::OverrideEnvironment(base::CurrentEnvironment(), {{kOneShotVar, "1"}});
  spec.timeout = 20s;
  auto r = base::RunProcess(base::Context::Background(), spec);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  size_t first = r->out.find("one-shot transcript line");
  ASSERT_NE(first, std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("one-shot transcript line", first + 1), std::string::npos);
  EXPECT_EQ(r->out.find("\x1b[?1049h"), std::string::npos);  // never the alternate screen
  EXPECT_EQ(r->out.find(kCursorMarker), std::string::npos);
  EXPECT_EQ(r->out.find("Resume with"), std::string::npos);
}

// Commands run only through the facade's sandbox; this program has no facade.
TEST_F(TuiPtyTest, BangLineWithoutAShellServiceRunsNothing) {
  testkit::PtyTerminal term(100, 30);
  Start(term);
  TypeLine(term, "!echo shell-$((40+2))");
  EXPECT_TRUE(term.WaitForText("shell execution service is unavailable")) << term.Output();
  EXPECT_TRUE(term.WaitForText("$ echo shell-$((40+2))"));
  EXPECT_EQ(ScreenText(term).find("shell-42"), std::string::npos);
  term.TypeChar('c', 4);
  term.TypeChar('c', 4);
  ASSERT_NE(term.Wait(5s), -1);
}

// The helper restart runs off the loop: while it hangs the screen keeps drawing what is typed,
// and ctrl+c still quits.
TEST_F(TuiPtyTest, AHangingHelperRestartBlocksNeitherDrawingNorQuitting) {
  const auto marker = dir_.Path() / "restart-began";
  testkit::PtyTerminal term(100, 30);
  Start(term, {std::string(kStuckHelperVar) + "=" + marker.string()});
  TypeLine(term, "/computer");
  ASSERT_TRUE(term.WaitForText("Restart Helper")) << ScreenText(term);
  term.TypeKey(VTERM_KEY_DOWN);
  term.TypeKey(VTERM_KEY_ENTER);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the restart was not asked for";
  // The computer menu went; the slash menu beneath it closes.
  ASSERT_TRUE(term.WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("Restart Helper") == std::string::npos;
  })) << ScreenText(term);
  term.TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term.WaitFor([](testkit::VtermScreen& s) {
    return s.Text().find("Commands") == std::string::npos;
  })) << ScreenText(term);
  term.SendBytes("still drawing");
  EXPECT_TRUE(term.WaitForText("still drawing")) << ScreenText(term);
  term.TypeChar('c', 4);  // empties the composer
  term.TypeChar('c', 4);  // quits
  int status = term.Wait(5s);
  ASSERT_NE(status, -1) << "ctrl+c did not quit while the restart hung";
  EXPECT_TRUE(WIFEXITED(status));
}

// The model's call waits for consent: the dialog shows, typing that runs on into it approves
// nothing, and a key after a pause approves; the tool result reaches the service.
TEST_F(TuiPtyTest, ApprovalDialogTakesAKeyButNotTypingThatRunsOn) {
  fake_->Reply(ChatReply()
                   .ToolCall(0, "call_1", "Bash", R"({"command":"touch made-by-oru"})")
                   .Finish("tool_calls")
                   .Done());
  fake_->Reply(ChatReply().Text("all done now").Finish("stop").Done());
  testkit::PtyTerminal term(100, 30);
  Start(term);
  TypeLine(term, "make a file");
  ASSERT_TRUE(term.WaitForText("Allow for Session")) << term.Output();
  EXPECT_TRUE(term.WaitForText("Tool: Bash"));
  EXPECT_TRUE(term.WaitForText("$ touch made-by-oru"));
  auto closed = [](testkit::VtermScreen& s) {
    return s.Text().find("Allow for Session") == std::string::npos;
  };
  // Typing runs on for longer than the grace period, a key every 150 ms.
  for (int i = 0; i < 14; ++i) {
    term.SendBytes(i % 2 ? "y" : "a");
    ASSERT_FALSE(term.WaitFor(closed, 150ms)) << "key " << i << " answered the dialog";
  }
  ASSERT_FALSE(term.WaitFor(closed, 600ms));
  EXPECT_EQ(fake_->ChatRequests().size(), 1u);
  term.SendBytes("a");
  ASSERT_TRUE(term.WaitForText("all done now")) << term.Output();
  auto requests = fake_->ChatRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("shell ran fine"), std::string::npos);
}

// Each answering key reaches the runtime as the decision and scope it stands for: the session log
// holds them, and only an allowed call's result goes back to the service.
TEST_F(TuiPtyTest, ApprovalKeysReachTheRuntimeAsDecisionAndScope) {
  const struct {
    const char* tool;
    std::vector<std::string> keys;  // a letter, or "esc", "left", "right", "enter"
    const char* decision;
    const char* scope;
  } cases[] = {
      {"Bash", {"a"}, "allow", "once"},
      {"Bash", {"s"}, "allow", "session"},
      {"Write", {"f"}, "allow", "pattern"},
      {"Bash", {"f"}, "reject", "once"},  // no file to allow: f denies
      {"Bash", {"esc"}, "reject", "once"},
      {"Bash", {"right", "enter"}, "allow", "session"},
      {"Bash", {"left", "enter"}, "reject", "once"},
  };
  const std::map<std::string, std::pair<const char*, const char*>> calls = {
      {"Bash", {R"({"command":"touch made-by-oru"})", "shell ran fine"}},
      {"Write", {R"({"file_path":"notes.txt"})", "file written"}},
  };
  for (const auto& c : cases) {
    std::string what = c.tool;
    for (const auto& k : c.keys) what += " " + k;
    SCOPED_TRACE(what);
    fake_ = testkit::FakeOpenAIChat::Start().value();
    data_ = (dir_.Path() / ("data-" + std::to_string(&c - cases))).string();
    const auto& [args, result] = calls.at(c.tool);
    fake_->Reply(ChatReply().ToolCall(0, "call_1", c.tool, args).Finish("tool_calls").Done());
    fake_->Reply(ChatReply().Text("all done now").Finish("stop").Done());
    testkit::PtyTerminal term(100, 30);
    Start(term);
    TypeLine(term, "do it");
    ASSERT_TRUE(term.WaitForText("Allow for Session")) << term.Output();
    // Past the dialog's grace period.
    ASSERT_FALSE(term.WaitForText("never shown", 600ms));
    // The highlighted button: the one whose first cell has a background.
    auto highlighted = [](std::string label) {
      return [label](testkit::VtermScreen& s) {
        for (int r = 0; r < s.Rows(); ++r) {
          const std::string row = s.Row(r);
          const size_t at = row.find(label);
          if (at == std::string::npos) continue;
          int col = 0;
          for (size_t i = 0; i < at; ++i) col += (row[i] & 0xC0) != 0x80;
          return !s.Cell(col, r).bg_default;
        }
        return false;
      };
    };
    for (const auto& k : c.keys) {
      if (k == "esc") {
        term.TypeKey(VTERM_KEY_ESCAPE);
      } else if (k == "left") {
        term.TypeKey(VTERM_KEY_LEFT);
        ASSERT_TRUE(term.WaitFor(highlighted("Deny")));
      } else if (k == "right") {
        term.TypeKey(VTERM_KEY_RIGHT);
        ASSERT_TRUE(term.WaitFor(highlighted("Allow for Session")));
      } else if (k == "enter") {
        // An allowing key is taken only after a pause in the typing.
        ASSERT_FALSE(term.WaitForText("never shown", 500ms));
        term.TypeKey(VTERM_KEY_ENTER);
      } else {
        term.SendBytes(k);
      }
    }
    ASSERT_TRUE(term.WaitForText("all done now")) << ScreenText(term);
    term.TypeChar('c', 4);
    term.TypeChar('c', 4);
    ASSERT_NE(term.Wait(5s), -1);
    const std::string out = term.Output();
    const size_t at = out.find("oru -s ses_");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string session = out.substr(at + 7, out.find_first_of("\r\n \x1b", at + 7) - at - 7);

    auto requests = fake_->ChatRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body.find(result) != std::string::npos,
              std::string(c.decision) == "allow")
        << requests[1].body;

    auto store = store::session::testing::OpenStore(data_);
    ASSERT_TRUE(store.manager);
    std::vector<st::ApprovalResponse> resolved;
    auto visited = store.manager->VisitEventsAfterByType(
        base::Context::Background(), st::SessionID(session), 0,
        {st::ToEventType(st::EventKind::kApprovalResolved)},
        [&](const st::EventEnvelope& e) -> base::Result<void> {
          auto r = base::DecodeJson<st::ApprovalResponse>(e.payload.Bytes());
          if (r) resolved.push_back(*r);
          return {};
        });
    ASSERT_TRUE(visited.has_value()) << session;
    ASSERT_EQ(resolved.size(), 1u) << session;
    EXPECT_EQ(resolved[0].decision, st::ApprovalDecision(c.decision));
    EXPECT_EQ(resolved[0].scope, st::ApprovalScope(c.scope));
    EXPECT_EQ(resolved[0].tool_call_id, "call_1");
  }
}

// The model asks the user: options moved and marked by keys, a free answer pasted with its
// line breaks made blanks; the answers reach the service as the tool's result.
TEST_F(TuiPtyTest, AskFormAnswersTheModelsQuestion) {
  fake_->Reply(
      ChatReply()
          .ToolCall(0, "call_q", "AskUserQuestion",
                    R"({"questions":[{"id":"db","question":"Which database?",)"
                    R"("options":[{"label":"Postgres"},{"label":"SQLite"}]},)"
                    R"({"id":"tags","question":"Which tags?","multi_select":true,)"
                    R"("options":[{"label":"fast"},{"label":"safe"},{"label":"small"}]}]})")
          .Finish("tool_calls")
          .Done());
  fake_->Reply(ChatReply().Text("thanks for answering").Finish("stop").Done());
  testkit::PtyTerminal term(100, 40);
  Start(term);
  TypeLine(term, "ask me");
  ASSERT_TRUE(term.WaitForText("Which database?")) << term.Output();
  ASSERT_TRUE(term.WaitForText("Tab type · Enter submit"));
  auto shown = [](std::string text) {
    return [text](testkit::VtermScreen& s) { return s.Text().find(text) != std::string::npos; };
  };
  // Let the grace period pass; each key is then checked on the screen before the next.
  ASSERT_FALSE(term.WaitFor(shown("never shown"), 600ms));
  term.TypeKey(VTERM_KEY_DOWN);
  ASSERT_TRUE(term.WaitFor(shown("▸ SQLite")));
  term.TypeKey(VTERM_KEY_TAB);  // the first question's free answer
  term.TypeKey(VTERM_KEY_TAB);  // the second question's options
  term.TypeKey(VTERM_KEY_DOWN);
  term.SendBytes(" ");
  ASSERT_TRUE(term.WaitFor(shown("[x] safe")));
  term.SendBytes("\x1b[200~use it\nwisely\x1b[201~");
  ASSERT_TRUE(term.WaitFor(shown("answer: use it wisely")));
  ASSERT_FALSE(term.WaitFor(shown("never shown"), 600ms));
  term.TypeKey(VTERM_KEY_ENTER);
  ASSERT_TRUE(term.WaitForText("thanks for answering")) << term.Output();
  auto requests = fake_->ChatRequests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string& body = requests[1].body;
  EXPECT_NE(body.find(R"(\"selected\":[\"SQLite\"])"), std::string::npos) << body;
  EXPECT_NE(body.find(R"(\"selected\":[\"safe\"])"), std::string::npos) << body;
  EXPECT_NE(body.find(R"(\"custom\":\"use it wisely\")"), std::string::npos) << body;
}

}  // namespace
}  // namespace oru::ui::tui
