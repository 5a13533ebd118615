#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "foundation/standard/structured_error.h"
#include "store/credentials/sandbox.h"
#include "store/credentials/test_support.h"

namespace oru::store::credentials {
namespace {

namespace standard = foundation::standard;

standard::ExecutionPolicySnapshot FullAccess() {
  standard::ExecutionPolicySnapshot p;
  p.permission_profile.id = standard::kPermissionProfileDangerFullAccess;
  p.permission_profile.enforcement = standard::kSandboxEnforcementDisabled;
  return p;
}

ExecRequest Shell(const std::string& script) {
  ExecRequest r;
  r.Command = "/bin/sh";
  r.Args = {"-c", script};
  return r;
}

// True once pid has died: gone, or a zombie waiting for whoever reaps orphans here.
bool Dead(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(BareSandboxTest, OutputReachesTheSinksAndTheResult) {
  auto manager = NewBareSandboxManager();
  std::string out, err;
  ExecRequest req = Shell("printf out; printf err >&2; cat; exit 0");
  req.Stdout = [&](std::string_view s) { out += s; };
  req.Stderr = [&](std::string_view s) { err += s; };
  ExecResult result;
  ASSERT_TRUE(manager->Run(base::Context::Background(), req, FullAccess(), result).has_value());
  EXPECT_EQ(out, "out");  // cat read an empty standard input and ended
  EXPECT_EQ(err, "err");
  EXPECT_EQ(result.Stdout, "out");
  EXPECT_EQ(result.Stderr, "err");
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Sandbox, kSandboxNone);
}

TEST(BareSandboxTest, TimeLimitKillsTheWholeProcessGroup) {
  auto manager = NewBareSandboxManager();
  ExecRequest req = Shell("sleep 30 & echo $!; wait");
  req.Timeout = std::chrono::milliseconds(300);
  ExecResult result;
  auto r = manager->Run(base::Context::Background(), req, FullAccess(), result);
  ASSERT_FALSE(r.has_value());
  const auto* se = standard::AsStructured(r.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, "process.timeout");
  EXPECT_EQ(se->error_class, standard::kErrorClassTransient);
  EXPECT_EQ(se->recovery, standard::kRecoveryReturnToModel);
  EXPECT_EQ(se->message, "process timed out after 300ms");
  pid_t grandchild = std::stoi(result.Stdout);
  EXPECT_TRUE(Dead(grandchild));
}

TEST(BareSandboxTest, ChildrenLeftBehindEndWithTheProgram) {
  auto manager = NewBareSandboxManager();
  // The background child closes its output, so only the group kill can end it.
  ExecRequest req = Shell("sleep 30 >/dev/null 2>&1 & echo $!");
  ExecResult result;
  ASSERT_TRUE(manager->Run(base::Context::Background(), req, FullAccess(), result).has_value());
  EXPECT_TRUE(Dead(std::stoi(result.Stdout)));
}

TEST(BareSandboxTest, ArgumentsReachTheProgramWithoutAShell) {
  auto manager = NewBareSandboxManager();
  ExecRequest req;
  req.Command = "printf";
  req.Args = {"%s|", "$(echo injected)", "; echo two", "`id`", "*"};
  ExecResult result;
  ASSERT_TRUE(manager->Run(base::Context::Background(), req, FullAccess(), result).has_value());
  EXPECT_EQ(result.Stdout, "$(echo injected)|; echo two|`id`|*|");
}

TEST(BareSandboxTest, ResultIsCappedWhileTheSinkSeesEverything) {
  auto manager = NewBareSandboxManager();
  ExecRequest req;
  req.Command = "head";
  req.Args = {"-c", "3000000", "/dev/zero"};
  size_t streamed = 0;
  req.Stdout = [&](std::string_view s) { streamed += s.size(); };
  ExecResult result;
  ASSERT_TRUE(manager->Run(base::Context::Background(), req, FullAccess(), result).has_value());
  EXPECT_EQ(result.Stdout.size(), size_t{1} << 20);
  EXPECT_EQ(streamed, 3000000u);
}

TEST(BareSandboxTest, CancelKillsTheWholeProcessGroup) {
  auto manager = NewBareSandboxManager();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ExecRequest req = Shell("sleep 30 & echo $!; sleep 30");
  req.Stdout = [&](std::string_view) { cancel(); };
  ExecResult result;
  auto r = manager->Run(ctx, req, FullAccess(), result);
  ASSERT_FALSE(r.has_value());
  const auto* se = standard::AsStructured(r.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, "process.cancelled");
  EXPECT_TRUE(Dead(std::stoi(result.Stdout)));
}

TEST(BareSandboxTest, StartFailuresAndRefusals) {
  auto manager = NewBareSandboxManager();
  testing::TempDir dir;
  ExecResult result;
  auto run = [&](ExecRequest req, const standard::ExecutionPolicySnapshot& policy) {
    auto r = manager->Run(base::Context::Background(), std::move(req), policy, result);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().Message();
  };
  ExecRequest missing_dir = Shell("true");
  missing_dir.Dir = dir / "nope";
  EXPECT_EQ(
      run(missing_dir, FullAccess()),
      "[permanent] process.working_directory: working directory not found: " + missing_dir.Dir);
  ExecRequest empty;
  EXPECT_EQ(run(empty, FullAccess()), "sandbox command is required");

  standard::ExecutionPolicySnapshot confined = FullAccess();
  confined.permission_profile.id = standard::kPermissionProfileWorkspace;
  confined.permission_profile.enforcement = standard::kSandboxEnforcementManaged;
  EXPECT_EQ(run(Shell("true"), confined),
            "sandbox: the bare runner only runs unconfined commands under full access");

  EXPECT_EQ(run(Shell("kill -9 $$"), FullAccess()), "signal: killed");
  EXPECT_EQ(result.ExitCode, -1);
}

}  // namespace
}  // namespace oru::store::credentials
