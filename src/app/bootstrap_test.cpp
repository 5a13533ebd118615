// Start-up and shut-down of the whole App in an isolated home folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/internal/stages.h"
#include "app/internal/test_app.h"
#include "foundation/config/trust.h"
#include "testkit/env_guard.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/temp_dir.h"

namespace oru::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives a test its own home folder and workspace. A test writes config.yaml and environment
// variables first, then calls Bootstrap, since start-up is where they are read. The App is a local
// of the test body, so it is gone before TearDown takes the environment away.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guard has to exist before the next line, because the workspace path is built from the
    // guard's home folder.
    env_.emplace();
    workspace_ = env_->Home() / "project";
    fs::create_directories(workspace_);
  }
  void TearDown() override { env_.reset(); }

  // The stream opens the file truncated, so a second call in one test replaces the whole
  // configuration instead of adding to it. The temporary stream is closed at the end of the
  // statement, so the text is on disk when Bootstrap runs.
  void UserConfig(const std::string& yaml) {
    std::ofstream(env_->OruHome() / "config.yaml") << yaml;
  }
  // A provider "fake" at the local fake server, the default model on it.
  void FakeProvider(const testkit::FakeOpenAIChat& fake, const std::string& extra = "",
                    const std::string& default_model = "{provider_id: fake, model_id: m1}") {
    // The configuration names just the variable FAKE_KEY; the key itself reaches the App through
    // the environment, so it must be set before Bootstrap.
    env_->Set("FAKE_KEY", "sk-fake-secret-key");
    // The text in extra lands after the providers block at column 0, so it has to be a complete
    // top-level YAML section with its own key, such as "security: {...}". The default model goes
    // in as a flow mapping on one line.
    UserConfig("default_model: " + default_model +
               "\nproviders:\n  fake:\n    protocol: "
               "openai-chat-completions\n    base_url: " +
               fake.BaseURL() +
               "\n    credential: {source: env, key: FAKE_KEY}\n    models: {m1: {context_window: "
               "64000, max_output: 4096, capabilities: {tools: true, streaming: true}}}\n" +
               extra);
  }

  BootstrapOptions Options() {
    BootstrapOptions o;
    o.Workspace = workspace_.string();
    return o;
  }

  // Optional, so that the guard is built in SetUp and destroyed in TearDown instead of living
  // exactly as long as the fixture object.
  std::optional<testkit::EnvGuard> env_;
  fs::path workspace_;
};

TEST_F(BootstrapTest, BuildsAndClosesOnce) {
  // Set before start-up, because two later checks depend on it: the gist client counts as
  // configured, and the redactor knows the value.
  env_->Set("GITHUB_TOKEN", "gh-secret-of-the-user");
  auto app = Bootstrap(base::Context::Background(), Options());
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  App& a = **app;
  // Compared in canonical form, so a temporary folder reached through a symbolic link still
  // matches.
  EXPECT_EQ(a.WorkspaceDir, fs::canonical(workspace_).string());
  EXPECT_EQ(a.OruHome, env_->OruHome().string());
  EXPECT_TRUE(fs::exists(env_->OruHome() / "oru.db"));
  EXPECT_TRUE(a.Runtime);
  EXPECT_TRUE(a.Gists && a.Gists->Configured());
  // Just the secret is replaced and the text around it stays: "t=" survives and the token becomes
  // "[REDACTED]".
  EXPECT_EQ(a.Redactor->RedactString("t=gh-secret-of-the-user"), "t=[REDACTED]");
  ASSERT_FALSE(a.PrivateTemp.empty());
  EXPECT_THAT(fs::path(a.PrivateTemp).filename().string(), HasSubstr("oru-sandbox-"));
  EXPECT_TRUE(fs::is_directory(a.PrivateTemp));
  // The tools' path checks are bound: the workspace is writable, a system folder is not.
  auto bg = base::Context::Background();
  // The file f.txt does not exist yet, so this also shows that a write path resolves for a file
  // still to be created.
  EXPECT_TRUE(a.ToolContext.ResolveWritePath(bg, (workspace_ / "f.txt").string()).has_value());
  auto denied = a.ToolContext.ResolveWritePath(bg, "/etc/passwd");
  ASSERT_FALSE(denied.has_value());
  EXPECT_THAT(denied.error().Message(), HasSubstr("security.permission_denied"));
  // The workspace service reads the App's registry: the launch workspace is registered.
  ASSERT_TRUE(a.WorkspaceService());
  EXPECT_THAT(a.WorkspaceService()->TrustedWorkspaceRoots(bg),
              ::testing::Contains(fs::canonical(workspace_).string()));
  // The first Close removes the private folder, while the PrivateTemp string stays readable for
  // the next check. The second Close has to succeed too, with nothing left to undo.
  EXPECT_TRUE(a.Close().has_value());
  EXPECT_FALSE(fs::exists(a.PrivateTemp));
  EXPECT_TRUE(a.Close().has_value());
}

