/*
 * Drives the RPC server end to end: JSON command lines go in through a pipe, an in-memory
 * application answers, and the output lines are compared word for word. The fake application
 * stands in for the command, query and event services at once, and after a run the tests look into
 * what it and its session source recorded. Where the whole input is known beforehand it is written
 * and closed before the server starts. Where a command must follow an event or a dialog, a second
 * thread waits for that output, then writes and closes the pipe. Runs end when input ends, except
 * in the exit code cases, so a pipe left open keeps the server running.
 */
#include "wire/rpc/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_decode.h"
#include "foundation/standard/approval.h"
#include "foundation/standard/compaction.h"

namespace oru::wire::rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects what the server writes and may be asked about it from another thread while the server
// is still running, so the text is touched under the mutex alone.
class LinesOutput : public piwire::Output {
 public:
  // The bytes are kept as one text and not as records, so nothing here depends on how the server
  // cuts its writes; Lines finds the line ends later. Waiters are woken after each write because a
  // needle may be completed by it.
  base::Result<void> WriteAll(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    text_.append(bytes);
    cv_.notify_all();
    return base::Ok();
  }
  // Returns finished lines without their line ends. Text after the last line end is left out, so
  // "a\nb" gives just "a"; a record still being written can't show up as half a line.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text_.substr(start, nl - start));
    }
    return out;
  }
  // Searches the text from its beginning, so it returns at once when the needle came before the
  // call. After ten seconds it gives up and returns false, which the callers turn into a test
  // failure.
  bool WaitFor(std::string_view needle) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10),
                        [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A session handle without a store. Appended events are recorded but not applied to the state, so
// a test that wants a node or compaction to be visible must put it into state itself.
class MemorySource : public SessionSource {
 public:
  // Visits nothing and reports success: a session bound to this source has no earlier events to
  // replay.
  base::Result<void> VisitEventsAfter(
      const base::Context&, uint64_t,
      const std::function<base::Result<void>(const standard::EventEnvelope&)>&) override {
    return base::Ok();
  }
  standard::SessionState State() override {
    std::lock_guard lk(mu);
    return state;
  }
  // A default branch whatever nodes the state holds. The clone case in NewSwitchForkAndClone
  // counts on this to get "no current entry selected" although a node exists.
  standard::BranchRef ActiveBranch() override { return {}; }
  // Gives the event back unchanged, with no sequence number assigned, so the tests see the id,
  // type and payload just as the server built them.
  base::Result<standard::EventEnvelope> AppendCommittedEvent(const base::Context&,
                                                             standard::EventEnvelope e) override {
    std::lock_guard lk(mu);
    appended.push_back(e);
    return e;
  }
  // Read without the lock, which holds because the tests fill the projection before the server
  // starts and nothing here changes it afterwards. A test that changes it during a run would need
  // the lock here too.
  standard::RuntimeProjection RuntimeProjection() override { return projection; }
  base::Result<void> Rename(const base::Context&, std::string_view name) override {
    std::lock_guard lk(mu);
    renamed = name;
    return base::Ok();
  }
  std::string renamed;
  standard::SessionState state;
  // Guards the state, the appended events and the new name while a server runs. The tests touch
  // these directly only before a run or after it has returned.
  std::mutex mu;
  std::vector<standard::EventEnvelope> appended;
  standard::RuntimeProjection projection;
};

// One object is the application and its three services, so Commands, Queries and Events can return
// the object itself. The service bases are private; the conversion is allowed because it happens
// inside the class. Members that server threads change are guarded by mu or are atomic; the rest
// are set up by the test.
class FakeApp : public App,
                standard::CommandService,
                standard::QueryService,
                standard::EventSubscriber {
 public:
  base::Result<OpenedSession> CreateSession(const base::Context&, const std::string&,
                                            const std::string& parent) override {
    // Fails before the parent is recorded, so a refused creation leaves no trace in parents.
    if (fail_create) return base::Error::New("no store");
    std::lock_guard lk(mu);
    parents.push_back(parent);
    // The id is the count of sessions created so far. The server creates one when it starts, which
    // gets "ses_1" as parents then has one element; a new_session command after it gets "ses_2".
    // Created, opened and copied sessions share one source, so state set by a test is seen through
    // each of them.
    return OpenedSession{.id = standard::SessionID("ses_" + std::to_string(parents.size())),
                         .source = source};
  }
  base::Result<OpenedSession> OpenSession(const base::Context&,
                                          const standard::SessionID& id) override {
    // Just one id can be opened, which lets a test take both the success and the failure path of
    // switch_session by its choice of id.
    if (id.String() != "ses_9") return base::Error::New("unknown session");
    return OpenedSession{.id = id, .source = source};
  }
  base::Result<OpenedSession> CloneSession(const base::Context&, const standard::SessionID&,
                                           const standard::NodeID& through) override {
    std::lock_guard lk(mu);
    // Keeps the node through which the copy was asked for, so a test can check how far a fork
    // reaches without a real copy being made.
    cloned_through.push_back(through.String());
    return OpenedSession{.id = standard::SessionID("ses_copy"), .source = source};
  }
  base::Result<void> BindLaunchWorkspace(const standard::SessionID&) override { return base::Ok(); }
  standard::CommandService& Commands() override { return *this; }
  standard::QueryService& Queries() override { return *this; }
  standard::EventSubscriber& Events() override { return *this; }
  standard::SandboxManager* Sandbox() override { return sandbox; }
  std::string WorkingDirectory() override { return "/work"; }
  base::Duration BashTimeout() override { return base::Duration{0}; }
  standard::ExecutionPolicySnapshot WorkspacePolicyForPath(const std::string&) override {
    return {};
  }
  // Counts calls instead of setting a flag, so that closing twice is noticed as well as not
  // closing.
  void Close() override { ++closed; }

  base::Result<standard::CommandAck> Execute(const base::Context&,
                                             const standard::CommandEnvelope& c) override {
    std::lock_guard lk(mu);
    // Recorded before the outcome is decided: refused and conflicting commands are in the list
    // too, and a command tried four times appears four times.
    commands.push_back(c);
    if (c.type == standard::kCommandCompactContext) {
      if (!refusal.empty()) {
        return standard::CommandAck{
            .command_id = c.id,
            .error = standard::StructuredError{.code = "compaction.refused", .message = refusal}};
      }
      // Taken while mu is held. The order is the application's lock, then the source's; the
      // source's methods take no lock but their own, so the two can't block each other. The
      // compaction is in the state before the acknowledgement is returned, so the handler can read
      // its figures as soon as the command is accepted.
      std::lock_guard g(source->mu);
      source->state.compactions.push_back(standard::Compaction{
          .from = standard::NodeID("n1"), .summary = "sum", .token_before = 50, .token_after = 5});
    }
    // Refuses as many commands as the test asked for, then accepts. With conflicts at 3, the first
    // three calls count it down to 0 and the fourth is accepted, which makes a handler's retries
    // countable.
    if (conflicts > 0) {
      --conflicts;
      return standard::CommandAck{
          .command_id = c.id,
          .error = standard::StructuredError{.code = "command.conflict", .message = "busy"}};
    }
    return standard::CommandAck{.command_id = c.id, .accepted = true};
  }
  base::Result<void> ApplySettingsInMemory(const SettingsPatch& patch) override {
    std::lock_guard lk(mu);
    patches.push_back(patch);
    // The thinking level alone is written back, so a later command in the same run starts from the
    // new level. Changes to the queue modes and to the retry switch are seen in patches but not in
    // Settings.
    if (patch.thinking_level) settings.reasoning_effort = *patch.thinking_level;
    return base::Ok();
  }
  RuntimeSettings Settings() override {
    std::lock_guard lk(mu);
    return settings;
  }
  std::vector<standard::Model> AvailableModels() override { return models; }
  std::optional<standard::Model> FindModel(const std::string& provider,
                                           const std::string& model) override {
    for (const auto& m : models) {
      if (m.ref.provider_id.String() == provider && m.ref.model_id.String() == model) return m;
    }
    return std::nullopt;
  }
  std::string ModelEndpoint(const std::string&, const std::string&) override {
    return "https://models.test/v1";
  }
  std::vector<PromptTemplate> PromptTemplates() override { return templates; }
  std::vector<standard::SkillSummary> SkillSummaries() override { return skills; }
  std::string OruHome() override { return "/home/u/oru-data"; }
  std::vector<std::string> ScopedModels() override { return scoped; }
  base::Result<std::string> ExportSessionHTML(const standard::SessionID& id,
                                              const std::string& path) override {
    return path.empty() ? "/work/oru-session-" + id.String() + ".html" : path;
  }
  int64_t EstimateContents(const std::vector<standard::Content>& content) override {
    // Ten per content item, whatever the item holds: two items are estimated at 20.
    return static_cast<int64_t>(content.size()) * 10;
  }
  bool AutoCompact() override { return auto_compact; }
  void SetAutoCompact(bool enabled) override { auto_compact = enabled; }
  base::Result<standard::RuntimeProjection> Projection(const base::Context&,
                                                       const standard::SessionID&) override {
    // Fails for each session, so a projection that shows up in a test's output can't have come
    // from the query service but from the session source.
    return base::Error::New("unknown session");
  }
  base::Result<standard::SessionTreeView> SessionTree(const base::Context&,
                                                      const standard::SessionID&) override {
    return standard::SessionTreeView{};
  }
  base::Result<std::vector<standard::SubagentView>> Subagents(const base::Context&,
                                                              const standard::SessionID&) override {
    return std::vector<standard::SubagentView>{};
  }
  base::Result<std::string> Artifact(const base::Context&, const standard::ArtifactID&, int64_t,
                                     int64_t) override {
    return std::string();
  }
  // Ignores the session and the sequence number and hands out the channel that events points to at
  // that moment. A test can therefore load events before the server starts, or replace the channel
  // to give the next bound session a separate one.
  base::Result<std::shared_ptr<base::Channel<standard::EventEnvelope>>> Subscribe(
      const base::Context&, const standard::SessionID&, uint64_t) override {
    return events;
  }

  std::mutex mu;
  std::vector<standard::CommandEnvelope> commands;
  std::vector<SettingsPatch> patches;
  int conflicts = 0;
  std::vector<std::string> parents;
  std::vector<std::string> scoped;
  std::vector<PromptTemplate> templates;
  std::vector<standard::SkillSummary> skills;
  std::vector<std::string> cloned_through;
  // While this is empty a compaction succeeds; otherwise it is refused with this text as the
  // reason.
  std::string refusal;
  std::atomic<bool> auto_compact = true;
  // The follow-up mode is left empty on purpose of the state test, which expects get_state to
  // report an unset mode as "one-at-a-time".
  RuntimeSettings settings{.reasoning_effort = "medium", .steering_mode = "all"};
  std::vector<standard::Model> models;
  standard::SandboxManager* sandbox = nullptr;
  std::shared_ptr<MemorySource> source = std::make_shared<MemorySource>();
  bool fail_create = false;
  std::atomic<int> closed = 0;
  // The room in the channel matters: some tests send an event before the server, and so a
  // receiver, exists, and the send must not wait for one.
  std::shared_ptr<base::Channel<standard::EventEnvelope>> events =
      std::make_shared<base::Channel<standard::EventEnvelope>>(1024);
};

struct Pipe {
  Pipe() {
    int fds[2];
    // Closed on exec, since a child process that inherited the write end would hold it open and
    // the reader would not see the end of input.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~Pipe() {
    CloseWrite();
    ::close(read_fd);
  }
  // Expects a single write to take everything. RunOn writes before there is a reader, so its input
  // must fit into the pipe's buffer or the call blocks for good. The longest input here, the 300
  // commands of the order test, is under 11 KB; Linux gives a pipe 64 KiB by default.
  void Write(std::string_view s) {
    EXPECT_EQ(::write(write_fd, s.data(), s.size()), ssize_t(s.size()));
  }
  // May be called more than once. Setting the descriptor to -1 keeps the destructor from closing
  // the same number again, which by then could belong to another open file.
  void CloseWrite() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
  int read_fd = -1;
  int write_fd = -1;
};

// Feeds input, closes it, runs the server to the end of input.
std::vector<std::string> RunOn(FakeApp& app, std::string_view input, int* code = nullptr) {
  Pipe in;
  in.Write(input);
  in.CloseWrite();
  LinesOutput out;
  int rc;
  // Compared against a starting count because some tests run several servers on one application.
  // What must hold is one more close per server, not a total of one.
  const int closed_before = app.closed;
  {
    // The server is destroyed at the end of this block, before the checks. Its threads are joined
    // by then, so the output is complete, and a second close made by the destructor would be
    // counted as well.
    Server server(app, {});
    rc = server.Run(base::Context::Background(), in.read_fd, out);
  }
  EXPECT_EQ(app.closed, closed_before + 1);
  if (code) *code = rc;
  return out.Lines();
}

// Uses a fresh application, so nothing carries over from one call to the next. Tests that look at
// recorded commands or events call RunOn with an application of their own.
std::vector<std::string> RunWith(std::string_view input, int* code = nullptr) {
  FakeApp app;
  return RunOn(app, input, code);
}

TEST(ServerTest, BadInputGetsItsExactAnswer) {
  // Expected for null, and also for an object whose id or type has the wrong kind of value, such
  // as a number.
  const std::string kNotObject =
      R"({"type":"response","command":"parse","success":false,"error":"Failed to parse command: not an object"})";
  // Expected for JSON values other than null and objects, so an array, a string, a number and a
  // flag are answered as commands without a type instead of as parse failures.
  const std::string kUndefined =
      R"({"type":"response","command":"undefined","success":false,"error":"Unknown command: undefined"})";
  // The table fixes several edges: a repeated key or a byte that is not UTF-8 is a parse failure,
  // a missing or null type counts as an empty name, key names are case-sensitive, and a carriage
  // return before the line end does no harm. A dialog answer that nobody waits for gives no
  // output. With prefix set, the decoder's own wording after the fixed text is left open.
  struct Case {
    std::string line;
    std::string want;  // empty: no output at all
    bool prefix = false;
  } cases[] = {
      {"",
       R"({"type":"response","command":"parse","success":false,"error":"Failed to parse command: )",
       true},
      {"{not json",
       R"({"type":"response","command":"parse","success":false,"error":"Failed to parse command: )",
       true},
      {"{\"type\":\"\xff\"}",
       R"({"type":"response","command":"parse","success":false,"error":"Failed to parse command: )",
       true},
      {R"({"type":"abort_retry","type":"prompt"})",
       R"({"type":"response","command":"parse","success":false,"error":"Failed to parse command: )",
       true},
      {"null", kNotObject},
      {"[1]", kUndefined},
      {R"("prompt")", kUndefined},
      {"42", kUndefined},
      {"true", kUndefined},
      {R"({"id":7,"type":"prompt"})", kNotObject},
      {R"({"id":"a","type":5})", kNotObject},
      {R"({"id":"a"})",
       R"({"id":"a","type":"response","command":"","success":false,"error":"Unknown command: "})"},
      {R"({"id":null,"type":null})",
       R"({"type":"response","command":"","success":false,"error":"Unknown command: "})"},
      {R"({"id":"a","type":"Prompt"})",
       R"({"id":"a","type":"response","command":"Prompt","success":false,"error":"Unknown command: Prompt"})"},
      {R"({"ID":"a","Type":"prompt"})",
       R"({"type":"response","command":"","success":false,"error":"Unknown command: "})"},
      {R"({"id":"a","type":"abort_retry"})",
       R"({"id":"a","type":"response","command":"abort_retry","success":true})"},
      {"{\"id\":\"crlf\",\"type\":\"abort_retry\"}\r",
       R"({"id":"crlf","type":"response","command":"abort_retry","success":true})"},
      {R"({"type":"extension_ui_response","id":"nobody","confirmed":true})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A last line without a line end must be answered like a finished one, so each case runs both
    // ways.
    for (bool last_line_ends : {true, false}) {
      int code = -1;
      auto lines = RunWith(c.line + (last_line_ends ? "\n" : ""), &code);
      EXPECT_EQ(code, 0);
      if (c.want.empty()) {
        EXPECT_TRUE(lines.empty());
        continue;
      }
      // An empty line with its line end is a line and gets a parse failure. Without the line end
      // the input is empty altogether, and there is nothing to answer.
      if (c.line.empty() && !last_line_ends) {
        EXPECT_TRUE(lines.empty());  // no text after the last line end: no line
        continue;
      }
      ASSERT_EQ(lines.size(), 1u);
      if (c.prefix) {
        EXPECT_THAT(lines[0], StartsWith(c.want));
      } else {
        EXPECT_EQ(lines[0], c.want);
      }
    }
  }
}

