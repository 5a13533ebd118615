#include "testkit/private_keyring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "testkit/notification_server.h"
#include "testkit/rerun.h"
#include "testkit/temp_dir.h"

namespace oru::testkit {

namespace {

namespace fs = std::filesystem;

constexpr const char* kInsideVar = "ORU_TEST_INSIDE_SECRET_SERVICE";

// Skips the test when a program is missing; false then.
bool Installed(std::initializer_list<const char*> programs) {
  for (const char* program : programs) {
    if (!base::LookPath(program)) {
      [&] { GTEST_SKIP() << program << " is not installed"; }();
      return false;
    }
  }
  return true;
}

// Runs the current test again under wrapper, which ends by running its last two arguments, with
// a private HOME and XDG_RUNTIME_DIR (where a key ring daemon keeps its files and sockets), and
// reports how that went.
void RerunOnPrivateBus(const TempDir& dir, std::vector<std::string> wrapper) {
  const fs::path home = dir.Path() / "home", runtime = dir.Path() / "run";
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  RerunSpec spec;
  spec.wrapper = std::move(wrapper);
  spec.set = {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()}, {kInsideVar, "1"}};
  spec.unset = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY",       "WAYLAND_DISPLAY",
                "GNOME_KEYRING_CONTROL",    "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                "XDG_STATE_HOME",           "XDG_CACHE_HOME"};
  auto run = RerunCurrentTest(spec);
  if (run.passed) return;
  if (run.output.find("[  SKIPPED ] 1 test") != std::string::npos) {
    [&] { GTEST_SKIP() << "skipped on the private bus:\n" << run.output; }();
  } else {
    ADD_FAILURE() << "the run on a private bus failed:\n" << run.output;
  }
}

}  // namespace

bool InPrivateKeyring() { return std::getenv(kInsideVar) != nullptr; }

bool RunInPrivateKeyring() {
  if (InPrivateKeyring()) return true;
  if (!Installed({"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})) return false;
  TempDir dir("oru-keyring-");
  RerunOnPrivateBus(dir, {"dbus-run-session", "--", "/bin/sh", "-c",
                          "printf %s oru-test | gnome-keyring-daemon --unlock "
                          "--components=secrets >/dev/null && exec \"$0\" \"$1\""});
  return false;
}

bool RunOnBusWithoutSecretService() {
  if (InPrivateKeyring()) return true;
  if (!Installed({"dbus-run-session"})) return false;
  TempDir dir("oru-keyring-");
  RerunOnPrivateBus(
      dir, {"dbus-run-session", "--config-file=" + WriteBareSessionBusConfig(dir.Path()), "--"});
  return false;
}

base::Result<std::optional<std::string>> SecretToolLookup(std::string_view service,
                                                          std::string_view account) {
  base::ProcessSpec spec;
  spec.argv = {"secret-tool",        "lookup",  "service",
               std::string(service), "account", std::string(account)};
  spec.env = base::CurrentEnvironment();
  spec.timeout = std::chrono::seconds(20);
  auto run = ORU_TRY(base::RunProcess(base::Context::Background(), spec));
  if (run.Success()) return std::optional<std::string>(std::move(run.out));
  // It says nothing when nothing matches.
  if (run.exit_code == 1 && run.out.empty() && run.err.empty()) {
    return std::optional<std::string>();
  }
  return base::Errorf("secret-tool lookup: exit {}: {}", run.exit_code, run.err);
}

}  // namespace oru::testkit