using testing::RunTurn;

// One turn through the assembled App: the model loads a deferred tool with ToolSearch, calls it,
// and answers.
TEST_F(BootstrapTest, TurnThroughTheAssembledApp) {
  // The replies are queued before the turn and answer the chat requests in order. Three replies
  // match the three requests counted below; another step in the turn needs another reply here.
  auto fake = testkit::FakeOpenAIChat::Start();
  ASSERT_TRUE(fake.has_value());
  (*fake)->RequireKey("sk-fake-secret-key");
  (*fake)->Reply(testkit::ChatReply()
                     .ToolCall(0, "c0", "ToolSearch", R"({"query":"select:WriteArtifact"})")
                     .Finish("tool_calls"));
  (*fake)->Reply(
      testkit::ChatReply()
          .ToolCall(0, "c1", "WriteArtifact", R"({"name":"notes","content":"remember this"})")
          .Finish("tool_calls"));
  (*fake)->Reply(testkit::ChatReply().Text("Stored.").Finish("stop"));
  // Comes after the fake server has started, because its base URL goes into the configuration.
  FakeProvider(**fake);
  auto app = Bootstrap(base::Context::Background(), Options());
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  App& a = **app;
  auto session = a.Sessions->CreateSession(base::Context::Background(), "t").value()->ID();
  ASSERT_EQ(RunTurn(a, session, "keep a note"), "turn_completed");
  // RunTurn's return value just tells how the turn ended, so what the tools returned is read back
  // from the session's stored events.
  auto events = a.Sessions->OpenSessionRead(session).value()->EventsAfter(0).value();
  std::string results;
  for (const auto& e : events) {
    // The payloads of both tool calls are joined into one string, so the is_error check below
    // covers ToolSearch as well as WriteArtifact.
    if (e.type.String() == "tool_result_committed") results += e.payload.Bytes();
  }
  EXPECT_THAT(results, HasSubstr("notes"));
  EXPECT_THAT(results, ::testing::Not(HasSubstr("\"is_error\":true")));
  auto requests = (*fake)->ChatRequests();
  // A hard assertion, because the checks below index requests 0 to 2 and would read past the end
  // of a shorter list.
  ASSERT_EQ(requests.size(), 3u);
  // Offered by name only at first, then whole once loaded.
  EXPECT_THAT(requests[0].body, ::testing::Not(HasSubstr("\"name\":\"WriteArtifact\"")));
  // Every request leads with the built system prompt, which lists the deferred tools.
  auto first = nlohmann::json::parse(requests[0].body)["messages"][0];
  EXPECT_EQ(first["role"], "system");
  EXPECT_THAT(first["content"].get<std::string>(),
              HasSubstr("You are Oru, a local-first coding agent."));
  EXPECT_THAT(requests[0].body, HasSubstr("<deferred_tools>"));
  // Request 1 is sent after the ToolSearch result, so the full definition must be in it; request 2
  // carries the result of call c1 back to the model.
  EXPECT_THAT(requests[1].body, HasSubstr("\"name\":\"WriteArtifact\""));
  EXPECT_THAT(requests[2].body, HasSubstr("\"tool_call_id\":\"c1\""));
  // The artifact landed in the session's own folder of the run data folder.
  EXPECT_TRUE(fs::exists(env_->OruHome() / "artifacts" / session.String()));
  // The credential met at start-up is never shown in the clear.
  EXPECT_EQ(a.Redactor->RedactString("key sk-fake-secret-key"), "key [REDACTED]");
  EXPECT_TRUE(a.Close().has_value());
}

