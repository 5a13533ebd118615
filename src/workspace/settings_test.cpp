#include "workspace/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "workspace/test_util.h"

namespace oru::workspace {
namespace {

using testing::Bg;
using testing::ReadFile;
using testing::ServiceTest;
using testing::WriteFile;
namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& rel) const { return (dir_.Path() / rel).string(); }
  testkit::EnvGuard env_;
  testkit::TempDir dir_;
};

TEST_F(SettingsFileTest, MissingFileIsEmptyAndUnknownKeysAreIgnored) {
  auto missing = LoadSettings(Path("none/config.yaml"));
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(*missing, Settings{});

  WriteFile(Path("a.yaml"), "execution_preset: request-approval\nfuture_key: [1, 2]\n");
  auto loaded = LoadSettings(Path("a.yaml"));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(loaded->ExecutionPreset);
  EXPECT_EQ(*loaded->ExecutionPreset, standard::kExecutionPresetRequestApproval);
}

TEST_F(SettingsFileTest, BrokenFilesNameThePathAndTheStep) {
  struct Case {
    std::string text;
    std::string want_prefix;
  } cases[] = {
      {"execution_preset: [", "parse workspace settings " + Path("b.yaml") + ": yaml: line "},
      {"context:\n  soft_threshold: high\n",
       "parse workspace settings " + Path("b.yaml") + ": yaml: line 2: cannot unmarshal"},
      {"hooks: not-a-list\n", "parse workspace settings " + Path("b.yaml") + ": yaml: line 1"},
      {"- a\n- b\n", "parse workspace settings " + Path("b.yaml") + ": yaml: line 1"},
  };
  for (const auto& c : cases) {
    WriteFile(Path("b.yaml"), c.text);
    auto loaded = LoadSettings(Path("b.yaml"));
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_TRUE(loaded.error().Message().starts_with(c.want_prefix)) << loaded.error().Message();
  }
  fs::create_directories(Path("dir.yaml"));
  fs::create_symlink("/dev/zero", Path("zero.yaml"));
  for (const char* name : {"dir.yaml", "zero.yaml"}) {
    auto loaded = LoadSettings(Path(name));
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().Message().starts_with("read workspace settings " + Path(name)))
        << loaded.error().Message();
  }
  WriteFile(Path("self.yaml"), "workspace_roots: &r [*r]\n");
  auto self = LoadSettings(Path("self.yaml"));
  ASSERT_FALSE(self);
  EXPECT_NE(self.error().Message().find("contains itself"), std::string::npos);
}

