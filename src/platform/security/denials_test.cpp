#include "platform/security/denials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "foundation/standard/policy.h"
#include "platform/security/policy.h"
#include "testkit/env_restore.h"
#include "testkit/temp_dir.h"

namespace oru::platform::security {
namespace {

namespace fs = std::filesystem;

bool Has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

void Touch(const fs::path& p, const std::string& text = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class DenialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.Path());
    home_ = root_ / "home";
    fs::create_directories(home_ / ".oru");
    env_.Set("HOME", home_.string());
    env_.Set("ORU_HOME", (home_ / ".oru").string());
    env_.Set("XDG_CONFIG_HOME", (home_ / ".config").string());
  }
  testkit::TempDir dir_{"oru-denials-"};
  testkit::EnvRestore env_;
  fs::path root_, home_;
};

TEST_F(DenialsTest, OrdinaryRootGetsShellSessionAndControlDenials) {
  fs::path ws = root_ / "ws";
  fs::create_directories(ws / ".git");
  auto deny = MandatoryDenyRoots({ws.string()});
  for (const char* rel :
       {".bashrc", ".bash_profile", ".bash_login", ".profile", ".zshrc", ".zprofile",
        ".config/fish", ".config/autostart", ".config/systemd/user", ".git/hooks", ".git/config",
        ".oru/config.yaml", ".oru/mcp.json", ".oru/RULES.md", ".vscode", ".netrc"}) {
    EXPECT_TRUE(Has(deny, (ws / rel).string())) << rel;
  }
  EXPECT_FALSE(Has(deny, (ws / ".git").string()));
  auto read = MandatoryDenyReadRoots({ws.string()});
  EXPECT_EQ(read, (std::vector<std::string>{
                      (ws / ".oru/mcp.json").string(), (ws / ".docker/config.json").string(),
                      (ws / ".kube/config").string(), (ws / ".config/gh/hosts.yml").string()}));
}

TEST_F(DenialsTest, ProductHomeTempAndEmptyRoots) {
  fs::path oru = home_ / ".oru";
  auto deny = MandatoryDenyRoots({oru.string(), "", fs::temp_directory_path().string()});
  ASSERT_EQ(deny.size(), 7u);
  EXPECT_EQ(deny[0], (oru / "mcp.json").string());
  EXPECT_EQ(deny[6], (oru / "prompts").string());
  EXPECT_EQ(MandatoryDenyReadRoots({oru.string()}).size(), 5u);
  // A folder inside the temporary folder is an ordinary root.
  EXPECT_FALSE(MandatoryDenyRoots({(fs::temp_directory_path() / "x").string()}).empty());
}

TEST_F(DenialsTest, GitFileRootDeniesThePointer) {
  fs::path ws = root_ / "wt";
  Touch(ws / ".git", "gitdir: ../main/.git/worktrees/w\n");
  EXPECT_TRUE(Has(MandatoryDenyRoots({ws.string()}), (ws / ".git").string()));
  EXPECT_TRUE(internal::mandatoryGitDenies((root_ / "none").string()).empty());
}

TEST_F(DenialsTest, GitProtectedRoots) {
  fs::path main = root_ / "main";
  fs::create_directories(main / ".git/worktrees/w");
  Touch(main / ".git/worktrees/w/commondir", "../..\n");
  fs::path wt = root_ / "wt";
  Touch(wt / ".git", "gitdir: ../main/.git/worktrees/w\n");
  auto roots = ResolveGitProtectedRoots({wt.string()}).roots;
  EXPECT_EQ(roots, (std::vector<std::string>{(main / ".git").string(),
                                             (main / ".git/worktrees/w").string()}));

  // Inside a repository: the .git one level up; nested repositories below are found too.
  fs::create_directories(main / "sub" / "inner" / ".git");
  roots = ResolveGitProtectedRoots({(main / "sub").string()}).roots;
  EXPECT_TRUE(Has(roots, (main / ".git").string()));
  EXPECT_TRUE(Has(roots, (main / "sub/inner/.git").string()));

  fs::path bad = root_ / "bad";
  Touch(bad / ".git", "nothing here");
  fs::create_directories(root_ / "bad2");
  EXPECT_TRUE(ResolveGitProtectedRoots({(root_ / "bad2").string()}).roots.empty());
}

TEST(GlobTest, Grammar) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"/x/*.env", "/x/a.env", true},
      {"/x/*.env", "/x/sub/a.env", false},
      {"/x/**/*.env", "/x/sub/a.env", true},
      {"/x/**/*.env", "/x/a.env", true},
      {"/x/**/*.env", "/x/.env", true},
      {"/x/a?c", "/x/abc", true},
      {"/x/[!a]bc", "/x/abc", false},
      {"/x/[a-c]", "/x/b", true},
      {"/x/[ab", "/x/[ab", true},
      {"/x/[ab", "/x/a", false},
      {"/X/*.env", "/x/a.env", false},
      {"*.env", "a.env", true},
      {"/x/[]", "/x/[", true},
      {"/x/a*b*c", "/x/aXbYbZc", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatches(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
  }
}

TEST_F(DenialsTest, ExpandStopsAtDepth) {
  fs::path r = root_ / "g";
  Touch(r / "1/2/3/4/a.env");
  Touch(r / "1/2/3/4/5/b.env");
  auto found = ExpandGlobDenies((r / "**/*.env").string(), {r.string()}, 5);
  EXPECT_EQ(found, (std::vector<std::string>{(r / "1/2/3/4/a.env").string()}));
}

TEST(ControlFileTest, HostManaged) {
  EXPECT_TRUE(IsHostManagedControlFile("/w/.oru/RULES.md"));
  EXPECT_TRUE(IsHostManagedControlFile("/w/.ORU/RULES.md"));
  EXPECT_FALSE(IsHostManagedControlFile("/w/docs/RULES.md"));
  EXPECT_TRUE(IsHostManagedControlFile("/w/x/config.yaml"));
  EXPECT_FALSE(IsHostManagedControlFile("/w/x/Config.yaml"));
}

// A workspace's own settings and the trust file stay denied although the workspace is exempt
// from the other mandatory denials.
TEST_F(DenialsTest, WorkspaceCannotRewriteItsOwnSettingsOrTrust) {
  fs::path ws = root_ / "proj";
  fs::create_directories(ws);
  ProfileOptions o;
  o.workspace_roots = {ws.string()};
  o.home_dir = home_.string();
  auto snap = ResolvePreset(foundation::standard::kExecutionPresetAutoApprove, 1, o);
  ASSERT_TRUE(snap);
  const auto& deny = snap->permission_profile.filesystem.deny_write_roots;
  EXPECT_TRUE(Has(deny, (ws / ".oru/config.yaml").string()));
  EXPECT_TRUE(Has(deny, (home_ / ".config/oru/trust.json").string()));
  EXPECT_TRUE(Has(deny, (home_ / ".bashrc").string()));
  EXPECT_TRUE(Has(deny, (home_ / ".config/systemd/user").string()));
  EXPECT_FALSE(Has(deny, (ws / ".vscode").string()));
}

}  // namespace
}  // namespace oru::platform::security
