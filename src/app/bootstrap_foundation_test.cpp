// The foundation stage: configuration views and their layers, the log file and its fallback,
// and the path helpers.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/internal/stages.h"
#include "foundation/orupath/orupath.h"
#include "testkit/env_guard.h"
#include "testkit/temp_dir.h"

namespace oru::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Creates missing parent folders and replaces the content of an existing file.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Gives each test its own environment and workspace. User and Project only write files, so they
// must be called before the Load that is meant to see them.
class FoundationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    workspace_ = env_->Home() / "project";
    fs::create_directories(workspace_);
  }
  void TearDown() override {
    // The logger is closed while the environment still stands, since its file may lie inside it.
    // There is no logger when the last Load failed or none ran.
    if (stage_.AppLogger) (void)stage_.AppLogger->Close();
    env_.reset();
  }

  base::Result<void> Load(BootstrapOptions o,
                          const base::Context& ctx = base::Context::Background()) {
    // Tests that name no workspace get the fixture's own, so the folder the tests run in plays no
    // part.
    if (o.Workspace.empty()) o.Workspace = workspace_.string();
    // Starting from an empty stage and empty warnings keeps a second Load in one test from passing
    // on what the first left behind.
    stage_ = foundationStage{};
    stage_.options = o;
    warnings_.str("");
    return loadFoundationStage(ctx, stage_, &warnings_);
  }
  void User(const std::string& yaml) { Write(env_->OruHome() / "config.yaml", yaml); }
  void Project(const std::string& yaml) { Write(workspace_ / ".oru" / "config.yaml", yaml); }

  std::optional<testkit::EnvGuard> env_;
  fs::path workspace_;
  foundationStage stage_;
  std::ostringstream warnings_;
};

// Each source sets a value of its own, so every expectation shows which layer reached which view.
TEST_F(FoundationTest, ExplicitConfigStandsAloneOverDefaultsButBoundsTheUserView) {
  User("default_model: {provider_id: user, model_id: u}\ntools: {bash_timeout: 77s}\n");
  Project("tools: {search_engine: builtin}\n");
  Write(env_->Home() / "explicit.yaml", "logging: {level: warn}\n");
  env_->Set("ORU_MODEL", "envp/envm");
  BootstrapOptions o;
  // The tilde also checks that the path of an explicit file goes through home expansion.
  o.ConfigPath = "~/explicit.yaml";
  o.Model = "clip/clim";
  ASSERT_TRUE(Load(o).has_value());
  // The user's and the project's file leave the effective view; the user view keeps them.
  EXPECT_NE(stage_.Config.tools.bash_timeout, std::chrono::seconds(77));
  EXPECT_EQ(stage_.UserConfig.tools.bash_timeout, std::chrono::seconds(77));
  EXPECT_NE(stage_.Config.tools.search_engine, "builtin");
  EXPECT_EQ(stage_.Config.logging.level, "warn");
  EXPECT_EQ(stage_.UserConfig.logging.level, "warn");
  // The command line wins over the environment, both over the file.
  EXPECT_EQ(stage_.Config.default_model.String(), "clip/clim");
  // Compared in canonical form because the temporary folder may itself be reached through a
  // symbolic link.
  EXPECT_EQ(stage_.WorkspaceDir, fs::canonical(workspace_).string());
  EXPECT_EQ(stage_.ProjectDir, stage_.WorkspaceDir);
  EXPECT_EQ(stage_.OruHome, env_->OruHome().string());
}

// The user's file asks for request-approval, so finding full access in both views can only come
// from the context.
TEST_F(FoundationTest, PresetOverrideReachesBothViewsBeforeValidation) {
  User("security: {execution_preset: request-approval}\n");
  auto ctx =
      WithExecutionPresetOverride(base::Context::Background(), st::kExecutionPresetFullAccess);
  ASSERT_TRUE(Load({}, ctx).has_value());
  EXPECT_EQ(stage_.Config.security.execution_preset, st::kExecutionPresetFullAccess);
  EXPECT_EQ(stage_.UserConfig.security.execution_preset, st::kExecutionPresetFullAccess);
  // An empty override counts as absent.
  ASSERT_TRUE(Load({}, WithExecutionPresetOverride(base::Context::Background(), {})).has_value());
  // Back to the file's value, which shows that the first override did not outlive its own context.
  EXPECT_EQ(stage_.Config.security.execution_preset.String(), "request-approval");
}

// The two failures come from different steps: the project's preset is refused while loading and
// gets that step's prefix, whereas the half-filled model loads and is refused by validation, whose
// text comes through without a prefix.
TEST_F(FoundationTest, FailuresKeepTheirStepsText) {
  Project("security: {execution_preset: full-access}\n");
  auto reserved = Load({});
  ASSERT_FALSE(reserved.has_value());
  EXPECT_THAT(reserved.error().Message(), ::testing::StartsWith("load effective config: "));
  // The project file has to go, or the second Load would stop at the first failure again.
  fs::remove_all(workspace_ / ".oru");
  User("default_model: {provider_id: only}\n");
  auto invalid = Load({});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Message(), "config: default_model needs both provider_id and model_id");
  // A failed load hands nothing over, so the stage is still the empty one that Load set up.
  EXPECT_FALSE(stage_.AppLogger);
}

