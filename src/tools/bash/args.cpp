/*
 * Turns a tool call's raw arguments into Args, reports a shell result as key and value metadata,
 * and picks the shell that runs commands. decodeArgs reads the text into wireArgs, where every
 * accepted spelling has its own field, then folds the spellings into one value. Command goes
 * through the same decoding, so it sees the same command text as decodeArgs does.
 */
#include <unistd.h>

#include <fmt/format.h>

#include "tools/bash/internal/shell.h"

namespace oru::tools::bash {

namespace {

// Every key the arguments may come under; folded into Args.
struct wireArgs {
  std::string command, cmd, CommandLine, command_line;
  std::string description;
  int64_t timeout = 0, timeout_ms = 0;
  std::string cwd, working_directory, WorkingDirectory;
  bool run_in_background = false, background = false, RunInBackground = false;
  int64_t auto_background_after = 0, autoBackgroundAfter = 0;
  bool dangerously_disable_sandbox = false, dangerouslyDisableSandbox = false;
  std::string terminal, input;
  bool raw = false;
  std::vector<std::string> keys;
  std::string wait_for, waitFor;
  bool kill = false;
  std::string title;

  // Pairs each key with its field for the decoder. A new spelling needs a field, a line here and a
  // place in decodeArgs, or its value never reaches Args.
  template <typename V>
  static void Fields(V& v, wireArgs& a) {
    v("command", a.command);
    v("cmd", a.cmd);
    v("CommandLine", a.CommandLine);
    v("command_line", a.command_line);
    v("description", a.description);
    v("timeout", a.timeout);
    v("timeout_ms", a.timeout_ms);
    v("cwd", a.cwd);
    v("working_directory", a.working_directory);
    v("WorkingDirectory", a.WorkingDirectory);
    v("run_in_background", a.run_in_background);
    v("background", a.background);
    v("RunInBackground", a.RunInBackground);
    v("auto_background_after", a.auto_background_after);
    v("autoBackgroundAfter", a.autoBackgroundAfter);
    v("dangerously_disable_sandbox", a.dangerously_disable_sandbox);
    v("dangerouslyDisableSandbox", a.dangerouslyDisableSandbox);
    v("terminal", a.terminal);
    v("input", a.input);
    v("raw", a.raw);
    v("keys", a.keys);
    v("wait_for", a.wait_for);
    v("waitFor", a.waitFor);
    v("kill", a.kill);
    v("title", a.title);
  }
};

// Takes the first value that differs from the type's default, so an explicit 0 or empty string
// counts as absent. With timeout 0 and timeout_ms 5000 the result is 5000; with 3000 and 5000 it
// is 3000.
template <typename T>
T firstSet(std::initializer_list<T> values) {
  for (const T& v : values) {
    if (v != T{}) return v;
  }
  return T{};
}

}  // namespace

base::Result<Args> decodeArgs(std::string_view raw) {
  wireArgs w = ORU_TRY(DecodeArguments<wireArgs>(raw));
  Args a;
  a.command = firstSet({w.command, w.cmd, w.CommandLine, w.command_line});
  a.description = w.description;
  a.timeout = firstSet({w.timeout, w.timeout_ms});
  a.cwd = firstSet({w.cwd, w.working_directory, w.WorkingDirectory});
  // One true spelling is enough; a false under another key cannot cancel it.
  a.run_in_background = w.run_in_background || w.background || w.RunInBackground;
  a.auto_background_after = firstSet({w.auto_background_after, w.autoBackgroundAfter});
  a.dangerouslyDisableSandbox = w.dangerously_disable_sandbox || w.dangerouslyDisableSandbox;
  a.terminal = w.terminal;
  a.input = w.input;
  a.raw = w.raw;
  a.keys = w.keys;
  a.wait_for = firstSet({w.wait_for, w.waitFor});
  a.kill = w.kill;
  a.title = w.title;
  return a;
}

std::string Command(std::string_view raw_arguments) {
  auto a = decodeArgs(raw_arguments);
  // A failed decode gives the same empty string as a missing command, so callers cannot tell the
  // two apart.
  return a ? a->command : "";
}

std::map<std::string, std::string> shellResult::ResultMetadata() const {
  std::map<std::string, std::string> m;
  if (exitCode) m["exit_code"] = fmt::format("{}", *exitCode);
  // The status and follow-up keys depend on a job id; a result without one carries at most
  // exit_code.
  if (!jobID.empty()) {
    m["job_id"] = jobID;
    if (!jobStatus.empty()) m["status"] = jobStatus;
    m["next_tool"] = "BashOutput";
    m["next_reason"] = "the command keeps running in the background";
    m["hint"] =
        "The command is still running. Read its output with BashOutput, or stop it with "
        "KillBash.";
  }
  return m;
}

shellSpec currentShell() {
  constexpr std::string_view kDescription =
      "Executes a bash command in the workspace directory. Use bash syntax and POSIX paths.";
  // Tests execute permission, not mere existence, before choosing bash; otherwise sh is returned
  // without a check.
  if (::access("/bin/bash", X_OK) == 0) {
    return {"bash", "/bin/bash", {"-c"}, std::string(kDescription)};
  }
  return {"sh", "/bin/sh", {"-c"}, std::string(kDescription)};
}

}  // namespace oru::tools::bash