// Every third command, starting with 0, has an unknown name and the others are real. An error
// answer that overtook the real commands, for instance by being written before they were worked
// off, would land in the wrong place in the list.
TEST(ServerTest, CommandsAreAnsweredInArrivalOrder) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    std::string id = std::to_string(i);
    if (i % 3 == 0) {
      input += R"({"id":")" + id +
               R"(","type":"nope"})"
               "\n";
      want.push_back(
          R"({"id":")" + id +
          R"(","type":"response","command":"nope","success":false,"error":"Unknown command: nope"})");
    } else {
      input += R"({"id":")" + id +
               R"(","type":"abort_retry"})"
               "\n";
      want.push_back(R"({"id":")" + id +
                     R"(","type":"response","command":"abort_retry","success":true})");
    }
  }
  EXPECT_EQ(RunWith(input), want);
}

TEST(ServerTest, EveryCommandNameIsKnown) {
  // Adding or removing a command must change this number too, which makes an accidental change of
  // the protocol's list visible.
  ASSERT_EQ(CommandNames().size(), 33u);
  std::string input;
  for (auto name : CommandNames()) {
    // This application has no sandbox; BashRunsBesideTheQueue covers the bash command with one.
    if (name == "bash") continue;
    input += R"({"type":")" + std::string(name) +
             R"("})"
             "\n";
  }
  // The commands carry no arguments, so some of them may well fail. What counts is that none fails
  // as unknown. They share one server, so an earlier one, such as new_session, affects those after
  // it.
  for (const auto& line : RunWith(input)) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("Unknown command"))) << line;
  }
}

