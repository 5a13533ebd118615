#include "tools/git/changes/changes.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/gitworktree/test_util.h"

namespace oru::tools::git::changes {
namespace {

namespace fs = std::filesystem;
using platform::gitworktree::testing::CommitFile;
using platform::gitworktree::testing::Git;
using platform::gitworktree::testing::InitRepo;
using platform::gitworktree::testing::WriteFile;

class ChangesTool : public platform::gitworktree::testing::RepoTest {
 protected:
  sd::ToolResult Run(const std::string& args, const std::string& work_dir) {
    ToolContext tctx;
    tctx.work_dir = work_dir;
    sd::ToolRequest r;
    r.name = "Changes";
    r.call_id = "call-1";
    r.arguments = base::RawJson::Unchecked(args);
    auto out = New(tctx)->Execute(base::Context::Background(), r);
    EXPECT_TRUE(out.has_value());
    return out ? *out : sd::ToolResult{};
  }
  static std::string Text(const sd::ToolResult& r) {
    return r.content.empty() ? "" : r.content.at(0).text->text;
  }
  std::string Repo() {
    std::string dir = fs::canonical(Dir()).string() + "/repo";
    InitRepo(dir);
    return dir;
  }
};

TEST_F(ChangesTool, ListsEveryKindOfChangeInByteOrder) {
  std::string dir = Repo();
  CommitFile(dir, "old.txt", "one\ntwo\nthree\n", "old");
  CommitFile(dir, "blob.bin", std::string("\x00\x01\x02", 3), "bin");
  WriteFile(fs::path(dir) / "README.md", "hello\nworld\n");
  Git(dir, {"mv", "old.txt", "renamed.txt"});
  WriteFile(fs::path(dir) / "blob.bin", std::string("\x00\x09\x08\x07", 4));
  WriteFile(fs::path(dir) / "notes.md", "a\nb\n");
  WriteFile(fs::path(dir) / "Zeta.md", "z\n");
  auto r = Run("{}", dir);
  ASSERT_FALSE(r.is_error) << Text(r);
  EXPECT_EQ(Text(r), "5 changed file(s), +4/-0 against HEAD (" + dir +
                         ", branch main).\n"
                         "modified README.md +1/-0\n"
                         "untracked Zeta.md +1/-0\n"
                         "modified blob.bin +0/-0\n"
                         "untracked notes.md +2/-0\n"
                         "renamed renamed.txt +0/-0");
}

TEST_F(ChangesTool, BlankOrSlashPathListsAndCleanTreeSaysSo) {
  std::string dir = Repo();
  for (const char* args : {"", "{}", R"({"path":"   "})", R"({"path":"//"})", R"({"path":null})"}) {
    auto r = Run(args, dir);
    EXPECT_FALSE(r.is_error) << args;
    EXPECT_EQ(Text(r), "The working tree is clean against HEAD (" + dir + ", branch main).")
        << args;
  }
}

TEST_F(ChangesTool, PathGivesThePatchOrSaysNoChanges) {
  std::string dir = Repo();
  WriteFile(fs::path(dir) / "README.md", "hello\nbad \xff\xfe byte\n");
  auto r = Run(R"({"path":" /README.md/ "})", dir);
  ASSERT_FALSE(r.is_error) << Text(r);
  EXPECT_NE(Text(r).find("+bad \xEF\xBF\xBD byte"), std::string::npos) << Text(r);
  EXPECT_NE(Text(r).find("--- a/README.md"), std::string::npos) << Text(r);

  CommitFile(dir, "same.txt", "x\n", "same");
  EXPECT_EQ(Text(Run(R"({"path":"same.txt"})", dir)), "same.txt has no changes against HEAD.");
}

TEST_F(ChangesTool, RefusalsUseTheirTexts) {
  std::string dir = Repo();
  fs::create_directories(Dir("plain"));
  struct Case {
    std::string args, work_dir, want;
  } cases[] = {
      {"[]", dir, "Tool error: invalid arguments JSON: json: arguments are not an object"},
      {R"({"uri":"README.md","path":"README.md"})", dir,
       "Tool error: uri is not an argument of this tool"},
      {R"({"path":5})", dir, "Tool error: invalid arguments JSON: "},
      {"{}", Dir("plain"),
       "Tool error: resource not found: the workspace is not inside a git work tree"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, c.work_dir);
    EXPECT_TRUE(r.is_error) << c.args;
    EXPECT_TRUE(Text(r).starts_with(c.want)) << c.args << " -> " << Text(r);
  }
}

TEST_F(ChangesTool, RebindReadsTheNewWorkFolder) {
  std::string dir = Repo();
  WriteFile(fs::path(dir) / "new.txt", "n\n");
  ToolContext plain, repo;
  plain.work_dir = Dir();
  repo.work_dir = dir;
  sd::ToolRequest r;
  r.arguments = base::RawJson::Unchecked("{}");
  auto out = New(plain)->Rebind(repo)->Execute(base::Context::Background(), r);
  EXPECT_EQ(Text(*out), "1 changed file(s), +1/-0 against HEAD (" + dir +
                            ", branch main).\nuntracked new.txt +1/-0");
}

TEST_F(ChangesTool, DefinitionIsAlwaysLoadedAndTheSameForEveryModel) {
  ToolContext tctx;
  tctx.artifact_inline_limit = 1234;
  auto tool = New(tctx);
  auto d = tool->Definition();
  EXPECT_EQ(d.name, "Changes");
  EXPECT_TRUE(d.always_load);
  EXPECT_FALSE(d.defer);
  EXPECT_EQ(d.output.inline_limit, 1234);
  EXPECT_EQ(d.effects, sd::ToolEffectRead);
  auto schema = nlohmann::json::parse(d.parameters.Bytes());
  EXPECT_FALSE(schema.contains("required"));
  EXPECT_EQ(schema["properties"]["path"]["type"], "string");
  EXPECT_EQ(tool->DefinitionForModel(sd::Model{}), d);
}

}  // namespace
}  // namespace oru::tools::git::changes
