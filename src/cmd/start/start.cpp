/*
 * Takes a parsed command line through to a process exit code. RuntimeHandler returns the entry
 * function, which turns the flags into options with buildBootstrapOptions and passes them to
 * executeRuntimeMode. That one checks for a front end, builds the App through Bootstrap, runs the
 * selected mode, and maps its result to a code. The App owns the application and any temporary
 * session directories, and Close releases both, application first.
 */
#include "cmd/start/start.h"

#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/signal.h"
#include "foundation/log/base_logger.h"

namespace oru::cmd::start {

namespace fs = std::filesystem;

// Settles precedence between overlapping flags. It fails only when the model override cannot be
// resolved, which RuntimeHandler reports with exit code 2.
base::Result<BootstrapOptions> buildBootstrapOptions(cli::StartMode mode, const cli::CLI& cli) {
  const auto& a = cli.agent;
  auto model = ORU_TRY(cli::resolveModelOverride(a.provider, a.model));
  BootstrapOptions o;
  o.Mode = mode;
  o.Model = model.model;
  o.Provider = model.provider;
  o.Reasoning = a.reasoning;
  o.Branch = a.branch;
  o.Session = a.session;
  o.WorkDir = a.workspace.empty() ? a.cwd : a.workspace;
  // The sandbox flag replaces an execution preset given beside it.
  o.ExecutionPreset = a.sandbox ? "auto-approve" : a.execution_preset;
  o.SessionDir = a.session_dir;
  o.ConfigPath = a.config;
  o.Verbose = a.verbose;
  o.NoSession = a.no_session;
  const auto& w = cli.web;
  o.Web.Host = !w.web_host.empty() ? w.web_host : !w.host.empty() ? w.host : "127.0.0.1";
  // Presence decides here, not value: web_port beats port, and 30141 applies only when neither is
  // set. With port 8080 alone, the result is 8080.
  o.Web.Port = w.web_port ? *w.web_port : w.port ? *w.port : 30141;
  // An explicit web_open wins over no_open; without it the browser opens unless no_open is set.
  o.Web.OpenBrowser = w.web_open ? *w.web_open : !w.no_open;
  return o;
}

namespace {

// A directory that cannot be removed does not stop the others. With a null errors the failures are
// dropped. A directory that is already gone counts as removed, since remove_all reports no error
// for it.
void removeAll(const std::vector<std::string>& dirs, std::vector<base::Error>* errors) {
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && errors) errors->push_back(base::Errorf("remove {}: {}", dir, ec.message()));
  }
}

base::Result<std::string> makeTempSessionDir(cli::StartMode mode) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return base::Error::New(ec.message());
  std::string prefix = mode == cli::StartMode::kRun
                           ? "oru-run-session-"
                           : fmt::format("oru-{}-session-", cli::ToString(mode));
  std::string tmpl = (tmp / (prefix + "XXXXXX")).string();
  // mkdtemp creates the directory and overwrites the XXXXXX in place, so tmpl must be a writable
  // buffer and holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Error::New(std::strerror(errno));
  return tmpl;
}

}  // namespace

App::App(std::shared_ptr<app::App> application, cli::StartMode mode, WebBootstrapOptions web,
         std::vector<std::string> temp_dirs)
    : app_(std::move(application)),
      mode_(mode),
      web_(std::move(web)),
      temp_dirs_(std::move(temp_dirs)) {}

App::~App() { (void)Close(); }

// closed_ is set before any work, so a second call, such as the one from the destructor, returns
// Ok at once even if the first one failed. The application closes before its session directories
// are deleted, and a failure there does not skip the deletion; the errors are joined.
base::Result<void> App::Close() {
  if (closed_) return base::Ok();
  closed_ = true;
  std::vector<base::Error> errors;
  if (app_) {
    if (auto closed = app_->Close(); !closed) errors.push_back(closed.error());
  }
  removeAll(temp_dirs_, &errors);
  if (errors.empty()) return base::Ok();
  return base::Error::Join(errors);
}

std::function<void()> App::startPlugins(const base::Context&, const standard::SessionID&) {
  // The returned function must not be empty, because the guard in RunWithIO calls it without a
  // test.
  return [] {};
}

