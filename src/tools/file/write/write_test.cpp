#include "tools/file/write/write.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"
#include "tools/filetrack/tracker.h"
#include "tools/resource/resource.h"
#include "tools/tooltest/fakes.h"
#include "tools/write_lock.h"

namespace oru::tools::file::write {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  testkit::TempDir dir;
  ToolContext tctx = tooltest_fakes::WorkspaceContext(dir.Path().string());
  std::shared_ptr<filetrack::Tracker> tracker = tctx.file_tracker;
  std::string Path(const std::string& name) { return (dir.Path() / name).string(); }
  void Put(const std::string& name, std::string_view bytes) {
    tooltest_fakes::PutFile(Path(name), bytes);
  }
  std::string Get(const std::string& name) { return tooltest_fakes::GetFile(Path(name)); }
  void MarkRead(const std::string& name) {
    tooltest_fakes::MarkRead(tctx, sd::SessionID("s"), Path(name));
  }
  sd::ToolResult Run(const std::string& args, const base::Context& ctx = base::Context::Background(),
                     const std::string& session = "s") {
    sd::ToolRequest r;
    r.name = "Write";
    r.session_id = sd::SessionID(session);
    r.arguments = base::RawJson::Unchecked(args);
    auto out = New(tctx)->Execute(ctx, r);
    EXPECT_TRUE(out);
    return *out;
  }
  std::string Text(const std::string& args, const std::string& session = "s") {
    return Run(args, base::Context::Background(), session).content.at(0).text->text;
  }
};

int Mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::string Snap(std::string_view bytes) { return resource::Snapshot("", bytes).id; }

