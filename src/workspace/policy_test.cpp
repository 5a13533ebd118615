#include <gtest/gtest.h>

#include <algorithm>

#include "workspace/service.h"
#include "workspace/test_util.h"

namespace oru::workspace {
namespace {

using testing::Bg;
using testing::ServiceTest;
using testing::WriteFile;
namespace fs = std::filesystem;

const standard::ExecutionPreset kAuto = standard::kExecutionPresetAutoApprove;
const standard::ExecutionPreset kAsk = standard::kExecutionPresetRequestApproval;
const standard::ExecutionPreset kFull = standard::kExecutionPresetFullAccess;

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

class PolicyTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    cfg_.security.execution_preset = kAuto;
    maximum_ = Resolve(kFull, {});
  }

  static standard::ExecutionPolicySnapshot Resolve(const standard::ExecutionPreset& preset,
                                                   std::vector<std::string> roots) {
    security::ProfileOptions options;
    options.workspace_roots = std::move(roots);
    auto p = security::ResolvePreset(preset, 1, options);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : standard::ExecutionPolicySnapshot{};
  }

  void SetPreset(int64_t id, const std::string& preset) {
    WriteFile(SettingsFile(id), "execution_preset: " + preset + "\n");
  }

  standard::ExecutionPolicySnapshot PolicyOf(const standard::Workspace& ws) {
    return Svc().ExecutionPolicyForScope(ws.id, ws.path);
  }

  static bool IsGlobal(const standard::ExecutionPolicySnapshot& p) {
    return p.policy_revision == 4242 && p.approval_policy.String() == "global";
  }
};

TEST_F(PolicyTest, WithoutSettingsTheConfiguredPresetAppliesToTheWorkspaceFolder) {
  auto ws = Register(Project("a"));
  auto p = PolicyOf(ws);
  EXPECT_EQ(p.permission_profile.id, standard::kPermissionProfileWorkspace);
  EXPECT_EQ(p.approval_policy, standard::kApprovalPolicyNever);
  ASSERT_FALSE(p.permission_profile.filesystem.write_roots.empty());
  EXPECT_EQ(p.permission_profile.filesystem.write_roots.front(), ws.path);
  EXPECT_EQ(p.policy_revision, config::CalculateRevision(cfg_));
}

TEST_F(PolicyTest, AWorkspaceFileChoosesItsOwnPresetWithinTheUserMaximum) {
  auto full = Register(Project("full"));
  auto plain = Register(Project("plain"));
  SetPreset(full.id, "full-access");
  EXPECT_EQ(PolicyOf(full).permission_profile.id, standard::kPermissionProfileDangerFullAccess);
  EXPECT_EQ(PolicyOf(plain).permission_profile.id, standard::kPermissionProfileWorkspace);
}

// A workspace file keeps whatever preset it inherited or was given; lowering the user's own
// preset afterwards must still bind it.
TEST_F(PolicyTest, AWorkspaceFileCannotRaiseItsPresetAboveTheUserMaximum) {
  maximum_ = Resolve(kAuto, {launch_});
  auto launch = Register(launch_);
  auto ask = Register(Project("ask"));
  SetPreset(launch.id, "full-access");
  SetPreset(ask.id, "request-approval");
  AddSession("ses_launch", launch.id);
  AddSession("ses_ask", ask.id);

  auto capped = PolicyOf(launch);
  EXPECT_EQ(capped.permission_profile.id, standard::kPermissionProfileWorkspace);
  EXPECT_EQ(capped.permission_profile.enforcement, standard::kSandboxEnforcementManaged);
  EXPECT_EQ(capped.approval_policy, standard::kApprovalPolicyNever);  // the configured preset
  EXPECT_EQ(Svc().ExecutionPresetForSession("ses_launch"), kAuto);
  EXPECT_EQ(Svc().LaunchWorkspaceExecutionPreset(), kAuto);

  // Narrowing stays allowed.
  EXPECT_EQ(PolicyOf(ask).approval_policy, standard::kApprovalPolicyOnRequest);
  EXPECT_EQ(Svc().ExecutionPresetForSession("ses_ask"), kAsk);

  // With a full-access maximum the same file is honoured everywhere.
  maximum_ = Resolve(kFull, {});
  Svc().ForgetWorkspacePolicies();
  EXPECT_EQ(PolicyOf(launch).permission_profile.id, standard::kPermissionProfileDangerFullAccess);
  EXPECT_EQ(Svc().ExecutionPresetForSession("ses_launch"), kFull);
  EXPECT_EQ(Svc().LaunchWorkspaceExecutionPreset(), kFull);
}

