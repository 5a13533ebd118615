// Runtime start-up: turns the validated command line into launch options, builds the
// application, runs the front end of the start mode and maps its outcome to the exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/cli/cli.h"
#include "foundation/standard/ids.h"
#include "store/session/handle.h"
#include "wire/piwire/wire.h"

namespace oru::cmd::start {

namespace standard = foundation::standard;

struct WebBootstrapOptions {
  std::string Host = "127.0.0.1";
  int64_t Port = 30141;
  bool OpenBrowser = true;
};

struct BootstrapOptions {
  cli::StartMode Mode = cli::StartMode::kTUI;
  std::string Model;
  std::string Provider;
  std::string Reasoning;
  std::string Branch;
  std::string Session;
  std::string WorkDir;
  std::string ExecutionPreset;
  std::string SessionDir;
  std::string ConfigPath;
  bool Verbose = false;
  bool NoSession = false;
  WebBootstrapOptions Web;
};

base::Result<BootstrapOptions> buildBootstrapOptions(cli::StartMode mode, const cli::CLI& cli);

struct RunRequest {
  std::string Prompt;
  std::string SessionID;
  std::string Branch;
  bool IsJSON = false;
};

// What the terminal UI is started with: --session, --branch, --continue and --resume.
struct TUIRequest {
  std::string Session;
  std::string Branch;
  bool Continue = false;
  bool Resume = false;
};

class App;

// Front ends built in other packages. A mode whose front end is unset ends, before anything is
// built, with "unsupported start mode".
struct FrontEnds {
  std::function<base::Result<void>(const base::Context&, App&, const TUIRequest&)> StartTUI;
  std::function<base::Result<void>(const base::Context&, App&, cli::IOStreams)> StartWeb;
};

// The application of one start mode, with the temporary session folders it removes on Close.
class App {
 public:
  App(std::shared_ptr<app::App> application, cli::StartMode mode, WebBootstrapOptions web,
      std::vector<std::string> temp_dirs);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  app::App& Application() { return *app_; }
  cli::StartMode Mode() const { return mode_; }
  const WebBootstrapOptions& Web() const { return web_; }
  // Closes the application, then removes the temporary folders; every failure joined.
  base::Result<void> Close();

  // No plugin is built into this program yet: the stop does nothing.
  std::function<void()> startPlugins(const base::Context& ctx, const standard::SessionID& session);

  // One prompt, its turn's events printed on out; an error carrying the exit code whenever the
  // turn ended in anything but completion. Null writers mean standard output and error.
  base::Result<void> RunWithIO(const base::Context& ctx, std::ostream* out, std::ostream* err,
                               const RunRequest& request);
  // RPC mode on input_fd and out; a non-zero code becomes an error carrying it.
  base::Result<void> StartRPC(const base::Context& ctx, const std::string& title, int input_fd,
                              wire::piwire::Output& out);
  // JSON mode: one prompt, the session header and the events as JSON lines.
  base::Result<void> StartJSON(const base::Context& ctx, const std::string& prompt,
                               const std::string& title, wire::piwire::Output& out,
                               wire::piwire::Output& err);

 private:
  std::shared_ptr<app::App> app_;
  cli::StartMode mode_;
  WebBootstrapOptions web_;
  std::vector<std::string> temp_dirs_;
  bool closed_ = false;
};

base::Result<std::unique_ptr<App>> Bootstrap(const base::Context& ctx,
                                             const BootstrapOptions& options);

// Puts the session on the branch named (ignoring case) or identified by branch, creating it
// from the active branch's head when none matches. Nothing for an empty branch or no handle.
base::Result<void> selectSessionBranch(const base::Context& ctx,
                                       store::session::SessionHandle* handle,
                                       const std::string& branch);

int executeRuntimeMode(const base::Context& ctx, cli::StartMode mode, cli::IOStreams io,
                       const cli::CLI& cli, const BootstrapOptions& options,
                       const FrontEnds& front_ends);

// The command line's runtime hand-over: launch options, then executeRuntimeMode.
std::function<int(const base::Context&, cli::StartMode, cli::IOStreams, const cli::CLI&)>
RuntimeHandler(FrontEnds front_ends);

}  // namespace oru::cmd::start
