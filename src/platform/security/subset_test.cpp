#include "platform/security/subset.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/standard/structured_error.h"
#include "testkit/env_restore.h"
#include "testkit/temp_dir.h"

namespace oru::platform::security {
namespace {

namespace fs = std::filesystem;
namespace standard = foundation::standard;

class SubsetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.Path());
    fs::create_directories(root_ / "w" / "sub");
    fs::create_directories(root_ / "home");
    env_.Set("HOME", (root_ / "home").string());
    env_.Set("ORU_HOME", (root_ / "home/.oru").string());
    env_.Set("XDG_CONFIG_HOME", (root_ / "home/.config").string());
    opts_.workspace_roots = {(root_ / "w").string()};
    opts_.home_dir = (root_ / "home").string();
  }
  std::string At(const char* rel) { return (root_ / rel).string(); }
  PermissionProfile Workspace() {
    PermissionProfile p;
    p.id = standard::kPermissionProfileWorkspace;
    p.enforcement = standard::kSandboxEnforcementManaged;
    p.filesystem.read_roots = {At("w")};
    p.filesystem.write_roots = {At("w")};
    p.network.access = standard::kNetworkAccessRestricted;
    return p;
  }
  testkit::TempDir dir_{"oru-subset-"};
  testkit::EnvRestore env_;
  fs::path root_;
  ProfileOptions opts_;
};

TEST_F(SubsetTest, Profiles) {
  PermissionProfile parent = Workspace();
  EXPECT_TRUE(IsPermissionSubset(parent, parent));
  PermissionProfile wider = parent;
  wider.filesystem.read_roots = {At("")};
  EXPECT_FALSE(IsPermissionSubset(wider, parent));
  PermissionProfile disabled = parent;
  disabled.enforcement = standard::kSandboxEnforcementDisabled;
  EXPECT_FALSE(IsPermissionSubset(disabled, parent));

  parent.filesystem.deny_write_roots = {At("w/.git")};
  EXPECT_FALSE(IsPermissionSubset(Workspace(), parent));
  PermissionProfile child = Workspace();
  child.filesystem.deny_write_roots = {At("w/.git")};
  EXPECT_TRUE(IsPermissionSubset(child, parent));

  // Denied hosts, addresses, exclusions and masked files of the parent carry over.
  PermissionProfile np = Workspace();
  np.network.denied_hosts = {"evil.example.com"};
  EXPECT_FALSE(IsPermissionSubset(Workspace(), np));
  np = Workspace();
  np.network.denied_resolved_addresses = {"10.0.0.0/8"};
  EXPECT_FALSE(IsPermissionSubset(Workspace(), np));
  np = Workspace();
  np.network.exclude_domains = {"bank.example.com"};
  EXPECT_FALSE(IsPermissionSubset(Workspace(), np));
  np = Workspace();
  np.filesystem.masked_files = {{At("home/.npmrc"), "x"}};
  EXPECT_FALSE(IsPermissionSubset(Workspace(), np));

  PermissionProfile hosts = Workspace();
  hosts.network.allow_hosts = {"a.example.com"};
  PermissionProfile wild = Workspace();
  wild.network.allow_hosts = {"*.example.com"};
  EXPECT_FALSE(IsPermissionSubset(hosts, wild));
  wild.network.access = standard::kNetworkAccessUnrestricted;
  EXPECT_TRUE(IsPermissionSubset(hosts, wild));
}

TEST_F(SubsetTest, ApprovalAndMaximum) {
  EXPECT_FALSE(
      IsApprovalPolicySubset(standard::kApprovalPolicyNever, standard::kApprovalPolicyOnRequest));
  EXPECT_TRUE(
      IsApprovalPolicySubset(standard::kApprovalPolicyOnRequest, standard::kApprovalPolicyNever));
  auto auto_max = ResolvePreset(standard::kExecutionPresetAutoApprove, 1, opts_);
  ASSERT_TRUE(auto_max);
  auto full = ResolveWithinUserMaximum(standard::kExecutionPresetFullAccess, 2, opts_, *auto_max);
  ASSERT_FALSE(full);
  EXPECT_EQ(standard::AsStructured(full.error())->recovery, standard::kRecoveryPauseUser);
  EXPECT_TRUE(
      ResolveWithinUserMaximum(standard::kExecutionPresetRequestApproval, 2, opts_, *auto_max));
  // A project cannot switch approvals off under a user who wants to be asked.
  auto ask_max = ResolvePreset(standard::kExecutionPresetRequestApproval, 1, opts_);
  ASSERT_TRUE(ask_max);
  EXPECT_FALSE(ResolveWithinUserMaximum(standard::kExecutionPresetAutoApprove, 2, opts_, *ask_max));
  auto full_max = ResolvePreset(standard::kExecutionPresetFullAccess, 1, opts_);
  EXPECT_TRUE(ResolveWithinUserMaximum(standard::kExecutionPresetAutoApprove, 2, opts_, *full_max));

  ExecutionPolicySnapshot child = *auto_max, parent = *auto_max;
  child.temporary_grant.network = true;
  EXPECT_FALSE(IsExecutionPolicySubset(child, parent));
}

TEST_F(SubsetTest, MCPEffectivePermission) {
  PermissionProfile session = Workspace();
  PermissionProfile ceiling;
  ceiling.filesystem.unrestricted = true;
  ceiling.network.access = standard::kNetworkAccessUnrestricted;
  auto p = MCPEffectivePermission({At("w/sub")}, {}, false, session, ceiling);
  EXPECT_EQ(p.filesystem.read_roots, std::vector<std::string>{At("w/sub")});
  EXPECT_TRUE(p.filesystem.write_roots.empty());
  EXPECT_EQ(p.id.String(), "read-only");
  EXPECT_EQ(p.network.access, standard::kNetworkAccessRestricted);
  EXPECT_EQ(MCPEffectivePermission({"/"}, {}, true, session, ceiling).filesystem.read_roots,
            std::vector<std::string>{At("w")});
  EXPECT_TRUE(MCPEffectivePermission({At("home")}, {}, false, session, ceiling)
                  .filesystem.read_roots.empty());
  PermissionProfile open;
  open.filesystem.unrestricted = true;
  EXPECT_EQ(MCPEffectivePermission({}, {}, false, open, ceiling).filesystem.read_roots,
            std::vector<std::string>{"/"});
}

}  // namespace
}  // namespace oru::platform::security