TEST(ServerTest, ExitCodes) {
  {
    FakeApp app;
    app.fail_create = true;
    Pipe in;
    LinesOutput out;
    Server server(app, {});
    // The pipe is still open and empty here: Run has to return 1 without waiting for input when
    // the first session can't be created, and without writing a line.
    EXPECT_EQ(server.Run(base::Context::Background(), in.read_fd, out), 1);
    EXPECT_TRUE(out.Lines().empty());
  }
  {
    FakeApp app;
    Pipe in;  // stays open: only the signal ends the run
    LinesOutput out;
    auto terminate = std::make_shared<base::Channel<int>>(2);
    // Sent before Run starts, so the signal is already waiting in the channel. The result is 128 +
    // 15 = 143.
    terminate->Send(15);
    Server server(app, {});
    EXPECT_EQ(server.Run(base::Context::Background(), in.read_fd, out, terminate), 143);
  }
  // The code is 128 plus the signal number, so 2 gives 130 and 15 gives 143. A cancellation
  // without a cause gives 130, and so does signal number 0, which must not come out as 128.
  struct Case {
    std::optional<base::Error> cause;
    int want;
  } cases[] = {
      {std::nullopt, 130},
      {base::Error::New("interrupt").WithPayload(SignalError{2}), 130},
      {base::Error::New("terminated").WithPayload(SignalError{15}), 143},
      {base::Error::New("no number").WithPayload(SignalError{0}), 130},
  };
  for (const auto& c : cases) {
    FakeApp app;
    Pipe in;
    LinesOutput out;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Server server(app, {});
    // The cancellation may land before Run begins or while it is waiting; the exit code must be
    // the same. Being declared after the server, this thread is joined before the server goes
    // away.
    std::jthread stopper([&, cancel = cancel] { c.cause ? cancel.Cancel(*c.cause) : cancel(); });
    EXPECT_EQ(server.Run(ctx, in.read_fd, out), c.want);
    // The server object still exists here, so the close counted is the one made by Run itself.
    EXPECT_EQ(app.closed, 1);
  }
}

