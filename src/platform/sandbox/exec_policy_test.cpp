/*
 * Checks the policy's decisions, the shell heuristic and the violation store that reports refusals
 * to the model. The policy tests share a fixture whose snapshot grants one workspace folder and
 * never asks; a test loosens that snapshot step by step, so its expectations depend on their
 * order. The violation test drives a manual clock, which makes the time filter exact.
 */
#include "platform/sandbox/exec_policy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "platform/sandbox/violations.h"
#include "testkit/env_restore.h"
#include "testkit/temp_dir.h"

namespace oru::platform::sandbox {
namespace {

namespace fs = std::filesystem;
namespace standard = foundation::standard;

// Holds a managed workspace profile that may read and write only "ws"; "other" exists beside it as
// the folder outside.
class ExecPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links are resolved first, so the roots stay comparable with resolved paths even where the
    // temporary folder is reached through a link.
    root_ = fs::canonical(dir_.Path());
    fs::create_directories(root_ / "ws");
    fs::create_directories(root_ / "other");
    auto& p = snap_.permission_profile;
    p.id = standard::kPermissionProfileWorkspace;
    p.enforcement = standard::kSandboxEnforcementManaged;
    p.filesystem.read_roots = {(root_ / "ws").string()};
    p.filesystem.write_roots = {(root_ / "ws").string()};
    p.network.access = standard::kNetworkAccessRestricted;
    snap_.approval_policy = standard::kApprovalPolicyNever;
  }
  // Judges one request against the current snapshot, so changes a test makes to snap_ take effect
  // at the next call.
  PolicyDecision Eval(std::vector<std::string> read, std::vector<std::string> write, bool net,
                      std::string dir = "") {
    ExecRequest r;
    r.Command = "true";
    r.Dir = std::move(dir);
    r.Requested = {std::move(read), std::move(write), net};
    return ExecPolicy(foundation::log::BaseLogger()).Evaluate(r, snap_);
  }
  std::string At(const char* rel) { return (root_ / rel).string(); }
  testkit::TempDir dir_{"oru-execpolicy-"};
  fs::path root_;
  ExecutionPolicySnapshot snap_;
};

TEST_F(ExecPolicyTest, OrderOfJudgementAndReasons) {
  EXPECT_EQ(Eval({}, {}, false).decision, kDecisionAllow);
  EXPECT_EQ(Eval({At("ws/a")}, {At("ws/b")}, false, At("ws")).decision, kDecisionAllow);
  // No path is requested, so the read path expected in the result can only come from the working
  // folder.
  auto cwd = Eval({}, {}, false, At("other"));
  EXPECT_EQ(cwd.decision, kDecisionDeny);
  EXPECT_TRUE(cwd.reason.starts_with("cwd denied; this workspace runs the auto-approve preset"));
  EXPECT_EQ(cwd.requested.ReadPaths, std::vector<std::string>{At("other")});
  // The text begins with the workspace root, yet the path leads to "other"; a plain prefix
  // comparison would let it through.
  EXPECT_TRUE(Eval({}, {}, false, At("ws/../other")).reason.starts_with("path traversal denied"));
  EXPECT_TRUE(Eval({At("other/x")}, {}, false, At("other"))
                  .reason.starts_with("read path is outside the permission profile"));
  // Both the write path and the network are refusable here; the write reason shows that paths are
  // judged before the network.
  EXPECT_TRUE(Eval({}, {At("other/x")}, true)
                  .reason.starts_with("write path is outside the permission profile"));
  EXPECT_TRUE(Eval({}, {}, true).reason.starts_with("network access is restricted"));
  // This host stays in the snapshot for the steps below.
  snap_.permission_profile.network.allow_hosts = {"example.com"};
  EXPECT_EQ(Eval({}, {}, true).decision, kDecisionAllow);
  snap_.approval_policy = standard::kApprovalPolicyOnRequest;
  auto ask = Eval({}, {At("other/x")}, false);
  EXPECT_EQ(ask.decision, kDecisionAsk);
  EXPECT_EQ(ask.reason, "write path is outside the permission profile");
  // The approval policy is still on-request, so an allow here shows that the full-access profile
  // is looked at before paths or approval.
  snap_.permission_profile.id = standard::kPermissionProfileDangerFullAccess;
  EXPECT_EQ(Eval({}, {"/x/../y"}, false).decision, kDecisionAllow);
}