TEST_F(PolicyTest, PresetWithinMaximumOnlyLimitsFullAccess) {
  const auto full = Resolve(kFull, {});
  const auto workspace = Resolve(kAuto, {launch_});
  auto managed_full = full;
  managed_full.permission_profile.require_managed_sandbox = true;
  auto restricted_net = full;
  restricted_net.permission_profile.network.access = standard::kNetworkAccessRestricted;
  struct Case {
    standard::ExecutionPreset preset;
    standard::ExecutionPolicySnapshot maximum;
    bool want;
  } cases[] = {
      {kFull, full, true},
      {kFull, workspace, false},
      {kFull, standard::ExecutionPolicySnapshot{}, false},
      {kFull, managed_full, false},
      {kFull, restricted_net, false},
      {kAuto, workspace, true},
      {kAsk, workspace, true},
      {kAuto, standard::ExecutionPolicySnapshot{}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::presetWithinMaximum(c.preset, c.maximum), c.want) << c.preset.String();
  }
}

TEST_F(PolicyTest, UnknownPresetGivesTheGlobalPolicyAndIsTriedAgain) {
  auto ws = Register(Project("a"));
  SetPreset(ws.id, "Full-Access");
  EXPECT_TRUE(IsGlobal(PolicyOf(ws)));
  SetPreset(ws.id, "request-approval");
  EXPECT_EQ(PolicyOf(ws).approval_policy, standard::kApprovalPolicyOnRequest);
}

TEST_F(PolicyTest, ExtraRootsMustLieInsideTheMaximumsWriteRoots) {
  auto ws = Register(Project("ws"));
  const std::string allowed = Project("allowed");
  WriteFile(SettingsFile(ws.id),
            "workspace_roots:\n  - ../allowed/sub\n  - '  '\n  - /etc\n  - ../elsewhere\n  - " +
                allowed + "/./deep/\n");
  maximum_ = Resolve(kAuto, {launch_});
  maximum_.permission_profile.filesystem.write_roots = {allowed};
  auto roots = PolicyOf(ws).permission_profile.filesystem.write_roots;
  EXPECT_TRUE(Contains(roots, allowed + "/sub"));
  EXPECT_TRUE(Contains(roots, allowed + "/deep"));
  EXPECT_FALSE(Contains(roots, "/etc"));
  EXPECT_FALSE(Contains(roots, Project("elsewhere")));

  // A full-access maximum lists no write roots and so admits none.
  maximum_ = Resolve(kFull, {});
  Svc().ForgetWorkspacePolicies();
  roots = PolicyOf(ws).permission_profile.filesystem.write_roots;
  EXPECT_FALSE(Contains(roots, allowed + "/sub"));
}

TEST_F(PolicyTest, DefaultWorkspaceStandsForTheLaunchWorkspace) {
  // Launch folder not registered: the global policy.
  EXPECT_TRUE(IsGlobal(Svc().ExecutionPolicyForScope(0, env_.Home().string())));

  auto launch = Register(launch_);
  SetPreset(launch.id, "request-approval");
  auto p = Svc().ExecutionPolicyForScope(0, env_.Home().string());
  EXPECT_EQ(p.approval_policy, standard::kApprovalPolicyOnRequest);
  EXPECT_EQ(p.permission_profile.filesystem.write_roots.front(), launch.path);
}

TEST_F(PolicyTest, CachedUntilDroppedWhole) {
  auto ws = Register(Project("a"));
  EXPECT_EQ(PolicyOf(ws).approval_policy, standard::kApprovalPolicyNever);
  SetPreset(ws.id, "request-approval");
  EXPECT_EQ(PolicyOf(ws).approval_policy, standard::kApprovalPolicyNever);

  // Ensuring a known folder keeps the cache; registering a new one drops it.
  ASSERT_TRUE(Svc().EnsureWorkspace(Bg(), ws.path));
  EXPECT_EQ(PolicyOf(ws).approval_policy, standard::kApprovalPolicyNever);
  auto created = Svc().EnsureWorkspace(Bg(), Project("b"));
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->second);
  EXPECT_EQ(PolicyOf(ws).approval_policy, standard::kApprovalPolicyOnRequest);

  SetPreset(ws.id, "auto-approve");
  Svc().ForgetWorkspacePolicies();
  EXPECT_EQ(PolicyOf(ws).approval_policy, standard::kApprovalPolicyNever);
}

