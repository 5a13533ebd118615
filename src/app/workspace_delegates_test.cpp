// Per-session execution policy: the workspace's policy with the session's preset override and
// extra roots, bounded by the user's maximum.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "app/app.h"
#include "app/internal/test_app.h"

namespace oru::app {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks how a session's preset and extra roots change the policy that ExecutionPolicyForSession
// returns, mostly by comparing it with the workspace service's own answer. The fixture makes one
// folder inside the workspace and one outside it, then starts the App. Maximum sets the bound that
// a test needs before it stores roots. Each case uses its own session ids, since overrides stay in
// the App between steps.
class SessionPolicyTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    inside_ = workspace_ / "sub";
    outside_ = env_->Home() / "elsewhere";
    // Both folders must exist, because roots are resolved on disk and a missing one is refused.
    fs::create_directories(inside_);
    fs::create_directories(outside_);
    Start();
  }
  // Sets all three fields, so nothing remains from an earlier call in the same test.
  void Maximum(bool unrestricted, std::vector<std::string> read, std::vector<std::string> write) {
    auto& fsp = app_->UserMaximumPolicy.permission_profile.filesystem;
    fsp.unrestricted = unrestricted;
    fsp.read_roots = std::move(read);
    fsp.write_roots = std::move(write);
  }
  // Stored roots have their links resolved, so expected paths must be resolved the same way, for
  // instance when the temporary folder is itself behind a link.
  static std::string Canon(const fs::path& p) { return fs::canonical(p).string(); }

  fs::path inside_, outside_;
};

// With nothing stored for the session, both calls must give exactly what the workspace service
// gives.
TEST_F(SessionPolicyTest, WithoutOverridesTheWorkspacesPolicyComesThrough) {
  App& a = *app_;
  EXPECT_EQ(a.ExecutionPolicyForSession("ses_plain"),
            a.workspaceSvc().ExecutionPolicyForSession("ses_plain"));
  EXPECT_EQ(a.ExecutionPresetForSession("ses_plain"),
            a.workspaceSvc().ExecutionPresetForSession("ses_plain"));
}

TEST_F(SessionPolicyTest, PresetOverride) {
  App& a = *app_;
  a.SetSessionExecutionPreset("ses_1", st::ExecutionPreset("request-approval"));
  EXPECT_EQ(a.ExecutionPresetForSession("ses_1").String(), "request-approval");
  // The expected policy is built from the same root and preset that the session lookup uses.
  auto expected =
      a.ExecutionPolicyForDir(a.workspaceRootFor("ses_1"), st::ExecutionPreset("request-approval"));
  ASSERT_TRUE(expected);
  EXPECT_EQ(a.ExecutionPolicyForSession("ses_1").approval_policy, expected->approval_policy);

  // A preset that does not resolve leaves the workspace's policy in force.
  a.SetSessionExecutionPreset("ses_2", st::ExecutionPreset("no-such-preset"));
  EXPECT_EQ(a.ExecutionPolicyForSession("ses_2"),
            a.workspaceSvc().ExecutionPolicyForSession("ses_2"));

  // An empty preset removes the override instead of storing an empty one.
  a.SetSessionExecutionPreset("ses_1", st::ExecutionPreset(""));
  EXPECT_FALSE(a.SessionExecutionPreset("ses_1"));
}

TEST_F(SessionPolicyTest, AdditionalRootsStayWithinTheMaximum) {
  App& a = *app_;
  EXPECT_THAT(a.SetSessionAdditionalRoots("ses_1", {"relative/dir"}).error().Message(),
              HasSubstr("additional directory must be absolute: relative/dir"));
  EXPECT_THAT(
      a.SetSessionAdditionalRoots("ses_1", {(env_->Home() / "missing").string()}).error().Message(),
      HasSubstr("additional directory is not accessible: "));
  // Both calls above failed, so neither may have left a root behind.
  EXPECT_TRUE(a.SessionAdditionalRoots("ses_1").empty());

  // Read roots cover the workspace, write roots nothing: the root is readable only; a root
  // outside the maximum is dropped without a word.
  Maximum(false, {Canon(workspace_)}, {});
  // One entry has blanks around it, one is empty and one lies outside the maximum. The call
  // succeeds and only the first is kept, trimmed and resolved.
  ASSERT_TRUE(a.SetSessionAdditionalRoots("ses_1",
                                          {"  " + inside_.string() + "  ", "", outside_.string()}));
  EXPECT_EQ(a.SessionAdditionalRoots("ses_1"), std::vector<std::string>{Canon(inside_)});
  auto policy = a.ExecutionPolicyForSession("ses_1");
  EXPECT_THAT(policy.permission_profile.filesystem.read_roots, Contains(Canon(inside_)));
  // The maximum has no write roots, so the same folder must not become writable.
  EXPECT_THAT(policy.permission_profile.filesystem.write_roots, Not(Contains(Canon(inside_))));
  // Another session of the same workspace is not touched.
  EXPECT_EQ(a.ExecutionPolicyForSession("ses_other"),
            a.workspaceSvc().ExecutionPolicyForSession("ses_other"));

  // With unrestricted set, the empty root lists no longer matter: the outside folder is accepted
  // and becomes both readable and writable.
  Maximum(true, {}, {});
  ASSERT_TRUE(a.SetSessionAdditionalRoots("ses_2", {outside_.string()}));
  auto open = a.ExecutionPolicyForSession("ses_2");
  EXPECT_THAT(open.permission_profile.filesystem.read_roots, Contains(Canon(outside_)));
  EXPECT_THAT(open.permission_profile.filesystem.write_roots, Contains(Canon(outside_)));

  a.ClearSessionAdditionalRoots("ses_2");
  EXPECT_TRUE(a.SessionAdditionalRoots("ses_2").empty());
}

}  // namespace
}  // namespace oru::app
