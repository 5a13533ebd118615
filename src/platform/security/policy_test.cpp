/*
 * Checks the profiles and snapshots that presets give, the copying done by the policy store, and
 * the path helpers with and without a memo. The fixture builds a small home and workspace under a
 * temporary folder and points the environment there, so the profile tests do not depend on the
 * real home folder. They then look for exact strings in the resulting lists, which works because
 * the fixture's paths are canonical from the start. The store and helper tests need no fixture.
 */
#include "platform/security/policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "testkit/env_restore.h"
#include "testkit/temp_dir.h"

namespace oru::platform::security {
namespace {

namespace fs = std::filesystem;
namespace standard = foundation::standard;

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Gives each test its own home, program home and workspace. The workspace lies beside the home
// folder, not above it, so it counts as exempt in the default options.
class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("oru-policy-");
    // The temporary folder may itself be reached through a link; without this step the expected
    // strings would differ from the resolved ones in a profile.
    root_ = fs::canonical(dir_->Path());
    home_ = root_ / "home";
    ws_ = root_ / "work" / "repo";
    fs::create_directories(home_ / ".oru");
    fs::create_directories(ws_);
    // The options carry the home folder separately, but expanding a tilde and finding the program
    // home go through the environment.
    Set("HOME", home_.string());
    Set("ORU_HOME", (home_ / ".oru").string());
  }
  void TearDown() override {
    // The environment is put back before the folder it points to is removed.
    env_.Restore();
    dir_.reset();
  }
  void Set(const std::string& name, const std::string& value) { env_.Set(name, value); }
  ProfileOptions Options() const {
    ProfileOptions o;
    o.workspace_roots = {ws_.string()};
    o.home_dir = home_.string();
    return o;
  }

  fs::path root_, home_, ws_;
  // Optional so that the folder is made in SetUp and removed in TearDown rather than with the
  // fixture object.
  std::optional<testkit::TempDir> dir_;
  testkit::EnvRestore env_;
};

TEST_F(PolicyTest, FullAccessIgnoresOptions) {
  // Default options have no workspace root, which would fail a workspace preset; full access
  // returns before reading them.
  auto snap = ResolvePreset(standard::kExecutionPresetFullAccess, 7, ProfileOptions{});
  ASSERT_TRUE(snap);
  const auto& p = snap->permission_profile;
  EXPECT_EQ(p.id, standard::kPermissionProfileDangerFullAccess);
  EXPECT_EQ(p.enforcement, standard::kSandboxEnforcementDisabled);
  EXPECT_TRUE(p.filesystem.unrestricted);
  EXPECT_TRUE(p.filesystem.read_roots.empty());
  EXPECT_EQ(p.network.access, standard::kNetworkAccessUnrestricted);
  EXPECT_EQ(p.compat, standard::SandboxCompat{});
  EXPECT_EQ(snap->approval_policy, standard::kApprovalPolicyNever);
  EXPECT_EQ(snap->policy_revision, 7u);
}

TEST_F(PolicyTest, UnknownPresetsAndMissingRoots) {
  struct Case {
    const char* preset;
    bool with_roots;
    const char* want;
  };
  const Case cases[] = {
      {"Full-Access", true, R"(unknown execution preset "Full-Access")"},
      {"", true, R"(unknown execution preset "")"},
      {"auto-approve", false, "workspace permission profile requires at least one workspace root"},
  };
  for (const auto& tc : cases) {
    ProfileOptions o = Options();
    if (!tc.with_roots) {
      // The same folder is offered as a trusted root only, to show that trusted roots do not stand
      // in for a missing workspace root.
      o.trusted_roots = o.workspace_roots;
      o.workspace_roots.clear();
    }
    auto r = ResolvePreset(standard::ExecutionPreset(tc.preset), 1, o);
    ASSERT_FALSE(r) << tc.preset;
    EXPECT_EQ(r.error().Message(), tc.want);
  }
}

TEST_F(PolicyTest, WorkspacePresetsDifferOnlyInApproval) {
  auto a = ResolvePreset(standard::kExecutionPresetAutoApprove, 3, Options());
  auto r = ResolvePreset(standard::kExecutionPresetRequestApproval, 3, Options());
  ASSERT_TRUE(a && r);
  // Comparing whole profiles catches any difference that slips in between the two presets, beyond
  // the fields checked below.
  EXPECT_EQ(a->permission_profile, r->permission_profile);
  EXPECT_EQ(a->approval_policy, standard::kApprovalPolicyNever);
  EXPECT_EQ(r->approval_policy, standard::kApprovalPolicyOnRequest);
  const auto& p = a->permission_profile;
  EXPECT_EQ(p.id, standard::kPermissionProfileWorkspace);
  EXPECT_EQ(p.enforcement, standard::kSandboxEnforcementManaged);
  EXPECT_EQ(p.network.access, standard::kNetworkAccessRestricted);
  EXPECT_FALSE(p.require_managed_sandbox);
  EXPECT_EQ(p.compat, standard::SandboxCompat{.allow_pty = true});
}