TEST_F(PolicyTest, SessionAndFolderLookupsFallBackToTheGlobalPolicy) {
  auto ws = Register(Project("a"));
  SetPreset(ws.id, "request-approval");
  AddSession("ses_a", ws.id);
  EXPECT_EQ(Svc().ExecutionPolicyForSession("ses_a"), PolicyOf(ws));
  EXPECT_EQ(Svc().WorkspacePolicyForPath(ws.path + "/"), PolicyOf(ws));

  EXPECT_TRUE(IsGlobal(Svc().ExecutionPolicyForSession("ses_unknown")));
  EXPECT_TRUE(IsGlobal(Svc().WorkspacePolicyForPath(Project("unregistered"))));
  EXPECT_TRUE(IsGlobal(Svc().WorkspacePolicyForPath("  ")));

  fs::remove_all(ws.path);
  EXPECT_TRUE(IsGlobal(Svc().ExecutionPolicyForSession("ses_a")));
}

TEST_F(PolicyTest, WithoutAPolicyStoreEverythingIsEmpty) {
  with_policy_store_ = false;
  auto ws = Register(Project("a"));
  AddSession("ses_a", ws.id);
  EXPECT_EQ(PolicyOf(ws), standard::ExecutionPolicySnapshot{});
  EXPECT_EQ(Svc().ExecutionPolicyForSession("ses_a"), standard::ExecutionPolicySnapshot{});
  EXPECT_EQ(Svc().WorkspacePolicyForPath(ws.path), standard::ExecutionPolicySnapshot{});
  EXPECT_EQ(Svc().ExecutionPresetForSession("ses_a"), standard::ExecutionPreset{});
}

TEST_F(PolicyTest, ExplicitPresetForAFolderIsResolvedUncached) {
  const std::string dir = Project("dir");
  auto configured = Svc().ExecutionPolicyForDir(dir, {});
  ASSERT_TRUE(configured) << configured.error().Message();
  EXPECT_EQ(configured->approval_policy, standard::kApprovalPolicyNever);
  EXPECT_EQ(configured->permission_profile.filesystem.write_roots.front(), dir);

  auto ask = Svc().ExecutionPolicyForDir(dir, kAsk);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->approval_policy, standard::kApprovalPolicyOnRequest);

  auto bogus = Svc().ExecutionPolicyForDir(dir, standard::ExecutionPreset("bogus"));
  ASSERT_FALSE(bogus);
  EXPECT_EQ(bogus.error().Message(), "unknown execution preset \"bogus\"");
}

TEST_F(PolicyTest, TrustedRootsLeaveOutTheDefaultWorkspaceAndTheProgramHome) {
  auto a = Register(Project("a"));
  auto b = Register(Project("b"));
  std::string upper = env_.OruHome().string();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const std::string& p : {env_.OruHome().string() + "/", upper, std::string("   ")}) {
    ASSERT_TRUE(db_->Exec(Bg(),
                          "INSERT INTO workspaces (path, title, status, collapsed, created_at, "
                          "updated_at) VALUES (?, 'x', 'active', 0, ?, ?)",
                          {p, store::database::nowUTC(), store::database::nowUTC()}));
  }
  EXPECT_EQ(TrustedWorkspaceRootsFrom(Bg(), repo_.get()),
            (std::vector<std::string>{a.path, b.path}));
  EXPECT_EQ(Svc().TrustedWorkspaceRoots(Bg()), (std::vector<std::string>{a.path, b.path}));
  EXPECT_TRUE(TrustedWorkspaceRootsFrom(Bg(), nullptr).empty());
}