// Ignores the command text and runs no shell. It delivers one piece of output through the
// request's callback before setting the exit code, which is what gives the test one update line
// followed by the response.
class EchoSandbox : public standard::SandboxManager {
 public:
  base::Result<void> Run(const base::Context&, standard::ExecRequest request,
                         const standard::ExecutionPolicySnapshot&,
                         standard::ExecResult& result) override {
    request.Stdout("hi\n");
    result.ExitCode = 0;
    return base::Ok();
  }
};

TEST(ServerTest, BashRunsBesideTheQueue) {
  FakeApp app;
  EchoSandbox sandbox;
  app.sandbox = &sandbox;
  Pipe in;
  in.Write(R"({"id":"b","type":"bash","command":"echo hi"})"
           "\n");
  LinesOutput out;
  Server server(app, {});
  // Input is closed only when the response has been written, so the end of input can't cut the
  // running command short.
  std::jthread closer([&] {
    EXPECT_TRUE(out.WaitFor(R"("command":"bash")"));
    in.CloseWrite();
  });
  EXPECT_EQ(server.Run(base::Context::Background(), in.read_fd, out), 0);
  // Assigning an empty thread joins the old one, so its own check has finished before the results
  // are looked at. The other tests with a feeding thread do the same.
  closer = {};
  EXPECT_EQ(app.source->appended.size(), 1u);  // the run is kept in the session
  EXPECT_THAT(
      out.Lines(),
      ::testing::ElementsAre(
          R"({"type":"bash_execution_update","id":"b","delta":"hi\n"})",
          R"({"id":"b","type":"response","command":"bash","success":true,"data":{"output":"hi\n","exitCode":0,"cancelled":false,"truncated":false}})"));
  // With no command running, abort_bash still answers with success.
  EXPECT_EQ(RunWith(R"({"id":"x","type":"abort_bash"})"
                    "\n"),
            std::vector<std::string>{
                R"({"id":"x","type":"response","command":"abort_bash","success":true})"});
}

TEST(ServerTest, RuntimeEventsAreTranslated) {
  FakeApp app;
  standard::EventEnvelope started;
  started.type = standard::ToEventType(standard::EventKind::kTurnStarted);
  // Put into the channel before the server exists; it stays there until the bound session's event
  // pump takes it.
  app.events->Send(started);
  Pipe in;
  LinesOutput out;
  Server server(app, {});
  // Events and commands are worked off on different threads. Sending the command only after the
  // event line has been seen fixes the order of the two lines compared below.
  std::jthread closer([&] {
    EXPECT_TRUE(out.WaitFor(R"({"type":"agent_start"})"));
    in.Write(R"({"id":"1","type":"abort_retry"})"
             "\n");
    in.CloseWrite();
  });
  EXPECT_EQ(server.Run(base::Context::Background(), in.read_fd, out), 0);
  closer = {};
  EXPECT_EQ(out.Lines(),
            (std::vector<std::string>{
                R"({"type":"agent_start"})",
                R"({"id":"1","type":"response","command":"abort_retry","success":true})"}));
}

TEST(HandlersTest, PromptAndQueueWhileIdle) {
  FakeApp app;
  app.conflicts = 3;  // the previous turn is still finishing
  // No turn is running, so the unknown streamingBehavior "later" does no harm here, while
  // PromptWhileStreaming expects it to be refused. A steer text that is a slash command is
  // refused, and a message that is not a string fails in decoding without reaching the command
  // service.
  auto lines = RunOn(
      app,
      R"({"id":"1","type":"prompt","message":"hi","streamingBehavior":"later",)"
      R"("images":[{"data":"AQI=","mimeType":"image/png"},{"data":"%%","mimeType":"image/png"}]})"
      "\n"
      R"({"id":"2","type":"steer","message":"/compact"})"
      "\n"
      R"({"id":"3","type":"steer","message":"left"})"
      "\n"
      R"({"id":"4","type":"follow_up","message":"then"})"
      "\n"
      R"({"id":"5","type":"prompt","message":7})"
      "\n"
      R"({"type":"abort"})"
      "\n"
      R"({"id":"6","type":"set_steering_mode","mode":"All"})"
      "\n"
      R"({"id":"7","type":"set_follow_up_mode","mode":"all"})"
      "\n"
      R"({"id":"8","type":"clear_queue"})"
      "\n");
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"id":"1","type":"response","command":"prompt","success":true})",
          R"({"id":"2","type":"response","command":"steer","success":false,"error":"Commands cannot be queued. Use prompt instead."})",
          R"({"id":"3","type":"response","command":"steer","success":true})",
          R"({"id":"4","type":"response","command":"follow_up","success":true})",
          R"({"id":"5","type":"response","command":"prompt","success":false,"error":"json: message: expected a string"})",
          R"({"type":"response","command":"abort","success":true})",
          R"({"id":"6","type":"response","command":"set_steering_mode","success":true})",
          R"({"id":"7","type":"response","command":"set_follow_up_mode","success":true})",
          R"({"id":"8","type":"response","command":"clear_queue","success":true,"data":{"steering":[],"followUp":[]}})"}));
  ASSERT_EQ(app.commands.size(), 5u);  // four prompt attempts, then the abort
  // Index 3 is the fourth attempt, the first to be accepted after the three conflicts.
  EXPECT_EQ(app.commands[3].type, standard::kCommandSubmitTurn);
  auto payload = base::DecodeJson<standard::SubmitTurnPayload>(app.commands[3].payload.Bytes());
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->input, "hi");
  ASSERT_EQ(payload->images.size(), 1u);  // the image that is not Base64 is left out
  // "AQI=" is Base64 for the two bytes 1 and 2: the command carries decoded image data, not the
  // text the client sent.
  EXPECT_EQ(payload->images[0].data, "\x01\x02");
  EXPECT_EQ(app.commands[4].type, standard::kCommandAbort);
  // While idle, steer and follow_up messages are written straight to the session as events instead
  // of going through the command service. The refused "/compact" left nothing behind, so "left" is
  // the first of the two.
  ASSERT_EQ(app.source->appended.size(), 2u);
  EXPECT_EQ(app.source->appended[0].type.String(), "steering_queued");
  EXPECT_EQ(app.source->appended[1].type.String(), "followup_queued");
  // The payload of a queue event is a whole encoded command, so the message text has to be taken
  // out of that inner command.
  auto queued = standard::UnmarshalCommandEnvelope(app.source->appended[0].payload.Bytes());
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(piwire::ExtractCommandInput(*queued), "left");
  ASSERT_EQ(app.patches.size(), 2u);
  // The mode "All" differs from "all" in case and ends up as "one-at-a-time", although the command
  // was answered with success.
  EXPECT_EQ(app.patches[0].steering_mode, "one-at-a-time");
  EXPECT_EQ(app.patches[1].follow_up_mode, "all");
}

