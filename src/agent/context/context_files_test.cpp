#include "agent/context/context_files.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agent/context/rules.h"
#include "agent/context/source.h"
#include "base/utf8.h"
#include "testkit/temp_dir.h"

namespace oru::agent::context {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Only the entries inside the test's folder: the walk also visits the real root.
std::vector<std::string> Under(const std::vector<sd::ProjectInstruction>& list,
                               const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : list) {
    if (p.path.starts_with(root.string())) out.push_back(p.path.substr(root.string().size()));
  }
  return out;
}

TEST(ContextFilesTest, OneFilePerFolderInPreferenceOrder) {
  testkit::TempDir tmp;
  fs::path a = tmp.Path() / "a";
  Write(a / "AGENTS.override.md", "override");
  Write(a / "AGENTS.md", "agents");
  fs::path b = tmp.Path() / "b";
  fs::create_directories(b / "AGENTS.md");
  Write(b / "CLAUDE.md", "claude");
  fs::path c = tmp.Path() / "c";
  fs::create_directories(c);
  ASSERT_EQ(::mkfifo((c / "AGENTS.md").c_str(), 0600), 0);  // must not block

  auto fa = LoadContextFileFromDirectory(a.string());
  ASSERT_TRUE(fa);
  EXPECT_EQ(fa->path, (a / "AGENTS.override.md").string());
  EXPECT_EQ(fa->content, "override");
  auto fb = LoadContextFileFromDirectory(b.string());
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->content, "claude");
  EXPECT_FALSE(LoadContextFileFromDirectory(c.string()));
}

TEST(ContextFilesTest, HomeFirstThenOutermostToInnermost) {
  testkit::TempDir tmp;
  fs::path home = tmp.Path() / "home";
  fs::path ws = tmp.Path() / "x" / "y" / "ws";
  Write(home / "AGENTS.md", "home");
  Write(tmp.Path() / "AGENTS.md", "top");
  Write(ws / "CLAUDE.md", "ws");
  auto list = LoadProjectContextFiles(ws.string() + "/./", home.string());
  EXPECT_EQ(Under(list, tmp.Path()),
            (std::vector<std::string>{"/home/AGENTS.md", "/AGENTS.md", "/x/y/ws/CLAUDE.md"}));
  EXPECT_EQ(list.front().content, "home");

  // A home folder on the walked path is listed once, first.
  auto again = LoadProjectContextFiles((home / "sub").string(), home.string());
  EXPECT_EQ(Under(again, tmp.Path()), (std::vector<std::string>{"/home/AGENTS.md", "/AGENTS.md"}));
}

TEST(ContextFilesTest, AnEmptyHomeIsNotTheCurrentFolder) {
  testkit::TempDir cwd, ws;
  Write(cwd.Path() / "AGENTS.md", "cwd file");
  Write(cwd.Path() / "RULES.md", "cwd rule");
  auto old = fs::current_path();
  fs::current_path(cwd.Path());
  auto list = LoadProjectContextFiles(ws.Path().string(), "");
  auto rules = LoadRuleStore(ws.Path().string(), "");
  fs::current_path(old);
  EXPECT_TRUE(Under(list, cwd.Path()).empty());
  EXPECT_EQ(rules->Revision(), 0u);
}

TEST(ContextFilesTest, ReadsAreCappedAtACharacterBoundary) {
  testkit::TempDir tmp;
  // A three-byte character straddles the limit.
  std::string text(kContextFileReadLimit - 1, 'a');
  text += "\xe4\xb8\xad";
  text += std::string(100000, 'b');
  Write(tmp.Path() / "AGENTS.md", text);
  auto f = LoadContextFileFromDirectory(tmp.Path().string());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->content.size(), kContextFileReadLimit - 1);
  EXPECT_TRUE(base::ValidUtf8(f->content));

  Write(tmp.Path() / "small" / "AGENTS.md", "whole\xe4\xb8\xad");
  EXPECT_EQ(LoadContextFileFromDirectory((tmp.Path() / "small").string())->content,
            "whole\xe4\xb8\xad");
  EXPECT_EQ(ReadContextFile((tmp.Path() / "missing").string()), std::nullopt);
}

class FailingSource : public ContextSource {
 public:
  base::Result<std::vector<sd::SystemPromptSection>> Build(const base::Context&,
                                                           const SourceInput&) const override {
    return base::Error::New("source broke");
  }
};

TEST(SourceTest, SectionsAndTexts) {
  sd::TaskState task;
  task.goal = "ship";
  task.status = sd::TaskStatus("running");
  task.revision = 3;
  EXPECT_EQ(FormatTaskState(task), "Current Task: ship\nStatus: running\nRevision: 3\n");
  task.progress.current = "build";
  task.plan.steps = {{"s1", "compile", sd::TaskStepStatus("done")}};
  task.progress.problems = {"p1", "p2"};
  task.evidence.changed_files = {"a", "b"};
  task.evidence.validation_results = {{"make", sd::ValidationStatus("failed"), "old"},
                                      {"make test", sd::ValidationStatus("passed"), "ok"}};
  sd::ErrorFingerprint f1, f2;
  f1.summary = "first";
  f2.summary = "second";
  f2.count = 4;
  task.evidence.error_fingerprints = {f1, f2};
  EXPECT_EQ(FormatTaskState(task),
            "Current Task: ship\nStatus: running\nRevision: 3\nCurrent Step: build\n"
            "- [done] compile (s1)\nProblems: p1, p2\nRuntime-observed changed files: a, b\n"
            "Last validation: make test -> passed (ok)\nLast repeated error: second (count=4)\n");
  EXPECT_EQ(FormatTaskProgress({}), "Current Task Goal: \n");
  EXPECT_EQ(WrapXMLContext("t", "  a < b && c > d \n"), "<t>\na &lt; b &amp;&amp; c &gt; d\n</t>");
  EXPECT_EQ(MemorySummaryBody(" v1 "), "");
  EXPECT_EQ(MemorySummaryBody("v1\n  text\n"), "text");
  EXPECT_EQ(MemorySummaryBody("v2\ntext"), "v2\ntext");

  SourceInput in;
  sd::SystemPromptSection s0, s5;
  s0.id = "base";
  s5.id = "later";
  s5.priority = 5;
  in.sections = {s0, s5};
  in.task = &task;
  in.memory_summary = "v1";
  ProjectContextSource project;
  GoalContextSource goal;
  TaskContextSource task_source;
  MemoryContextSource memory;
  auto ctx = base::Context::Background();
  auto out = BuildSources(ctx, {&project, &goal, &task_source, &memory}, in);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_TRUE((*out)[0].required);
  EXPECT_EQ((*out)[0].retention, sd::kRetentionAlways);
  EXPECT_EQ((*out)[1].retention.String(), "recent");
  EXPECT_EQ((*out)[2].id, "task_state");
  EXPECT_TRUE((*out)[2].tail);

  FailingSource failing;
  auto err = BuildSources(ctx, {&project, &failing}, in);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "source broke");
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(BuildSources(cancelled, {}, in));
}

}  // namespace
}  // namespace oru::agent::context
