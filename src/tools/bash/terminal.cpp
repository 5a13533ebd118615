// Terminal actions of the shell tool: list, start, read, drive and end the interactive
// terminals the terminal service keeps for the session.
#include <thread>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "tools/bash/internal/shell.h"

namespace oru::tools::bash {

namespace {

// Sleeps d, or less when ctx ends; false when it ended.
bool pause(const base::Context& ctx, base::Duration d) { return !ctx.WaitFor(d); }

// One line per terminal, as told by its own Describe. An empty list answers with the call that
// would start one, so the model knows its next step.
std::string listTerminals(TerminalService& terms, const sd::SessionID& session) {
  auto all = terms.List(session);
  if (all.empty()) return "No terminals. Start one with bash(terminal: \"new\").";
  std::string out = fmt::format("{} terminal(s) in this session:\n", all.size());
  for (const auto& t : all) out += "  " + t->Describe() + "\n";
  return std::string(base::ascii::TrimTrailingLineEnds(out));
}

// Starts a terminal in the requested directory, or in the tool's work directory when cwd is blank.
// An empty command means an interactive shell.
base::Result<std::string> startTerminal(const base::Context& ctx, const shellSpec& spec,
                                        const terminalRequest& req, const Args& args,
                                        const ToolContext& tctx) {
  std::string cwd = tctx.work_dir;
  if (std::string c = std::string(base::ascii::TrimSpace(args.cwd)); !c.empty())
    cwd = ORU_TRY(tctx.ResolveReadPath(ctx, c));
  TerminalStart s;
  s.session = req.session;
  s.command = std::string(base::ascii::TrimSpace(args.command));
  s.cwd = cwd;
  s.policy = tctx.Policy(ctx);
  s.shell = spec.executable;
  s.shell_args = spec.args;
  s.title = std::string(base::ascii::TrimSpace(args.title));
  auto term = ORU_TRY(tctx.terminals->Start(ctx, s));
  std::string text = fmt::format("terminal {} started", term->ID());
  if (!s.command.empty()) {
    text += " running " + base::Quote(s.command);
  } else {
    text += " with an interactive shell (its `cd` and environment persist)";
  }
  // Gives the program a quarter second to print something, so that the first output can go into
  // this reply. The result is ignored: the terminal is already running, and its id must be
  // reported even if ctx ended.
  pause(ctx, std::chrono::milliseconds(250));
  std::string out = std::string(base::ascii::TrimSpace(term->Read().first));
  if (!out.empty()) return text + "\n\n" + out;
  return text + "\nread it with bash(terminal: \"" + term->ID() + "\")";
}

}  // namespace

// Handles one terminal call. The target is `list`, `new` or an id; for an id the order is kill,
// then keys, then input, then one way of collecting output.
base::Result<std::string> runTerminal(const base::Context& ctx, const shellSpec& spec,
                                      const terminalRequest& req, const Args& args,
                                      const ToolContext& tctx) {
  if (!tctx.terminals)
    return base::Error::New("interactive terminals are unavailable in this session");
  // Slashes around the target are dropped, so `/new/` means the same as `new`.
  std::string_view target = base::ascii::TrimChars(base::ascii::TrimSpace(req.target), "/");
  if (target.empty() || target == "list") return listTerminals(*tctx.terminals, req.session);
  if (target == "new") return startTerminal(ctx, spec, req, args, tctx);

  const std::string id(target);
  auto term = tctx.terminals->Get(req.session, id);
  if (!term) {
    return base::Errorf(
        "no terminal {} in this session; bash(terminal: \"list\") lists the ones you started",
        base::Quote(id));
  }
  // Rejects a command aimed at an existing terminal when nothing else was asked, instead of
  // ignoring it and returning a plain read.
  if (!std::string(base::ascii::TrimSpace(args.command)).empty() && req.input.empty() &&
      req.keys.empty() && !req.kill) {
    return base::Errorf(
        "terminal {} already exists: put the text in `input` (the `command` field starts a new "
        "terminal)",
        base::Quote(id));
  }
  // Kill returns at once, so keys or input in the same call are not sent.
  if (req.kill) {
    ORU_TRY(tctx.terminals->Kill(req.session, id));
    return fmt::format("terminal {} killed", id);
  }
  if (!req.keys.empty()) ORU_TRY(term->SendKeys(req.keys));
  // Enter follows the text unless raw is set.
  if (!req.input.empty()) ORU_TRY(term->Send(req.input, !req.raw));
  // Waiting takes the place of the fixed pause below and is bounded by req.wait.
  if (!req.wait_for.empty()) {
    auto w = term->WaitFor(ctx, req.wait_for, req.wait);
    std::string fresh = std::string(base::ascii::TrimSpace(w.text));
    if (w.error) {
      // Output gathered before the failure is kept in the error message.
      return base::Errorf("{}\n--- terminal {} output ---\n{}", *w.error, id, fresh);
    }
    // The wait succeeded without new text, so the pattern was matched by output from before.
    if (fresh.empty()) {
      return fmt::format("terminal {} already shows {} (nothing new since the last read)", id,
                         base::Quote(req.wait_for));
    }
    return fresh;
  }
  if (!req.input.empty() || !req.keys.empty()) {
    // Leaves time for a reaction before reading; if ctx ends meanwhile, its error is returned,
    // though the input has been sent.
    if (!pause(ctx, std::chrono::milliseconds(700))) return *ctx.Err();
    std::string fresh = std::string(base::ascii::TrimSpace(term->Read().first));
    if (!fresh.empty()) return fresh;
    return fmt::format("sent to terminal {}; nothing new yet (read again with bash(terminal: {}))",
                       id, base::Quote(id));
  }
  // A pure read: nothing was sent or awaited, so there is no pause.
  auto [out, exited] = term->Read();
  std::string fresh = std::string(base::ascii::TrimSpace(out));
  if (fresh.empty()) {
    return exited
               ? fmt::format("terminal {} has exited and produced nothing since the last read", id)
               : fmt::format("terminal {} produced nothing since the last read", id);
  }
  if (exited) fresh += fmt::format("\n\n(terminal {} has exited)", id);
  return fresh;
}

}  // namespace oru::tools::bash