TEST(HandlersTest, ClearQueueCancelsEachPendingMessage) {
  FakeApp app;
  standard::CommandEnvelope steer{.id = standard::CommandID("c1"),
                                  .payload = base::RawJson::Unchecked(R"({"input":"a"})")};
  standard::CommandEnvelope follow{.id = standard::CommandID("c2"),
                                   .payload = base::RawJson::Unchecked(R"({"input":"b"})")};
  // Pending messages are read from the projection. The texts come back to the client grouped by
  // queue, and a cancelling event is appended for each message, steering before follow-up.
  app.source->projection.pending_steering = {steer};
  app.source->projection.pending_followups = {follow};
  EXPECT_EQ(
      RunOn(app, R"({"type":"clear_queue"})"
                 "\n"),
      std::vector<std::string>{
          R"({"type":"response","command":"clear_queue","success":true,"data":{"steering":["a"],"followUp":["b"]}})"});
  ASSERT_EQ(app.source->appended.size(), 2u);
  EXPECT_EQ(app.source->appended[0].type.String(), "steering_cancelled");
  // The event id ends in the id of the cancelled command, here "c2", with digits in between that
  // the test leaves open.
  EXPECT_THAT(app.source->appended[1].id.String(), ::testing::MatchesRegex("evt-cancel-[0-9]+-c2"));
}

TEST(HandlersTest, PromptWhileStreaming) {
  FakeApp app;
  standard::EventEnvelope started;
  started.type = standard::ToEventType(standard::EventKind::kTurnStarted);
  app.events->Send(started);
  Pipe in;
  LinesOutput out;
  Server server(app, {});
  // Waiting for agent_start makes sure the server knows of the running turn before the first
  // prompt arrives; otherwise the prompt could be taken as one sent while idle.
  std::jthread feeder([&] {
    EXPECT_TRUE(out.WaitFor(R"({"type":"agent_start"})"));
    in.Write(R"({"id":"1","type":"prompt","message":"x"})"
             "\n"
             R"({"id":"2","type":"prompt","message":"x","streamingBehavior":"later"})"
             "\n"
             R"({"id":"3","type":"prompt","message":"x","streamingBehavior":"followUp"})"
             "\n");
    in.CloseWrite();
  });
  EXPECT_EQ(server.Run(base::Context::Background(), in.read_fd, out), 0);
  feeder = {};
  EXPECT_EQ(
      out.Lines(),
      (std::vector<std::string>{
          R"({"type":"agent_start"})",
          R"({"id":"1","type":"response","command":"prompt","success":false,"error":"Agent is already processing. Specify streamingBehavior ('steer' or 'followUp') to queue the message."})",
          R"({"id":"2","type":"response","command":"prompt","success":false,"error":"Invalid streamingBehavior: later"})",
          R"({"id":"3","type":"response","command":"prompt","success":true})"}));
  // The two refused prompts did not reach the command service. The third did, as a queued
  // follow-up and not as a new turn.
  ASSERT_EQ(app.commands.size(), 1u);
  EXPECT_EQ(app.commands[0].type, standard::kCommandQueueFollowup);
  EXPECT_EQ(app.commands[0].id.String().size(), 36u);
}

TEST(HandlersTest, ApprovalOutcomeGoesToTheAskingSession) {
  FakeApp app;
  standard::EventEnvelope asked;
  asked.type = standard::ToEventType(standard::EventKind::kApprovalRequested);
  asked.payload = base::RawJson::FromJson(
      standard::ApprovalRequest{.id = standard::ApprovalID("approval-1"),
                                .tool_call_id = "c1",
                                .tool_name = "bash",
                                .action = std::string(standard::kApprovalActionExecuteTool)});
  app.events->Send(asked);
  Pipe in;
  LinesOutput out;
  Server server(app, {});
  // Plays the client: it waits for the question, binds another session, answers, and closes the
  // input once the outcome has been recorded.
  std::jthread client([&] {
    ASSERT_TRUE(out.WaitFor(R"("method":"confirm")"));
    // Another session is bound before the person answers.
    auto other = std::make_shared<base::Channel<standard::EventEnvelope>>(8);
    // Replaced before Rebind, so the second session gets a quiet channel and doesn't compete with
    // the first one's pump for events.
    app.events = other;
    ASSERT_TRUE(server.Rebind({.id = standard::SessionID("ses_2"), .source = app.source}));
    // The question is the last line written so far. Its id is made by the server, so it has to be
    // read from the output before it can be answered.
    auto lines = out.Lines();
    auto request = base::ParseJson(lines.back());
    ASSERT_TRUE(request.has_value());
    std::string id = (*request)["id"];
    in.Write(R"({"type":"extension_ui_response","id":")" + id +
             R"(","confirmed":true})"
             "\n");
    // The approval is handled on a thread of its own and no output line marks its end, so the
    // recorded commands are polled, for at most 1000 times 5 ms, about five seconds. The lock is
    // held just for the look and not during the sleep, as Execute needs it to record the command.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(app.mu);
        if (!app.commands.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    in.CloseWrite();
  });
  EXPECT_EQ(server.Run(base::Context::Background(), in.read_fd, out), 0);
  client = {};
  std::lock_guard lk(app.mu);
  ASSERT_EQ(app.commands.size(), 1u);
  EXPECT_EQ(app.commands[0].type, standard::kCommandApprove);
  // "ses_1" asked and "ses_2" is bound by now; the outcome must still go to "ses_1".
  EXPECT_EQ(app.commands[0].session_id.String(), "ses_1");
  auto response = base::DecodeJson<standard::ApprovalResponse>(app.commands[0].payload.Bytes());
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->decision, standard::kApprovalAllow);
}

