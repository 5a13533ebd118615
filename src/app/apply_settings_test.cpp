// Settings applied through the control-plane facade over a whole App, where config.yaml is shared
// with another process or cannot be written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "app/controlplane_port.h"
#include "app/internal/test_app.h"
#include "foundation/config/load.h"
#include "store/credentials/test_support.h"
#include "testkit/rerun.h"
#include "ui/controlplane/facade.h"

namespace oru::app {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kSeed =
    "# written by hand\n"
    "tui:\n"
    "  show_reasoning: false\n"
    "zizuveve:\n"
    "  # where the classifier runs\n"
    "  base_url: http://seed.example\n"
    "  model: seed\n";

class ApplySettingsTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    oru_home_ = env_->OruHome();
  }
  fs::path Config() { return oru_home_ / "config.yaml"; }
  // before_port runs once the App has started.
  void StartFacade(const std::function<void()>& before_port = [] {}) {
    Start();
    before_port();
    port_ = NewControlPlaneApp(*app_);
    facade_.emplace(port_.get());
  }
  void TearDown() override {
    facade_.reset();
    port_.reset();
    AppTest::TearDown();
  }

  fs::path oru_home_;
  std::unique_ptr<ui::controlplane::App> port_;
  std::optional<ui::controlplane::Facade> facade_;
};

constexpr const char* kSharedHome = "ORU_TEST_SHARED_HOME";
constexpr const char* kSharedOruHome = "ORU_TEST_SHARED_ORU_HOME";
constexpr const char* kWriter = "ORU_TEST_SETTINGS_WRITER";
constexpr int kRounds = 40;

// One writer sets the classifier's model, the other its base URL, in the same section.
std::string WriterValue(std::string_view writer, int round) {
  return writer == "model" ? fmt::format("model-{}", round)
                           : fmt::format("http://url-{}.example", round);
}

ui::tui::SettingsPatch WriterPatch(std::string_view writer, int round) {
  ui::tui::SettingsPatch p;
  (writer == "model" ? p.zizuveve_model : p.zizuveve_base_url) = WriterValue(writer, round);
  return p;
}

std::string WrittenValue(const config::AppConfig& c, std::string_view writer) {
  return writer == "model" ? c.zizuveve.model : c.zizuveve.base_url;
}

TEST_F(ApplySettingsTest, TwoProcessesWritingAtOnceKeepBothChangesAndTheComments) {
  if (testkit::InRerun()) {
    oru_home_ = std::getenv(kSharedOruHome);
    env_->Set("HOME", std::getenv(kSharedHome));
    env_->Set("ORU_HOME", oru_home_.string());
    workspace_ = fs::path(std::getenv(kSharedHome)) / "project";
    StartFacade();
    const std::string writer = std::getenv(kWriter);
    const auto ctx = base::Context::Background();
    for (int i = 1; i <= kRounds; ++i) {
      auto s = facade_->ApplySettings(ctx, WriterPatch(writer, i));
      ASSERT_TRUE(s) << s.error().Message();
      // Only this process writes this key: the other's writes must not take it back.
      auto cfg = config::LoadConfigFile(Config().string());
      ASSERT_TRUE(cfg) << cfg.error().Message();
      ASSERT_EQ(WrittenValue(*cfg, writer), WriterValue(writer, i)) << "round " << i;
    }
    return;
  }
  std::ofstream(Config()) << kSeed;
  auto run = [&](const char* writer) {
    return std::async(std::launch::async, [&, writer] {
      testkit::RerunSpec spec;
      spec.set = {{kSharedHome, env_->Home().string()},
                  {kSharedOruHome, env_->OruHome().string()},
                  {kWriter, writer}};
      return testkit::RerunCurrentTest(spec);
    });
  };
  auto model = run("model"), url = run("url");
  for (auto* f : {&model, &url}) {
    auto r = f->get();
    EXPECT_TRUE(r.passed) << r.output;
  }
  const std::string yaml = ReadFile(Config());
  EXPECT_NE(yaml.find("# written by hand"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("# where the classifier runs"), std::string::npos) << yaml;
  auto cfg = config::LoadConfigFile(Config().string());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->zizuveve.model, WriterValue("model", kRounds));
  EXPECT_EQ(cfg->zizuveve.base_url, WriterValue("url", kRounds));
}

TEST_F(ApplySettingsTest, AChangeThatCannotBeWrittenChangesNothing) {
  std::ofstream(Config()) << kSeed;
  auto keyring = std::make_shared<store::credentials::testing::MapKeyring>();
  ASSERT_TRUE(keyring->Set("oru", "zizuveve", "zk-old"));  // from an earlier run
  StartFacade([&] {
    namespace creds = store::credentials;
    app_->Credentials = std::make_shared<creds::AggregateResolver>(
        creds::EnvResolver{}, creds::KeyringResolver(keyring), creds::NewCommandResolver(),
        creds::FileResolver{});
  });
  const auto ctx = base::Context::Background();
  const fs::path lock = Config().string() + ".lock";
  struct Case {
    std::string name;
    std::function<void()> block, unblock;
    std::string want;  // the error, or its beginning when it ends in ": "
  };
  // Tests also run as root, whom file and folder modes do not stop. The writer refuses a
  // read-only config.yaml by its mode, root or not. A folder that takes no new file stops a
  // user at the lock file; a folder standing at the lock file's name stops root there too.
  const std::vector<Case> cases = {
      {"read-only config.yaml", [&] { fs::permissions(Config(), fs::perms::owner_read); },
       [&] { fs::permissions(Config(), fs::perms::owner_read | fs::perms::owner_write); },
       fmt::format("refusing to write {}: it is read-only (mode 0400). Change the permissions "
                   "first if the change is intended.",
                   Config().string())},
      {"no lock file in the folder",
       [&] {
         fs::remove(lock);
         fs::create_directory(lock);
       },
       [&] { fs::remove(lock); }, "lock project config: "},
  };
  ui::tui::SettingsPatch p;
  p.show_reasoning = true;
  p.zizuveve_model = "changed";
  p.zizuveve_api_key = "zk-new";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.block();
    auto s = facade_->ApplySettings(ctx, p);
    c.unblock();
    ASSERT_FALSE(s);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(s.error().Message().starts_with(c.want)) << s.error().Message();
    } else {
      EXPECT_EQ(s.error().Message(), c.want);
    }
    EXPECT_EQ(ReadFile(Config()), kSeed);
    EXPECT_EQ(keyring->Stored("oru", "zizuveve"), "zk-old");
    const auto running = app_->ConfigSnapshot();
    EXPECT_FALSE(running.tui.show_reasoning);
    EXPECT_EQ(running.zizuveve.model, "seed");
    auto shown = facade_->Snapshot(ctx);
    ASSERT_TRUE(shown) << shown.error().Message();
    EXPECT_FALSE(shown->show_reasoning);
    EXPECT_EQ(shown->zizuveve_model, "seed");
  }
  // Once it can be written, the same change goes through.
  auto s = facade_->ApplySettings(ctx, p);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->show_reasoning);
  EXPECT_EQ(app_->ConfigSnapshot().zizuveve.model, "changed");
  EXPECT_EQ(keyring->Stored("oru", "zizuveve"), "zk-new");
}

}  // namespace
}  // namespace oru::app
