// The records every call of the shell tool passes around, and the three ways a call runs:
// a terminal action, a job of the process service, or a direct run through the sandbox.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/arguments.h"
#include "tools/context.h"

namespace oru::tools::bash {

// How a command line is started: runManaged hands executable and args to the process service as
// they are and passes the command text beside them, so args holds only what comes before the
// command, such as -c.
struct shellSpec {
  std::string name;  // "bash" or "sh"
  std::string executable;
  std::vector<std::string> args;
  std::string description;
};

// /bin/bash -c, else /bin/sh -c.
shellSpec currentShell();

// The decoded call. Each key is optional, so an omitted one keeps the default below and cannot be
// told from the same value sent explicitly: a timeout of 0 reads as not given.
struct Args {
  std::string command;
  std::string description;
  // Milliseconds. Values below 1 count as not given; runManaged refuses values above 600000
  // instead of lowering them.
  int64_t timeout = 0;
  std::string cwd;
  bool run_in_background = false;
  // Seconds, unlike timeout, and read only when timeout is below 1. With timeout 5000 and 60 here,
  // the window is 5 seconds.
  int64_t auto_background_after = 0;
  bool dangerouslyDisableSandbox = false;
  std::string terminal;
  std::string input;
  bool raw = false;
  std::vector<std::string> keys;
  std::string wait_for;
  bool kill = false;
  std::string title;

  // Pairs each key with a reference to its member, so a visitor can fill the struct in place. The
  // quoted keys are what callers send; renaming a member leaves them unchanged, while changing a
  // key breaks existing calls.
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("command", a.command,
      {.description = "The command to run. Omit for a terminal action.", .optional = true});
    v("description", a.description,
      {.description = "Short active-voice summary for the UI.", .optional = true});
    v("timeout", a.timeout,
      {.description = "Foreground window in milliseconds (default 30000, maximum 600000). After "
                      "it, a job, or a kill when jobs are off.",
       .optional = true});
    v("cwd", a.cwd,
      {.description = "Working directory, relative to the workspace.", .optional = true});
    v("run_in_background", a.run_in_background,
      {.description = "Return a job id instead of waiting. Requires jobs.", .optional = true});
    v("auto_background_after", a.auto_background_after,
      {.description = "Seconds before it becomes a job (default 30). timeout overrides.",
       .optional = true});
    v("dangerouslyDisableSandbox", a.dangerouslyDisableSandbox,
      {.description = "Run without the sandbox (critical risk). Permission rules still apply.",
       .optional = true});
    v("terminal", a.terminal,
      {.description = "\"new\" starts a terminal, \"list\" lists them, and an id reads or drives "
                      "one. Omit for one-shot commands.",
       .optional = true});
    v("input", a.input,
      {.description = "Terminal id: text to send. Enter is added unless raw.", .optional = true});
    v("raw", a.raw, {.description = "Terminal id: send input without Enter.", .optional = true});
    v("keys", a.keys,
      {.description = "Terminal id: keys such as ctrl-c, enter, up.", .optional = true});
    v("wait_for", a.wait_for,
      {.description = "Terminal id: wait until output matches (regex or literal).",
       .optional = true});
    v("kill", a.kill, {.description = "Terminal id: end the terminal.", .optional = true});
    v("title", a.title,
      {.description = "For new: the label in the terminal list.", .optional = true});
  }
};

// The arguments with the keys other agents use for them folded in.
base::Result<Args> decodeArgs(std::string_view raw);

// From runManaged it comes in two shapes: a finished command has exitCode and no job fields, and
// one still running or queued has jobID and jobStatus and no exitCode. A command that exits
// nonzero comes back as an error instead.
struct shellResult : TextResult {
  std::string text;
  // Empty means no exit code is known, which differs from 0.
  std::optional<int> exitCode;
  std::string jobID;
  std::string jobStatus;

  std::string ResultText() const override { return text; }
  std::map<std::string, std::string> ResultMetadata() const override;
};

struct terminalRequest {
  std::string target;
  sd::SessionID session;
  std::string input;
  bool raw = false;
  std::vector<std::string> keys;
  std::string wait_for;
  bool kill = false;
  base::Duration wait{0};
};

base::Result<std::string> runTerminal(const base::Context& ctx, const shellSpec& spec,
                                      const terminalRequest& req, const Args& args,
                                      const ToolContext& tctx);

// Needs tctx.processes to be set, since it is dereferenced without a check; tctx.exec_service may
// be null.
base::Result<shellResult> runManaged(const base::Context& ctx, const std::string& cwd,
                                     const ToolContext& tctx, const sd::ToolRequest& request,
                                     const shellSpec& spec, const Args& args,
                                     const sd::ExecutionPolicySnapshot& policy);

// The tool runner's time limit for the call ended it.
bool callTimedOut(const base::Context& ctx);
bool isTimeout(const base::Error& err);

}  // namespace oru::tools::bash
