// The web start mode: the chat bots and, when configured, the A2A gateway in this process
// around the web UI's server. The server, the bots and the gateway belong to other subsystems,
// which bind the services declared here.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "app/app.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/cli/cli.h"
#include "cmd/start/start.h"

namespace oru::cmd::start {

// The web UI's server.
class WebServer {
 public:
  virtual ~WebServer() = default;
  // Serves on listen until ctx ends; opens browser_url when it is not empty.
  virtual base::Result<void> Serve(const base::Context& ctx, const std::string& listen,
                                   const std::string& browser_url) = 0;
};

// The application's chat bots.
class BotService {
 public:
  virtual ~BotService() = default;
  virtual base::Result<void> StartBot(const base::Context& ctx) = 0;
  virtual base::Result<void> StopBot(const base::Context& ctx) = 0;
};

// The inbound A2A gateway running in this process.
class A2AHost {
 public:
  virtual ~A2AHost() = default;
  // Stops the gateway once; later calls do nothing.
  virtual base::Result<void> Shutdown(const base::Context& ctx) = 0;
};

struct A2AHostOptions {
  std::string Listen;     // overrides a2a.server.listen
  std::string TokenFile;  // empty: the default token file
  bool Force = false;     // starts even when a2a.server.enabled is off
  std::ostream* Out = nullptr;
  std::ostream* Err = nullptr;
};

// Starts the gateway over the application (it prints its own banner on Out).
using StartA2AHostFunc = std::function<base::Result<std::unique_ptr<A2AHost>>(
    const base::Context&, app::App&, const A2AHostOptions&)>;

struct WebServices {
  // The server with the web login on unless skip_login.
  std::function<base::Result<std::unique_ptr<WebServer>>(app::App&, bool skip_login)> NewServer;
  // The application's bot service; unset or null when it has none.
  std::function<BotService*(app::App&)> Bots;
  // Unset: a configured gateway cannot start.
  StartA2AHostFunc StartA2AHost;
};

// Runs fn on a context of its own limited to limit: stopping runs after the root context has
// usually ended.
void withFreshContext(base::Duration limit, const std::function<void(const base::Context&)>& fn);
// Shutdown with a fresh context limited to 20 s; its errors are not reported.
void shutdownA2AHost(A2AHost& host);

// host:port, the host in brackets when it is an IPv6 literal.
std::string webListenAddress(const std::string& host, int64_t port);

base::Result<void> StartWeb(const base::Context& ctx, App& app, const WebServices& services,
                            const WebBootstrapOptions& web, cli::IOStreams io);

// The web front end over services, for FrontEnds::StartWeb.
std::function<base::Result<void>(const base::Context&, App&, cli::IOStreams)> WebFrontEnd(
    WebServices services);

}  // namespace oru::cmd::start
