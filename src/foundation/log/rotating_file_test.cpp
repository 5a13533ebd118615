#include "foundation/log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "foundation/log/test_util.h"
#include "testkit/env_restore.h"

namespace oru::foundation::log {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;

base::TimePoint At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

class RotatingFileTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    Save("TZ");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    dir_ = Path("logs");
  }
  void TearDown() override {
    TempHome::TearDown();
    ::tzset();
  }

  std::unique_ptr<RotatingFileWriter> Open(FileConfig cfg, base::Clock* clock) {
    cfg.Enabled = true;
    if (cfg.Path.empty()) cfg.Path = dir_ + "/app.log";
    auto w = NewRotatingFileWriterWithClock(&cfg, clock);
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    return w ? std::move(*w) : nullptr;
  }

  // Names in the log folder other than the live file, sorted.
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name != "app.log") out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static uintmax_t Size(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
  }

  static unsigned Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }

  static std::string Gunzip(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    gzclose(gz);
    return out;
  }

  std::string dir_;
};

TEST_F(RotatingFileTest, SettingsAreChecked) {
  auto w = NewRotatingFileWriterWithClock(nullptr, nullptr);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "file config is nil");
  FileConfig empty;
  w = NewRotatingFileWriterWithClock(&empty, nullptr);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "log file path cannot be empty");
}

TEST_F(RotatingFileTest, CreatesPrivateFolderAndFile) {
  base::ManualClock clock(At("2025-03-14T10:00:00Z"));
  auto w = Open({.Path = Path("deep/er/logs/app.log")}, &clock);
  ASSERT_TRUE(w);
  EXPECT_EQ(Mode(Path("deep/er/logs")), 0700u);
  EXPECT_EQ(Mode(Path("deep/er")), 0700u);
  EXPECT_EQ(Mode(Path("deep/er/logs/app.log")), 0600u);
}

TEST_F(RotatingFileTest, SizeBoundaryRotatesAndCompresses) {
  base::ManualClock clock(At("2025-03-14T10:00:00Z"));
  auto w = Open({.MaxSize = 10, .Compress = true}, &clock);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("12345").has_value());
  EXPECT_TRUE(Backups().empty());
  // Brings the file to exactly the limit: due, so the backup is compressed and the count
  // restarts from the fresh file.
  ASSERT_TRUE(w->Write("67890").has_value());
  w->WaitCleaned();
  auto backups = Backups();
  ASSERT_THAT(backups, ElementsAre(EndsWith(".log.gz")));
  EXPECT_EQ(Gunzip(dir_ + "/" + backups[0]), "1234567890");
  EXPECT_EQ(Mode(dir_ + "/" + backups[0]), 0600u);
  EXPECT_EQ(Size(dir_ + "/app.log"), 0u);
  ASSERT_TRUE(w->Write("abc").has_value());
  EXPECT_EQ(Backups().size(), 1u);
}

TEST_F(RotatingFileTest, ExistingFileIsAppendedAndCounts) {
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/app.log", std::ios::binary) << std::string(95, 'x');
  base::ManualClock clock(At("2025-03-14T10:00:00Z"));
  auto w = Open({.MaxSize = 100}, &clock);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("12345").has_value());
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(Size(dir_ + "/" + backups[0]), 100u);
}

TEST_F(RotatingFileTest, NothingIsDueWithoutLimits) {
  base::ManualClock clock(At("2025-03-14T23:59:00Z"));
  auto w = Open({.RotateDaily = false, .MaxSize = 0}, &clock);
  ASSERT_TRUE(w);
  std::string chunk(4096, 'x');
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(w->Write(chunk).has_value());
    clock.Advance(std::chrono::hours(1));
  }
  EXPECT_TRUE(Backups().empty());
  EXPECT_EQ(Size(dir_ + "/app.log"), 64u * 4096);
}

TEST_F(RotatingFileTest, DailyRotationAfterMidnight) {
  base::ManualClock clock(At("2025-03-14T23:59:59Z"));
  auto w = Open({.RotateDaily = true, .Compress = true}, &clock);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("day one\n").has_value());
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(w->Write("day two\n").has_value());
  w->WaitCleaned();
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(Gunzip(dir_ + "/" + backups[0]), "day one\n");
  // The next boundary is the following midnight: nothing more today.
  clock.Advance(std::chrono::hours(23));
  ASSERT_TRUE(w->Write("still day two\n").has_value());
  EXPECT_EQ(Backups().size(), 1u);
  clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(w->Write("day three\n").has_value());
  w->WaitCleaned();
  EXPECT_EQ(Backups().size(), 2u);
}

