// Tests against a real Secret Service. The test runs itself again (RerunCurrentTest) under a
// private session bus (dbus-run-session) whose gnome-keyring daemon holds an unlocked key ring,
// with its own HOME and XDG_RUNTIME_DIR: the user's key ring and bus are never reached.
//
//   TEST(Suite, Name) {
//     if (!testkit::RunInPrivateKeyring()) return;  // ran there, or skipped
//     ...  // on the private bus
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace oru::testkit {

// True in the run under the private bus.
bool InPrivateKeyring();

// In the run under the private bus: true, and the test goes on. Elsewhere it runs the current
// test again there and returns false: the test fails with the run's output when the run failed,
// and is skipped where dbus-run-session, gnome-keyring-daemon or secret-tool is not installed.
bool RunInPrivateKeyring();

// The same on a private session bus that neither runs nor can start a Secret Service, as on a
// machine without a desktop; skipped where dbus-run-session is not installed.
bool RunOnBusWithoutSecretService();

// What `secret-tool lookup service <service> account <account>` finds on this process's session
// bus (the attributes the key ring backend writes); none when it finds nothing.
base::Result<std::optional<std::string>> SecretToolLookup(std::string_view service,
                                                          std::string_view account);

}  // namespace oru::testkit