TEST_F(SettingsFileTest, SaveWritesOnlyWhatIsSetWithPrivateModes) {
  const std::string empty = Path("ws/0/config.yaml");
  ASSERT_TRUE(SaveSettings(empty, {}, {}, {}, {}, {}, {}));
  EXPECT_EQ(ReadFile(empty), "{}\n");

  const std::string preset = Path("ws/1/config.yaml");
  ASSERT_TRUE(SaveSettings(preset, {}, standard::kExecutionPresetFullAccess, {}, {}, {}, {}));
  EXPECT_EQ(ReadFile(preset), "execution_preset: full-access\n");

  struct stat st {};
  ASSERT_EQ(::stat(preset.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Path("ws/1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SettingsFileTest, EverythingSavedReadsBackTheSame) {
  Settings s;
  s.DefaultModel = standard::ModelRef{standard::ProviderID("openai"), standard::ModelID("gpt-x")};
  s.ExecutionPreset = standard::kExecutionPresetAutoApprove;
  config::ContextConfig ctx;
  ctx.soft_threshold = 0.7;
  ctx.hard_threshold = 0.85;
  ctx.auto_compact = true;
  ctx.skill_budget_tokens = 8000;
  ctx.shake.enabled = true;
  ctx.shake.result_window_tail_chars = 1024;
  ctx.sticky_rules.max_rules = 16;
  s.Context = ctx;
  config::SkillsConfig skills;
  skills.workspace_dirs = {".oru/skills"};
  skills.hub_url = "https://skills.example";
  skills.semantic_audit = false;
  s.Skills = skills;
  s.Hooks = {{"fmt", "PostToolUse", "edit|write", "make fmt", 30},
             {"", "TurnEnd", "", "echo 'done: yes' # not a comment", 0}};
  s.WorkspaceRoots = {"../shared", "/opt/data"};

  const std::string path = Path("full.yaml");
  ASSERT_TRUE(SaveSettings(path, s.DefaultModel, s.ExecutionPreset, s.Context, s.Skills, s.Hooks,
                           s.WorkspaceRoots));
  auto loaded = LoadSettings(path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, s) << ReadFile(path);
  // The context section is written whole; the skills section only with what it sets.
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("memory_budget_tokens: 0"), std::string::npos) << text;
  EXPECT_EQ(text.find("global_dirs"), std::string::npos) << text;
}

TEST_F(SettingsFileTest, FailedReplaceLeavesNoTemporaryFile) {
  // A non-empty folder where the file should go: the rename fails.
  WriteFile(Path("ws/config.yaml/keep"), "x");
  auto saved = SaveSettings(Path("ws/config.yaml"), {}, standard::kExecutionPresetAutoApprove, {},
                            {}, {}, {});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Message().starts_with("replace workspace settings: "))
      << saved.error().Message();
  for (const auto& entry : fs::directory_iterator(Path("ws"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("config-")) << entry.path();
  }
}

TEST_F(SettingsFileTest, SaveFailsWhenTheFolderCannotBeMade) {
  WriteFile(Path("blocker"), "a file");
  auto saved = SaveSettings(Path("blocker/7/config.yaml"), {}, {}, {}, {}, {}, {});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Message().starts_with("create workspace directory: "))
      << saved.error().Message();
}

TEST_F(SettingsFileTest, InheritWithoutUserFileWritesEmptyMapping) {
  ASSERT_TRUE(InheritSettings(Path("no-user.yaml"), Path("ws/config.yaml")));
  EXPECT_EQ(ReadFile(Path("ws/config.yaml")), "{}\n");
}

TEST_F(SettingsFileTest, InheritTakesTheUsersOwnChoices) {
  WriteFile(Path("user.yaml"),
            "default_model:\n  provider_id: anthropic\n  model_id: claude-x\n"
            "security:\n  execution_preset: request-approval\n"
            "context:\n  soft_threshold: 0.6\n"
            "tools:\n  workspace_roots: [/srv/shared]\n"
            "  hooks:\n    - name: lint\n      event: PreToolUse\n      command: ./lint.sh\n");
  ASSERT_TRUE(InheritSettings(Path("user.yaml"), Path("ws/config.yaml")));
  auto s = LoadSettings(Path("ws/config.yaml"));
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(s->DefaultModel);
  EXPECT_EQ(s->DefaultModel->String(), "anthropic/claude-x");
  EXPECT_EQ(s->ExecutionPreset, standard::kExecutionPresetRequestApproval);
  ASSERT_TRUE(s->Context);
  EXPECT_EQ(s->Context->soft_threshold, 0.6);
  EXPECT_EQ(s->WorkspaceRoots, std::vector<std::string>{"/srv/shared"});
  ASSERT_EQ(s->Hooks.size(), 1u);
  EXPECT_EQ(s->Hooks[0].command, "./lint.sh");
}

TEST_F(SettingsFileTest, InheritOfOnlyAModelAddsZeroContextAndEmptySkills) {
  WriteFile(Path("user.yaml"), "default_model:\n  provider_id: openai\n  model_id: gpt-x\n");
  ASSERT_TRUE(InheritSettings(Path("user.yaml"), Path("ws/config.yaml")));
  auto s = LoadSettings(Path("ws/config.yaml"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->DefaultModel);
  EXPECT_FALSE(s->ExecutionPreset);
  EXPECT_EQ(s->Context, config::ContextConfig{});
  EXPECT_EQ(s->Skills, config::SkillsConfig{});
  EXPECT_NE(ReadFile(Path("ws/config.yaml")).find("skills: {}"), std::string::npos);

  // A provider without a model id is no default model.
  WriteFile(Path("user2.yaml"), "default_model:\n  provider_id: openai\n");
  ASSERT_TRUE(InheritSettings(Path("user2.yaml"), Path("ws2/config.yaml")));
  auto s2 = LoadSettings(Path("ws2/config.yaml"));
  ASSERT_TRUE(s2);
  EXPECT_FALSE(s2->DefaultModel);
}

TEST_F(SettingsFileTest, InheritFromABrokenUserFileFails) {
  WriteFile(Path("user.yaml"), "security: [\n");
  auto r = InheritSettings(Path("user.yaml"), Path("ws/config.yaml"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("read user settings: ")) << r.error().Message();
  EXPECT_FALSE(fs::exists(Path("ws/config.yaml")));
}

class WorkspaceSettingsTest : public ServiceTest {};

TEST_F(WorkspaceSettingsTest, ConfigPathIsUnderTheHomeFolderById) {
  EXPECT_EQ(Svc().WorkspaceConfigPath(0), (env_.OruHome() / "workspaces/0/config.yaml").string());
  EXPECT_EQ(Svc().WorkspaceConfigPath(12), (env_.OruHome() / "workspaces/12/config.yaml").string());
}

TEST_F(WorkspaceSettingsTest, EnsureConfigInheritsOnceAndLeavesAnExistingFileAlone) {
  WriteFile(env_.OruHome() / "config.yaml", "security:\n  execution_preset: request-approval\n");
  ASSERT_TRUE(Svc().EnsureWorkspaceConfig(5));
  EXPECT_EQ(ReadFile(SettingsFile(5)).find("execution_preset: request-approval"), 0u);

  const std::string mine = "# mine\nexecution_preset:   full-access\n";
  WriteFile(SettingsFile(5), mine);
  ASSERT_TRUE(Svc().EnsureWorkspaceConfig(5));
  EXPECT_EQ(ReadFile(SettingsFile(5)), mine);
}

TEST_F(WorkspaceSettingsTest, DefaultModelNeedsAModelID) {
  WriteFile(SettingsFile(3), "default_model:\n  provider_id: openai\n");
  EXPECT_FALSE(Svc().WorkspaceDefaultModel(3));
  WriteFile(SettingsFile(3), "default_model:\n  model_id: local-x\n");
  auto m = Svc().WorkspaceDefaultModel(3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->provider_id.String(), "");
  EXPECT_EQ(m->model_id.String(), "local-x");
  WriteFile(SettingsFile(3), "default_model: [broken\n");
  EXPECT_FALSE(Svc().WorkspaceDefaultModel(3));
  EXPECT_FALSE(Svc().WorkspaceDefaultModel(99));
}

TEST_F(WorkspaceSettingsTest, PersistPresetWithoutIdGoesToTheLaunchWorkspace) {
  // The launch folder is not registered.
  auto unresolved =
      Svc().PersistWorkspaceExecutionPreset(std::nullopt, standard::kExecutionPresetFullAccess);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().Message(),
            "resolve the workspace the execution preset belongs to: workspace not found");
}

TEST_F(WorkspaceSettingsTest, PersistPresetAtHomeWritesWorkspaceZeroKeepingOtherFields) {
  launch_ = env_.Home().string();
  WriteFile(env_.OruHome() / "config.yaml",
            "default_model:\n  provider_id: openai\n  model_id: gpt-x\n");
  ASSERT_TRUE(Svc().PersistWorkspaceExecutionPreset(std::nullopt,
                                                    standard::kExecutionPresetRequestApproval));
  auto s = LoadSettings(SettingsFile(0).string());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ExecutionPreset, standard::kExecutionPresetRequestApproval);
  ASSERT_TRUE(s->DefaultModel);
  EXPECT_EQ(s->DefaultModel->model_id.String(), "gpt-x");
}

TEST_F(WorkspaceSettingsTest, PersistPresetRefusesToOverwriteABrokenFile) {
  auto ws = Register(Project("p"));
  const std::string broken = "execution_preset: [\n";
  WriteFile(SettingsFile(ws.id), broken);
  auto r = Svc().PersistWorkspaceExecutionPreset(ws.id, standard::kExecutionPresetAutoApprove);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("parse workspace settings ")) << r.error().Message();
  EXPECT_EQ(ReadFile(SettingsFile(ws.id)), broken);

  auto unknown = Svc().PersistWorkspaceExecutionPreset(77, standard::kExecutionPresetAutoApprove);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "resolve the workspace the execution preset belongs to: workspace not found");
}

TEST_F(WorkspaceSettingsTest, PersistPresetWithoutRegistryDoesNothing) {
  registry_open_ = false;
  EXPECT_TRUE(Svc().PersistWorkspaceExecutionPreset(0, standard::kExecutionPresetFullAccess));
  EXPECT_FALSE(fs::exists(SettingsFile(0)));
}

}  // namespace
}  // namespace oru::workspace
