#include "codemode/codemode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "platform/gitworktree/test_util.h"
#include "platform/syntax/tsengine/engine.h"

namespace oru::codemode {
namespace {

namespace fs = std::filesystem;
namespace gt = platform::gitworktree::testing;

struct CodeMode : gt::RepoTest {
  std::string home, repo, other, plain;
  std::shared_ptr<platform::syntax::tsengine::Engine> engine =
      platform::syntax::tsengine::Default();
  lg::BaseLogger logger = lg::Default();

  void SetUp() override {
    home = Dir("home");
    repo = Dir("repo");
    other = Dir("other");
    plain = Dir("plain");
    gt::InitRepo(repo);
    gt::CommitFile(repo, "a.go", "package a\n\nfunc Run() {}\n", "a");
    gt::InitRepo(other);
    fs::create_directories(plain);
  }

  // A mode over the launch folder, wired as the application wires it.
  std::unique_ptr<Mode> MakeMode(const std::string& launch) {
    auto mode = std::make_unique<Mode>(base::Context::Background(), logger, launch);
    Mode::Hooks hooks;
    hooks.graph_factory = LaunchGraphFactory(*mode, home, launch, engine, logger);
    hooks.graph_reader = [](const Runner& r) -> std::shared_ptr<cg::Querier> {
      return cg::ReaderOf(r);
    };
    mode->SetHooks(std::move(hooks));
    return mode;
  }

  std::unique_ptr<Service> MakeService(Mode& mode, int64_t launch_id = 1) {
    Service::Deps d;
    d.workspace_dir = repo;
    d.oru_home = home;
    d.syntax_engine = engine;
    d.logger = logger;
    d.workspace_by_path = [launch_id, this](std::string_view dir) -> base::Result<st::Workspace> {
      if (dir != repo) return base::Error::New("no workspace");
      return st::Workspace{.id = launch_id, .path = repo};
    };
    d.workspace_for = [this](int64_t id) -> base::Result<st::Workspace> {
      if (id == 2) return st::Workspace{.id = 2, .path = other};
      return base::Error::New("no workspace");
    };
    d.launch_graph = [&mode] {
      mode.Start();
      return mode.GraphRunner();
    };
    return std::make_unique<Service>(std::move(d));
  }
};

TEST_F(CodeMode, OutsideGitThereIsNoGraphStatusOrQuerier) {
  auto mode = MakeMode(plain);
  mode->Start();
  EXPECT_EQ(mode->GraphRunner(), nullptr);
  EXPECT_EQ(mode->GraphQuerier(""), nullptr);
  EXPECT_FALSE(fs::exists(fs::path(home) / "code"));
  auto service = MakeService(*mode);
  EXPECT_EQ(service->CodeGraphStatus(), st::CodeGraphStatus{});
  EXPECT_FALSE(service->CodeModeEnabledFor(plain));
  EXPECT_TRUE(service->CodeModeEnabledFor(""));  // the launch workspace dir is the repository
  EXPECT_TRUE(service->CodeModeEnabledFor(repo + "/sub/dir"));
  EXPECT_EQ(service->GraphRunner(7, plain), nullptr);
}

TEST_F(CodeMode, LaunchGraphIsFoundByAnySpellingAndRemadeAfterClose) {
  auto mode = MakeMode(repo);
  mode->Start();
  Runner first = mode->GraphRunner();
  ASSERT_NE(first, nullptr);
  const std::string db = cg::DatabasePath(home, repo);
  EXPECT_TRUE(fs::exists(db));
  EXPECT_EQ(fs::status(fs::path(db).parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);

  fs::create_directory_symlink(repo, Dir("link"));
  for (const std::string& dir : {std::string(), repo, repo + "/", Dir("link")}) {
    EXPECT_NE(mode->GraphQuerier(dir), nullptr) << dir;
    EXPECT_TRUE(mode->IsLaunchWorkspace(dir)) << dir;
  }
  EXPECT_EQ(mode->GraphRunner(), first);  // no second graph
  EXPECT_EQ(mode->GraphQuerier(other), nullptr);  // no scope callback

  mode->CloseGraphDatabase();
  EXPECT_EQ(mode->GraphRunner(), nullptr);
  auto querier = mode->GraphQuerier(repo);
  ASSERT_NE(querier, nullptr);
  ASSERT_NE(mode->GraphRunner(), nullptr);
  EXPECT_NE(mode->GraphRunner(), first);
  auto report = querier->Query(base::Context::Background(), {.operation = "status"});
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->starts_with("CodeGraph status: ")) << *report;
  mode->CloseGraphDatabase();
  mode->CloseGraphDatabase();
}

TEST_F(CodeMode, ServiceKeepsOneRunnerPerWorkspace) {
  auto mode = MakeMode(repo);
  auto service = MakeService(*mode);

  // The launch workspace's status is the launch graph's, without a runner of the service.
  st::CodeGraphStatus launch = service->CodeGraphStatusFor(1);
  EXPECT_TRUE(launch.enabled);
  ASSERT_NE(mode->GraphRunner(), nullptr);
  EXPECT_FALSE(fs::exists(cg::DatabasePath(home, other)));

  std::vector<Runner> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = service->GraphRunner(5, other); });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& r : got) EXPECT_EQ(r, got[0]);
  EXPECT_EQ(service->GraphRunner(5, repo), got[0]);  // a known id keeps its runner

  EXPECT_TRUE(service->CodeGraphStatusFor(2).enabled);
  EXPECT_EQ(service->CodeGraphStatusFor(9), st::CodeGraphStatus{});  // unknown id

  service->CloseCodeGraph(5);
  EXPECT_NE(service->GraphRunner(5, other), got[0]);
  service->CloseAllCodeGraphs();
  mode->CloseGraphDatabase();
}

}  // namespace
}  // namespace oru::codemode