// The path is relative and must land under the workspace, not under the process's current folder.
TEST_F(FoundationTest, ConfiguredLogFileLandsUnderTheWorkspace) {
  User("logging: {file_path: logs/run.log, max_backups: 3}\n");
  ASSERT_TRUE(Load({}).has_value());
  stage_.Logger.Info("hello");
  (void)stage_.AppLogger->Close();
  EXPECT_TRUE(fs::exists(workspace_ / "logs" / "run.log"));
  // The options are empty here, so a result also shows that a configured path needs no LogToFile.
  auto file =
      bootstrapLogFileConfig(workspace_.string(), env_->OruHome().string(), stage_.Config, {});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->MaxBackups, 3);
  // The file sets neither rotation nor size, so these are defaults that came through: 100 * 1024 *
  // 1024 is 104857600.
  EXPECT_TRUE(file->RotateDaily);
  EXPECT_EQ(file->MaxSize, 100u * 1024 * 1024);
}

TEST_F(FoundationTest, ProcessLogFileAndNewestLink) {
  BootstrapOptions o;
  // With neither a configured path nor LogToFile there is no log file.
  EXPECT_FALSE(bootstrapLogFileConfig(workspace_.string(), env_->OruHome().string(),
                                      config::DefaultAppConfig(), o));
  o.LogToFile = true;
  ASSERT_TRUE(Load(o).has_value());
  const fs::path logs = env_->OruHome() / "logs";
  const std::string name = foundation::orupath::ProcessLogFileName(base::RealClock().Now(),
                                                                   static_cast<int>(::getpid()));
  EXPECT_TRUE(fs::exists(logs / name));
  // The link holds the bare file name rather than a full path, so it is resolved within the logs
  // folder.
  EXPECT_EQ(fs::read_symlink(logs / "oru.log").string(), name);
  // The folder is open to its owner alone, mode 0700.
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The fallback folder in the shared temporary folder is the user's own: a folder of that name
// that others may enter is not used.
TEST_F(FoundationTest, LogFallbackGoesToAPrivateFolderOfTheUser) {
  testkit::TempDir tmp("oru-tmp-");
  env_->Set("TMPDIR", tmp.Path().string());
  fs::create_directories(tmp.Path() / "oru-logs");
  ::chmod((tmp.Path() / "oru-logs").c_str(), 0777);
  // A regular file stands where the log's folder would have to be, so opening fails even for root,
  // whom permission bits would not stop.
  Write(workspace_ / "blocker", "a file where a folder should be");
  User("logging: {file_path: blocker/oru.log}\n");
  ASSERT_TRUE(Load({}).has_value());
  std::string w = warnings_.str();
  EXPECT_THAT(w, HasSubstr("warning: cannot open the log file \"" +
                           (workspace_ / "blocker" / "oru.log").string() + "\" ("));
  EXPECT_THAT(w, HasSubstr("check the folder's permissions"));
  // Called directly to learn which folder is picked; only the base name of the path matters, so
  // "/x" need not exist.
  auto fallback = fallbackLogFileConfig(log::FileConfig{.Enabled = true, .Path = "/x/oru.log"});
  ASSERT_TRUE(fallback.has_value());
  fs::path dir = fs::path(fallback->Path).parent_path();
  // The folder prepared with mode 0777 must be passed over for a fresh one whose name starts with
  // "oru-logs-".
  EXPECT_NE(dir, tmp.Path() / "oru-logs");
  EXPECT_THAT(dir.filename().string(), ::testing::StartsWith("oru-logs-"));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  stage_.Logger.Info("into the fallback");
  (void)stage_.AppLogger->Close();
  bool written = false;
  // Load and the direct call above may have picked different fresh folders, so every entry of the
  // temporary folder is searched for the log.
  for (auto& e : fs::directory_iterator(tmp.Path())) {
    if (fs::exists(e.path() / "oru.log")) written = true;
  }
  EXPECT_TRUE(written);
}

// Covers the tilde, absolute and relative cases, then the dropping of empty entries.
TEST(PathHelpers, ResolveConfiguredPaths) {
  testkit::EnvGuard env;
  const std::string home = env.Home().string();
  EXPECT_EQ(resolveConfiguredPath("/base", "~/x"), home + "/x");
  EXPECT_EQ(resolveConfiguredPath("/base", "/a/../b/"), "/b");
  EXPECT_EQ(resolveConfiguredPath("/base", "rel/./x"), "/base/rel/x");
  EXPECT_EQ(resolveConfiguredPaths("/base", {"", "a", "", "/c"}),
            (std::vector<std::string>{"/base/a", "/c"}));
}

// Takes each kind of path in turn: an empty file is replaced, while a file with content, a folder
// and a missing path are refused.
TEST(PathHelpers, RepairSkillsPlaceholderOnlyReplacesAnEmptyFile) {
  testkit::TempDir dir;
  const fs::path empty = dir.Path() / "empty";
  const fs::path full = dir.Path() / "full";
  const fs::path folder = dir.Path() / "folder";
  Write(empty, "");
  Write(full, "x");
  fs::create_directories(folder);
  EXPECT_TRUE(repairSkillsPlaceholder(empty.string()));
  EXPECT_TRUE(fs::is_directory(empty));
  EXPECT_FALSE(repairSkillsPlaceholder(full.string()));
  // The refusal must also leave the file in place, not just return false.
  EXPECT_TRUE(fs::is_regular_file(full));
  EXPECT_FALSE(repairSkillsPlaceholder(folder.string()));
  EXPECT_FALSE(repairSkillsPlaceholder((dir.Path() / "missing").string()));
}

}  // namespace
}  // namespace oru::app