TEST(HandlersTest, SessionReadsOnANewSession) {
  FakeApp app;
  // A "since" that names no entry is an error, but one that is not a string, such as 5, is treated
  // as if it were absent. A session name is trimmed before it is judged, so three spaces count as
  // empty and "  Plan  " is stored as "Plan".
  auto lines = RunOn(app, R"({"id":"1","type":"get_entries"})"
                          "\n"
                          R"({"id":"2","type":"get_entries","since":"nope"})"
                          "\n"
                          R"({"id":"3","type":"get_tree"})"
                          "\n"
                          R"({"id":"4","type":"get_messages"})"
                          "\n"
                          R"({"id":"5","type":"get_fork_messages"})"
                          "\n"
                          R"({"id":"6","type":"get_last_assistant_text"})"
                          "\n"
                          R"({"id":"7","type":"set_session_name","name":"   "})"
                          "\n"
                          R"({"id":"8","type":"set_session_name","name":"  Plan  "})"
                          "\n"
                          R"({"id":"9","type":"get_entries","since":5})"
                          "\n");
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"id":"1","type":"response","command":"get_entries","success":true,"data":{"entries":[],"leafId":null}})",
          R"({"id":"2","type":"response","command":"get_entries","success":false,"error":"Entry not found: nope"})",
          R"({"id":"3","type":"response","command":"get_tree","success":true,"data":{"tree":[],"leafId":null}})",
          R"({"id":"4","type":"response","command":"get_messages","success":true,"data":{"messages":[]}})",
          R"({"id":"5","type":"response","command":"get_fork_messages","success":true,"data":{"messages":[]}})",
          R"({"id":"6","type":"response","command":"get_last_assistant_text","success":true,"data":{"text":null}})",
          R"({"id":"7","type":"response","command":"set_session_name","success":false,"error":"Session name cannot be empty"})",
          R"({"id":"8","type":"response","command":"set_session_name","success":true})",
          R"({"id":"9","type":"response","command":"get_entries","success":true,"data":{"entries":[],"leafId":null}})"}));
  EXPECT_EQ(app.source->renamed, "Plan");
}

standard::Model ModelOf(std::string provider, std::string id, bool reasoning) {
  standard::Model m;
  m.ref = {standard::ProviderID(provider), standard::ModelID(id)};
  m.capabilities.reasoning = reasoning;
  // The option is set for non-reasoning models as well, so the reasoning flag alone makes the
  // difference between them. For a reasoning model it adds "max" after the usual levels.
  m.capabilities.reasoning_options = {{.type = "effort", .values = {"max"}}};
  return m;
}

TEST(HandlersTest, StateModelsAndThinkingLevels) {
  FakeApp app;
  app.models = {ModelOf("p", "m1", true)};
  app.source->projection.model = app.models[0];
  app.source->projection.turn_status = standard::kTurnRunning;
  // The level starts at "medium". "HIGH" is refused because names are case-sensitive. "xhigh" is a
  // valid name this model doesn't offer, so it becomes "high", and cycling from there gives "max",
  // the next in the list. Each change is announced on a line before its response.
  auto lines = RunOn(app, R"({"id":"1","type":"get_available_thinking_levels"})"
                          "\n"
                          R"({"id":"2","type":"set_thinking_level","level":"HIGH"})"
                          "\n"
                          R"({"id":"3","type":"set_thinking_level","level":"xhigh"})"
                          "\n"
                          R"({"id":"4","type":"cycle_thinking_level"})"
                          "\n"
                          R"({"id":"5","type":"set_model","provider":"p","modelId":"nope"})"
                          "\n"
                          R"({"id":"6","type":"set_model","provider":"p","modelId":"m1"})"
                          "\n"
                          R"({"id":"7","type":"get_state"})"
                          "\n");
  const std::string model =
      R"({"id":"m1","name":"m1","api":"","provider":"p","baseUrl":"https://models.test/v1","reasoning":true,)"
      R"("input":["text"],"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0},"contextWindow":0,"maxTokens":0})";
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"id":"1","type":"response","command":"get_available_thinking_levels","success":true,"data":{"levels":["off","minimal","low","medium","high","max"]}})",
          R"({"id":"2","type":"response","command":"set_thinking_level","success":false,"error":"Invalid thinking level: HIGH"})",
          R"({"type":"thinking_level_changed","level":"high"})",
          R"({"id":"3","type":"response","command":"set_thinking_level","success":true})",
          R"({"type":"thinking_level_changed","level":"max"})",
          R"({"id":"4","type":"response","command":"cycle_thinking_level","success":true,"data":{"level":"max"}})",
          R"({"id":"5","type":"response","command":"set_model","success":false,"error":"Model not found: p/nope"})",
          R"({"id":"6","type":"response","command":"set_model","success":true,"data":)" + model +
              "}",
          R"({"id":"7","type":"response","command":"get_state","success":true,"data":{"model":)" +
              model +
              R"(,"sessionFile":"oru.db","thinkingLevel":"max","steeringMode":"all","followUpMode":"one-at-a-time",)"
              R"("sessionId":"ses_1","messageCount":0,"pendingMessageCount":0,"isStreaming":true,"isCompacting":false,"autoCompactionEnabled":true}})"}));
  // The failed set_model is turned away before any command is sent, and thinking levels go through
  // the settings, so the one successful model change is all the command service sees.
  ASSERT_EQ(app.commands.size(), 1u);
  EXPECT_EQ(app.commands[0].type, standard::kCommandSwitchModel);
}