// A coding turn through the assembled App: the model writes a file, runs a command on it in the
// sandbox and reads it back (past the unchanged-file notice); every tool comes from the table.
TEST_F(BootstrapTest, CodingTurnWritesRunsAndReads) {
  auto fake = testkit::FakeOpenAIChat::Start();
  ASSERT_TRUE(fake.has_value());
  (*fake)->RequireKey("sk-fake-secret-key");
  (*fake)->Reply(testkit::ChatReply()
                     .ToolCall(0, "w", "Write",
                               R"({"file_path":"hello.txt","content":"hello from the model\n"})")
                     .Finish("tool_calls"));
  (*fake)->Reply(testkit::ChatReply()
                     .ToolCall(0, "b", "bash", R"({"command":"wc -l hello.txt && cat hello.txt"})")
                     .Finish("tool_calls"));
  (*fake)->Reply(testkit::ChatReply()
                     .ToolCall(0, "r", "Read", R"({"file_path":"hello.txt","offset":1})")
                     .Finish("tool_calls"));
  (*fake)->Reply(testkit::ChatReply().Text("Done.").Finish("stop"));
  FakeProvider(**fake);
  auto app = Bootstrap(base::Context::Background(), Options());
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  App& a = **app;
  auto session = a.Sessions->CreateSession(base::Context::Background(), "t").value()->ID();
  ASSERT_EQ(RunTurn(a, session, "write and check a file"), "turn_completed");
  // Keyed by call id, so the results can be looked up by the ids scripted above: "w", "b" and "r".
  // Two results with the same id would collapse into one entry, which the size check of 3 would
  // catch.
  std::map<std::string, std::string> results;
  auto events = a.Sessions->OpenSessionRead(session).value()->EventsAfter(0).value();
  for (const auto& e : events) {
    if (e.type.String() != "tool_result_committed") continue;
    auto j = nlohmann::json::parse(e.payload.Bytes());
    // The raw payload text is kept, not the parsed value, because the checks below search for
    // substrings.
    results[j.value("call_id", "")] = e.payload.Bytes();
  }
  ASSERT_EQ(results.size(), 3u);
  for (const auto& [id, r] : results) EXPECT_THAT(r, Not(HasSubstr("\"is_error\":true"))) << id;
  // The written content ends in one newline, and wc -l counts newlines, so the command prints 1
  // before the file name.
  EXPECT_THAT(results["b"], HasSubstr("1 hello.txt"));
  EXPECT_THAT(results["r"], HasSubstr("hello from the model"));
  // Reads the file from disk, independent of what the tools reported. The model gave the relative
  // path "hello.txt", so finding it here shows that it was resolved against the workspace. getline
  // drops the newline.
  std::ifstream written(workspace_ / "hello.txt");
  std::string line;
  std::getline(written, line);
  EXPECT_EQ(line, "hello from the model");
  EXPECT_TRUE(a.Close().has_value());
}

// A read-only tool that runs until its context ends, within a time limit of its own.
class slowTool : public st::Tool {
 public:
  st::ToolDefinition Definition() const override {
    st::ToolDefinition d;
    // Scripts reach the tool under this name, as tools.Slow, and the time-out message quotes it.
    d.name = "Slow";
    d.description = "waits";
    d.parameters = base::RawJson::Unchecked(R"({"type":"object"})");
    d.source = st::kToolSourceNative;
    d.effect = st::kToolEffectReadOnly;
    d.risk = st::kRiskLow;
    // In milliseconds. The test below expects "timed out after 200ms", so the two numbers change
    // together.
    d.timeout_ms = 200;
    return d;
  }
  base::Result<st::ToolResult> Execute(const base::Context& ctx, const st::ToolRequest&) override {
    // Blocks until the context is cancelled or runs out of time. Without the limit in the
    // definition, nothing here would end the call.
    ctx.Wait();
    // Dereferenced without a check because Wait has returned: the context has ended by now and has
    // a cause to report.
    return *ctx.Cause();
  }
};

