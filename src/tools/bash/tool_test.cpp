// The shell tool end to end with real bash: the process manager over the sandbox (bwrap when
// this machine has it), ptys for terminals, BashOutput and KillBash on the jobs it starts.
#include "tools/bash/tool.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/standard/approval.h"
#include "foundation/standard/receipts.h"
#include "foundation/standard/structured_error.h"
#include "platform/sandbox/linux_backend.h"
#include "platform/sandbox/spawner.h"
#include "platform/security/policy.h"
#include "testkit/env_guard.h"
#include "testkit/temp_dir.h"
#include "tools/bash/internal/shell.h"
#include "tools/bash/services.h"
#include "tools/job/kill/kill.h"
#include "tools/job/output/output.h"
#include "tools/tooltest/fakes.h"

namespace oru::tools::bash {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
namespace sandbox = platform::sandbox;
namespace security = platform::security;
namespace terminal = platform::terminal;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Call files each request under this session, and the tests that look a job up directly in procs
// pass the same id, so jobs started through the tool are found there.
const sd::SessionID kSession{"ses_shell"};

// Looks at the first content part only. No content, or a first part that is not text, gives an
// empty string, so a comparison fails with a readable message instead of dereferencing a null.
std::string Text(const sd::ToolResult& r) {
  return r.content.empty() || !r.content[0].text ? "" : r.content[0].text->text;
}

// A file that cannot be opened reads as an empty string. The heartbeat wait and the .bashrc check
// both lean on this, because their files may not exist yet when they look.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts every call and refuses it: proves that nothing ran.
class RefusingExec final : public SandboxService {
 public:
  base::Result<void> Run(const base::Context&, sd::ExecRequest, const sd::ExecutionPolicySnapshot&,
                         sd::ExecResult&) override {
    // Counted before the refusal, so a call that swallowed the error would still show up in runs.
    ++runs;
    return base::Error::New("must not run");
  }
  std::string ViolationFragmentSince(base::TimePoint) const override { return ""; }
  int runs = 0;
};

// The member order matters. Each initializer uses members declared above it, and destruction runs
// in reverse, so the two managers' references go before the spawners they were given as raw
// pointers.
struct ShellTest : testing::Test {
  testkit::EnvGuard env;
  testkit::TempDir root;
  fs::path ws = root.Path() / "ws";
  base::Context bg = base::Context::Background();
  std::shared_ptr<sandbox::SandboxManagerImpl> sb =
      sandbox::NewDefaultSandboxManager(foundation::log::BaseLogger());
  std::unique_ptr<process::Spawner> spawner = sandbox::NewSandboxSpawner(sb);
  // Holds only a raw pointer to the spawner, which the fixture keeps alive. Jobs started here go
  // through the sandbox spawner, unlike terminals, which get the unconfined one below.
  std::shared_ptr<process::Manager> procs =
      std::make_shared<process::Manager>(bg, spawner.get(), nullptr, process::Config{});
  std::unique_ptr<process::Spawner> unconfined = process::NewUnconfinedSpawner();
  std::shared_ptr<terminal::Manager> terms = std::make_shared<terminal::Manager>(unconfined.get());
  std::shared_ptr<tooltest_fakes::MemoryArtifacts> artifacts =
      std::make_shared<tooltest_fakes::MemoryArtifacts>();
  // managed is what Context puts into each tool. full reaches a call only through
  // WithExecutionPolicy on its context, which takes the place of the tool's own policy for that
  // call.
  sd::ExecutionPolicySnapshot managed, full;

  void SetUp() override {
    // ws is a subdirectory of the temporary root, and it has to exist before a command can use it
    // as its working directory.
    fs::create_directories(ws);
    security::ProfileOptions o;
    o.workspace_roots = {ws.string()};
    // The home folder comes from the environment guard, so the .bashrc that the sandbox test
    // writes belongs to the test and not to the account running it.
    o.home_dir = env.Home().string();
    managed = *security::ResolvePreset(sd::kExecutionPresetAutoApprove, 1, o);
    full = *security::ResolvePreset(sd::kExecutionPresetFullAccess, 1, o);
  }
  // Closes the manager while the spawner and the temporary folders still exist. Some tests end
  // with a job still running, such as the sleep 5 handed over by the time limit test.
  void TearDown() override { (void)procs->Close(); }

