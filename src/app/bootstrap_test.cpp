// Start-up and shut-down of the whole App in an isolated home folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "app/app.h"
#include "testkit/env_guard.h"
#include "testkit/temp_dir.h"

namespace oru::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    workspace_ = env_->Home() / "project";
    fs::create_directories(workspace_);
  }
  void TearDown() override { env_.reset(); }

  BootstrapOptions Options() {
    BootstrapOptions o;
    o.Workspace = workspace_.string();
    return o;
  }

  std::optional<testkit::EnvGuard> env_;
  fs::path workspace_;
};

TEST_F(BootstrapTest, BuildsAndClosesOnce) {
  auto app = Bootstrap(base::Context::Background(), Options());
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  App& a = **app;
  EXPECT_EQ(a.WorkspaceDir, fs::canonical(workspace_).string());
  EXPECT_EQ(a.OruHome, env_->OruHome().string());
  EXPECT_TRUE(fs::exists(env_->OruHome() / "oru.db"));
  EXPECT_TRUE(a.Runtime);
  ASSERT_FALSE(a.PrivateTemp.empty());
  EXPECT_THAT(fs::path(a.PrivateTemp).filename().string(), HasSubstr("oru-sandbox-"));
  EXPECT_TRUE(fs::is_directory(a.PrivateTemp));
  EXPECT_TRUE(a.Close().has_value());
  EXPECT_FALSE(fs::exists(a.PrivateTemp));
  EXPECT_TRUE(a.Close().has_value());
}

}  // namespace
}  // namespace oru::app
