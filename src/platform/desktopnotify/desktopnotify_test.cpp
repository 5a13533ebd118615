#include "platform/desktopnotify/desktopnotify.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "testkit/env_guard.h"
#include "testkit/notification_server.h"
#include "testkit/rerun.h"

extern char** environ;

namespace oru::platform::desktopnotify {
namespace {

// A private session bus for one test, with no service that it could start.
class Bus {
 public:
  Bus() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string sock = "unix:path=" + (dir_.Path() / "bus").string();
    std::vector<std::string> args = {"dbus-daemon", "--config-file=" + testkit::WriteBareSessionBusConfig(dir_.Path()),
                                     "--nofork", "--print-address=1", "--address=" + sock};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = 0;
      ::close(fds[0]);
      return;
    }
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(fds[0]);
  }
  ~Bus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Address() const { return address_; }

 private:
  testkit::TempDir dir_{"oru-bus-"};
  pid_t pid_ = 0;
  std::string address_;
};

constexpr const char* kIntrospection = R"(<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
<arg type="u" direction="out"/></method></interface></node>)";

// The notification service as a desktop runs it, recording what it is asked to show.
class FakeService {
 public:
  explicit FakeService(const std::string& address) {
    thread_ = std::thread([this, address] { Run(address); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  ~FakeService() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool Owned() const { return owned_; }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* s = static_cast<FakeService*>(self);
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    gint32 expire;
    GVariantIter *actions, *hints;
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &expire);
    {
      std::lock_guard lock(s->mu_);
      s->calls_.push_back(std::string(method) + "|" + app + "|" + summary + "|" + body);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
  }

  void Run(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
    if (conn && info) {
      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned_ = code == 1;
        g_variant_unref(r);
      }
    }
    loop_ = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    if (info) g_dbus_node_info_unref(info);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool owned_ = false;
  GMainLoop* loop_ = nullptr;
  std::vector<std::string> calls_;
};

TEST(DesktopNotify, ThroughARealSessionBus) {
  testkit::EnvGuard env;
  Bus bus;
  if (bus.Address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  env.Set("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  env.Set("XDG_RUNTIME_DIR", env.Home().string());

  // Nobody offers the service yet.
  EXPECT_FALSE(Available());
  auto missing = Notify("Oru", "t", "b", std::chrono::milliseconds(2000));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("org.freedesktop.Notifications"), std::string::npos);

  FakeService service(bus.Address());
  ASSERT_TRUE(service.Owned());
  EXPECT_TRUE(Available());
  auto id = Notify("Oru", "Turn completed", "a &lt;b&gt;", std::chrono::milliseconds(10000));
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(*id, 7u);
  EXPECT_EQ(service.Calls(), std::vector<std::string>{"Notify|Oru|Turn completed|a &lt;b&gt;"});
}

TEST(DesktopNotify, NoBusMeansUnavailable) {
  testkit::EnvGuard env;
  env.Unset("DBUS_SESSION_BUS_ADDRESS");
  env.Set("XDG_RUNTIME_DIR", env.Home().string());
  EXPECT_FALSE(Available());
  EXPECT_FALSE(Notify("Oru", "t", "b", std::chrono::milliseconds(1000)).has_value());
}

// A bus that would start the service on the first call offers it, though nobody owns the name
// yet; asking does not start it.
TEST(DesktopNotify, ActivatableCountsAsAvailable) {
  if (testkit::InRerun()) {
    EXPECT_TRUE(Available());
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    gboolean owned = TRUE;
    g_variant_get(r, "(b)", &owned);
    EXPECT_FALSE(owned);
    g_variant_unref(r);
    g_object_unref(bus);
    return;
  }
  if (!base::LookPath("dbus-run-session")) GTEST_SKIP() << "dbus-run-session is not installed";
  testkit::TempDir dir("oru-bus-");
  const auto services = dir.Path() / "services";
  std::filesystem::create_directories(services);
  std::ofstream(services / "org.freedesktop.Notifications.service")
      << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n";
  auto run = testkit::RerunCurrentTest(
      {.wrapper = {"dbus-run-session",
                   "--config-file=" + testkit::WriteBareSessionBusConfig(dir.Path(), services),
                   "--", "sh", "-c", "exec \"$0\" \"$1\""}});
  EXPECT_TRUE(run.passed) << run.output;
}

TEST(DesktopNotify, ThroughDunst) {
  if (!testkit::BesideNotificationServer()) return;
  EXPECT_TRUE(Available());
  // The body goes out as given: escaping it is the caller's part.
  auto id = Notify("Oru", "Turn completed", "&lt;b&gt;&amp;", std::chrono::seconds(10));
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto calls = testkit::RecordedNotifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"string \"Oru\"", "uint32 0", "string \"\"",
                                      "string \"Turn completed\"", "string \"&lt;b&gt;&amp;\"",
                                      "array [", "]", "array [", "]", "int32 -1"}));
  EXPECT_EQ(calls[0].reply, std::vector<std::string>{"uint32 " + std::to_string(*id)});

  // A server that does not answer holds the caller up only for the limit given.
  const int server = testkit::NotificationServerPid();
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  auto late = Notify("Oru", "t", "b", std::chrono::milliseconds(200));
  ::kill(server, SIGCONT);
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().Message().find("org.freedesktop.Notifications"), std::string::npos);
}

}  // namespace
}  // namespace oru::platform::desktopnotify
