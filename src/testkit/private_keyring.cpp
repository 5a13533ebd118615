#include "testkit/private_keyring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "testkit/temp_dir.h"

namespace oru::testkit {

namespace {

namespace fs = std::filesystem;

constexpr const char* kInsideVar = "ORU_TEST_INSIDE_SECRET_SERVICE";

void Skip(const std::string& reason) { GTEST_SKIP() << reason; }

}  // namespace

bool InPrivateKeyring() { return std::getenv(kInsideVar) != nullptr; }

bool RunInPrivateKeyring() {
  if (InPrivateKeyring()) return true;
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
    if (!base::LookPath(program)) {
      Skip(std::string(program) + " is not installed");
      return false;
    }
  }
  TempDir dir("oru-keyring-");
  const fs::path home = dir.Path() / "home", runtime = dir.Path() / "run";
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

  base::Environment env;
  for (auto& [name, value] : base::CurrentEnvironment()) {
    if (name == "DBUS_SESSION_BUS_ADDRESS" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
        name == "GNOME_KEYRING_CONTROL" || name.starts_with("XDG_")) {
      continue;
    }
    env.emplace_back(std::move(name), std::move(value));
  }
  env = base::OverrideEnvironment(
      std::move(env), {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()},
                       {kInsideVar, "1"}});

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  base::ProcessSpec spec;
  spec.argv = {"dbus-run-session", "--", "/bin/sh", "-c",
               "printf %s oru-test | gnome-keyring-daemon --unlock --components=secrets "
               ">/dev/null && exec \"$0\" --gtest_filter=\"$1\"",
               fs::read_symlink("/proc/self/exe").string(), filter};
  spec.env = std::move(env);
  spec.merge_stderr = true;
  spec.timeout = std::chrono::minutes(3);
  auto run = base::RunProcess(base::Context::Background(), spec);
  if (!run) {
    ADD_FAILURE() << "cannot start dbus-run-session: " << run.error().Message();
    return false;
  }
  if (!run->Success()) {
    ADD_FAILURE() << "the run under a private key ring failed ("
                  << (run->timed_out ? "timed out" : "exit " + std::to_string(run->exit_code))
                  << "):\n"
                  << run->out;
  } else if (run->out.find("[  SKIPPED ] 1 test") != std::string::npos) {
    Skip("skipped under the private key ring:\n" + run->out);
  } else if (run->out.find("[  PASSED  ] 1 test") == std::string::npos) {
    ADD_FAILURE() << "the run under a private key ring ran no test:\n" << run->out;
  }
  return false;
}

base::Result<std::optional<std::string>> SecretToolLookup(std::string_view service,
                                                          std::string_view account) {
  base::ProcessSpec spec;
  spec.argv = {"secret-tool", "lookup", "service", std::string(service), "account",
               std::string(account)};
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