// A command right after a model change already answers for the new model, though the
// runtime's model event has not arrived.
TEST(HandlersTest, ModelChangeTakesEffectForTheNextCommand) {
  // Runs a model change followed by a question about levels and returns the second answer. The
  // application records the switch but leaves the projection on the old model, so a right answer
  // has to come from what the server itself remembers.
  auto run = [](const std::string& current, std::string_view change) {
    FakeApp app;
    app.models = {ModelOf("p", "m1", true), ModelOf("p", "plain", false)};
    for (const auto& m : app.models) {
      if (m.ref.model_id.String() == current) app.source->projection.model = m;
    }
    auto lines = RunOn(app, std::string(change) +
                                "\n"
                                R"({"type":"get_available_thinking_levels"})"
                                "\n");
    return lines.back();
  };
  EXPECT_THAT(run("m1", R"({"type":"set_model","provider":"p","modelId":"plain"})"),
              HasSubstr(R"("levels":["off"])"));
  // "plain" is the last of the two models, so cycling wraps round to "m1", which reasons and has
  // the six levels.
  EXPECT_THAT(run("plain", R"({"type":"cycle_model"})"),
              HasSubstr(R"("levels":["off","minimal","low","medium","high","max"])"));
}

TEST(HandlersTest, CompactAndSwitches) {
  {
    FakeApp app;
    // The figures in the answer, 50 and 5 tokens and entry "n1", are those of the compaction that
    // the application's Execute adds to the session state.
    EXPECT_EQ(
        RunOn(app, R"({"id":"1","type":"compact","customInstructions":"keep todos"})"
                   "\n"),
        (std::vector<std::string>{
            R"({"type":"compaction_start","reason":"manual"})",
            R"({"id":"1","type":"response","command":"compact","success":true,"data":{"summary":"sum","firstKeptEntryId":"n1","tokensBefore":50,"estimatedTokensAfter":5}})"}));
    auto payload =
        base::DecodeJson<standard::CompactContextPayload>(app.commands[0].payload.Bytes());
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->instructions, "keep todos");
  }
  {
    FakeApp app;
    app.refusal = "too short";
    // A compaction that does not happen still ends what compaction_start began.
    EXPECT_EQ(
        RunOn(app, R"({"type":"compact"})"
                   "\n"),
        (std::vector<std::string>{
            R"({"type":"compaction_start","reason":"manual"})",
            R"({"type":"compaction_end","reason":"manual","aborted":false,"willRetry":false,"errorMessage":"too short"})",
            R"({"type":"response","command":"compact","success":true,"data":{"summary":"","firstKeptEntryId":"","tokensBefore":0,"skipped":true,"skipReason":"too short"}})"}));
    app.source->state.compactions.resize(1);  // compacted before: the refusal is a failure
    EXPECT_EQ(RunOn(app, R"({"type":"compact"})"
                         "\n"),
              (std::vector<std::string>{
                  R"({"type":"compaction_start","reason":"manual"})",
                  R"({"type":"compaction_end","reason":"manual","aborted":false,"willRetry":false,"errorMessage":"too short"})",
                  R"({"type":"response","command":"compact","success":false,"error":"too short"})"}));
  }
  {
    FakeApp app;
    EXPECT_EQ(
        RunOn(app, R"({"id":"a","type":"set_auto_compaction","enabled":"no"})"
                   "\n"
                   R"({"id":"b","type":"set_auto_compaction","enabled":false})"
                   "\n"
                   R"({"id":"c","type":"set_auto_retry","enabled":true})"
                   "\n"),
        (std::vector<std::string>{
            R"({"id":"a","type":"response","command":"set_auto_compaction","success":false,"error":"json: enabled: expected a flag"})",
            R"({"id":"b","type":"response","command":"set_auto_compaction","success":true})",
            R"({"id":"c","type":"response","command":"set_auto_retry","success":true})"}));
    // The first command's "no" is text and not a flag, so it fails and changes nothing; the second
    // one turned the switch off. Automatic compaction has its own setter, which is why the retry
    // switch alone shows up as a settings patch.
    EXPECT_FALSE(app.auto_compact);
    ASSERT_EQ(app.patches.size(), 1u);
    EXPECT_EQ(app.patches[0].provider_retry_enabled, true);
  }
}

TEST(HandlersTest, SessionPaths) {
  // Surrounding spaces are dropped, a backslash path gives its last part, and a path to
  // "events.jsonl" gives the folder that holds the file, with either kind of slash.
  const std::pair<const char*, const char*> ok[] = {
      {"ses_abc", "ses_abc"},
      {"  ses_abc  ", "ses_abc"},
      {"C:\\data\\sessions\\ses_abc", "ses_abc"},
      {"/home/u/.oru/sessions/ses_abc/events.jsonl", "ses_abc"},
      {"C:\\s\\ses_abc\\events.jsonl", "ses_abc"},
  };
  // The "?" stands in for a failure, so a path that is wrongly refused shows up as a plain
  // mismatch.
  for (const auto& [path, want] : ok) EXPECT_EQ(ResolveSessionID(path).value_or("?"), want) << path;
  EXPECT_EQ(ResolveSessionID("   ").error().Message(), "Session path is required");
  // Ends in something that looks like an id, yet a path with forward slashes counts only when it
  // leads to "events.jsonl".
  EXPECT_EQ(ResolveSessionID("/home/u/ses_abc").error().Message(),
            "Session not found: /home/u/ses_abc");
}

TEST(HandlersTest, NewSwitchForkAndClone) {
  FakeApp app;
  // Fork looks its entry up in the session state. The source is shared by the sessions of this
  // test, so the node is still there after the switch to "ses_9".
  app.source->state.nodes[standard::NodeID("n1")] = standard::Node{
      .id = standard::NodeID("n1"),
      .message = standard::Message{.role = standard::kRoleUser,
                                   .content = {standard::NewTextContent("start here")}}};
  auto lines =
      RunOn(app, R"({"id":"1","type":"new_session","parentSession":"ses_p"})"
                 "\n"
                 R"({"id":"2","type":"switch_session","sessionPath":"ses_8"})"
                 "\n"
                 R"({"id":"3","type":"switch_session","sessionPath":"x/ses_9/events.jsonl"})"
                 "\n"
                 R"({"id":"4","type":"fork","entryId":"zz"})"
                 "\n"
                 R"({"id":"5","type":"fork","entryId":"n1"})"
                 "\n"
                 R"({"id":"6","type":"clone"})"
                 "\n");
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"id":"1","type":"response","command":"new_session","success":true,"data":{"cancelled":false}})",
          R"({"id":"2","type":"response","command":"switch_session","success":false,"error":"Failed to load session: ses_8"})",
          R"({"id":"3","type":"response","command":"switch_session","success":true,"data":{"cancelled":false}})",
          R"({"id":"4","type":"response","command":"fork","success":false,"error":"Entry not found: zz"})",
          R"({"id":"5","type":"response","command":"fork","success":true,"data":{"text":"start here","cancelled":false}})",
          R"({"id":"6","type":"response","command":"clone","success":false,"error":"Cannot clone session: no current entry selected"})"}));
  // The empty parent belongs to the session the server creates at the start. Switching and forking
  // don't create a session this way, so just new_session adds to it.
  EXPECT_EQ(app.parents, (std::vector<std::string>{"", "ses_p"}));
  // One copy was made, by the fork through "n1". The unknown entry and the clone without a current
  // entry failed before asking for one.
  EXPECT_EQ(app.cloned_through, std::vector<std::string>{"n1"});
}

