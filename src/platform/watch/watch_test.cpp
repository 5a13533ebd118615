#include "platform/watch/watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/watch/inotify.h"
#include "testkit/eventually.h"
#include "testkit/temp_dir.h"

namespace oru::platform::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void Write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
}

struct WatchTest : testing::Test {
  testkit::TempDir dir;
  base::ManualClock clock{base::Now()};
  std::unique_ptr<Watcher> w;
  std::mutex mu;
  std::vector<Event> events;

  void SetUp() override {
    auto made = Watcher::New({}, 0ns, &clock);
    ASSERT_TRUE(made);
    w = std::move(*made);
    for (auto kind :
         {TargetKind::kConfig, TargetKind::kMCP, TargetKind::kSkill, TargetKind::kCustomModel,
          TargetKind::kPrompt, TargetKind::kWorkspaceConfig}) {
      w->RegisterHandler(kind, [this](const Event& e) {
        std::lock_guard lock(mu);
        events.push_back(e);
      });
    }
  }

  // Lets the notifications of what the test just did arrive, then runs the debounce timers.
  std::vector<Event> Settle() {
    std::this_thread::sleep_for(150ms);
    clock.Advance(199ms);
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(events.empty()) << "fired before the delay";
    }
    clock.Advance(1ms);
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

TEST(IsAtomicTempFor, Companions) {
  const std::string target = "/h/config.yaml";
  for (const char* p : {"/h/.config.yaml.tmp", "/h/config.yaml~", "/h/config.yaml.1234",
                        "/h/new-config.yaml", "/h/CONFIG.YAML"}) {
    EXPECT_TRUE(isAtomicTempFor(p, target)) << p;
  }
  for (const char* p : {"/h/config.yml", "/other/config.yaml", "/h/x.yaml"})
    EXPECT_FALSE(isAtomicTempFor(p, target)) << p;
  EXPECT_EQ(ToString(TargetKind::kCustomModel), "custom_model");
  EXPECT_EQ(ToString(static_cast<TargetKind>(9)), "target(9)");
}

TEST_F(WatchTest, EditorSavesOfTheConfigurationGiveOneEventEach) {
  const fs::path config = dir.Path() / "config.yaml";
  Write(config, "a: 1\n");
  w->AddConfig(config.string());
  w->Start(base::Context::Background());
  const Event want{TargetKind::kConfig, config.string()};

  Write(dir.Path() / ".config.yaml.tmp", "a: 2\n");
  fs::rename(dir.Path() / ".config.yaml.tmp", config);
  EXPECT_EQ(Settle(), std::vector<Event>{want});

  Write(config, "a: 3\n");  // in place
  EXPECT_EQ(Settle(), std::vector<Event>{want});

  fs::remove(config);
  Write(config, "a: 4\n");
  EXPECT_EQ(Settle(), std::vector<Event>{want});

  Write(dir.Path() / "config.yaml~", "backup");
  EXPECT_EQ(Settle(), std::vector<Event>{want});

  ::chmod(config.c_str(), 0600);  // attributes alone
  Write(dir.Path() / "unrelated.txt", "x");
  EXPECT_TRUE(Settle().empty());
}

// A file held open and written, as the database keeps its files in the data folder, gives
// nothing until it is closed.
TEST_F(WatchTest, WritesCountWhenTheFileIsClosed) {
  const fs::path config = dir.Path() / "config.yaml";
  Write(config, "a: 1\n");
  w->AddConfig(config.string());
  w->Start(base::Context::Background());
  int fd = ::open(config.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::write(fd, "#\n", 2), 2);
  EXPECT_TRUE(Settle().empty());
  ::close(fd);
  EXPECT_EQ(Settle(), (std::vector<Event>{{TargetKind::kConfig, config.string()}}));
}

TEST_F(WatchTest, BurstsDebouncePerKey) {
  const fs::path a = dir.Path() / "a" / "mcp.json";
  const fs::path b = dir.Path() / "b" / "mcp.json";
  fs::create_directories(a.parent_path());
  fs::create_directories(b.parent_path());
  Write(a, "{}");
  Write(b, "{}");
  w->SetMCP({a.string(), b.string(), ""});
  w->Start(base::Context::Background());
  for (int i = 0; i < 10; ++i) Write(a, std::to_string(i));
  EXPECT_EQ(Settle(), (std::vector<Event>{{TargetKind::kMCP, a.string()}}));
  Write(a, "x");
  Write(b, "y");
  auto got = Settle();
  std::sort(got.begin(), got.end(), [](const Event& x, const Event& y) { return x.path < y.path; });
  EXPECT_EQ(got,
            (std::vector<Event>{{TargetKind::kMCP, a.string()}, {TargetKind::kMCP, b.string()}}));
}

TEST_F(WatchTest, CustomModelsAndPrompts) {
  const fs::path custom = dir.Path() / "custom";
  const fs::path prompts = dir.Path() / "prompts";
  fs::create_directories(custom);
  fs::create_directories(prompts);
  w->AddCustomModels(custom.string());
  w->AddPrompts({prompts.string()});
  w->Start(base::Context::Background());
  Write(custom / "api.json~", "x");
  Write(prompts / ".draft.md", "x");
  Write(prompts / "notes.txt", "x");
  EXPECT_TRUE(Settle().empty());
  Write(custom / "models.YML", "x");
  Write(prompts / "review.MD", "x");
  auto got = Settle();
  EXPECT_THAT(got, testing::UnorderedElementsAre(
                       Event{TargetKind::kCustomModel, (custom / "models.YML").string()},
                       Event{TargetKind::kPrompt, (prompts / "review.MD").string()}));
}

TEST_F(WatchTest, FolderThatAppearsLaterIsTakenUp) {
  const fs::path ws = dir.Path() / "ws" / ".oru" / "config.yaml";
  w->SetWorkspaceConfigs({ws.string()});
  w->Start(base::Context::Background());
  EXPECT_EQ(w->WatchedDirs(), std::vector<std::string>{dir.Path().string()});
  fs::create_directories(ws.parent_path());
  std::this_thread::sleep_for(100ms);
  Write(dir.Path() / "poke", "x");  // any notification re-tries the pending folders
  EXPECT_TRUE(Settle().empty());
  EXPECT_THAT(w->WatchedDirs(), testing::Contains(ws.parent_path().string()));
  Write(ws, "model: x\n");
  EXPECT_EQ(Settle(), (std::vector<Event>{{TargetKind::kWorkspaceConfig, ws.string()}}));
}

TEST_F(WatchTest, SkillRoots) {
  const fs::path root = dir.Path() / "skills";
  fs::create_directories(root / "alpha");
  Write(root / "alpha" / "SKILL.md", "---\nname: alpha\n---\n");
  fs::create_directories(root / "group" / "beta");
  fs::create_directories(root / "node_modules" / "x");
  w->SetSkills({root.string()});
  w->Start(base::Context::Background());
  EXPECT_THAT(w->WatchedDirs(), testing::IsSupersetOf({root.string(), (root / "alpha").string(),
                                                       (root / "group" / "beta").string()}));
  EXPECT_THAT(w->WatchedDirs(), testing::Not(testing::Contains((root / "node_modules").string())));
  const Event want{TargetKind::kSkill, root.string()};

  Write(root / "alpha" / "SKILL.md", "changed");
  EXPECT_EQ(Settle(), std::vector<Event>{want});
  fs::create_directories(root / "fresh");
  EXPECT_EQ(Settle(), std::vector<Event>{want});
  fs::remove_all(root / "alpha");
  EXPECT_EQ(Settle(), std::vector<Event>{want});
  EXPECT_THAT(w->WatchedDirs(), testing::Not(testing::Contains((root / "alpha").string())));
  fs::create_directories(root / "group" / "gamma");  // two levels down, no SKILL.md
  fs::create_directories(root / ".hidden");
  EXPECT_TRUE(Settle().empty());
}

TEST_F(WatchTest, StopIsFinal) {
  const fs::path config = dir.Path() / "config.yaml";
  Write(config, "a");
  w->AddConfig(config.string());
  w->RegisterHandler(TargetKind::kConfig, [this](const Event& e) {
    std::lock_guard lock(mu);
    events.push_back({e.kind, "replaced"});
  });
  w->Start(base::Context::Background());
  Write(config, "b");
  EXPECT_EQ(Settle(), (std::vector<Event>{{TargetKind::kConfig, "replaced"}}));
  w->Stop();
  w->Stop();
  w->Start(base::Context::Background());
  Write(config, "c");
  std::this_thread::sleep_for(100ms);
  clock.Advance(1s);
  EXPECT_TRUE(events.empty());
}

TEST(CloseInotifyTest, ClosesADescriptorThatHoldsWatches) {
  testkit::TempDir dir;
  int fd = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, dir.Path().c_str(), IN_CREATE), 0);
  CloseInotify(fd);
  EXPECT_TRUE(testkit::Eventually([fd] { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF; }));
}

}  // namespace
}  // namespace oru::platform::watch
