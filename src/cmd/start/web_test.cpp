/*
 * Tests the web start mode with fakes for the server, the bots and the gateway, so no port is
 * opened. The fakes append to one shared event list, which lets a test check the order of starts
 * and stops as well as their arguments. The helper Web configures a bare application, runs
 * StartWeb on it and returns the result, the events and the log text. The last test takes the
 * route through executeRuntimeMode instead.
 */
#include "cmd/start/web.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/log/handler.h"
#include "testkit/env_guard.h"

namespace oru::cmd::start {
namespace {

namespace log = foundation::log;
namespace config = foundation::config;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(WebListenAddress, BracketsIPv6) {
  EXPECT_EQ(webListenAddress("127.0.0.1", 30141), "127.0.0.1:30141");
  EXPECT_EQ(webListenAddress("::1", 8080), "[::1]:8080");
  EXPECT_EQ(webListenAddress("localhost", 1), "localhost:1");
}

// Collects the log output in memory. Returning the full size reports each write as complete.
class textWriter : public log::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    text += data;
    return data.size();
  }
  std::string text;
};

// Every service of the web mode as a fake that writes what happens to one list.
struct Fakes {
  std::vector<std::string> events;
  // A set error makes the matching fake fail, but only after it has recorded its event, so a
  // failed start still shows up in the list.
  std::optional<base::Error> bot_start_error, gateway_error, serve_error;
  // False leaves the matching function in WebServices unset, which is how StartWeb learns that a
  // service does not exist.
  bool has_bots = true, has_gateway = true;

  // Refers back to the Fakes object that contains it. A copied or moved Fakes would hold a bot
  // service still writing to the old one, so tests pass it by reference.
  class bots : public BotService {
   public:
    explicit bots(Fakes& f) : f_(f) {}
    base::Result<void> StartBot(const base::Context&) override {
      f_.events.push_back("bots start");
      if (f_.bot_start_error) return *f_.bot_start_error;
      return base::Ok();
    }
    base::Result<void> StopBot(const base::Context& ctx) override {
      // The text depends on whether the context has already ended, so a stop run on the caller's
      // cancelled context would fail the expected event list.
      f_.events.push_back(ctx.Done() ? "bots stop (ended context)" : "bots stop");
      return base::Ok();
    }

   private:
    Fakes& f_;
  } bot_service{*this};

  struct host : A2AHost {
    explicit host(Fakes& f) : f(f) {}
    base::Result<void> Shutdown(const base::Context& ctx) override {
      f.events.push_back(ctx.Done() ? "gateway shutdown (ended context)" : "gateway shutdown");
      return base::Ok();
    }
    Fakes& f;
  };
  struct server : WebServer {
    explicit server(Fakes& f) : f(f) {}
    base::Result<void> Serve(const base::Context&, const std::string& listen,
                             const std::string& browser) override {
      // A dash stands for an empty browser URL, the sign that no browser is to be opened.
      f.events.push_back("serve " + listen + " " + (browser.empty() ? "-" : browser));
      if (f.serve_error) return *f.serve_error;
      return base::Ok();
    }
    Fakes& f;
  };

  // The functions capture this, so the Fakes object must outlive the services made from it.
  WebServices Services() {
    WebServices s;
    s.NewServer = [this](app::App&, bool skip_login) -> base::Result<std::unique_ptr<WebServer>> {
      // Recorded only when the login is skipped. The exact event lists below hold no such entry
      // and so also prove that StartWeb leaves the login on.
      if (skip_login) events.push_back("login skipped");
      return std::make_unique<server>(*this);
    };
    if (has_bots) s.Bots = [this](app::App&) -> BotService* { return &bot_service; };
    if (has_gateway) {
      s.StartA2AHost = [this](const base::Context&, app::App&,
                              const A2AHostOptions& o) -> base::Result<std::unique_ptr<A2AHost>> {
        // Empty options print as dashes, and for the output stream only its presence is noted. The
        // expected line thus shows that StartWeb passes its streams and leaves the listen address,
        // token file and force flag at their defaults.
        events.push_back(fmt::format(
            "gateway start listen={} token={} force={} out={}", o.Listen.empty() ? "-" : o.Listen,
            o.TokenFile.empty() ? "-" : o.TokenFile, o.Force, o.Out != nullptr));
        if (gateway_error) return *gateway_error;
        return std::make_unique<host>(*this);
      };
    }
    return s;
  }
};

struct Outcome {
  base::Result<void> result;
  std::vector<std::string> events;
  std::string log;
};

// Builds the App directly, without Bootstrap, so the configuration is just the defaults plus what
// configure changes. The logger writes to memory to make warnings visible to the test.
Outcome Web(Fakes& fakes, const std::function<void(config::AppConfig&)>& configure,
            WebBootstrapOptions web = {}, bool cancelled = false) {
  auto application = std::make_shared<app::App>();
  configure(application->Config);
  auto writer = std::make_shared<textWriter>();
  application->Logger = log::BaseLogger(log::NewTextHandler(writer, {}));
  App start(application, cli::StartMode::kWeb, web, {});
  std::istringstream in;
  std::ostringstream out, err;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Ends the context before StartWeb runs, the state a real server leaves behind when it stops.
  // The fake server ignores the context and returns at once.
  if (cancelled) cancel();
  // Braced initialisers are evaluated from left to right, so StartWeb and its guards have finished
  // before the events are copied. The log is read afterwards for the same reason.
  Outcome o{StartWeb(ctx, start, fakes.Services(), web, {&in, &out, &err}), fakes.events, ""};
  o.log = writer->text;
  return o;
}