TEST(HandlersTest, CycleModelExportAndStats) {
  // Cycles once and returns the id of the model arrived at, followed by whether the scope patterns
  // were used, so "m1true" means m1 within the scope.
  auto cycled = [](std::vector<std::string> scoped, std::optional<std::string> current) {
    FakeApp app;
    app.models = {ModelOf("p", "m1", false), ModelOf("p", "m2", false), ModelOf("q", "m3", false)};
    app.scoped = std::move(scoped);
    for (const auto& m : app.models) {
      if (current && m.ref.model_id.String() == *current) app.source->projection.model = m;
    }
    auto line = RunOn(app, R"({"type":"cycle_model"})"
                           "\n")
                    .back();
    auto j = base::ParseJson(line);
    return (*j)["data"]["model"]["id"].get<std::string>() + (*j)["data"]["isScoped"].dump();
  };
  // The patterns select m1 and m2. m2 matches both but counts once; listed twice, it would follow
  // itself. As the last in the scope, it wraps round to m1.
  EXPECT_EQ(cycled({"p/*", "p/m2"}, "m2"), "m1true");
  // Patterns that match nothing are disregarded: the whole catalogue is cycled, m3 is its last
  // model, and the next is m1 with the scope flag false.
  EXPECT_EQ(cycled({"x/*"}, "m3"), "m1false");
  // Without a current model the first one counts as current, so the step leads to m2.
  EXPECT_EQ(cycled({}, std::nullopt), "m2false");

  FakeApp single;
  single.models = {ModelOf("p", "m1", false)};
  // With a single model there is nothing to cycle to, which is a success with null data and not an
  // error.
  EXPECT_EQ(
      RunOn(single, R"({"type":"cycle_model"})"
                    "\n"
                    R"({"type":"export_html"})"
                    "\n"),
      (std::vector<std::string>{
          R"({"type":"response","command":"cycle_model","success":true,"data":null})",
          R"({"type":"response","command":"export_html","success":true,"data":{"path":"/work/oru-session-ses_1.html"}})"}));

  FakeApp app;
  auto stats = RunOn(app, R"({"type":"get_session_stats"})"
                          "\n");
  EXPECT_EQ(
      stats.back(),
      R"({"type":"response","command":"get_session_stats","success":true,"data":{"sessionFile":"oru.db","sessionId":"ses_1",)"
      R"("userMessages":0,"assistantMessages":0,"toolCalls":0,"toolResults":0,"totalMessages":0,)"
      R"("tokens":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":0},"cost":0}})");
}

// The client's own shell commands are kept as tool-result nodes but are not the agent's tool
// results: the statistics leave them out.
TEST(HandlersTest, SessionStatsLeaveTheClientsShellCommandsOut) {
  FakeApp app;
  // A view of its own on the same source writes the shell command, so the node has the form the
  // real recording gives it and isn't made up by the test.
  SessionView view(standard::SessionID("ses_1"), app.source);
  ASSERT_TRUE(view.RecordBash(piwire::BashExecutionMeta{.exit_code = 0, .command = "ls"}, "a\n"));
  auto node = base::DecodeJson<standard::Node>(app.source->appended.back().payload.Bytes());
  ASSERT_TRUE(node);
  // The source doesn't apply what is appended, so the recorded node is put into the state by hand
  // for the statistics to find it.
  app.source->state.nodes[node->id] = *node;
  auto stats = base::ParseJson(RunOn(app, R"({"type":"get_session_stats"})"
                                          "\n")
                                   .back());
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["data"]["toolResults"], 0);
  EXPECT_EQ((*stats)["data"]["totalMessages"], 0);
}

TEST(HandlersTest, CommandList) {
  FakeApp app;
  EXPECT_EQ(
      RunOn(app, R"({"type":"get_commands"})"
                 "\n")
          .back(),
      R"({"type":"response","command":"get_commands","success":true,"data":{"commands":[]}})");
  // The first template lies under the application's home folder and is listed with scope "user",
  // the second lies elsewhere and gets "project". Its empty description is left out of the answer
  // instead of being sent as an empty text.
  app.templates = {{"review", "Review code", "/home/u/oru-data/prompts/review.md"},
                   {"fix", "", "/repo/prompts/fix.md"}};
  standard::SkillSummary skill;
  skill.name = "pdf";
  skill.description = "PDF tools";
  skill.location = "/skills/pdf";
  // The skill scope "global" appears as "user" on the wire. Skills come after the templates, and
  // their names get the prefix "skill:".
  skill.scope = standard::SkillScope("global");
  app.skills = {skill};
  EXPECT_EQ(
      RunOn(app, R"({"type":"get_commands"})"
                 "\n")
          .back(),
      R"({"type":"response","command":"get_commands","success":true,"data":{"commands":[)"
      R"({"name":"review","description":"Review code","source":"prompt","sourceInfo":{"path":"/home/u/oru-data/prompts/review.md","source":"prompt-template","scope":"user","origin":"top-level"}},)"
      R"({"name":"fix","source":"prompt","sourceInfo":{"path":"/repo/prompts/fix.md","source":"prompt-template","scope":"project","origin":"top-level"}},)"
      R"({"name":"skill:pdf","description":"PDF tools","source":"skill","sourceInfo":{"path":"/skills/pdf","source":"skill","scope":"user","origin":"top-level"}}]}})");
}

}  // namespace
}  // namespace oru::wire::rpc