TEST_F(PolicyTest, RootsAndSharedFolders) {
  ProfileOptions o = Options();
  // The workspace is listed as trusted too, and must still appear once in the read roots. The
  // other folder is not created on disk, so this also covers a root that is kept by its absolute
  // name.
  o.trusted_roots = {ws_.string(), (root_ / "other").string()};
  auto r = ResolveProfile(standard::kExecutionPresetAutoApprove, o);
  ASSERT_TRUE(r);
  const auto& fsp = r->profile.filesystem;
  EXPECT_EQ(std::count(fsp.read_roots.begin(), fsp.read_roots.end(), ws_.string()), 1);
  for (const auto* list : {&fsp.read_roots, &fsp.write_roots}) {
    EXPECT_TRUE(Contains(*list, home_.string()));
    EXPECT_TRUE(Contains(*list, (home_ / ".oru").string()));
    EXPECT_TRUE(Contains(*list, (root_ / "other").string()));
  }
  // System folders are added to the read roots alone.
  EXPECT_FALSE(Contains(fsp.write_roots, "/usr"));
  EXPECT_TRUE(Contains(fsp.read_roots, "/usr"));
}

TEST_F(PolicyTest, CredentialFoldersDeniedEvenInsideAWorkspace) {
  ProfileOptions o = Options();
  // This root does not contain the home folder, so it is exempt; the credential denials must hold
  // all the same, because they skip the exemption test.
  o.workspace_roots = {(home_ / ".ssh").string()};
  auto r = ResolveProfile(standard::kExecutionPresetAutoApprove, o);
  ASSERT_TRUE(r);
  for (const char* d : {".ssh", ".aws", ".gnupg"}) {
    EXPECT_TRUE(Contains(r->profile.filesystem.deny_read_roots, (home_ / d).string())) << d;
    EXPECT_TRUE(Contains(r->profile.filesystem.deny_write_roots, (home_ / d).string())) << d;
  }
  EXPECT_TRUE(
      Contains(r->profile.filesystem.deny_write_roots, (home_ / ".oru" / "skills").string()));
}