// Builds the application for a mode and returns the App that owns it. Web mode passes on none of
// the workspace, model or session options, and TUI mode leaves out the session directory and
// NoSession.
base::Result<std::unique_ptr<App>> Bootstrap(const base::Context& ctx,
                                             const BootstrapOptions& options) {
  app::BootstrapOptions launch;
  std::vector<std::string> temp_dirs;
  switch (options.Mode) {
    case cli::StartMode::kWeb: break;
    case cli::StartMode::kTUI:
    case cli::StartMode::kRPC:
    case cli::StartMode::kJSON:
    case cli::StartMode::kACP:
    case cli::StartMode::kRun:
      launch.Workspace = options.WorkDir;
      launch.ConfigPath = options.ConfigPath;
      launch.Model = options.Model;
      launch.Provider = options.Provider;
      launch.ReasoningEffort = options.Reasoning;
      launch.Verbose = options.Verbose;
      if (options.Mode == cli::StartMode::kTUI) break;
      launch.SessionDir = options.SessionDir;
      if (options.NoSession) {
        auto dir = makeTempSessionDir(options.Mode);
        if (!dir) return base::Errorf("create temp session dir failed: {}", dir.error());
        temp_dirs.push_back(*dir);
        // With NoSession the temporary directory replaces a SessionDir given by the user, so the
        // user's directory is neither used nor deleted.
        launch.SessionDir = *dir;
      }
      break;
    default: return base::Errorf("unsupported bootstrap mode: {}", static_cast<int>(options.Mode));
  }
  launch.Mode = cli::ToString(options.Mode);
  launch.LogToFile = true;

  base::Context run_ctx = ctx;
  if (options.Mode != cli::StartMode::kWeb) {
    const std::string& p = options.ExecutionPreset;
    // Only the three known presets install an override; an empty or unknown name leaves the
    // context as it was, without an error.
    if (p == standard::kExecutionPresetRequestApproval.String() ||
        p == standard::kExecutionPresetAutoApprove.String() ||
        p == standard::kExecutionPresetFullAccess.String()) {
      run_ctx = app::WithExecutionPresetOverride(ctx, standard::ExecutionPreset(p));
    }
  }
  auto built = app::Bootstrap(run_ctx, std::move(launch));
  if (!built) {
    // No App exists yet to own the directories, so they are removed here. Failures to remove them
    // are dropped in favour of the bootstrap error.
    removeAll(temp_dirs, nullptr);
    return built.error();
  }
  return std::make_unique<App>(std::move(*built), options.Mode, options.Web, std::move(temp_dirs));
}

// Matches a branch by name, ignoring ASCII case, or by exact id, and switches to the first match.
// If nothing matches, a branch of that name is created and switched to, so a mistyped name makes a
// new branch. An empty name or a null handle changes nothing.
base::Result<void> selectSessionBranch(const base::Context& ctx,
                                       store::session::SessionHandle* handle,
                                       const std::string& branch) {
  if (handle == nullptr || branch.empty()) return base::Ok();
  // The loop runs over a copy, so id stays valid while SwitchBranch changes the handle.
  auto state = handle->State();
  for (const auto& [id, ref] : state.branches) {
    if (base::ascii::EqualFold(ref.name, branch) || id.String() == branch) {
      if (auto switched = handle->SwitchBranch(ctx, id); !switched) {
        return base::Errorf("switch branch failed: {}", switched.error());
      }
      return base::Ok();
    }
  }
  auto created = handle->CreateBranch(ctx, branch, standard::NodeID());
  if (!created) return base::Errorf("create branch failed: {}", created.error());
  if (auto switched = handle->SwitchBranch(ctx, created->id); !switched) {
    return base::Errorf("switch created branch failed: {}", switched.error());
  }
  return base::Ok();
}

