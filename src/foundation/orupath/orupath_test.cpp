#include "foundation/orupath/orupath.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/env_restore.h"
#include "testkit/temp_dir.h"

namespace oru::foundation::orupath {
namespace {

namespace fs = std::filesystem;

// Isolates the variables the layout depends on and gives each test its own folder.
class OrupathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ORU_HOME", "HOME", "USERPROFILE", "XDG_CONFIG_HOME",
                             "_ORU_TEST_REAL_HOME", "ORUPATH_TEST_CHILD"}) {
      env_.Unset(name);
    }
    dir_.emplace("orupath-test-");
    root_ = dir_->Path().string();
    home_ = root_ + "/home/user";
    fs::create_directories(home_);
    env_.Set("HOME", home_);
  }
  void TearDown() override {
    env_.Restore();
    dir_.reset();
  }
  static void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "";
  }

  testkit::EnvRestore env_;
  std::optional<testkit::TempDir> dir_;
  std::string root_;
  std::string home_;
};

TEST_F(OrupathTest, DefaultLayoutUnderHome) {
  const GlobalPaths& p = getPaths();
  const std::string oru = home_ + "/.oru";
  EXPECT_EQ(p.UserHome, home_);
  EXPECT_EQ(p.OruHome, oru);
  struct Field {
    const std::string& got;
    std::string want;
  } fields[] = {
      {p.SkillsDir, oru + "/skills"},
      {p.MemoriesDir, oru + "/memories"},
      {p.LogsDir, oru + "/logs"},
      {p.ArtifactsDir, oru + "/artifacts"},
      {p.PromptsDir, oru + "/prompts"},
      {p.BrowserDir, oru + "/browser"},
      {p.BinDir, oru + "/bin"},
      {p.SessionsDir, oru + "/sessions"},
      {p.ConfigFile, oru + "/config.yaml"},
      {p.MCPConfigFile, oru + "/mcp.json"},
      {p.DatabaseFile, oru + "/oru.db"},
      {p.LogFile, oru + "/logs/oru.log"},
      {p.PairingSecretFile, oru + "/browser/pairing.secret"},
      {p.RelayFile, oru + "/browser/relay.json"},
  };
  for (const auto& f : fields) EXPECT_EQ(f.got, f.want);
  EXPECT_EQ(OruHomePath(), oru);
  EXPECT_EQ(OruHomePath("a2a", "serve.json"), oru + "/a2a/serve.json");
  EXPECT_FALSE(fs::exists(oru)) << "the layout must not create folders";
}

TEST_F(OrupathTest, OruHomeFromEnvironment) {
  ::setenv("ORU_HOME", (root_ + "/data//").c_str(), 1);
  EXPECT_EQ(getPaths().OruHome, root_ + "/data");
  EXPECT_EQ(getPaths().DatabaseFile, root_ + "/data/oru.db");
  ::setenv("ORU_HOME", "rel/home/", 1);
  EXPECT_EQ(getPaths().OruHome, "rel/home");
  EXPECT_EQ(getPaths().ConfigFile, "rel/home/config.yaml");
}

TEST_F(OrupathTest, CacheFollowsOnlyTheKeyVariables) {
  const GlobalPaths* first = &getPaths();
  ::setenv("SOME_OTHER_VARIABLE", "x", 1);
  EXPECT_EQ(&getPaths(), first);
  ::unsetenv("SOME_OTHER_VARIABLE");

  for (const char* name : {"ORU_HOME", "HOME", "USERPROFILE"}) {
    const GlobalPaths* before = &getPaths();
    ::setenv(name, (root_ + "/changed-" + name).c_str(), 1);
    EXPECT_NE(&getPaths(), before) << name;
  }
  // The earlier record stays readable after it was replaced.
  EXPECT_FALSE(first->OruHome.empty());
}

TEST_F(OrupathTest, ConcurrentFirstCallsShareOneRecord) {
  ::setenv("HOME", (root_ + "/other").c_str(), 1);
  std::vector<const GlobalPaths*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &getPaths(); });
  }
  for (auto& t : threads) t.join();
  for (const GlobalPaths* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST_F(OrupathTest, PortableEntryBesideOrAboveExecutable) {
  const std::string app = root_ + "/app";
  const std::string exe = app + "/bin/oru";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string want;
  } cases[] = {
      {"none", {}, {}, ""},
      {"beside", {app + "/bin/portable"}, {}, app + "/bin/data"},
      {"one up", {app + "/portable"}, {}, app + "/data"},
      {"beside wins", {app + "/bin/portable", app + "/portable"}, {}, app + "/bin/data"},
      {"folder does not count", {}, {app + "/bin/portable"}, ""},
      {"folder beside, file above", {app + "/portable"}, {app + "/bin/portable"}, app + "/data"},
  };
  for (const auto& c : cases) {
    fs::remove_all(app);
    fs::create_directories(app + "/bin");
    for (const auto& f : c.files) Touch(f);
    for (const auto& d : c.dirs) fs::create_directories(d);
    EXPECT_EQ(internal::portableOruHomeFor(exe), c.want) << c.name;
  }
}