TEST_F(PolicyTest, SandboxSettingsComeFromTheSandboxSection) {
  EXPECT_FALSE(Svc().SandboxSettings());

  cfg_.sandbox.compat.allow_pty = false;
  auto only_pty = Svc().SandboxSettings();
  ASSERT_TRUE(only_pty);
  ASSERT_TRUE(only_pty->compat);
  EXPECT_FALSE(only_pty->compat->allow_pty);
  EXPECT_TRUE(only_pty->extra_allowed_domains.empty());

  cfg_.sandbox = {};
  cfg_.sandbox.allowed_domains = {"api.example.com"};
  cfg_.sandbox.credentials.env_vars = {{"GH_TOKEN", "  Mask "}};
  cfg_.sandbox.credentials.extract = {"ignored"};
  cfg_.sandbox.filesystem.denied_paths = {"~/secrets"};
  cfg_.sandbox.fail_if_unavailable = true;
  auto s = Svc().SandboxSettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->extra_allowed_domains, std::vector<std::string>{"api.example.com"});
  EXPECT_EQ(s->credentials.at("GH_TOKEN"), "mask");
  EXPECT_EQ(s->file_system.denied_paths, std::vector<std::string>{"~/secrets"});
  EXPECT_TRUE(s->fail_if_unavailable);
  ASSERT_TRUE(s->compat);
  EXPECT_TRUE(s->compat->allow_pty);  // unset means on
}

TEST_F(PolicyTest, WorkspaceHooksComeFirstAndRunOnce) {
  cfg_.tools.hooks = {{"a", "PreToolUse", "", "./a.sh", 0},
                      {"b", "PostToolUse", "edit", "./b.sh", 5},
                      {"c", "TurnEnd", "", "./c.sh", 0}};
  auto ws = Register(Project("a"));
  AddSession("ses_a", ws.id);
  EXPECT_EQ(Svc().WorkspaceHooks("ses_a"), cfg_.tools.hooks);

  WriteFile(SettingsFile(ws.id),
            "hooks:\n  - {name: w1, event: PreToolUse, command: ./w1.sh}\n"
            "  - {name: w2, event: TurnEnd, command: ./w2.sh}\n");
  auto hooks = Svc().WorkspaceHooks("ses_a");
  ASSERT_EQ(hooks.size(), 5u);
  EXPECT_EQ(hooks[0].name, "w1");
  EXPECT_EQ(hooks[1].name, "w2");
  EXPECT_EQ(hooks[2].name, "a");
  EXPECT_EQ(hooks[4].name, "c");

  // Session in the default workspace: workspace 0's own file, not the launch workspace's.
  auto launch = Register(launch_);
  WriteFile(SettingsFile(launch.id), "hooks:\n  - {event: TurnEnd, command: ./launch.sh}\n");
  AddSession("ses_home", 0);
  EXPECT_EQ(Svc().WorkspaceHooks("ses_home"), cfg_.tools.hooks);
}

TEST_F(PolicyTest, HooksInheritedFromTheUserFileDoNotRunTwice) {
  WriteFile(env_.OruHome() / "config.yaml",
            "tools:\n  hooks:\n"
            "    - {name: lint, event: PreToolUse, matcher: edit, command: ./lint.sh}\n"
            "    - {name: notify, event: TurnEnd, command: ./notify.sh, timeout_seconds: 3}\n");
  cfg_.tools.hooks = {{"lint", "PreToolUse", "edit", "./lint.sh", 0},
                      {"notify", "TurnEnd", "", "./notify.sh", 3},
                      {"late", "PostToolUse", "", "./added-later.sh", 0}};
  auto ensured = Svc().EnsureWorkspace(Bg(), Project("inherits"));
  ASSERT_TRUE(ensured) << ensured.error().Message();
  AddSession("ses_i", ensured->first.id);

  auto hooks = Svc().WorkspaceHooks("ses_i");
  std::vector<std::string> names;
  for (const auto& h : hooks) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"lint", "notify", "late"}));

  // The same command for another event is another hook.
  cfg_.tools.hooks.push_back({"lint-after", "PostToolUse", "edit", "./lint.sh", 0});
  EXPECT_EQ(Svc().WorkspaceHooks("ses_i").size(), 4u);
}

TEST(WithinAnyRoot, TextualContainment) {
  struct Case {
    std::vector<std::string> roots;
    std::string folder;
    bool want;
  } cases[] = {
      {{"/w"}, "/w", true},        {{"/w"}, "/w/sub/deep", true},
      {{"/w"}, "/w/../x", false},  {{"/w"}, "/wx", false},
      {{"/w"}, "/", false},        {{"", " "}, "/w", false},
      {{}, "/w", false},           {{"/a", "/w/"}, "/w/..data", true},
      {{"relative"}, "/w", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::withinAnyRoot(c.roots, c.folder), c.want) << c.folder;
  }
}

}  // namespace
}  // namespace oru::workspace
