/*
 * Runs the web server with the chat bots and, if configured, the A2A gateway around it. StartWeb
 * starts the bots, then the gateway, and stays in Serve until the server ends. Local guard objects
 * undo the starts in reverse order on every return path, using contexts of their own because the
 * caller's has often ended by then.
 */
#include "cmd/start/web.h"

#include <chrono>

#include <fmt/format.h>

namespace oru::cmd::start {

std::string webListenAddress(const std::string& host, int64_t port) {
  // Any colon marks the host as IPv6, so "::1" with 8080 gives "[::1]:8080". The host is expected
  // without brackets, as a second pair would be added.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void withFreshContext(base::Duration limit, const std::function<void(const base::Context&)>& fn) {
  // Derived from the background context, so a cancelled caller does not cut the stop short. The
  // context is cancelled as soon as fn returns; fn must not leave work running on it.
  auto [limited, cancel] = base::WithTimeout(base::Context::Background(), limit);
  fn(limited);
  cancel();
}

void shutdownA2AHost(A2AHost& host) {
  withFreshContext(std::chrono::seconds(20),
                   [&host](const base::Context& c) { (void)host.Shutdown(c); });
}

base::Result<void> StartWeb(const base::Context& ctx, App& start, const WebServices& services,
                            const WebBootstrapOptions& web, cli::IOStreams io) {
  app::App& a = start.Application();
  const std::string listen = webListenAddress(web.Host, web.Port);
  const std::string browser = web.OpenBrowser ? "http://" + listen : "";

  BotService* bots = services.Bots ? services.Bots(a) : nullptr;
  if (bots != nullptr) {
    // A bot failure is only logged and the web UI still starts. StopBot is called later even then,
    // because the guard below asks only whether a service exists.
    if (auto started = bots->StartBot(ctx); !started) {
      a.Logger.Warn("bot service failed to start",
                    foundation::log::String("error", started.error().Message()));
    }
  }
  struct stopBots {
    BotService* bots;
    ~stopBots() {
      if (bots != nullptr) {
        withFreshContext(std::chrono::seconds(10),
                         [this](const base::Context& c) { (void)bots->StopBot(c); });
      }
    }
  } stop_bots{bots};

  std::unique_ptr<A2AHost> gateway;
  const auto server = a.ConfigSnapshot().a2a.server;
  // Standalone mode means the gateway is not started in this process. Unlike a bot failure, a
  // gateway failure ends the start, and the bots are stopped on the way out.
  if (server.enabled && server.ModeOrDefault() != "standalone") {
    if (!services.StartA2AHost) {
      return base::Error::New("start a2a gateway: the A2A gateway is not available in this build");
    }
    auto host = services.StartA2AHost(ctx, a, A2AHostOptions{.Out = io.out, .Err = io.err});
    if (!host) return base::Errorf("start a2a gateway: {}", host.error());
    gateway = std::move(*host);
  }
  // Declared after the bots' stop: the gateway goes first.
  struct shutdownGateway {
    A2AHost* host;
    ~shutdownGateway() {
      if (host != nullptr) shutdownA2AHost(*host);
    }
  } shutdown{gateway.get()};

  if (!services.NewServer) return base::Error::New("oru web: the web UI server is not available");
  // False keeps the web login on.
  auto web_server = services.NewServer(a, false);
  if (!web_server) return base::Errorf("oru web: {}", web_server.error());
  if (auto served = (*web_server)->Serve(ctx, listen, browser); !served) {
    return base::Errorf("oru web: {}", served.error());
  }
  return base::Ok();
}

std::function<base::Result<void>(const base::Context&, App&, cli::IOStreams)> WebFrontEnd(
    WebServices services) {
  // The returned function owns the services, so it can outlive this call; StartWeb only borrows
  // them.
  return [services = std::move(services)](const base::Context& ctx, App& app, cli::IOStreams io) {
    return StartWeb(ctx, app, services, app.Web(), io);
  };
}

}  // namespace oru::cmd::start
