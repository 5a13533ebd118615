#include "foundation/config/trust.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "testkit/env_restore.h"
#include "testkit/temp_dir.h"

namespace oru::foundation::config {
namespace {

namespace fs = std::filesystem;

// A private HOME and per-user configuration folder for each test.
class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("oru-trust-");
    root_ = fs::canonical(dir_->Path()).string();
    home_ = root_ + "/home";
    fs::create_directories(home_);
    env_.Set("HOME", home_);
    env_.Set("XDG_CONFIG_HOME", root_ + "/xdg");
    env_.Unset("ORU_HOME");
  }
  void TearDown() override {
    env_.Restore();
    dir_.reset();
  }

  std::string Project(const std::string& rel) {
    std::string dir = home_ + "/" + rel;
    fs::create_directories(dir + "/.oru");
    std::ofstream(dir + "/.oru/config.yaml") << "tui:\n  theme: dark\n";
    return dir;
  }
  std::string Folder(const std::string& rel) {
    std::string dir = home_ + "/" + rel;
    fs::create_directories(dir);
    return dir;
  }
  std::string TrustFile() const { return root_ + "/xdg/oru/trust.json"; }
  void Decide(const std::string& path, bool trusted) {
    auto r = SetProjectTrust(path, trusted);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  static std::pair<bool, bool> Read(const std::string& path) {
    auto d = ProjectTrustDecision(path);
    return {d.trusted, d.decided};
  }

  std::string root_, home_;
  std::optional<testkit::TempDir> dir_;
  testkit::EnvRestore env_;
};

constexpr std::pair<bool, bool> kUndecided{false, false};
constexpr std::pair<bool, bool> kTrusted{true, true};
constexpr std::pair<bool, bool> kUntrusted{false, true};

TEST_F(TrustTest, DecisionsAreRecordedPerProject) {
  std::string p = Project("work/app");
  EXPECT_EQ(Read(p), kUndecided);
  EXPECT_FALSE(fs::exists(TrustFile()));

  Decide(p, true);
  EXPECT_EQ(Read(p), kTrusted);
  struct stat st {};
  ASSERT_EQ(::stat(TrustFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ + "/xdg/oru").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Decide(p, false);
  EXPECT_EQ(Read(p), kUntrusted);
}

TEST_F(TrustTest, EverySpellingOfAProjectSharesOneEntry) {
  std::string p = Project("work/app");
  std::string sub = Folder("work/app/src/deep");
  fs::create_directory_symlink(p, home_ + "/alias");
  Decide(sub, true);  // a folder inside the project decides for the project
  for (const std::string& spelling :
       {p, p + "/", p + "/./src/..", sub, home_ + "/alias", home_ + "/alias/src"}) {
    EXPECT_EQ(Read(spelling), kTrusted) << spelling;
  }
}

TEST_F(TrustTest, NeighboursAndNestedProjectsAreNotCovered) {
  std::string trusted = Project("work/app");
  std::string sibling = Folder("work/application");  // shares the text prefix
  std::string nested = Project("work/app/vendor/other");
  std::string plain = Folder("plain");
  std::string plain_child = Folder("plain/child");
  Decide(trusted, true);
  Decide(plain, true);
  EXPECT_EQ(Read(sibling), kUndecided);
  EXPECT_EQ(Read(nested), kUndecided);
  // A folder without project file is its own project; its children are not covered.
  EXPECT_EQ(Read(plain), kTrusted);
  EXPECT_EQ(Read(plain_child), kUndecided);
}

TEST_F(TrustTest, ARepointedLinkDoesNotKeepTrust) {
  std::string first = Project("first");
  std::string second = Project("second");
  std::string link = home_ + "/current";
  fs::create_directory_symlink(first, link);
  Decide(link, true);
  EXPECT_EQ(Read(first), kTrusted);
  fs::remove(link);
  fs::create_directory_symlink(second, link);
  EXPECT_EQ(Read(link), kUndecided);
}

TEST_F(TrustTest, DamagedOrEmptyTrustFiles) {
  std::string p = Project("app");
  fs::create_directories(root_ + "/xdg/oru");
  std::ofstream(TrustFile()) << "{not json";
  EXPECT_EQ(Read(p), kUndecided);
  auto r = SetProjectTrust(p, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("parse project trust file: ")) << r.error().Message();
  std::ifstream in(TrustFile());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");

  std::ofstream(TrustFile()) << R"({"projects": null})";
  EXPECT_EQ(Read(p), kUndecided);
  Decide(p, true);
  std::ifstream again(TrustFile());
  std::string text(std::istreambuf_iterator<char>(again), {});
  EXPECT_EQ(text, "{\n  \"projects\": {\n    \"" + p + "\": true\n  }\n}\n");
}

TEST_F(TrustTest, WithoutAConfigurationFolderNothingIsDecided) {
  std::string p = Project("app");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  auto r = SetProjectTrust(p, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("resolve user config directory: "));
  EXPECT_EQ(Read(p), kUndecided);
}

}  // namespace
}  // namespace oru::foundation::config