void Plain(config::AppConfig&) {}
// Captures by value, because the returned function is called after these parameters are gone.
std::function<void(config::AppConfig&)> Gateway(bool enabled, std::string mode) {
  return [=](config::AppConfig& c) {
    c.a2a.server.enabled = enabled;
    c.a2a.server.mode = mode;
  };
}

TEST(StartWeb, ServesWithBotsAndGatewayAroundIt) {
  {
    Fakes f;
    f.has_bots = false;
    // With no bots and the default configuration the server is the only event, and the bracketed
    // IPv6 address appears in both the listen address and the URL.
    auto o = Web(f, Plain, {.Host = "::1", .Port = 8080, .OpenBrowser = true});
    EXPECT_TRUE(o.result);
    EXPECT_THAT(o.events, ElementsAre("serve [::1]:8080 http://[::1]:8080"));
  }
  struct Case {
    bool enabled;
    std::string mode;
    bool gateway;
  };
  // " Standalone " is treated like "standalone", so letter case and outer spaces do not matter. An
  // empty mode on an enabled gateway starts it in this process.
  for (const Case& c :
       {Case{true, "standalone", false}, Case{true, " Standalone ", false}, Case{false, "", false},
        Case{true, "", true}, Case{true, "embedded", true}}) {
    SCOPED_TRACE(c.mode);
    Fakes f;
    // The context is already cancelled, yet the expected stops carry no "(ended context)" mark:
    // each got a fresh one.
    auto o =
        Web(f, Gateway(c.enabled, c.mode), {.Host = "127.0.0.1", .Port = 9, .OpenBrowser = false},
            /*cancelled=*/true);
    EXPECT_TRUE(o.result);
    if (c.gateway) {
      EXPECT_THAT(o.events,
                  ElementsAre("bots start", "gateway start listen=- token=- force=false out=true",
                              "serve 127.0.0.1:9 -", "gateway shutdown", "bots stop"));
    } else {
      EXPECT_THAT(o.events, ElementsAre("bots start", "serve 127.0.0.1:9 -", "bots stop"));
    }
  }
}

TEST(StartWeb, Failures) {
  {
    Fakes f;
    // A bot that fails to start does not stop the launch. It leaves a warning in the log, the
    // server runs, and StopBot is still called.
    f.bot_start_error = base::Error::New("no token");
    auto o = Web(f, Plain);
    EXPECT_TRUE(o.result);
    EXPECT_THAT(o.events, ElementsAre("bots start", "serve 127.0.0.1:30141 http://127.0.0.1:30141",
                                      "bots stop"));
    EXPECT_THAT(o.log,
                HasSubstr("level=WARN msg=\"bot service failed to start\" error=\"no token\""));
  }
  {
    Fakes f;
    // No host was returned, so no gateway shutdown appears, and the server is never reached. The
    // bots were already started and must still be stopped.
    f.gateway_error = base::Error::New("listen 127.0.0.1:8443 failed");
    auto o = Web(f, Gateway(true, ""));
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().Message(), "start a2a gateway: listen 127.0.0.1:8443 failed");
    EXPECT_THAT(o.events,
                ElementsAre("bots start", "gateway start listen=- token=- force=false out=true",
                            "bots stop"));
  }
  {
    Fakes f;
    // A server error must not skip the clean-up: the last entries are the gateway's shutdown and
    // then the bots' stop.
    f.serve_error = base::Error::New("address in use");
    auto o = Web(f, Gateway(true, ""));
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().Message(), "oru web: address in use");
    EXPECT_EQ(o.events.back(), "bots stop");
    EXPECT_EQ(o.events[o.events.size() - 2], "gateway shutdown");
  }
  {
    Fakes f;
    // The gateway is enabled in the configuration but has no starter, which is an error and not a
    // silent start without it.
    f.has_gateway = false;
    auto o = Web(f, Gateway(true, ""));
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().Message(),
              "start a2a gateway: the A2A gateway is not available in this build");
  }
}

// The guarded home directory stays empty, which shows that the missing front end is noticed before
// Bootstrap writes anything there.
TEST(StartWeb, WithoutFrontEndNothingIsBuilt) {
  testkit::EnvGuard env;
  cli::CLI c;
  std::istringstream in;
  std::ostringstream out, err;
  BootstrapOptions o{.Mode = cli::StartMode::kWeb};
  EXPECT_EQ(executeRuntimeMode(base::Context::Background(), cli::StartMode::kWeb, {&in, &out, &err},
                               c, o, FrontEnds{}),
            1);
  EXPECT_EQ(err.str(), "unsupported start mode: web\n");
  EXPECT_TRUE(std::filesystem::is_empty(env.OruHome()));
}

}  // namespace
}  // namespace oru::cmd::start
