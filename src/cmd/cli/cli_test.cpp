/*
 * Runs whole argument vectors through RunCLIWithIO against fake handlers and compares output,
 * error text and exit code, then tests the parsed record and the smaller helpers directly. RunOru
 * binds no runtime and no browser host. A start that passes validation therefore ends with
 * "unsupported start mode" and code 1, which the tables use as proof that the flags were accepted.
 * Fake management commands note the flags they were given, so tests can also see whether a handler
 * ran at all.
 */
#include "cmd/cli/cli.h"

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/signal.h"
#include "testkit/env_guard.h"

namespace oru::cmd::cli {
namespace {

// What a single run left behind: both streams, the exit code and the trace written by the fakes.
struct Outcome {
  std::string out;
  std::string err;
  int code = 0;
  std::vector<std::string> ran;  // what the handlers saw
};

// Streams, handlers and outcome are fresh for each call, so no run can affect the next. The
// lambdas capture o by reference, which holds because they are called before this function
// returns.
Outcome RunOru(const std::vector<std::string>& args) {
  Outcome o;
  std::istringstream in;
  std::ostringstream out, err;
  Handlers h;
  // Bound once but reached in two ways, by --version and by the version command.
  h.version = [&](std::ostream& w) {
    o.ran.push_back("version");
    w << "VERSION\n";
    return 0;
  };
  // Writes "-" for a missing target so that the trace tells an absent argument from an empty one.
  h.management["probe"] = [&](const base::Context&, const CLI& cli,
                              IOStreams) -> base::Result<void> {
    o.ran.push_back("probe " + cli.probe.target.value_or("-") + " " +
                    std::to_string(cli.probe.timeout));
    return base::Ok();
  };
  h.management["auth status"] = [&](const base::Context&, const CLI&,
                                    IOStreams) -> base::Result<void> {
    // The wrap is deliberate: the code 7 must still be found underneath it, and the run must end
    // without printing the error.
    return NewExitCodeError(7).Wrap("auth");
  };
  h.management["mcp list"] = [&](const base::Context&, const CLI& cli,
                                 IOStreams) -> base::Result<void> {
    // Leaves its trace before failing, so one fake shows both that the format arrived and how a
    // plain error is reported.
    o.ran.push_back("mcp " + cli.mcp.format);
    return base::Error::New("mcp: broken");
  };
  // Goes in with a background context, as none of these cases depends on cancellation.
  o.code = RunCLIWithIO(base::Context::Background(), args, &in, &out, &err, h);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// An argument vector and the complete text expected on each stream; comparisons are exact, line
// ends included.
struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int code;
};

TEST(RunCLIWithIO, ArgumentVectors) {
  // Cases with two faults pin down which one is reported. For example --web-host a --host b must
  // complain about the pair, not about the missing --web, and --web --continue must get past the
  // web list to the TUI rule. The extension origin appears here as an ordinary unexpected argument
  // because RunOru binds no browser host. Code 2 marks a usage error, 1 a failure after the
  // checks, and 7 comes from the fake auth status.
  const Case cases[] = {
      {{}, "", "unsupported start mode: tui\n", 1},
      {{"--run", "hello"}, "", "unsupported start mode: run\n", 1},
      {{"--version"}, "VERSION\n", "", 0},
      {{"-V"}, "VERSION\n", "", 0},
      {{"version", "--version"}, "VERSION\n", "", 0},
      {{"--version", "probe"}, "", "error: cannot combine --version with probe\n", 2},
      {{"--version", "probe", "openai"},
       "",
       "error: cannot combine --version with probe <target>\n",
       2},
      {{"--version", "-m", "x"}, "", "error: cannot combine --version with agent flags\n", 2},
      {{"--version", "--web"}, "", "error: cannot combine --version with mode flags\n", 2},
      {{"--version", "--no-web-open"}, "", "error: cannot combine --version with web flags\n", 2},
      {{"Chrome-extension://mhjfbmdgcfjbbpaeojofohoefgiehjai/"},
       "",
       "error: unexpected argument Chrome-extension://mhjfbmdgcfjbbpaeojofohoefgiehjai/\n",
       2},
      {{"chrome-extension://mhjfbmdgcfjbbpaeojofohoefgiehjai/"},
       "",
       "error: unexpected argument chrome-extension://mhjfbmdgcfjbbpaeojofohoefgiehjai/\n",
       2},
      {{"chrome-extension://mhjfbmdgcfjbbpaeojofohoefgiehjai/", "--ignored"},
       "",
       "error: unexpected argument chrome-extension://mhjfbmdgcfjbbpaeojofohoefgiehjai/\n",
       2},
      {{"--web", "--rpc"}, "", "error: --web and --rpc can't be used together\n", 2},
      {{"--rpc", "--web"}, "", "error: --web and --rpc can't be used together\n", 2},
      {{"--mode", "web", "--web"},
       "",
       "error: cannot combine legacy --mode with canonical mode flags (--web, --rpc, --json, "
       "--acp, --run)\n",
       2},
      {{"--mode", "JSON"}, "", "unsupported start mode: json\n", 1},
      {{"--mode", "run"},
       "",
       "error: unsupported mode: run (supported: web, rpc, json, acp, tui)\n",
       2},
      {{"--run", ""}, "", "error: --run requires a non-empty prompt\n", 2},
      {{"--run", "   "}, "", "error: --run requires a non-empty prompt\n", 2},
      {{"--run"}, "", "error: --run: expected a value\n", 2},
      {{"--web", "--model", "x", "--config", "y", "--sandbox"},
       "",
       "error: --model, --config, and --sandbox are not valid in --web mode\n",
       2},
      {{"--web", "-m", "x", "-v"},
       "",
       "error: --model and --verbose are not valid in --web mode\n",
       2},
      {{"--web", "--continue"},
       "",
       "error: --continue and --resume are only valid in TUI mode\n",
       2},
      {{"--web", "--web-port", "0"}, "", "error: invalid --web-port: 0 (must be 1-65535)\n", 2},
      {{"--web", "--port", "70000"}, "", "error: invalid --port: 70000 (must be 1-65535)\n", 2},
      {{"--web", "--web-port", "-3"}, "", "error: invalid --web-port: -3 (must be 1-65535)\n", 2},
      {{"--web", "--web-port", "1"}, "", "unsupported start mode: web\n", 1},
      {{"--web", "--port", "65535", "--no-open"}, "", "unsupported start mode: web\n", 1},
      {{"--web-port", "8080"}, "", "error: --web-port requires --web\n", 2},
      {{"--host", "a", "--port", "1"}, "", "error: --host and --port require --web\n", 2},
      {{"--web-host", "a", "--host", "b"}, "", "error: cannot combine --web-host with --host\n", 2},
      {{"--web-open", "--no-open"}, "", "error: cannot combine --web-open with --no-open\n", 2},
      {{"--cwd", "/a", "--workspace", "/b"},
       "",
       "error: cannot combine --cwd with --workspace\n",
       2},
      {{"--execution-preset", "auto-approve", "--sandbox"},
       "",
       "error: cannot combine --execution-preset with --sandbox\n",
       2},
      {{"--execution-preset", "Auto-Approve"},
       "",
       "error: invalid --execution-preset: Auto-Approve\n",
       2},
      {{"--reasoning", "HIGH"},
       "",
       "error: invalid --reasoning: HIGH (must be off, minimal, low, medium, high, xhigh, max)\n",
       2},
      {{"--prompt", "x"},
       "",
       "error: --prompt is not valid in interactive TUI mode (use --run or type in TUI)\n",
       2},
      {{"-n", "x"}, "", "error: --name is not valid in TUI mode\n", 2},
      {{"-s", "ses_1", "-c"},
       "",
       "error: --session cannot be combined with --continue or --resume\n",
       2},
      {{"--rpc", "--branch", "b"}, "", "error: --branch is not valid in RPC mode\n", 2},
      {{"--rpc", "--name", "t", "--no-session"}, "", "unsupported start mode: rpc\n", 1},
      {{"--json", "--prompt", "p", "--name", "n"}, "", "unsupported start mode: json\n", 1},
      {{"--acp", "--session-dir", "/x"}, "", "error: --session-dir is not valid in ACP mode\n", 2},
      {{"--run", "go", "-n", "t"}, "", "error: --name is not valid in Run mode\n", 2},
      {{"--run", "go", "--session", "s", "--branch", "b"}, "", "unsupported start mode: run\n", 1},
      {{"-p", "anthropic", "-m", "openai/gpt-x"},
       "",
       "error: provider conflict: --provider \"anthropic\" contradicts model \"openai/gpt-x\"\n",
       2},
      {{"probe", "--verbose"}, "", "", 0},
      {{"probe", "openai", "--timeout", "5"}, "", "", 0},
      {{"update-check", "--config", "/c"},
       "",
       "error: cannot combine update-check with --config\n",
       2},
      {{"update-check", "--no-web-open"},
       "",
       "error: cannot combine update-check with --web-open\n",
       2},
      {{"auth", "status", "--verbose"},
       "",
       "error: cannot combine auth status with --verbose\n",
       2},
      {{"auth", "--verbose"}, "", "error: cannot combine auth status with --verbose\n", 2},
      {{"probe", "x", "--web"}, "", "error: cannot combine probe <target> with --web\n", 2},
      {{"auth"}, "", "", 7},
      {{"mcp", "--format", "json"}, "", "error: mcp: broken\n", 1},
      {{"mcp", "--format", "xml"},
       "",
       "error: --format must be one of \"text\",\"json\" but got \"xml\"\n",
       2},
      {{"model"}, "", "error: model list: not available in this build\n", 1},
      {{"a2a"},
       "",
       "error: expected one of \"serve\",\"identity\",\"status\",\"peers\",\"probe\",\"tasks\"\n",
       2},
      {{"a2a", "probe"}, "", "error: expected \"<target>\"\n", 2},
      {{"bogus"}, "", "error: unexpected argument bogus\n", 2},
      {{"--bogus"}, "", "error: unknown flag --bogus\n", 2},
      {{"--web-port", "x8"}, "", "error: --web-port: expected an integer but got \"x8\"\n", 2},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    // Adds the arguments to a failure message; without it the many cases of this loop could not be
    // told apart.
    SCOPED_TRACE(label);
    Outcome o = RunOru(c.args);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.code, c.code);
  }
}

TEST(RunCLIWithIO, ManagementCommandsReceiveTheirFlags) {
  // No flags are passed, so "30" is the initial value of the timeout field in the record, and "-"
  // shows that the target stayed unset.
  EXPECT_EQ(RunOru({"probe"}).ran, std::vector<std::string>{"probe - 30"});
  // Uses the --timeout=5 form; the table above covers the value as a separate argument.
  EXPECT_EQ(RunOru({"probe", "openai", "--timeout=5"}).ran,
            std::vector<std::string>{"probe openai 5"});
  EXPECT_EQ(RunOru({"mcp", "--format", "json"}).ran, std::vector<std::string>{"mcp json"});
  // The refusal must come before the hand-over: an empty trace shows that neither the version
  // handler nor probe ran.
  EXPECT_TRUE(RunOru({"--version", "probe"}).ran.empty());
}

TEST(RunCLIWithIO, BoundNativeHostServesTheOriginArgument) {
  // The second argument is no known flag. It would fail the parse, so success shows that the
  // parser was bypassed.
  const std::vector<std::string> args = {kExtensionOrigin, "--ignored"};
  // Runs once with a host that succeeds and once with one that fails; output written before the
  // failure must be kept in both.
  for (bool fails : {false, true}) {
    std::istringstream in;
    std::ostringstream out, err;
    Handlers h;
    // Writes through io.out to check that the handler gets the caller's streams and not the
    // standard ones.
    h.native_host = [&](const base::Context&, IOStreams io) -> base::Result<void> {
      *io.out << "served\n";
      if (fails) return base::Error::New("pipe closed");
      return base::Ok();
    };
    int code = RunCLIWithIO(base::Context::Background(), args, &in, &out, &err, h);
    EXPECT_EQ(out.str(), "served\n");
    EXPECT_EQ(err.str(), fails ? "Oru browser native host failed: pipe closed\n" : "");
    // A host failure ends with 1, not 2, since the arguments themselves were fine.
    EXPECT_EQ(code, fails ? 1 : 0);
  }
}

TEST(RunCLIWithIO, HelpPrintsOnStandardOutputAndEndsWithZero) {
  // The last vector breaks the mode group's rule, yet help must still win and end with 0.
  for (auto args : {std::vector<std::string>{"--help"}, {"-h"}, {"--web", "--rpc", "--help"}}) {
    Outcome o = RunOru(args);
    EXPECT_EQ(o.code, 0);
    // Help was asked for, so it belongs on standard output and the error stream stays empty.
    EXPECT_EQ(o.err, "");
    EXPECT_THAT(o.out, testing::HasSubstr("Oru Agent Harness"));
    // A negatable flag is shown with both its spellings.
    EXPECT_THAT(o.out, testing::HasSubstr("--web-open/--no-web-open"));
    EXPECT_THAT(o.out, testing::HasSubstr("启动 Web Server"));
    EXPECT_THAT(o.out, testing::Not(testing::HasSubstr("--sandbox")));  // hidden
    // The visible --no-web-open does not contain "--no-open" as a substring, so this does look for
    // the hidden alias.
    EXPECT_THAT(o.out, testing::Not(testing::HasSubstr("--no-open")));
  }
  // Help after a subcommand describes that subcommand, and an integer flag shows its type as the
  // placeholder.
  Outcome sub = RunOru({"a2a", "tasks", "--help"});
  EXPECT_EQ(sub.code, 0);
  EXPECT_THAT(sub.out, testing::HasSubstr("列出本机 a2a_tasks 记录"));
  EXPECT_THAT(sub.out, testing::HasSubstr("--limit=INT"));
}

// Uses the parser without the validators, which is why --cwd and --workspace may appear together
// here although ValidateCLI refuses the pair.
TEST(Parse, ValuesLandInTheRecord) {
  testkit::EnvGuard env;
  // Path flags expand "~", so HOME is set to a known directory to make the expected path
  // predictable.
  env.Set("HOME", env.Home().string());
  CLI cli;
  std::ostringstream out, err;
  // The exit callback may be null here because the arguments do not ask for help.
  Parser p("oru", "d", Grammar(cli), out, err, nullptr);
  // Covers the forms of a path value: "~/w" is expanded, "-" and "/abs" stay as they are, and
  // "rel" is joined to the current directory. -mopenai/x checks a short flag with its value
  // attached.
  auto sel = p.Parse({"--cwd", "~/w", "--config=-", "--session-dir", "/abs", "--no-web-open",
                      "--workspace", "rel", "-mopenai/x"});
  ASSERT_TRUE(sel) << sel.error().Message();
  EXPECT_EQ(cli.agent.cwd, (env.Home() / "w").string());
  EXPECT_EQ(cli.agent.config, "-");
  EXPECT_EQ(cli.agent.session_dir, "/abs");
  EXPECT_EQ(cli.agent.workspace, (std::filesystem::current_path() / "rel").string());
  // Compared as an optional, so a flag left unset would fail too: --no-web-open must store false,
  // not leave the field empty.
  EXPECT_EQ(cli.web.web_open, std::optional<bool>(false));
  EXPECT_EQ(cli.agent.model, "openai/x");
  EXPECT_FALSE(cli.mode.run.has_value());

  // A new record and parser, since the first ones already hold values.
  CLI cli2;
  Parser p2("oru", "d", Grammar(cli2), out, err, nullptr);
  ASSERT_TRUE(p2.Parse({"--run", ""}));
  // Present but empty must differ from absent: ResolveStartMode relies on it to choose run mode,
  // and ValidateCLI to reject the prompt.
  EXPECT_EQ(cli2.mode.run, std::optional<std::string>(""));
}

TEST(ResolveModelOverride, Cases) {
  struct {
    std::string provider, model, want_provider, want_model;
  } ok[] = {
      {"OpenAI", "openai/gpt-x", "openai", "openai/gpt-x"},
      {"openai", "gpt-x", "openai", "openai/gpt-x"},
      {"", "gpt-x", "", "gpt-x"},
      {" p ", "", "p", ""},
      {"", "/x", "", "/x"},
      {"q", "/x", "q", "q//x"},
  };
  for (const auto& c : ok) {
    auto r = resolveModelOverride(c.provider, c.model);
    // ASSERT rather than EXPECT, because r is dereferenced on the next lines and must hold a
    // value.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->provider, c.want_provider);
    EXPECT_EQ(r->model, c.want_model);
  }
}

TEST(StartMode, TextForms) {
  EXPECT_EQ(ToString(StartMode::kACP), "acp");
  // 9 lies outside the enumerators, so this reaches the fallback after the switch.
  EXPECT_EQ(ToString(static_cast<StartMode>(9)), "unknown(9)");
}

TEST(ExitCodes, SignalAndJSON) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is not cancelled yet and has no cause, so the fallback code applies.
  EXPECT_EQ(exitCodeForContext(ctx), 130);
  // The signal travels as an error payload, the same way exit codes do; 128 + 15 gives the 143
  // expected below.
  cancel.Cancel(base::Error::New("signal").WithPayload(base::SignalError{15}));
  EXPECT_EQ(exitCodeForContext(ctx), 143);
  std::ostringstream out;
  ASSERT_TRUE(FprintJSON(out, nlohmann::json{{"a", 1}}));
  // Fixes the exact layout: two blanks of indent and a single line end after the closing brace.
  EXPECT_EQ(out.str(), "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(NewExitCodeError(3).Message(), "exit code 3");
  // The message has changed through the wrap, but the payload beneath it must still be found.
  EXPECT_EQ(ExitCodeOf(NewExitCodeError(3).Wrap("x")), std::optional<int>(3));
}

}  // namespace
}  // namespace oru::cmd::cli