// A script's calls pass the tool runner: a Read the approval rules deny is refused inside the
// script with the runner's text, an allowed Read runs, and the tool's own time limit ends a
// call that outlasts it.
TEST_F(BootstrapTest, RunCodeCallsToolsThroughTheToolRunner) {
  // run_code is a code tool: offered only where code mode is on, in a git work tree.
  ASSERT_EQ(std::system(("git init -q " + workspace_.string()).c_str()), 0);
  std::ofstream(workspace_ / "hello.txt") << "hello from the script\n";
  std::ofstream(workspace_ / "secret.txt") << "do not show\n";
  // The helper turns an exception into its message, so the denied and the slow call become values
  // and the script goes on. The first Read is not wrapped: if it threw, the script would end
  // there. The object in parentheses is the last expression and becomes the script's result.
  const std::string script = R"(
    const refused = (call) => { try { call(); return "ran"; } catch (e) { return e.message; } };
    ({read: tools.Read({file_path: "hello.txt"}),
      denied: refused(() => tools.Read({file_path: "secret.txt"})),
      slow: refused(() => tools.Slow({}))})
  )";
  auto fake = testkit::FakeOpenAIChat::Start();
  ASSERT_TRUE(fake.has_value());
  (*fake)->Reply(testkit::ChatReply()
                     .ToolCall(0, "s", "ToolSearch", R"({"query":"select:run_code"})")
                     .Finish("tool_calls"));
  (*fake)->Reply(testkit::ChatReply()
                     .ToolCall(0, "js", "run_code", nlohmann::json{{"code", script}}.dump())
                     .Finish("tool_calls"));
  (*fake)->Reply(testkit::ChatReply().Text("Done.").Finish("stop"));
  // Adds the deny rule as a top-level section of the user's configuration. Its name and reason
  // come back word for word in the refusal checked below.
  FakeProvider(**fake,
               "security: {rules: [{name: no-secrets, action: deny, reason: secrets stay put, "
               "match: {paths: ['**/secret*']}}]}\n");
  auto app = Bootstrap(base::Context::Background(), Options());
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  App& a = **app;
  // Registered after start-up and before the turn, so Slow is no row of the built-in table. The
  // script still finds it, which shows that nested calls look in the live registry.
  ASSERT_TRUE(a.Tools->Register(std::make_shared<slowTool>()).has_value());
  auto session = a.Sessions->CreateSession(base::Context::Background(), "t").value()->ID();
  ASSERT_EQ(RunTurn(a, session, "read through a script"), "turn_completed");
  std::string result;
  auto events = a.Sessions->OpenSessionRead(session).value()->EventsAfter(0).value();
  for (const auto& e : events) {
    if (e.type.String() != "tool_result_committed") continue;
    auto j = nlohmann::json::parse(e.payload.Bytes());
    // The turn also commits the result of the ToolSearch call "s"; the id picks out the one from
    // run_code.
    if (j.value("call_id", "") == "js") result = j["content"][0]["text"]["text"];
  }
  // Stops the test on an error text, because the next line parses the result as JSON and would
  // throw on plain words.
  ASSERT_THAT(result, Not(::testing::StartsWith("Tool error:")));
  auto value = nlohmann::json::parse(result)["result"];
  EXPECT_THAT(value["read"].get<std::string>(), HasSubstr("hello from the script"));
  EXPECT_EQ(value["denied"], "permission denied: rule no-secrets: secrets stay put");
  EXPECT_THAT(value["slow"].get<std::string>(), HasSubstr("tool \"Slow\" timed out after 200ms"));
  EXPECT_TRUE(a.Close().has_value());
}