namespace {

// Whether the mode has a front end in this program; without one nothing is built.
bool hasFrontEnd(cli::StartMode mode, const FrontEnds& front_ends) {
  // An empty std::function counts as no front end. RPC, JSON and run modes are served by App
  // itself; others, kACP among them, are refused before Bootstrap runs.
  switch (mode) {
    case cli::StartMode::kTUI: return static_cast<bool>(front_ends.StartTUI);
    case cli::StartMode::kWeb: return static_cast<bool>(front_ends.StartWeb);
    case cli::StartMode::kRPC:
    case cli::StartMode::kJSON:
    case cli::StartMode::kRun: return true;
    default: return false;
  }
}

// Writes to the standard stream behind an ostream, flushing each write.
class StreamOutput : public wire::piwire::Output {
 public:
  explicit StreamOutput(std::ostream& out) : out_(out) {}
  base::Result<void> WriteAll(std::string_view bytes) override {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out_.flush();
    if (!out_) {
      // The error is reported once and the stream reset, so that a later write is tried on its own
      // merits.
      out_.clear();
      return base::Error::New("write failed");
    }
    return base::Ok();
  }

 private:
  std::ostream& out_;
};

}  // namespace

// Returns the process exit code: 1 for a missing front end, a failed bootstrap or a plain error,
// the carried code when the error has one, and 0 on success.
int executeRuntimeMode(const base::Context& ctx, cli::StartMode mode, cli::IOStreams io,
                       const cli::CLI& cli, const BootstrapOptions& options,
                       const FrontEnds& front_ends) {
  if (!hasFrontEnd(mode, front_ends)) {
    *io.err << fmt::format("unsupported start mode: {}\n", cli::ToString(mode));
    return 1;
  }
  auto started = Bootstrap(ctx, options);
  if (!started) {
    *io.err << fmt::format("Bootstrap failed: {}\n", started.error());
    return 1;
  }
  App& a = **started;
  a.Application().Logger.Info("entry mode selected",
                              foundation::log::String("component", "bootstrap"),
                              foundation::log::String("mode", cli::ToString(mode)));
  base::Result<void> ran;
  StreamOutput out(*io.out);
  StreamOutput err(*io.err);
  switch (mode) {
    case cli::StartMode::kTUI:
      ran = front_ends.StartTUI(ctx, a,
                                TUIRequest{.Session = cli.agent.session,
                                           .Branch = cli.agent.branch,
                                           .Continue = cli.agent.continue_,
                                           .Resume = cli.agent.resume});
      break;
    case cli::StartMode::kWeb: ran = front_ends.StartWeb(ctx, a, io); break;
    case cli::StartMode::kRPC:
      // StartRPC reads from descriptor 0 and not from io.in, so another input stream would be
      // silently ignored; it is refused instead.
      if (io.in != &std::cin) {
        ran = base::Error::New("rpc: input must be the standard input");
      } else {
        ran = a.StartRPC(ctx, cli.agent.name, 0, out);
      }
      break;
    case cli::StartMode::kJSON:
      ran = a.StartJSON(ctx, cli.agent.prompt, cli.agent.name, out, err);
      break;
    case cli::StartMode::kRun:
      ran = a.RunWithIO(ctx, io.out, io.err,
                        RunRequest{.Prompt = cli.mode.run.value_or(""),
                                   .SessionID = cli.agent.session,
                                   .Branch = cli.agent.branch});
      break;
    default: ran = base::Errorf("unsupported start mode: {}", cli::ToString(mode)); break;
  }
  int code = 0;
  if (!ran) {
    // An error that carries a code is not printed. A paused run thus exits with 3 and shows only
    // the line consumeTurnEvents wrote, while "command rejected" is printed here and gives 1.
    if (auto carried = cli::ExitCodeOf(ran.error())) {
      code = *carried;
    } else {
      *io.err << fmt::format("{}\n", ran.error());
      code = 1;
    }
  }
  // Both streams are flushed before the application closes, and the result of closing does not
  // alter the code.
  io.out->flush();
  io.err->flush();
  (void)a.Close();
  return code;
}

std::function<int(const base::Context&, cli::StartMode, cli::IOStreams, const cli::CLI&)>
RuntimeHandler(FrontEnds front_ends) {
  // The front ends are moved into the lambda, so the handler can outlive this call.
  return [front_ends = std::move(front_ends)](const base::Context& ctx, cli::StartMode mode,
                                              cli::IOStreams io, const cli::CLI& cli) {
    auto options = buildBootstrapOptions(mode, cli);
    if (!options) {
      *io.err << fmt::format("error: {}\n", options.error());
      return 2;
    }
    return executeRuntimeMode(ctx, mode, io, cli, *options, front_ends);
  };
}

}  // namespace oru::cmd::start
