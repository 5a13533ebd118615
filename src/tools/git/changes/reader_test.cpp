#include "tools/git/changes/reader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/gitworktree/test_util.h"

namespace oru::tools::git::changes {
namespace {

namespace gwt = platform::gitworktree::testing;
namespace fs = std::filesystem;

struct Repo {
  testkit::TempDir tmp;
  std::string dir = (tmp.Path() / "repo").string();
  explicit Repo(bool with_commit = true) { gwt::InitRepo(dir, with_commit); }
  std::string Root() { return gwt::Git(dir, {"rev-parse", "--show-toplevel"}); }
  base::Result<readkit::Result> Read(std::string_view path, std::string workspace = "") {
    ToolContext tctx;
    tctx.work_dir = dir;
    readkit::Call call;
    call.workspace = std::move(workspace);
    return Core(tctx).Read(gwt::Bg(), path, call);
  }
  std::string Text(std::string_view path) {
    auto r = Read(path);
    return r ? r->content.at(0).text->text : "error: " + r.error().Message();
  }
};

TEST(ChangeList, StatusesAndCounts) {
  Repo repo;
  gwt::CommitFile(repo.dir, "old.txt", "1\n2\n3\n", "old");
  gwt::CommitFile(repo.dir, "bin.dat", std::string("\0\1\2", 3), "bin");
  gwt::WriteFile(fs::path(repo.dir) / "README.md", "hello\nworld\n");
  gwt::Git(repo.dir, {"mv", "old.txt", "new.txt"});
  gwt::WriteFile(fs::path(repo.dir) / "bin.dat", std::string("\0\3\4\5", 4));
  gwt::WriteFile(fs::path(repo.dir) / "z" / "fresh.txt", "a\nb\n");
  auto r = repo.Read("  //  ");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->source, "changes");
  EXPECT_EQ(r->mime_type, "text/plain");
  EXPECT_TRUE(r->eof);
  EXPECT_EQ(r->content[0].text->text,
            fmt::format("4 changed file(s), +3/-0 against HEAD ({}, branch main).\n"
                        "modified README.md +1/-0\nmodified bin.dat +0/-0\n"
                        "renamed new.txt +0/-0\nuntracked z/fresh.txt +2/-0",
                        repo.Root()));
}

TEST(ChangeList, NoCommitsDetachedAndMany) {
  Repo empty(false);
  gwt::WriteFile(fs::path(empty.dir) / "a.txt", "x\ny\n");
  EXPECT_EQ(empty.Text(""), fmt::format("1 changed file(s), +2/-0 against HEAD ({}, branch main).\n"
                                        "untracked a.txt +2/-0",
                                        empty.Root()));

  Repo detached;
  gwt::Git(detached.dir, {"checkout", "-q", "--detach"});
  EXPECT_EQ(detached.Text(""),
            fmt::format("The working tree is clean against HEAD ({}, branch HEAD).", detached.Root()));

  Repo many;
  for (int i = 0; i < 250; ++i) {
    gwt::WriteFile(fs::path(many.dir) / fmt::format("f{:03}.txt", i), "1\n2\n");
  }
  std::string text = many.Text("");
  EXPECT_TRUE(text.starts_with(
      fmt::format("250 changed file(s), +500/-0 against HEAD ({}, branch main).\nuntracked f000.txt",
                  many.Root())));
  EXPECT_TRUE(text.ends_with("untracked f199.txt +2/-0\n… and 50 more (Changes({path: \"<path>\"}) "
                             "for a specific file)"));
}

TEST(FileDiff, PathsNoticesAndTruncation) {
  Repo repo;
  gwt::WriteFile(fs::path(repo.dir) / "README.md", "hello\nthere\n");
  auto diff = repo.Read(" /README.md/ ");
  ASSERT_TRUE(diff) << diff.error().Message();
  EXPECT_EQ(diff->source, "README.md");
  EXPECT_TRUE(diff->content[0].text->text.starts_with("diff --git a/README.md b/README.md\n"));
  EXPECT_NE(diff->content[0].text->text.find("+there\n"), std::string::npos);
  EXPECT_TRUE(diff->metadata.attributes.empty());

  gwt::CommitFile(repo.dir, "same.txt", "s\n", "same");
  EXPECT_EQ(repo.Text("same.txt"), "same.txt has no changes against HEAD.");

  // An untracked file of one line, sized so that its patch is exactly the limit.
  fs::path big = fs::path(repo.dir) / "big.txt";
  gwt::WriteFile(big, std::string(1000, 'a') + "\n");
  auto probe = platform::gitworktree::Patch(gwt::Bg(), repo.dir, "big.txt", 0);
  ASSERT_TRUE(probe);
  gwt::WriteFile(big, std::string(1000 + kPatchLimit - probe->size(), 'a') + "\n");
  auto exact = platform::gitworktree::Patch(gwt::Bg(), repo.dir, "big.txt", 0);
  ASSERT_EQ(static_cast<int64_t>(exact->size()), kPatchLimit);
  std::map<std::string, std::string> note = {
      {"hint", "read the file with Read"},
      {"next_reason", "the patch was truncated; read the file for the rest"},
      {"next_tool", "Read"}};
  auto at_limit = repo.Read("big.txt");
  EXPECT_EQ(at_limit->content[0].text->text,
            *exact + "\n\n(patch truncated at 131072 bytes; Read the file itself for the rest)");
  EXPECT_EQ(at_limit->metadata.attributes, note);
  gwt::WriteFile(big, std::string(300000, 'b') + "\n");
  auto cut = repo.Read("big.txt");
  EXPECT_TRUE(cut->content[0].text->text.ends_with(
      "\n… patch truncated\n\n\n(patch truncated at 131072 bytes; Read the file itself for the rest)"));
  EXPECT_EQ(cut->metadata.attributes, note);
}

TEST(ChangesRead, Failures) {
  testkit::TempDir plain;
  ToolContext tctx;
  tctx.work_dir = plain.Path().string();
  auto outside = Core(tctx).Read(gwt::Bg(), "", readkit::Call{});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(),
            "resource not found: the workspace is not inside a git work tree");
  auto none = Core(ToolContext{}).Read(gwt::Bg(), "", readkit::Call{});
  EXPECT_EQ(none.error().Message(), "resource not found: no workspace to compare");

  Repo repo;
  auto escaped = repo.Read("../x.txt");
  ASSERT_FALSE(escaped);
  EXPECT_NE(escaped.error().Message().find("is outside the repository"), std::string::npos)
      << escaped.error().Message();
  // The call's working folder wins over the context's.
  auto elsewhere = repo.Read("", plain.Path().string());
  EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace oru::tools::git::changes