// Names of the entries of dir that begin with prefix.
std::vector<std::string> Entries(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  // With an error code, a folder that cannot be opened yields the end iterator, so the function
  // returns an empty list instead of throwing.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// Each failure says which step failed, and what start-up built is undone: no private temporary
// folder is left and the database is closed (its write-ahead log is gone).
TEST_F(BootstrapTest, FailedStartUpIsUndone) {
  testkit::TempDir tmp("oru-systmp-");
  // Points the system temporary folder at one of the test's own, so that private folders of other
  // processes cannot show up in the leftover check.
  env_->Set("TMPDIR", tmp.Path().string());
  // One server serves the whole test. No turn is run, so just its address matters, and no replies
  // are queued.
  auto fake = testkit::FakeOpenAIChat::Start();
  ASSERT_TRUE(fake.has_value());
  // The arrange step is a function so that it runs in the loop, right before its own Bootstrap
  // call, and not while the table is being built.
  struct Case {
    std::string name;
    std::function<BootstrapOptions()> arrange;
    std::string error;  // a prefix of the returned error
  };
  // The cases share one home folder and run in this order, so a case starts from the files the one
  // before it left behind.
  const std::vector<Case> cases = {
      {"missing workspace",
       [&] {
         BootstrapOptions o;
         o.Workspace = (env_->Home() / "gone").string();
         return o;
       },
       "workspace directory does not exist: " + (env_->Home() / "gone").string()},
      {"policy beyond the user's maximum",
       [&] {
         UserConfig("security: {execution_preset: request-approval}\n");
         fs::create_directories(workspace_ / ".oru");
         std::ofstream(workspace_ / ".oru" / "config.yaml")
             << "security: {execution_preset: auto-approve}\n";
         // The user's file asks for request-approval and the project's for auto-approve. The
         // project is marked as trusted so that its file takes part and the conflict between the
         // two is what stops start-up.
         EXPECT_TRUE(config::SetProjectTrust(workspace_.string(), true).has_value());
         return Options();
       },
       "resolve execution policy: "},
      {"default model nobody serves",
       [&] {
         // Removes the project configuration of the case before, so that its policy conflict
         // cannot come up again here and hide the model error.
         fs::remove_all(workspace_ / ".oru");
         FakeProvider(**fake, "", "{provider_id: nope, model_id: m}");
         return Options();
       },
       "config: default_model.provider_id \"nope\" is not a configured provider"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto app = Bootstrap(base::Context::Background(), tc.arrange());
    ASSERT_FALSE(app.has_value());
    // Compared as a prefix, so a case can name just the failing step, as "resolve execution
    // policy: " does, and leave the detail open.
    EXPECT_THAT(app.error().Message(), ::testing::StartsWith(tc.error));
    EXPECT_THAT(Entries(tmp.Path(), "oru-sandbox-"), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(env_->OruHome() / "oru.db-wal"));
  }
}

TEST_F(BootstrapTest, PrivateTempFallsBackToTheHomeFolder) {
  testkit::TempDir tmp("oru-systmp-");
  // TMPDIR will name a regular file. No folder can be created beneath a file, so the system
  // location fails without any change to permissions.
  const fs::path not_a_folder = tmp.Path() / "file";
  std::ofstream(not_a_folder) << "x";
  env_->Set("TMPDIR", not_a_folder.string());
  // The log goes to a file so that the warning about the fallback can be read after the App has
  // closed.
  const fs::path log_file = env_->Home() / "run.log";
  UserConfig("logging: {file_path: " + log_file.string() + "}\n");
  auto app = Bootstrap(base::Context::Background(), Options());
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  // A copy of the path, because it is checked again after Close.
  const fs::path temp = (*app)->PrivateTemp;
  EXPECT_EQ(temp.parent_path(), env_->OruHome() / "tmp");
  EXPECT_THAT(temp.filename().string(), ::testing::StartsWith("oru-sandbox-"));
  // The mask keeps the nine permission bits and drops special ones such as the sticky bit. What
  // remains must be 0700: full access for the owner, none for group or others. The parent "tmp"
  // folder must meet the same rule.
  EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(env_->OruHome() / "tmp").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_TRUE((*app)->Close().has_value());
  EXPECT_FALSE(fs::exists(temp));
  std::stringstream logged;
  logged << std::ifstream(log_file).rdbuf();
  EXPECT_THAT(logged.str(),
              HasSubstr("system temp unavailable; the private sandbox temp fell back to ORU_HOME"));
  EXPECT_THAT(logged.str(), HasSubstr(temp.string()));

  // Both places unusable: start-up stops and names both failures.
  std::ofstream(env_->OruHome() / "tmp.blocker") << "x";
  // The folder has to go first, because a file cannot be renamed over a directory. After the
  // rename, "tmp" in the home folder is a regular file, and TMPDIR still names one too.
  fs::remove_all(env_->OruHome() / "tmp");
  fs::rename(env_->OruHome() / "tmp.blocker", env_->OruHome() / "tmp");
  auto failed = Bootstrap(base::Context::Background(), Options());
  ASSERT_FALSE(failed.has_value());
  // The message starts with the failure of the home folder, the last place tried, and carries the
  // system folder's failure in parentheses.
  EXPECT_THAT(failed.error().Message(),
              ::testing::StartsWith("create private sandbox temp: mkdtemp"));
  EXPECT_THAT(failed.error().Message(), HasSubstr("(system temp also unavailable: "));
}

// Two private folders made at once never share a name, and each is the caller's own.
TEST(PrivateTemp, FreshFolderEveryTime) {
  testkit::TempDir tmp;
  auto a = makePrivateTemp(tmp.Path().string(), "/nonexistent");
  auto b = makePrivateTemp(tmp.Path().string(), "/nonexistent");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->path, b->path);
  // No error from the system folder means that the first choice worked and the fallback was not
  // needed.
  EXPECT_FALSE(a->system_error);
  EXPECT_EQ(fs::status(a->path).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(BootstrapTest, CloseRunsItsStepsInOrderOnce) {
  // Turns on the process tools, which the ProcessManager check below needs; the git work tree on
  // the next line does the same for code_enabled.
  UserConfig("tools: {process: {enabled: true}}\n");
  ASSERT_EQ(std::system(("git init -q " + workspace_.string()).c_str()), 0);
  auto app = Bootstrap(base::Context::Background(), Options());
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::string> names;
  // Just collects the names; no step is run here. The Close calls at the end do the real work, the
  // second one on an App already closed.
  for (const auto& step : closeSteps(**app, ctx)) names.push_back(step.name);
  // The order is part of the contract: the runtime stops before the processes, sandbox and
  // sessions, the private folder goes after the sandbox, and the database closes last. A new step
  // needs its place in this list.
  EXPECT_EQ(names, (std::vector<std::string>{"hot reload", "git watcher", "runtime", "terminals",
                                             "code graphs", "processes", "sandbox", "sessions",
                                             "private temp", "database"}));
  EXPECT_TRUE((*app)->ProcessManager);
  EXPECT_TRUE((*app)->ToolContext.code_enabled);
  EXPECT_TRUE((*app)->Close().has_value());
  EXPECT_TRUE((*app)->Close().has_value());
}

TEST_F(BootstrapTest, SessionDirBecomesTheRunDataFolder) {
  testkit::TempDir sessions("oru-sessions-");
  BootstrapOptions o = Options();
  // The folder "run" does not exist yet, so start-up has to create it.
  o.SessionDir = (sessions.Path() / "run").string();
  auto app = Bootstrap(base::Context::Background(), o);
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  EXPECT_EQ((*app)->OruHome, o.SessionDir);
  EXPECT_TRUE(fs::exists(sessions.Path() / "run" / "oru.db"));
  // The user's home folder still gets a database of its own, next to the one in the run folder,
  // although OruHome now names the session folder.
  EXPECT_TRUE(fs::exists(env_->OruHome() / "oru.db"));
  EXPECT_TRUE((*app)->Close().has_value());
}

TEST(CloseSteps, AnEmptyAppClosesWithoutError) {
  // Nothing has been started, so Close has to cope with members that were never set, and to do so
  // twice.
  App a;
  EXPECT_TRUE(a.Close().has_value());
  EXPECT_TRUE(a.Close().has_value());
}

TEST(CloseSteps, EveryStepRunsAndErrorsJoinInOrder) {
  std::vector<std::string> ran;
  auto step = [&](std::string name, bool fail) {
    // The name and the flag are captured by value because the closure outlives this call; the list
    // is captured by reference so that the steps share it.
    return closeStep{name, [&ran, name, fail]() -> std::optional<base::Error> {
                       // Recorded before the failure is returned, so a failing step also counts as
                       // run.
                       ran.push_back(name);
                       if (fail) return base::Error::New(name + " failed");
                       return std::nullopt;
                     }};
  };
  // The first step fails and the two after it must still run, so an early error does not keep the
  // database from being closed.
  auto err = runCloseSteps({step("bots", true), step("sessions", false), step("database", true)},
                           log::BaseLogger());
  EXPECT_EQ(ran, (std::vector<std::string>{"bots", "sessions", "database"}));
  ASSERT_TRUE(err);
  // One line per failed step, in running order; "sessions" succeeded and leaves no line.
  EXPECT_EQ(err->Message(), "bots failed\ndatabase failed");
  // With no failure the result is empty, not an error with an empty message.
  EXPECT_FALSE(runCloseSteps({step("x", false)}, log::BaseLogger()));
}

}  // namespace
}  // namespace oru::app