TEST_F(PolicyTest, DeniedPathsInsideAnExemptWorkspaceAreLeftOut) {
  const std::string inside = (ws_ / "secrets").string();
  ProfileOptions o = Options();
  o.sandbox = SandboxSettings{};
  // One entry lies inside the exempt workspace, one is a plain path outside it, and one is a
  // pattern with a doubled slash to be cleaned.
  o.sandbox->file_system.denied_paths = {inside, "/etc/shadow", "/srv//keys/*.key"};
  auto r = ResolveProfile(standard::kExecutionPresetAutoApprove, o);
  ASSERT_TRUE(r);
  const auto& dw = r->profile.filesystem.deny_write_roots;
  EXPECT_FALSE(Contains(dw, inside));
  EXPECT_TRUE(Contains(dw, "/etc/shadow"));
  EXPECT_TRUE(Contains(dw, "/srv/keys/*.key"));  // a pattern stays a cleaned pattern

  // With the home folder as workspace root nothing is exempt.
  o.workspace_roots = {home_.string()};
  const std::string in_home = (home_ / "secrets").string();
  o.sandbox->file_system.denied_paths = {in_home};
  r = ResolveProfile(standard::kExecutionPresetAutoApprove, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(Contains(r->profile.filesystem.deny_write_roots, in_home));
}

TEST_F(PolicyTest, SandboxSettingsShapeTheProfile) {
  ProfileOptions o = Options();
  // Hosts from the options come before the sandbox's extra domains, and the expected list below
  // fixes that order.
  o.allowed_network_hosts = {"api.search.example"};
  o.sandbox = SandboxSettings{};
  o.sandbox->extra_allowed_domains = {"pypi.org"};
  o.sandbox->denied_domains = {"evil.example"};
  o.sandbox->fail_if_unavailable = true;
  // Leaves allow_pty unset, so the comparison below fails if the default were merged into the
  // given settings.
  o.sandbox->compat = standard::SandboxCompat{.allow_local_binding = true};
  o.sandbox->credential_files = {{"~/.netrc-work", "machine x"}};
  auto r = ResolveProfile(standard::kExecutionPresetRequestApproval, o);
  ASSERT_TRUE(r);
  const auto& p = r->profile;
  EXPECT_EQ(p.network.allow_hosts, (std::vector<std::string>{"api.search.example", "pypi.org"}));
  EXPECT_EQ(p.network.denied_hosts, std::vector<std::string>{"evil.example"});
  EXPECT_TRUE(p.require_managed_sandbox);
  EXPECT_EQ(p.compat, standard::SandboxCompat{.allow_local_binding = true});
  // The file does not exist, yet its tilde must be expanded and the same name used in both denial
  // lists and the mask.
  const std::string netrc = (home_ / ".netrc-work").string();
  EXPECT_TRUE(Contains(p.filesystem.deny_read_roots, netrc));
  EXPECT_TRUE(Contains(p.filesystem.deny_write_roots, netrc));
  ASSERT_EQ(p.filesystem.masked_files.size(), 1u);
  EXPECT_EQ(p.filesystem.masked_files[0], (standard::MaskedFile{netrc, "machine x"}));
}

TEST(PolicyStore, LoadGivesIndependentCopies) {
  PolicyStore empty;
  EXPECT_EQ(empty.Load(), ExecutionPolicySnapshot{});

  ExecutionPolicySnapshot snap;
  snap.policy_revision = 9;
  snap.permission_profile.filesystem.read_roots = {"/a"};
  auto store = NewPolicyStore(snap);
  // Changes the source after storing and, further down, a loaded copy; neither change may reach
  // the snapshot in the store.
  snap.permission_profile.filesystem.read_roots.push_back("/changed-after-store");
  ExecutionPolicySnapshot loaded = store->Load();
  loaded.permission_profile.filesystem.read_roots.push_back("/changed-after-load");
  EXPECT_EQ(store->Load().permission_profile.filesystem.read_roots, std::vector<std::string>{"/a"});
  EXPECT_EQ(store->Load().policy_revision, 9u);
}

TEST(Canonical, Helpers) {
  EXPECT_TRUE(internal::IsGlobPattern("a/*.txt"));
  EXPECT_TRUE(internal::IsGlobPattern("a[0]"));
  EXPECT_FALSE(internal::IsGlobPattern("/plain/path"));
  EXPECT_FALSE(internal::pathCovers("", "/x"));
  EXPECT_TRUE(internal::pathCovers("/", "/usr"));
  auto cleaned = internal::cleanRoots({"/usr", "/usr/", "/etc", "/usr"});
  ASSERT_TRUE(cleaned);
  // The trailing slash is cleaned away first, so the first two entries collapse into one. The last
  // /usr stays, because /etc stands between them.
  EXPECT_EQ(*cleaned, (std::vector<std::string>{"/usr", "/etc", "/usr"}));
}

// Remembered answers are the answers a lone call gives, links and missing parts included.
TEST(Canonical, RememberedAnswersMatchFreshOnes) {
  testkit::TempDir dir("oru-canon-");
  fs::path root = fs::canonical(dir.Path());
  fs::create_directories(root / "real" / "sub");
  fs::create_directory_symlink(root / "real", root / "link");
  // The target is missing, which covers the branch where a link is found but cannot be resolved
  // and keeps its own name.
  fs::create_symlink(root / "nowhere", root / "dangling");
  std::vector<std::string> paths;
  // The list mixes links in the middle and at the end, missing tails, a step back out of a link,
  // and a path below a dangling link.
  for (const char* rel : {"real/sub", "link/sub", "link/missing/deeper", "link/../real",
                          "dangling", "dangling/x", "missing/a/b", "link", "."}) {
    paths.push_back((root / rel).string());
  }
  paths.push_back("relative/part");
  std::vector<std::string> fresh;
  // These answers have to be taken before the memo below exists, or both sides of the comparison
  // would come from it.
  for (const auto& p : paths) fresh.push_back(*internal::canonicalPath(p));
  internal::CanonicalMemo memo;
  // The first round fills the memo and the second reads from it, so computed and remembered
  // answers are both compared.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(*internal::canonicalPath(paths[i]), fresh[i]) << paths[i];
    }
  }
  // Fixed expectations for link/sub and link/missing/deeper guard against both routes agreeing on
  // a wrong answer; the missing tail is kept after the resolved link.
  EXPECT_EQ(fresh[1], (root / "real" / "sub").string());
  EXPECT_EQ(fresh[2], (root / "real" / "missing" / "deeper").string());
}

}  // namespace
}  // namespace oru::platform::security
