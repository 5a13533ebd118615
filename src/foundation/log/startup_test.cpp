#include "foundation/log/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "foundation/log/test_util.h"

namespace oru::foundation::log {
namespace {

namespace fs = std::filesystem;
using testing::BufferWriter;
using ::testing::HasSubstr;

class StartupTest : public testing::TempHome {};

TEST(ParseLevelTest, Names) {
  EXPECT_EQ(ParseLevel("debug"), Level::kDebug);
  EXPECT_EQ(ParseLevel("DEBUG"), Level::kDebug);
  EXPECT_EQ(ParseLevel("warn"), Level::kWarn);
  EXPECT_EQ(ParseLevel("error"), Level::kError);
  EXPECT_EQ(ParseLevel("info"), Level::kInfo);
  EXPECT_EQ(ParseLevel("warning"), Level::kInfo);
  EXPECT_EQ(ParseLevel(""), Level::kInfo);
}

TEST_F(StartupTest, ProcessLogFileNamesTheRunAndRepointsOruLog) {
  std::string logs = Path("home/.oru/logs");
  base::TimePoint start = base::Now();
  FileConfig first = ProcessLogFile(logs, start, 4242);
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(first.Path, ::testing::EndsWith("-4242.log"));
  EXPECT_TRUE(first.Enabled && first.RotateDaily && first.Compress);
  EXPECT_EQ(first.MaxSize, 104857600u);
  EXPECT_EQ(first.MaxBackups, 30);
  EXPECT_EQ(first.MaxAge, std::chrono::hours(24 * 30));

  FileConfig second = ProcessLogFile(logs, start, 4343);
  std::error_code ec;
  auto target = fs::read_symlink(logs + "/oru.log", ec);
  ASSERT_FALSE(ec);
  // Relative, inside the same folder, naming the newest file.
  EXPECT_EQ(target.string(), fs::path(second.Path).filename().string());
}

TEST_F(StartupTest, ConfiguredLogFileDefaults) {
  LogFileSettings s{.file_path = "logs/x.log"};
  FileConfig c = ConfiguredLogFile(s, "/work/space");
  EXPECT_EQ(c.Path, "/work/space/logs/x.log");
  EXPECT_TRUE(c.RotateDaily);
  EXPECT_TRUE(c.Compress);
  EXPECT_EQ(c.MaxSize, 104857600u);
  EXPECT_EQ(c.MaxBackups, 30);
  EXPECT_EQ(c.MaxAge, std::chrono::hours(24 * 30));

  LogFileSettings explicit_off{.file_path = "~/x.log",
                               .max_size = 10,
                               .rotate_daily = false,
                               .compress = false,
                               .max_backups = 0,
                               .max_age = std::chrono::hours(1)};
  c = ConfiguredLogFile(explicit_off, "/work/space");
  EXPECT_EQ(c.Path, Path("home/x.log"));
  EXPECT_FALSE(c.RotateDaily);
  EXPECT_FALSE(c.Compress);
  EXPECT_EQ(c.MaxSize, 10u);
  EXPECT_EQ(c.MaxBackups, 0);
  EXPECT_EQ(c.MaxAge, std::chrono::hours(1));
}

TEST_F(StartupTest, FallsBackToTemporaryFolderThenStandardError) {
  std::ofstream(Path("blocker")) << "x";
  auto warnings = std::make_shared<BufferWriter>();
  FileConfig bad = DefaultFileConfig(Path("blocker/logs/oru-1.log"));

  auto logger = NewLoggerWithFallback(Level::kInfo, "json", bad, nullptr, warnings);
  ASSERT_TRUE(logger.has_value());
  (*logger)->Info("lands in the fallback file");
  ASSERT_TRUE((*logger)->Close().has_value());
  EXPECT_TRUE(fs::exists(Path("tmp/oru-logs/oru-1.log")));
  EXPECT_EQ(warnings->Lines().size(), 1u);

  // No usable temporary folder either: standard error.
  ::setenv("TMPDIR", Path("blocker").c_str(), 1);
  warnings = std::make_shared<BufferWriter>();
  logger = NewLoggerWithFallback(Level::kInfo, "json", bad, nullptr, warnings);
  ASSERT_TRUE(logger.has_value());
  auto lines = warnings->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("logging to standard error"));

  // A wrong format fails every attempt.
  EXPECT_FALSE(NewLoggerWithFallback(Level::kInfo, "xml", bad, nullptr, warnings).has_value());
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Another user may have created oru-logs in the shared temporary folder before us.
TEST_F(StartupTest, FallbackNeverUsesAFolderSomeoneElseControls) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& attacker)> plant;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"link to another folder",
       [](const std::string& dir, const std::string& attacker) {
         ASSERT_EQ(::symlink(attacker.c_str(), dir.c_str()), 0);
       }},
      {"folder open to all",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       }},
      {"folder of another user",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       },
       true},
  };
  std::ofstream(Path("blocker")) << "x";
  FileConfig bad = DefaultFileConfig(Path("blocker/logs/oru-1.log"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
    std::string tmp = Path("tmp");
    fs::remove_all(tmp);
    fs::create_directories(tmp + "/attacker");
    ::chmod((tmp + "/attacker").c_str(), 0777);
    c.plant(tmp + "/oru-logs", tmp + "/attacker");

    auto warnings = std::make_shared<BufferWriter>();
    auto logger = NewLoggerWithFallback(Level::kInfo, "json", bad, nullptr, warnings);
    ASSERT_TRUE(logger.has_value());
    (*logger)->Info("private");
    ASSERT_TRUE((*logger)->Close().has_value());

    EXPECT_TRUE(fs::is_empty(tmp + "/attacker"));
    if (fs::is_directory(tmp + "/oru-logs") && !fs::is_symlink(tmp + "/oru-logs")) {
      EXPECT_TRUE(fs::is_empty(tmp + "/oru-logs"));
    }
    ASSERT_EQ(warnings->Lines().size(), 1u);
    std::vector<std::string> used;
    for (const auto& e : fs::directory_iterator(tmp)) {
      if (e.path().filename().string().starts_with("oru-logs-")) used.push_back(e.path());
    }
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(ModeOf(used[0]), 0700u);
    EXPECT_TRUE(fs::exists(used[0] + "/oru-1.log"));
    EXPECT_THAT(warnings->Lines()[0], HasSubstr(used[0]));
  }
}

// A private folder of ours is reused; a link planted at the file's name is not followed.
TEST_F(StartupTest, FallbackReusesOwnFolderAndRefusesLinkedFile) {
  std::string dir = Path("tmp/oru-logs");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::ofstream(Path("victim")) << "keep";
  ASSERT_EQ(::symlink(Path("victim").c_str(), (dir + "/oru-1.log").c_str()), 0);
  std::ofstream(Path("blocker")) << "x";

  auto warnings = std::make_shared<BufferWriter>();
  auto logger = NewLoggerWithFallback(
      Level::kInfo, "json", DefaultFileConfig(Path("blocker/oru-1.log")), nullptr, warnings);
  ASSERT_TRUE(logger.has_value());
  (*logger)->Info("not for the victim");
  ASSERT_TRUE((*logger)->Close().has_value());
  std::ifstream in(Path("victim"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep");
  auto lines = warnings->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(dir + "/oru-1.log"));
  EXPECT_THAT(lines[1], HasSubstr("logging to standard error"));
}

}  // namespace
}  // namespace oru::foundation::log