// Compression runs beside the writes: a backup whose reading blocks (a FIFO stands in for a
// slow disk) holds up no write.
TEST_F(RotatingFileTest, WritesDoNotWaitForCompression) {
  fs::create_directories(dir_);
  std::string slow = dir_ + "/app-2020-01-01T00-00-00.000.log";
  ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
  base::ManualClock clock(At("2025-03-14T10:00:00Z"));
  auto w =
      Open({.MaxSize = 4, .Compress = true, .MaxAge = std::chrono::hours(24 * 365 * 50)}, &clock);
  ASSERT_TRUE(w);
  auto writes = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) {
      if (!w->Write("1234").has_value()) return false;
    }
    return true;
  });
  bool returned = writes.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Let the compression go on: a writer at the other end of the FIFO, closed at once.
  int fd = ::open(slow.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(returned) << "a write waited for the compression of a backup";
  EXPECT_TRUE(writes.get());
  w->WaitCleaned();
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_FALSE(fs::exists(slow));
  EXPECT_THAT(Backups(), ::testing::Each(EndsWith(".log.gz")));
}

TEST(NextDailyBoundaryTest, EndOfLocalDayPlusOneMillisecond) {
  testkit::EnvRestore env;
  struct Case {
    std::string tz;
    std::string now;
    std::string want;
  };
  const Case cases[] = {
      {"UTC", "2025-03-14T10:00:00Z", "2025-03-15T00:00:00.000999999Z"},
      {"UTC", "2025-03-14T00:00:00Z", "2025-03-15T00:00:00.000999999Z"},
      {"Asia/Tokyo", "2025-03-14T20:00:00Z", "2025-03-15T15:00:00.000999999Z"},
  };
  for (const auto& c : cases) {
    env.Set("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(base::FormatRFC3339Nano(NextDailyBoundary(At(c.now)), 0), c.want) << c.tz << c.now;
  }
  env.Restore();
  ::tzset();
}

TEST_F(RotatingFileTest, BackupCountDefaults) {
  struct Case {
    bool compress;
    int max_backups;
    size_t kept;
  };
  for (const Case& c : {Case{false, 0, 20}, Case{true, 0, 25}, Case{false, 3, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.compress << " " << c.max_backups);
    fs::remove_all(dir_);
    base::ManualClock clock(At("2025-03-14T10:00:00Z"));
    auto w = Open({.Compress = c.compress, .MaxBackups = c.max_backups}, &clock);
    ASSERT_TRUE(w);
    for (int i = 0; i < 25; ++i) {
      ASSERT_TRUE(w->Write(fmt::format("record {}\n", i)).has_value());
      ASSERT_TRUE(w->Rotate().has_value());
      clock.Advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(Backups().size(), c.kept);
    ASSERT_TRUE(w->Close().has_value());
  }
}

TEST_F(RotatingFileTest, BackupAgeIsWholeHoursAtLeastOne) {
  struct Case {
    base::Duration max_age;
    base::Duration backup_age;
    bool kept;
  };
  using std::chrono::minutes;
  const Case cases[] = {
      {minutes(90), minutes(70), false},               // 90 minutes keep for 1 hour
      {minutes(30), minutes(45), true},                // 30 minutes keep for 1 hour too
      {minutes(0), std::chrono::hours(24 * 6), true},  // default: 7 days
      {minutes(0), std::chrono::hours(24 * 8), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_age.count() << " " << c.backup_age.count());
    fs::remove_all(dir_);
    base::ManualClock clock(At("2025-03-14T10:00:00Z"));
    auto w = Open({.MaxAge = c.max_age}, &clock);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write("old\n").has_value());
    ASSERT_TRUE(w->Rotate().has_value());
    clock.Advance(c.backup_age);
    ASSERT_TRUE(w->Clean().has_value());
    EXPECT_EQ(Backups().size(), c.kept ? 1u : 0u);
  }
}

TEST_F(RotatingFileTest, ClosedWriterRefusesWork) {
  base::ManualClock clock(At("2025-03-14T10:00:00Z"));
  auto w = Open({}, &clock);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_TRUE(w->Close().has_value());
  EXPECT_TRUE(w->Sync().has_value());
  auto write = w->Write("x");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().Message(), "rotating file writer is closed");
  for (auto r : {w->Rotate(), w->Clean()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "rotating file writer is closed");
  }
}

}  // namespace
}  // namespace oru::foundation::log