TEST(ShellRequestedPermissions, Heuristic) {
  testkit::EnvRestore env;
  env.Set("HOME", "/home/u");
  // Upper case still matches the network list. The URL and "x" do not begin with "/", which leaves
  // one read path.
  auto curl = ShellRequestedPermissions("CURL -o x https://e.com/a /data/in.txt");
  EXPECT_TRUE(curl.Network);
  EXPECT_EQ(curl.ReadPaths, std::vector<std::string>{"/data/in.txt"});
  auto redirect = ShellRequestedPermissions("echo hi > /tmp/out.txt");
  EXPECT_EQ(redirect.WritePaths, std::vector<std::string>{"/tmp/out.txt"});
  EXPECT_TRUE(ShellRequestedPermissions("ls && git pull").Network);
  // The fragment searched for is "curl " with its space, so the bare word at the end of a line
  // does not count.
  EXPECT_FALSE(ShellRequestedPermissions("which curl").Network);
  // "/" is skipped as a search start and "C:/z" is not absolute by the leading slash rule.
  EXPECT_EQ(ShellRequestedPermissions("find / /etc /x/y C:/z").ReadPaths,
            (std::vector<std::string>{"/etc", "/x/y"}));
  // The quotes and comma must be stripped before the "~" is seen and expanded with the HOME set
  // above.
  EXPECT_EQ(ShellRequestedPermissions("cat '~/notes/a',").ReadPaths,
            std::vector<std::string>{"/home/u/notes/a"});
  EXPECT_EQ(ShellRequestedPermissions("rm /a/b").WritePaths, std::vector<std::string>{"/a/b"});
}

TEST(Violations, StoreAndRendering) {
  base::ManualClock clock(base::TimePoint(std::chrono::seconds(1000)));
  ViolationStore store(256, &clock);
  store.Add(kViolationConnect, "before.example:443", "x");
  // Equal to the time of the first entry, which must be missing from the rendering: Since takes
  // only later entries.
  const base::TimePoint start = clock.Now();
  clock.Advance(std::chrono::seconds(1));
  store.Add(kViolationConnect, "evil.example:443", "the destination is not on the allow list");
  store.Add(kViolationSpawn, "rm", "cwd denied", "/w");
  // A kind without an explanation of its own is rendered as a single line.
  store.Add(ViolationKind("other"), "t", "r");
  EXPECT_EQ(RenderForModel(store.Since(start)),
            "<sandbox_violations>\n"
            "connect evil.example:443: the destination is not on the allow list\n"
            "  network egress is judged per destination; a host on the allow list (or approved "
            "for this command) would pass\n"
            "spawn rm: cwd denied (during /w)\n"
            "  the command itself was refused before it ran\n"
            "other t: r\n"
            "</sandbox_violations>");
  EXPECT_EQ(RenderForModel({}), "");

  ViolationStore bounded(256, &clock);
  for (int i = 0; i < 257; ++i) {
    clock.Advance(std::chrono::seconds(1));
    bounded.Add(kViolationConnect, std::to_string(i), "r");
  }
  auto all = bounded.Since(base::TimePoint{});
  // The 257th entry passes the bound of 256 and the oldest go as a batch: 0 to 24 are dropped, 257
  // - 25 = 232 remain, and "25" comes first.
  ASSERT_EQ(all.size(), 232u);
  EXPECT_EQ(all.front().target, "25");
}

}  // namespace
}  // namespace oru::platform::sandbox
