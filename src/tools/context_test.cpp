#include "tools/context.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/env_guard.h"
#include "tools/spill.h"
#include "tools/tooltest/fakes.h"

namespace oru::tools {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  testkit::EnvGuard env;
  testkit::TempDir dir;
  std::shared_ptr<tooltest_fakes::RootsAccess> access =
      std::make_shared<tooltest_fakes::RootsAccess>();
  ToolContext tctx;
  Fixture() {
    tctx.work_dir = (dir.Path() / "ws").string();
    fs::create_directories(tctx.work_dir);
    tctx.path_access = access;
  }
};

sd::ToolRequest Request(sd::ApprovalFunc fn = nullptr) {
  sd::ToolRequest r;
  r.name = "  Write ";
  r.approval_func = std::move(fn);
  return r;
}

sd::ExecutionPolicySnapshot OnRequest(const std::string& root) {
  sd::ExecutionPolicySnapshot p;
  p.permission_profile.id = sd::PermissionProfileID("custom");
  p.permission_profile.filesystem.read_roots = {"/"};
  p.permission_profile.filesystem.write_roots = {"/"};
  p.approval_policy = sd::kApprovalPolicyOnRequest;
  p.temporary_grant.write_roots = {root};
  return p;
}

TEST(ToolContext, DefaultPolicyAndPathResolution) {
  Fixture f;
  base::Context ctx = base::Context::Background();
  auto policy = f.tctx.Policy(ctx);
  EXPECT_EQ(policy.permission_profile.id, sd::kPermissionProfileWorkspace);
  EXPECT_EQ(policy.permission_profile.enforcement, sd::kSandboxEnforcementManaged);
  EXPECT_EQ(policy.approval_policy, sd::kApprovalPolicyNever);
  EXPECT_EQ(policy.permission_profile.filesystem.write_roots, std::vector{f.tctx.work_dir});

  auto read = f.tctx.ResolveReadPath(ctx, "a/../a/b.txt");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, f.tctx.work_dir + "/a/b.txt");
  auto outside = f.tctx.ResolveReadPath(ctx, "/etc/passwd");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "permission profile denied read access to /etc/passwd");
  // Containment is case-sensitive: another spelling of the folder is another folder.
  std::string upper = f.tctx.work_dir;
  upper.back() = 'S';
  EXPECT_FALSE(f.tctx.ResolveReadPath(ctx, upper + "/x"));

  // A policy carried by the call wins over the record's.
  auto carried = sd::WithExecutionPolicy(ctx, OnRequest("/tmp"));
  EXPECT_EQ(f.tctx.Policy(carried).approval_policy, sd::kApprovalPolicyOnRequest);

  // Without the permission check nothing is allowed.
  ToolContext bare = f.tctx;
  bare.path_access = nullptr;
  EXPECT_FALSE(bare.ResolveReadPath(ctx, "x"));
}

TEST(ToolContext, SkillFoldersRefusedBeforeProfile) {
  Fixture f;
  base::Context ctx = base::Context::Background();
  auto r = f.tctx.ResolveWritePath(ctx, ".agents/skills/x/SKILL.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("refusing to write " + f.tctx.work_dir +
                                          "/.agents/skills/x/SKILL.md directly: install skills",
                                      0),
            0u);
  EXPECT_EQ(f.access->write_checks, 0);
  // The home folder's skills too, also through a symbolic link.
  fs::create_directories(f.env.Home() / ".oru/skills");
  fs::create_symlink(f.env.Home() / ".oru/skills", fs::path(f.tctx.work_dir) / "link");
  EXPECT_FALSE(f.tctx.ResolveWritePath(ctx, "link/new.md"));
  EXPECT_TRUE(f.tctx.ResolveWritePath(ctx, "skills.md"));
}

TEST(ToolContext, OutsideWorkspaceApproval) {
  Fixture f;
  std::string grant = (f.dir.Path() / "granted").string();
  base::Context ctx = sd::WithExecutionPolicy(base::Context::Background(), OnRequest(grant));
  std::string inside = f.tctx.work_dir + "/a.txt";
  std::string out = (f.dir.Path() / "other/a.txt").string();

  EXPECT_TRUE(f.tctx.RequireOutsideWorkspaceApproval(ctx, Request(), "a.txt", inside));
  EXPECT_TRUE(f.tctx.RequireOutsideWorkspaceApproval(ctx, Request(), "g", grant + "/x"));
  EXPECT_TRUE(
      f.tctx.RequireOutsideWorkspaceApproval(sd::WithCallApproved(ctx), Request(), "o", out));
  EXPECT_TRUE(
      f.tctx.RequireOutsideWorkspaceApproval(base::Context::Background(), Request(), "o", out));

  EXPECT_EQ(f.tctx.RequireOutsideWorkspaceApproval(ctx, Request(), "../o", out).error().Message(),
            "refusing to write ../o outside the workspace: no approval channel is available");
  std::string title, body;
  auto asked = [&](bool answer) {
    return Request([&, answer](const base::Context&, std::string_view t,
                               std::string_view b) -> base::Result<bool> {
      title = t;
      body = b;
      return answer;
    });
  };
  EXPECT_TRUE(f.tctx.RequireOutsideWorkspaceApproval(ctx, asked(true), "../o", out));
  EXPECT_EQ(title, "Write outside the workspace?");
  EXPECT_EQ(body, "Write wants to write " + out +
                      ", which is outside the session workspace. Approve only if this path is "
                      "intended.");
  EXPECT_EQ(
      f.tctx.RequireOutsideWorkspaceApproval(ctx, asked(false), "../o", out).error().Message(),
      "write outside the workspace was not approved: ../o");
  auto failing =
      Request([](const base::Context&, std::string_view, std::string_view) -> base::Result<bool> {
        return base::Error::New("gone");
      });
  EXPECT_EQ(f.tctx.RequireOutsideWorkspaceApproval(ctx, failing, "../o", out).error().Message(),
            "write outside the workspace: approval failed: gone");
}

TEST(ToolContext, SmallOperations) {
  ToolContext t;
  EXPECT_TRUE(t.AutoResizeEnabled());
  t.auto_resize_images = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(t.AutoResizeEnabled());
  EXPECT_EQ(t.RedactString("k"), "k");
  t.work_dir = "/a";
  EXPECT_EQ(t.InWorkspace("  /b ").work_dir, "/b");
  EXPECT_EQ(t.InWorkspace("  ").work_dir, "/a");
  EXPECT_EQ(t.SpillStore(), nullptr);
  auto store = std::make_shared<tooltest_fakes::MemoryArtifacts>();
  t.artifacts = store;
  EXPECT_NE(t.SpillStore(), nullptr);
  EXPECT_EQ(t.InlineLimit(), 32768);
}

}  // namespace
}  // namespace oru::tools