TEST(WriteTool, CreatesAndOverwritesOnlyWhatTheSessionRead) {
  Fixture f;
  EXPECT_EQ(f.Text(R"({"file_path":"new/deep/a.txt","content":"hi\r\nthere"})"),
            "Successfully wrote 9 bytes to new/deep/a.txt");
  EXPECT_EQ(f.Get("new/deep/a.txt"), "hi\r\nthere");
  EXPECT_EQ(Mode(f.Path("new/deep/a.txt")), 0644);
  // The write recorded its own snapshot: a second write needs no read.
  EXPECT_EQ(f.Text(R"({"file_path":"new/deep/a.txt","content":""})"),
            "Successfully wrote 0 bytes to new/deep/a.txt");
  EXPECT_EQ(f.Get("new/deep/a.txt"), "");

  f.Put("b.txt", "old");
  ASSERT_EQ(chmod(f.Path("b.txt").c_str(), 0600), 0);
  std::string unread = "Tool error: refusing to overwrite b.txt: this session has not read it. "
                       "Read the file first, then write (snapshot " + Snap("old") + ").";
  EXPECT_EQ(f.Text(R"({"file_path":"b.txt","content":"new"})"), unread);
  EXPECT_EQ(f.Text(R"({"file_path":"b.txt","content":"old"})"), unread);  // same content too
  f.MarkRead("b.txt");
  EXPECT_EQ(f.Text(R"({"file_path":"b.txt","content":"old"})"),
            "b.txt already contains exactly this content; no changes were written");
  EXPECT_EQ(f.Text(R"({"file_path":"b.txt","content":"new"})"),
            "Successfully wrote 3 bytes to b.txt");
  EXPECT_EQ(Mode(f.Path("b.txt")), 0600);  // mode kept
  EXPECT_EQ(*f.tracker->Revision(sd::SessionID("s"), f.Path("b.txt")), Snap("new"));

  f.Put("b.txt", "someone else");
  EXPECT_EQ(f.Text(R"({"file_path":"b.txt","content":"mine"})"),
            "Tool error: refusing to overwrite b.txt: it has changed since this session last read "
            "it (snapshot " + Snap("someone else") + "). Read the file again, then write.");
  EXPECT_EQ(f.Get("b.txt"), "someone else");

  f.Put("ro.txt", "fixed");
  ASSERT_EQ(chmod(f.Path("ro.txt").c_str(), 0444), 0);
  f.MarkRead("ro.txt");
  EXPECT_EQ(f.Text(R"({"file_path":"ro.txt","content":"x"})"),
            "Tool error: refusing to overwrite ro.txt: it is read-only (mode 0444). Change the "
            "permissions first if the change is intended.");

  // Without a session (or a tracker) nothing was read to compare with.
  EXPECT_EQ(f.Text(R"({"file_path":"b.txt","content":"free"})", ""),
            "Successfully wrote 4 bytes to b.txt");
  // No temporary file is left beside the targets.
  for (const auto& e : fs::directory_iterator(f.dir.Path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
}

TEST(WriteTool, Refusals) {
  Fixture f;
  fs::create_directories(f.dir.Path() / "folder");
  std::string outside = (f.dir.Path().parent_path() / "elsewhere.txt").string();
  struct Case {
    std::string args, text;
  };
  std::vector<Case> cases = {
      {R"({"file_path":"a","content":"x","path":"a"})",
       "Tool error: path is not an argument of this tool"},
      {R"({"uri":"a"})", "Tool error: uri is not an argument of this tool"},
      {R"({"file_path":"a","content":5})",
       "Tool error: invalid arguments JSON: json: /content: want string, got number"},
      {R"({"file_path":" ","content":"x"})", "Tool error: file_path is required"},
      {R"({"file_path":")" + outside + R"(","content":"x"})",
       "Tool error: permission profile denied write access to " + outside},
      {R"({"file_path":"folder","content":"x"})",
       "Tool error: failed to inspect folder: read " + f.Path("folder") + ": is a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.Text(c.args), c.text) << c.args;
  EXPECT_FALSE(fs::exists(outside));
}

TEST(WriteTool, OutsideWorkspaceNeedsApproval) {
  Fixture f;
  testkit::TempDir other;
  sd::ExecutionPolicySnapshot policy;
  policy.permission_profile.id = sd::kPermissionProfileWorkspace;
  policy.permission_profile.filesystem.read_roots = {f.dir.Path().string(), other.Path().string()};
  policy.permission_profile.filesystem.write_roots = policy.permission_profile.filesystem.read_roots;
  policy.approval_policy = sd::kApprovalPolicyOnRequest;
  f.tctx.execution_policy = policy;
  std::string target = (other.Path() / "x.txt").string();
  std::string args = R"({"file_path":")" + target + R"(","content":"x"})";
  EXPECT_EQ(f.Text(args), "Tool error: refusing to write " + target +
                              " outside the workspace: no approval channel is available");
  sd::ToolRequest r;
  r.name = "Write";
  r.session_id = sd::SessionID("s");
  r.arguments = base::RawJson::Unchecked(args);
  std::string asked;
  r.approval_func = [&](const base::Context&, std::string_view title, std::string_view) {
    asked = std::string(title);
    return base::Result<bool>(false);
  };
  EXPECT_EQ((*New(f.tctx)->Execute(base::Context::Background(), r)).content[0].text->text,
            "Tool error: write outside the workspace was not approved: " + target);
  EXPECT_EQ(asked, "Write outside the workspace?");
  r.approval_func = [](const base::Context&, std::string_view, std::string_view) {
    return base::Result<bool>(true);
  };
  EXPECT_FALSE((*New(f.tctx)->Execute(base::Context::Background(), r)).is_error);
}

TEST(WriteTool, WaitsForTheWriteLockAndGivesUpWhenCancelled) {
  Fixture f;
  auto held = LockWriteTarget(base::Context::Background(), f.Path("locked.txt"));
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = f.Run(R"({"file_path":"locked.txt","content":"x"})", ctx);
  EXPECT_TRUE(r.content[0].text->text.starts_with("Tool error: failed to lock locked.txt for writing: "))
      << r.content[0].text->text;
  EXPECT_FALSE(fs::exists(f.Path("locked.txt")));
  (*held)();
  EXPECT_FALSE(f.Run(R"({"file_path":"locked.txt","content":"x"})").is_error);
}

TEST(WriteFile, AppliesTheToolsChecks) {
  Fixture f;
  f.Put("c.txt", "v1");
  sd::ToolRequest r;
  r.name = "fix";
  r.session_id = sd::SessionID("s");
  auto refused = WriteFile(base::Context::Background(), "c.txt", "v2", f.tctx, r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("refusing to overwrite c.txt: this session"));
  f.MarkRead("c.txt");
  EXPECT_EQ(*WriteFile(base::Context::Background(), "c.txt", "v2", f.tctx, r),
            "Successfully wrote 2 bytes to c.txt");
  EXPECT_EQ(f.Get("c.txt"), "v2");
}

}  // namespace
}  // namespace oru::tools::file::write