// A copy of this binary started with ORUPATH_TEST_CHILD=1 prints the home folder the layout chose
// and exits before any test runs.
const bool kChildRun = [] {
  const char* child = std::getenv("ORUPATH_TEST_CHILD");
  if (child == nullptr || std::string(child) != "1") return false;
  std::printf("ORU_HOME_IS=%s\n", getPaths().OruHome.c_str());
  std::fflush(stdout);
  ::_exit(0);
}();

std::string RunCopyForHome(const std::string& exe, const char* oru_home) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::setenv("ORUPATH_TEST_CHILD", "1", 1);
    if (oru_home) ::setenv("ORU_HOME", oru_home, 1);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string marker = "ORU_HOME_IS=";
  size_t at = out.find(marker);
  if (at == std::string::npos) return "no marker in: " + out;
  size_t end = out.find('\n', at);
  return out.substr(at + marker.size(), end - at - marker.size());
}

TEST_F(OrupathTest, PortableModeInARealProcess) {
  const std::string app = root_ + "/app";
  fs::create_directories(app + "/bin");
  const std::string exe = app + "/bin/orupath_child";
  fs::copy_file("/proc/self/exe", exe);
  fs::permissions(exe, fs::perms::owner_all);

  EXPECT_EQ(RunCopyForHome(exe, nullptr), home_ + "/.oru");
  Touch(app + "/portable");
  EXPECT_EQ(RunCopyForHome(exe, nullptr), app + "/data");
  Touch(app + "/bin/portable");
  EXPECT_EQ(RunCopyForHome(exe, nullptr), app + "/bin/data");
  EXPECT_EQ(RunCopyForHome(exe, (root_ + "/explicit").c_str()), root_ + "/explicit");
}

TEST_F(OrupathTest, ExpandHome) {
  ::setenv("ORU_HOME", (root_ + "/oruhome").c_str(), 1);
  const std::string oru = root_ + "/oruhome";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"~", home_},
      {"~/", home_},
      {"~/.oru", oru},
      {"~\\.oru\\skills", oru + "/skills"},
      {"~/.oru/skills/x", oru + "/skills/x"},
      {"~/.ORU/skills", home_ + "/.ORU/skills"},
      {"~/.orux", home_ + "/.orux"},
      {"~/docs\\a", home_ + "/docs/a"},
      {"~alice/x", "~alice/x"},
      {"rel/x", "rel/x"},
      {"/abs/x", "/abs/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandHome(c.in), c.want) << c.in;
}

TEST_F(OrupathTest, ShortenPath) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {home_, "~"},
      {home_ + "/", "~"},
      {home_ + "/a/b", "~/a/b"},
      {home_ + "/./a//b/", "~/a/b"},
      {home_ + "x/a", home_ + "x/a"},
      {"/elsewhere//x", "/elsewhere/x"},
      // Linux paths are case-sensitive: another spelling is another folder.
      {root_ + "/HOME/user/a", root_ + "/HOME/user/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortenPath(c.in), c.want) << c.in;
}

TEST_F(OrupathTest, FindProjectDir) {
  const std::string ws = home_ + "/code/proj";
  const std::string deep = ws + "/src/pkg";
  fs::create_directories(deep);
  EXPECT_EQ(FindProjectDir(""), "");
  EXPECT_EQ(FindProjectDir(deep), deep) << "no project on the way";

  fs::create_directories(ws + "/.oru");
  EXPECT_EQ(FindProjectDir(deep), deep) << ".oru without config.yaml";
  fs::create_directories(ws + "/.oru/config.yaml");
  EXPECT_EQ(FindProjectDir(deep), deep) << "config.yaml that is a folder";
  fs::remove(ws + "/.oru/config.yaml");
  Touch(ws + "/.oru/config.yaml");
  EXPECT_EQ(FindProjectDir(deep), ws);
  EXPECT_EQ(FindProjectDir(ws), ws);

  // The user's own .oru is never a project, and nothing above the home is looked at.
  Touch(home_ + "/.oru/config.yaml");
  Touch(root_ + "/home/.oru/config.yaml");
  const std::string other = home_ + "/other/x";
  fs::create_directories(other);
  EXPECT_EQ(FindProjectDir(other), other);
  EXPECT_EQ(FindProjectDir(home_), home_);
}

TEST_F(OrupathTest, FindProjectDirStopsAtTestRealHome) {
  const std::string real = root_ + "/real";
  fs::create_directories(real + "/w");
  Touch(real + "/.oru/config.yaml");
  EXPECT_EQ(FindProjectDir(real + "/w"), real);
  ::setenv("_ORU_TEST_REAL_HOME", real.c_str(), 1);
  EXPECT_EQ(FindProjectDir(real + "/w"), real + "/w");
}