  bool Confined() { return !sb->UnavailableReason().has_value(); }

  // With jobs false, processes stays null: commands then run directly through exec_service and a
  // background request is refused. With jobs true, they run as jobs of procs, which can outlive
  // the call.
  ToolContext Context(bool jobs) {
    ToolContext t;
    t.work_dir = ws.string();
    t.workspace_roots = {ws.string()};
    t.execution_policy = managed;
    t.path_access = std::make_shared<tooltest_fakes::RootsAccess>();
    t.artifacts = artifacts;
    t.exec_service = NewSandboxService(sb);
    t.terminals = NewTerminalService(terms);
    if (jobs) t.processes = NewProcessService(procs);
    return t;
  }

  // Runs one call the way a model would make it, with the arguments as JSON text. A refused or
  // failed command still comes back as a ToolResult with is_error set, so an error from Execute
  // itself fails the test. The empty result returned then lets the remaining checks run.
  sd::ToolResult Call(sd::Tool& tool, const nlohmann::json& args,
                      const base::Context& ctx = base::Context::Background(),
                      const std::string& name = "bash") {
    sd::ToolRequest req;
    req.session_id = kSession;
    req.turn_id = sd::TurnID("turn_1");
    req.name = name;
    req.arguments = base::RawJson::Unchecked(args.dump());
    auto r = tool.Execute(ctx, req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : sd::ToolResult{};
  }
};

TEST_F(ShellTest, DefinitionArgumentsAndRisk) {
  auto tool = NewTool(Context(true));
  auto def = tool->Definition();
  EXPECT_EQ(def.name, "bash");
  EXPECT_THAT(def.description,
              StartsWith("Executes a bash command in the workspace directory. Use bash syntax and "
                         "POSIX paths. A command that is only one read"));
  EXPECT_THAT(def.description, HasSubstr("Do not end a command with `&`."));
  EXPECT_THAT(def.description, HasSubstr("Here a terminal runs outside the command sandbox"));
  EXPECT_THAT(def.description, Not(HasSubstr("PowerShell")));
  EXPECT_EQ(def.effects.bits, 6u);
  EXPECT_EQ(def.risk, sd::kRiskHigh);
  EXPECT_EQ(def.concurrency, sd::kConcurrencyExclusive);
  auto schema = nlohmann::json::parse(def.parameters.Bytes());
  EXPECT_TRUE(schema["properties"].contains("dangerouslyDisableSandbox"));
  // The decoder accepts cmd, as the alias checks below show, but the schema offers only the main
  // name.
  EXPECT_FALSE(schema["properties"].contains("cmd"));
  // Nothing is marked required because a call that names a terminal carries no command. A missing
  // command in an ordinary call is refused when the call runs.
  EXPECT_FALSE(schema.contains("required"));

  // With neither a process manager nor terminals, the description must not mention tools and modes
  // that such a session cannot use.
  ToolContext bare = Context(false);
  bare.terminals = nullptr;
  auto plain = NewTool(bare)->Definition().description;
  EXPECT_THAT(plain, Not(HasSubstr("BashOutput")));
  EXPECT_THAT(plain, Not(HasSubstr("Terminals use a pty")));

  auto* risk = dynamic_cast<sd::CallRiskTool*>(tool.get());
  ASSERT_NE(risk, nullptr);
  sd::ToolCallContent call;
  // The two spellings disagree on purpose: a true under one of them counts even though the other
  // says false, so the call is rated critical.
  call.arguments = base::RawJson::Unchecked(
      R"({"command":"ls","dangerously_disable_sandbox":true,"dangerouslyDisableSandbox":false})");
  EXPECT_EQ(risk->RiskForCall(call), sd::kRiskCritical);
  // Without the flag the call gets the default level, not the high level of the definition.
  call.arguments = base::RawJson::Unchecked(R"({"command":"ls"})");
  EXPECT_EQ(risk->RiskForCall(call), sd::RiskLevel{});

  // Each key here is an alias of the main name. The 5000 under timeout_ms arrives in timeout
  // unchanged, so both are in milliseconds.
  auto a = *decodeArgs(R"({"cmd":"dir","timeout_ms":5000,"background":true,"waitFor":"x"})");
  EXPECT_EQ(a.command, "dir");
  EXPECT_EQ(a.timeout, 5000);
  EXPECT_TRUE(a.run_in_background);
  EXPECT_EQ(a.wait_for, "x");
  // An empty command does not hide a filled alias.
  EXPECT_EQ(decodeArgs(R"({"command":"","command_line":"dir"})")->command, "dir");
  // Valid JSON that is not an object gives an empty command instead of a failure.
  EXPECT_EQ(Command("[1,2]"), "");
  EXPECT_EQ(Command(R"({"CommandLine":"make"})"), "make");
}

// The executor counts and refuses, so a check made too late shows up twice: as a wrong message and
// as a count above zero.
TEST_F(ShellTest, RefusalsComeBeforeAnythingRuns) {
  auto exec = std::make_shared<RefusingExec>();
  ToolContext t = Context(false);
  t.exec_service = exec;
  auto tool = NewTool(t);
  // want is a prefix, because several messages go on with details such as the system's own error
  // text.
  struct Case {
    nlohmann::json args;
    // The limits sit right at the edge: 600001 is one millisecond over the maximum of 600000. The
    // background case fails because Context(false) has no process manager, and the unsandboxed one
    // because nothing approved it. The last case fails while decoding, so its text starts with the
    // JSON message and lacks the usual prefix.
    std::string want;
  } cases[] = {
      {{{"command", "rm -rf /"}},
       "Tool error: that recursively deletes /, which is a whole host system tree"},
      {{{"command", "cd /tmp && sudo rm -Rf --no-preserve-root /*"}},
       "Tool error: that recursively deletes /*,"},
      {{{"command", ""}}, "Tool error: command is required"},
      {{{"command", "ls"}, {"cwd", "missing"}},
       "Tool error: working directory not found: missing -> " + (ws / "missing").string() + ": "},
      {{{"command", "ls"}, {"timeout", 600001}},
       "Tool error: timeout must be at most 600000 milliseconds"},
      {{{"command", "ls"}, {"run_in_background", true}},
       "Tool error: background jobs are disabled in this configuration (tools.process.enabled)"},
      {{{"command", "touch x"}, {"dangerouslyDisableSandbox", true}},
       "Tool error: dangerouslyDisableSandbox was refused and nothing ran"},
      {{{"command", "ls"}, {"timeout", "soon"}}, "Invalid arguments JSON: "},
  };
  // Made for the check after the loop, where cwd names something that exists but is a file.
  std::ofstream(ws / "file.txt") << "x";
  for (const auto& k : cases) {
    auto r = Call(*tool, k.args);
    EXPECT_TRUE(r.is_error) << k.args.dump();
    EXPECT_THAT(Text(r), StartsWith(k.want)) << k.args.dump();
  }
  auto notdir = Call(*tool, {{"command", "ls"}, {"cwd", "file.txt"}});
  EXPECT_EQ(Text(notdir), "Tool error: working directory is not a directory: file.txt -> " +
                              (ws / "file.txt").string());
  // Covers the loop and the file case together: none of these calls may reach the executor.
  EXPECT_EQ(exec->runs, 0);
}

TEST_F(ShellTest, DirectRunThroughTheSandbox) {
  auto tool = NewTool(Context(false));
  std::ofstream(ws / "notes.txt") << "hello notes\n";

  // The a has no line break of its own, so one is added to put the STDERR heading on its own line.
  // In the next call stdout is empty and the heading comes first, with no blank line before it.
  auto both = Call(*tool, {{"command", "printf a; echo x >&2"}});
  EXPECT_EQ(Text(both), "a\n--- STDERR ---\nx\n");
  EXPECT_EQ(both.metadata.at("exit_code"), "0");
  auto err_only = Call(*tool, {{"command", "echo x >&2"}});
  EXPECT_EQ(Text(err_only), "--- STDERR ---\nx\n");
  auto empty = Call(*tool, {{"command", "true"}});
  EXPECT_EQ(Text(empty), "[Command finished with exit code 0 and empty output]");

  // The text is the file's own line break, then two more, then the hint. The command has run in
  // full: the hint is added to its output and does not replace it.
  auto hinted = Call(*tool, {{"command", "cat notes.txt"}});
  EXPECT_EQ(Text(hinted),
            "hello notes\n\n\nUse the dedicated tool instead of bash: Read({file_path: "
            "\"notes.txt\"}) reads the file without the shell.");
  // A failure keeps the hint as well, after the error text.
  auto failed = Call(*tool, {{"command", "cat missing.txt"}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_THAT(Text(failed), StartsWith("Tool error: command failed ("));
  EXPECT_THAT(Text(failed), HasSubstr("\n\nUse the dedicated tool instead of bash: Read("));
  // In a direct run the metadata carries an exit code only on success. A failure tells it in the
  // text.
  EXPECT_EQ(failed.metadata.count("exit_code"), 0u);

  // What was printed before the limit is kept, and the 1000 milliseconds are reported as 1s.
  auto timed = Call(*tool, {{"command", "echo started; sleep 5"}, {"timeout", 1000}});
  EXPECT_THAT(Text(timed), StartsWith("Tool error: command timed out after 1s:\nstarted\n"));
}

// Output large enough to go to an artifact keeps its failure: an error with the preview.
TEST_F(ShellTest, SpilledOutputOfAFailedRunIsAnError) {
  auto tool = NewTool(Context(false));
  // yes repeats a 9-byte line. 40000 bytes hold 4444 whole lines (39996 bytes) and 4 bytes of the
  // next, so the bare echo ends that cut line before last-line is printed. The whole output is
  // 40000 + 1 + 10 = 40011 bytes.
  const std::string big = "yes aaaaaaaa | head -c 40000; echo; echo last-line";
  auto ok = Call(*tool, {{"command", big}});
  EXPECT_FALSE(ok.is_error);
  EXPECT_THAT(Text(ok), StartsWith("Command finished.\n\n"));
  EXPECT_EQ(ok.metadata.at("exit_code"), "0");

  // The added exit 4 decides the status. Without it the last echo does, which is why the same
  // output counted as a success above.
  auto failed = Call(*tool, {{"command", big + "; exit 4"}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_THAT(Text(failed), StartsWith("Tool error: command failed ("));
  EXPECT_THAT(Text(failed), HasSubstr("exit status 4"));
  // last-line is at the very end, so finding it shows that the preview includes the tail.
  EXPECT_THAT(Text(failed), HasSubstr("last-line"));
  EXPECT_THAT(Text(failed), Not(HasSubstr("Command finished.")));
  // Half of the 40011 bytes would already break this bound, so the full output cannot be in the
  // text.
  EXPECT_LT(Text(failed).size(), 20000u);

  // A limit of 1500 milliseconds is reported as 1s: the message drops the fraction.
  auto timed = Call(*tool, {{"command", big + "; sleep 5"}, {"timeout", 1500}});
  EXPECT_THAT(Text(timed), StartsWith("Tool error: command timed out after 1s:\n"));
  EXPECT_THAT(Text(timed), Not(HasSubstr("Command finished.")));
}

// Leaving the sandbox takes an approved call, or a policy that is unsandboxed already.
TEST_F(ShellTest, DisablingTheSandboxNeedsApproval) {
  auto tool = NewTool(Context(false));
  // A start-up file of the shell: the sandbox keeps it read-only even inside a write root.
  const fs::path marker = env.Home() / ".bashrc";
  // The append creates the file if it is missing, so the marker text shows that the command ran
  // and could write to the home folder.
  const std::string touch = "cd \"$HOME\" && echo changed >> .bashrc";
  auto changed = [&] { return Slurp(marker).find("changed") != std::string::npos; };
  nlohmann::json args = {{"command", touch}, {"dangerouslyDisableSandbox", true}};

  // The context carries no approval and the policy is managed, so the flag alone must not be
  // enough.
  auto refused = Call(*tool, args);
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(Text(refused),
            "Tool error: dangerouslyDisableSandbox was refused and nothing ran: running a command "
            "outside the sandbox needs the user's approval of that call, and this call was not "
            "approved. Run the command inside the sandbox, or ask the user to approve running it "
            "unsandboxed.");
  EXPECT_FALSE(changed());

  // Asks which sandbox the managed policy really gets on this machine. The write is expected to
  // fail only under bwrap, so elsewhere this part is skipped.
  auto type = sb->Type(managed);
  if (type && *type == sd::kSandboxLinuxBwrap) {
    auto sandboxed = Call(*tool, {{"command", touch}});
    EXPECT_TRUE(sandboxed.is_error) << Text(sandboxed);
    EXPECT_FALSE(changed());
    fs::remove(marker);  // the sandbox's read-only placeholder for the missing file
  }

  // Only the approval is new here; the policy is still the managed one.
  auto approved = Call(*tool, args, sd::WithCallApproved(bg));
  EXPECT_FALSE(approved.is_error) << Text(approved);
  EXPECT_TRUE(changed());
  // Without this the marker from the approved run would still be there, and the last check would
  // pass even if the next command wrote nothing.
  fs::remove(marker);

  // No approval this time. The full access policy alone lets the command out.
  auto unsandboxed = Call(*tool, args, sd::WithExecutionPolicy(bg, full));
  EXPECT_FALSE(unsandboxed.is_error) << Text(unsandboxed);
  EXPECT_TRUE(changed());
}

// Follows one job through its life: moved to the background when its window ends, read while still
// silent, then waited for until it exits.
TEST_F(ShellTest, JobOutlivingItsWindowMovesToTheBackground) {
  ToolContext t = Context(true);
  auto tool = NewTool(t);
  auto output = job::output::NewTool(t);

  const auto t0 = std::chrono::steady_clock::now();
  auto r = Call(*tool,
                {{"command", "sleep 3; echo done"}, {"timeout", 2000}, {"description", "  nap  "}});
  // The command needs 3 seconds and the window is 2, so a return before 2.9 seconds shows that the
  // call did not wait for the command to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2900ms);
  ASSERT_FALSE(r.is_error) << Text(r);
  // The bracket lookup gives an empty string for a missing key, which the next check then reports.
  // It also adds the key, so the tests for absent keys use count instead.
  const std::string id = r.metadata["job_id"];
  EXPECT_THAT(id, StartsWith("p"));
  // The description was sent as nap with spaces around it and appears trimmed in the brackets.
  EXPECT_EQ(Text(r),
            "The command is still running after 2s and has been moved to the background. (nap)\n\n"
            "Job ID: " +
                id + "\n\nRead it with BashOutput({job_id: \"" + id +
                "\"}) (set wait: true to block until it finishes). Stop it with KillBash({job_id: "
                "\"" +
                id +
                "\"}). oru folds a job's result into a turn that is still running; it does not "
                "start a new turn for one, so read the result after your turn ends.");
  EXPECT_EQ(r.metadata["status"], "running");
  EXPECT_EQ(r.metadata["next_tool"], "BashOutput");
  EXPECT_EQ(r.metadata.count("exit_code"), 0u);

  // Without wait this returns at once. About 2 of the job's 3 seconds have gone and the echo comes
  // last, so there is no output yet.
  auto peek = Call(*output, {{"job_id", id}}, bg, "BashOutput");
  EXPECT_THAT(Text(peek), StartsWith("job " + id + " · status=running · pid="));
  EXPECT_THAT(Text(peek), HasSubstr("\n[no output yet]\n\nNext: oru delivers the result"));
  EXPECT_EQ(peek.metadata["next_tool"], "BashOutput,KillBash");

  // The id is padded with spaces to show that it is trimmed. wait blocks until the job exits, so
  // the status and the output can be checked without polling.
  auto waited = Call(*output, {{"job_id", " " + id + " "}, {"wait", true}}, bg, "BashOutput");
  EXPECT_THAT(Text(waited), StartsWith("job " + id + " · status=exited · exit=0 · pid="));
  EXPECT_THAT(Text(waited), HasSubstr(" · sleep 3; echo done\ndone\n"));
  // A finished job leaves nothing to read or stop, so no next tool is named.
  EXPECT_EQ(waited.metadata.count("next_tool"), 0u);
  EXPECT_EQ(waited.metadata["command"], "sleep 3; echo done");

  auto other = Call(*output, {{"job_id", "p999999"}}, bg, "BashOutput");
  EXPECT_THAT(Text(other), StartsWith("Tool error: resource not found: unknown process"));
}

// With a process manager each command is a job, but one that ends within its window must read like
// a plain command result, with no job id to follow up.
TEST_F(ShellTest, SettledJobsReportLikeCommands) {
  auto tool = NewTool(Context(true));
  auto failed = Call(*tool, {{"command", "echo oops; exit 3"}});
  EXPECT_EQ(Text(failed), "Tool error: command failed (exit code 3):\noops\n");
  // Output made only of white space counts as none, but it is told apart from truly empty output:
  // this reply names the command and its folder, while the next one reports the exit code.
  auto blank = Call(*tool, {{"command", "echo '   '"}});
  EXPECT_EQ(Text(blank), "[no output] command: echo '   '\ncwd: " + ws.string());
  auto quiet = Call(*tool, {{"command", "true"}});
  EXPECT_EQ(Text(quiet), "[Command finished with exit code 0 and empty output]");
  EXPECT_EQ(quiet.metadata["exit_code"], "0");
  // The output is 200000 + 1 + 10 = 200011 bytes, far above the bound checked below. Both the exit
  // code and the last line must survive the shortening.
  auto big =
      Call(*tool, {{"command", "yes aaaaaaaa | head -c 200000; echo; echo tail-line; exit 2"}});
  EXPECT_THAT(Text(big), StartsWith("Tool error: command failed (exit code 2):\n"));
  EXPECT_THAT(Text(big), HasSubstr("tail-line"));
  EXPECT_LT(Text(big).size(), 20000u);
  // A background job that ends almost at once is reported with its output, not with a job id.
  auto quick = Call(*tool, {{"command", "echo fast"}, {"run_in_background", true}});
  EXPECT_EQ(Text(quick), "fast\n");
  // A depth of 0 looks at / alone, so the search is instant. The reminder still comes because the
  // rule looks at the starting folder and not at the depth.
  auto warned = Call(*tool, {{"command", "find / -maxdepth 0 -name nothing-here"}});
  EXPECT_THAT(Text(warned), StartsWith("[Command finished with exit code 0 and empty output]\n\n"
                                       "Reminder: that search started at the filesystem root"));
}

TEST_F(ShellTest, LiveOutputArrivesInChunks) {
  auto tool = NewTool(Context(true));
  // Guards chunks, since the reporter may be called from a thread other than the test's.
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> chunks;
  auto ctx = sd::WithToolOutputReporter(bg, [&](std::string_view text) {
    std::lock_guard lock(mu);
    chunks.emplace_back(std::chrono::steady_clock::now(), std::string(text));
  });
  // The two sleeps put 1.2 seconds between the first line and the end of the command.
  auto r = Call(*tool, {{"command", "echo one; sleep 0.6; echo two; sleep 0.6; echo three"}}, ctx);
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_EQ(Text(r), "one\ntwo\nthree\n");
  std::lock_guard lock(mu);
  // Two chunks are enough, as neighbouring lines may arrive together. It is an ASSERT because
  // front() below needs a chunk to exist.
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks.front().second, "one\n");
  // The first line is printed about 1.2 seconds before the end, which leaves 300 milliseconds for
  // slow delivery. Output held back until the end would give a gap near zero.
  EXPECT_GT(returned - chunks.front().first, 900ms);
}

TEST_F(ShellTest, CancelledTurnTerminatesItsJob) {
  auto tool = NewTool(Context(true));
  auto [ctx, cancel] = base::WithCancel(bg);
  std::thread stopper([c = cancel] {
    // Long enough for the job to have started, and far short of its 30 seconds.
    std::this_thread::sleep_for(700ms);
    c();
  });
  auto r = Call(*tool, {{"command", "sleep 30"}}, ctx);
  // Joined before the checks, because a failed ASSERT leaves the function and destroying a thread
  // that is still joinable ends the whole program.
  stopper.join();
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(Text(r), StartsWith("Tool error: context canceled"));
  // The ended job stays listed, so its final status can be read. A plain cancel ends the job,
  // unlike the time limit in the next test.
  auto jobs = procs->List(kSession);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, sd::kProcessStatusTerminated);
}

// The tool runner's time limit cancels the call with a process.timeout cause: a job keeps
// running in the background, a direct run is reported as timed out.
TEST_F(ShellTest, RunnerTimeLimitHandsTheJobOver) {
  // The code process.timeout is what sets this cancel apart from the plain one above.
  const base::Error limit =
      sd::NewStructuredError(sd::kErrorClassTransient, "process.timeout",
                             "tool \"bash\" timed out after 1s", sd::kRecoveryReturnToModel)
          .ToError();
  // The clock starts when limited() is called, just before the tool call. The detached thread
  // holds its own copies of cancel and limit, so it may outlive the lambda and the call.
  auto limited = [&] {
    auto [ctx, cancel] = base::WithCancel(bg);
    std::thread([c = cancel, limit] {
      std::this_thread::sleep_for(1000ms);
      // Passes the cause along. Calling c() without one, as the previous test does, would stop the
      // job instead of handing it over.
      c.Cancel(limit);
    }).detach();
    return ctx;
  };
  auto jobs = NewTool(Context(true));
  auto r = Call(*jobs, {{"command", "sleep 5"}}, limited());
  ASSERT_FALSE(r.is_error) << Text(r);
  EXPECT_THAT(Text(r), StartsWith("The tool call reached its own time limit while the command was "
                                  "still running; it has been moved to the background.\n\nJob "
                                  "ID: p"));
  EXPECT_EQ(r.metadata["status"], "running");
  // Asks the manager itself and not the tool's text: about 1 second into a sleep of 5, the job
  // must really still be alive.
  auto state = procs->Read(kSession, r.metadata["job_id"], 0, 0);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state.status, sd::kProcessStatusRunning);

  // Here there is no process manager to hand the command to, so the same cause ends it, and the
  // reply keeps what it had printed.
  auto direct = NewTool(Context(false));
  auto d = Call(*direct, {{"command", "echo begun; sleep 5"}}, limited());
  EXPECT_THAT(Text(d), StartsWith("Tool error: command timed out after 1s:\nbegun\n"));
}

// The job's own children go with it: a heartbeat written by a background child stops.
TEST_F(ShellTest, KillBashEndsTheJobAndItsChildren) {
  // Both tools are built from the same context and so share one process manager. Otherwise
  // KillBash would not know the job.
  ToolContext t = Context(true);
  auto tool = NewTool(t);
  auto kill = job::kill::NewTool(t);
  // The loop runs as a child of the job's shell, and wait keeps that shell alive beside it. Ending
  // the shell alone would leave the loop writing.
  auto r = Call(*tool, {{"command", "(while true; do date +%s%N > beat; sleep 0.05; done) & wait"},
                        {"run_in_background", true}});
  const std::string id = r.metadata["job_id"];
  ASSERT_FALSE(id.empty()) << Text(r);
  EXPECT_THAT(Text(r), StartsWith("Background job started with ID: " + id + "\n\n"));
  // Polls for up to 100 times 20 milliseconds, 2 seconds in all, so the kill comes only after the
  // child has written at least once.
  for (int i = 0; i < 100 && Slurp(ws / "beat").empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(Slurp(ws / "beat").empty());

  auto killed = Call(*kill, {{"job_id", id}}, bg, "KillBash");
  EXPECT_EQ(Text(killed), "Background job " + id + " terminated.");
  ASSERT_TRUE(killed.process_transition);
  EXPECT_EQ(killed.process_transition->before, sd::kProcessStatusRunning);
  EXPECT_EQ(killed.process_transition->after, sd::kProcessStatusTerminated);

  // Lets a write already under way finish before the sample is taken. The 400 milliseconds after
  // it would hold about eight more beats at 50 milliseconds each, so an unchanged file means that
  // the loop is gone.
  std::this_thread::sleep_for(200ms);
  const std::string beat = Slurp(ws / "beat");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Slurp(ws / "beat"), beat);

  // A second kill is harmless: it reports the state the job already had, and the transition shows
  // the same status before and after.
  auto again = Call(*kill, {{"job_id", id}}, bg, "KillBash");
  EXPECT_EQ(Text(again), "job " + id + " was already terminated; nothing to terminate");
  EXPECT_EQ(again.process_transition->before, again.process_transition->after);
}

TEST_F(ShellTest, TerminalKeepsItsShellBetweenCalls) {
  auto tool = NewTool(Context(true));
  // Terminals run outside the sandbox, so these calls use the full access policy. The last call
  // leaves this context out and is refused for that reason.
  auto ctx = sd::WithExecutionPolicy(bg, full);
  fs::create_directories(ws / "sub");

  EXPECT_EQ(Text(Call(*tool, {{"terminal", "list"}}, ctx)),
            "No terminals. Start one with bash(terminal: \"new\").");
  auto started = Call(*tool, {{"terminal", "new"}, {"title", "dev"}}, ctx);
  ASSERT_FALSE(started.is_error) << Text(started);
  EXPECT_THAT(Text(started),
              StartsWith("terminal t1 started with an interactive shell (its `cd` and environment "
                         "persist)"));

  // Changes the folder in one call so that the next can show that the same shell is still there.
  Call(*tool, {{"terminal", "t1"}, {"input", "cd sub"}}, ctx);
  // The id is accepted with slashes around it. The typed line contains cwd=$(basename and not
  // cwd=sub, so the wait cannot be met by the terminal echoing the input, only by the command's
  // result.
  auto cwd = Call(*tool,
                  {{"terminal", "/t1/"},
                   {"input", "echo \"cwd=$(basename \"$PWD\")\""},
                   {"wait_for", "cwd=sub"},
                   {"auto_background_after", 10}},
                  ctx);
  EXPECT_FALSE(cwd.is_error) << Text(cwd);
  EXPECT_THAT(Text(cwd), HasSubstr("cwd=sub"));

  // Leaves the shell busy, so the next input can take effect only if the interrupt gets through.
  Call(*tool, {{"terminal", "t1"}, {"input", "sleep 100"}}, ctx);
  // The keys must go in before the input, or the echo would sit behind the sleep. after-$((6*7))
  // prints after-42, a text the typed line itself does not contain.
  auto interrupted = Call(*tool,
                          {{"terminal", "t1"},
                           {"keys", {"ctrl-c"}},
                           {"input", "echo after-$((6*7))"},
                           {"wait_for", "after-42"},
                           {"auto_background_after", 10}},
                          ctx);
  EXPECT_FALSE(interrupted.is_error) << Text(interrupted);

  // The text was already shown and read, so the call returns at once and does not wait for it to
  // appear again.
  auto again = Call(*tool, {{"terminal", "t1"}, {"wait_for", "after-42"}}, ctx);
  EXPECT_EQ(Text(again),
            "terminal t1 already shows \"after-42\" (nothing new since the last read)");
  EXPECT_EQ(Text(Call(*tool, {{"terminal", "t1"}}, ctx)),
            "terminal t1 produced nothing since the last read");
  // The limit counts seconds: the 1 given here is the 1s in the message. The output seen so far
  // follows the error.
  auto missing = Call(
      *tool, {{"terminal", "t1"}, {"wait_for", "never-seen"}, {"auto_background_after", 1}}, ctx);
  EXPECT_THAT(Text(missing), StartsWith("Tool error: waited 1s for \"never-seen\" and did not see "
                                        "it\n--- terminal t1 output ---\n"));
  // A command is for starting a terminal, so giving one with an id that is in use is refused and
  // not typed into the running shell.
  EXPECT_THAT(Text(Call(*tool, {{"terminal", "t1"}, {"command", "ls"}}, ctx)),
              StartsWith("Tool error: terminal \"t1\" already exists"));
  EXPECT_THAT(Text(Call(*tool, {{"terminal", "list"}}, ctx)),
              StartsWith("1 terminal(s) in this session:\n  t1  [running]  dev  ("));
  // Only the lower-case new starts a terminal. Any other spelling is looked up as an id.
  EXPECT_EQ(Text(Call(*tool, {{"terminal", "NEW"}}, ctx)),
            "Tool error: no terminal \"NEW\" in this session; bash(terminal: \"list\") lists the "
            "ones you started");
  // kill wins over the input sent with it, and the reply reports only the kill.
  EXPECT_EQ(Text(Call(*tool, {{"terminal", "t1"}, {"kill", true}, {"input", "echo no"}}, ctx)),
            "terminal t1 killed");
  // Without ctx the tool's own managed policy applies, and that does not allow a terminal.
  EXPECT_THAT(Text(Call(*tool, {{"terminal", "new"}, {"command", "echo hi"}})),
              StartsWith("Tool error: interactive terminals need the process started on a pseudo "
                         "terminal"));
}

}  // namespace
}  // namespace oru::tools::bash
