#include "testkit/notification_server.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "testkit/eventually.h"
#include "testkit/temp_dir.h"

namespace oru::testkit {
namespace {

constexpr const char* kRecordVar = "ORU_TEST_MONITOR_RECORD";
constexpr const char* kServerPidVar = "ORU_TEST_NOTIFICATION_SERVER_PID";

// The server is continued before it is ended: a test may have stopped it.
constexpr const char* kScript =
    "dunst & server=$!\n"
    "dbus-monitor \"interface='org.freedesktop.Notifications'\" \"type='method_return'\" "
    "> \"$ORU_TEST_MONITOR_RECORD\" & monitor=$!\n"
    "ORU_TEST_NOTIFICATION_SERVER_PID=$server \"$0\" \"$1\"; status=$?\n"
    "kill -CONT $server; kill $server $monitor; wait\n"
    "exit $status\n";

struct Message {
  std::string kind;  // "method call", "method return", "signal", "error"
  std::map<std::string, std::string> header;
  std::vector<std::string> args;
};

std::vector<Message> ParseRecord(const std::string& text) {
  std::vector<Message> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    bool header = false;
    for (const char* kind : {"method call ", "method return ", "signal ", "error "}) {
      if (!line.starts_with(kind)) continue;
      header = true;
      Message m;
      m.kind = std::string(kind, std::string_view(kind).size() - 1);
      std::istringstream words(line.substr(m.kind.size()));
      std::string w;
      while (words >> w) {
        if (w.ends_with(';')) w.pop_back();
        if (auto eq = w.find('='); eq != std::string::npos) {
          m.header[w.substr(0, eq)] = w.substr(eq + 1);
        }
      }
      out.push_back(std::move(m));
      break;
    }
    if (!header && !out.empty()) out.back().args.emplace_back(base::ascii::TrimSpace(line));
  }
  return out;
}

std::string ReadRecord() {
  const char* path = std::getenv(kRecordVar);
  if (path == nullptr) return "";
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Field(const Message& m, const std::string& key) {
  auto it = m.header.find(key);
  return it != m.header.end() ? it->second : "";
}

std::vector<NotifyCall> NotifyCallsIn(const std::string& record) {
  const std::vector<Message> messages = ParseRecord(record);
  std::vector<NotifyCall> calls;
  for (const Message& m : messages) {
    if (m.kind != "method call" || Field(m, "member") != "Notify") continue;
    NotifyCall call{m.args, {}};
    for (const Message& r : messages) {
      if (r.kind == "method return" && Field(r, "reply_serial") == Field(m, "serial") &&
          Field(r, "destination") == Field(m, "sender")) {
        call.reply = r.args;
      }
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

bool ServerOwnsItsName() {
  base::ProcessSpec p;
  p.argv = {"dbus-send",
            "--session",
            "--print-reply",
            "--dest=org.freedesktop.DBus",
            "/org/freedesktop/DBus",
            "org.freedesktop.DBus.NameHasOwner",
            "string:org.freedesktop.Notifications"};
  p.env = base::CurrentEnvironment();
  auto r = base::RunProcess(base::Context::Background(), p);
  return r && r->Success() && r->out.find("boolean true") != std::string::npos;
}

}  // namespace

std::string WriteBareSessionBusConfig(const std::filesystem::path& dir,
                                      const std::filesystem::path& service_dir) {
  const std::filesystem::path path = dir / "session-bus.conf";
  std::ofstream(path)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n  <listen>unix:dir="
      << dir.string()
      << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
      << (service_dir.empty() ? "" : "  <servicedir>" + service_dir.string() + "</servicedir>\n")
      << "</busconfig>\n";
  return path.string();
}

std::string NotificationServerMissing() {
  std::string missing;
  for (const char* program : {"dbus-run-session", "dbus-daemon", "dbus-monitor", "dbus-send",
                              "xvfb-run", "Xvfb", "xauth", "dunst"}) {
    if (base::LookPath(program)) continue;
    if (!missing.empty()) missing += ", ";
    missing += program;
  }
  return missing;
}

bool BesideNotificationServer() {
  if (InRerun()) {
    // The monitor records its own registration first.
    bool ready = Eventually(ServerOwnsItsName) && Eventually([] { return !ReadRecord().empty(); });
    EXPECT_TRUE(ready) << "the notification server or the monitor did not start";
    return ready;
  }
  if (auto missing = NotificationServerMissing(); !missing.empty()) {
    [&] { GTEST_SKIP() << "not installed: " << missing; }();
    return false;
  }
  TempDir dir("oru-notify-");
  RerunSpec spec;
  // Tests run side by side: -a moves on from a taken display, but two runs starting at the
  // same number at the same moment could still pick the same one.
  const std::string display = std::to_string(100 + ::getpid() % 30000);
  spec.wrapper = {"dbus-run-session",
                  "--config-file=" + WriteBareSessionBusConfig(dir.Path()),
                  "--",
                  "xvfb-run",
                  "-a",
                  "-n",
                  display,
                  "sh",
                  "-c",
                  kScript};
  spec.set = {{kRecordVar, (dir.Path() / "monitor.log").string()}};
  // dunst would show itself on the desktop this test runs in.
  spec.unset = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
  auto run = RerunCurrentTest(spec);
  EXPECT_TRUE(run.passed) << run.output;
  return false;
}

int NotificationServerPid() {
  const char* pid = std::getenv(kServerPidVar);
  return pid != nullptr ? std::atoi(pid) : 0;
}

std::vector<NotifyCall> RecordedNotifyCalls() {
  std::vector<NotifyCall> calls;
  Eventually([&] {
    calls = NotifyCallsIn(ReadRecord());
    return !calls.empty() && !calls[0].reply.empty();
  });
  return calls;
}

}  // namespace oru::testkit
