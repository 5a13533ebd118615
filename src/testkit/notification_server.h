// The desktop's notification server for real, for tests of what is sent to it: the current test
// runs again (RerunCurrentTest) on a private session bus, under a virtual X display, beside a
// running dunst, while dbus-monitor records every notification call and every method return.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/rerun.h"

namespace oru::testkit {

// A session bus configuration that lists no service folders but service_dir when given,
// written into dir; its path. On the stock one a name looks available as soon as any package
// installed a service file for it (dunst does so for the notification service).
std::string WriteBareSessionBusConfig(const std::filesystem::path& dir,
                                      const std::filesystem::path& service_dir = {});

// The programs the rerun needs that are not installed, as "dunst, xvfb-run"; empty when none.
std::string NotificationServerMissing();

// Begins a test that needs the server: `if (!testkit::BesideNotificationServer()) return;`.
// Outside the rerun it runs the test again beside the server and reports how that went (or skips
// the test when a program is missing), and returns false. In the rerun it returns true once the
// server owns its name and the monitor records.
bool BesideNotificationServer();

// In the rerun: the server's process id.
int NotificationServerPid();

// One Notify call the monitor saw, with its arguments as dbus-monitor prints them
// ("string \"Oru\"", "uint32 0", "array [", "]", ...), and those of its reply (empty until the
// reply came).
struct NotifyCall {
  std::vector<std::string> args;
  std::vector<std::string> reply;
};
// In the rerun: the calls recorded once the first has its reply (what there is after 20 s).
std::vector<NotifyCall> RecordedNotifyCalls();

}  // namespace oru::testkit