TEST_F(OrupathTest, ResolveSkillDirs) {
  EXPECT_EQ(ResolveSkillDirs("/base", {"  ", "skills", "~/my-skills", "skills/", "/abs//x",
                                       "~/.oru/skills", "~"}),
            (std::vector<std::string>{"/base/skills", home_ + "/my-skills", "/abs/x",
                                      home_ + "/.oru/skills", "/base/~"}));
  EXPECT_EQ(ExpandHome("~"), home_);
  EXPECT_TRUE(ResolveSkillDirs("/base", {}).empty());
}

TEST_F(OrupathTest, DataFolderVariants) {
  const GlobalPaths& p = getPaths();
  for (const std::string& d : {std::string(), p.OruHome}) {
    EXPECT_EQ(SkillsDirIn(d), p.SkillsDir);
    EXPECT_EQ(MemoriesDirIn(d), p.MemoriesDir);
    EXPECT_EQ(LogsDirIn(d), p.LogsDir);
    EXPECT_EQ(ArtifactsDirIn(d), p.ArtifactsDir);
    EXPECT_EQ(SessionsDirIn(d), p.SessionsDir);
    EXPECT_EQ(MCPConfigFileIn(d), p.MCPConfigFile);
  }
  EXPECT_EQ(SkillsDirIn("/d"), "/d/skills");
  EXPECT_EQ(MemoriesDirIn("/d"), "/d/memories");
  EXPECT_EQ(LogsDirIn("/d"), "/d/logs");
  EXPECT_EQ(ArtifactsDirIn("/d/"), "/d/artifacts");
  EXPECT_EQ(SessionsDirIn("/d"), "/d/sessions");
  EXPECT_EQ(MCPConfigFileIn("/d"), "/d/mcp.json");
  EXPECT_EQ(SessionArtifactsDir("/d", "ses_1"), "/d/artifacts/ses_1");
  EXPECT_EQ(SessionArtifactsDir("", "ses_1"), p.ArtifactsDir + "/ses_1");

  EXPECT_EQ(ProjectSkillsDir("/p"), "/p/.oru/skills");
  EXPECT_EQ(ProjectConfigFile("/p"), "/p/.oru/config.yaml");
  EXPECT_EQ(ProjectMCPConfigFile("/p"), "/p/.oru/mcp.json");
  EXPECT_EQ(ProjectRulesFile("/p"), "/p/.oru/RULES.md");
  EXPECT_EQ(DefaultUserSkillDirs("/h"),
            (std::vector<std::string>{"/h/.oru/skills", "/h/.pi/agent/skills", "/h/.agents/skills",
                                      "/h/.agent/skills"}));
  EXPECT_EQ(DefaultWorkspaceSkillDirs("/w"),
            (std::vector<std::string>{"/w/.oru/skills", "/w/.pi/skills", "/w/.agents/skills",
                                      "/w/.agent/skills"}));
}

TEST_F(OrupathTest, TargetConfigOruDir) {
  const std::string proj = root_ + "/proj";
  fs::create_directories(proj);
  EXPECT_EQ(TargetConfigOruDir(proj, {"", "/fallback/x/"}), "/fallback/x");
  EXPECT_EQ(TargetConfigOruDir(proj, {}), getPaths().OruHome);
  fs::create_directories(proj + "/.oru/config.yaml");
  EXPECT_EQ(TargetConfigOruDir(proj, {}), getPaths().OruHome) << "a folder named config.yaml";
  fs::remove(proj + "/.oru/config.yaml");
  Touch(proj + "/.oru/config.yaml");
  EXPECT_EQ(TargetConfigOruDir(proj, {"/fallback"}), proj + "/.oru");
  EXPECT_EQ(TargetConfigOruDir("", {"/fallback"}), "/fallback");
}

TEST_F(OrupathTest, ResolveWorkspace) {
  auto cwd = ResolveWorkspace("");
  ASSERT_TRUE(cwd.has_value());
  EXPECT_EQ(*cwd, fs::current_path().string());
  EXPECT_EQ(*ResolveWorkspace("/a/b/../c/"), "/a/c");
  EXPECT_EQ(*ResolveWorkspace("x/y"), (fs::current_path() / "x/y").string());
}

TEST_F(OrupathTest, ProcessLogFileName) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  auto t = std::chrono::time_point_cast<base::Duration>(
      std::chrono::system_clock::from_time_t(std::mktime(&tm)));
  EXPECT_EQ(ProcessLogFileName(t, 4242), "oru-2025-03-14-4242.log");
}

TEST_F(OrupathTest, UserConfigDir) {
  EXPECT_EQ(*UserConfigDir(), home_ + "/.config");
  ::setenv("XDG_CONFIG_HOME", "/xdg/conf/", 1);
  EXPECT_EQ(*UserConfigDir(), "/xdg/conf");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_FALSE(UserConfigDir().has_value());
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  auto none = UserConfigDir();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Message().starts_with("orupath: "));
}

}  // namespace
}  // namespace oru::foundation::orupath
