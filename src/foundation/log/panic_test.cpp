#include "foundation/log/panic.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "foundation/log/test_util.h"

namespace oru::foundation::log {
namespace {

namespace fs = std::filesystem;
using testing::BufferWriter;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;

class PanicTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    internal::ResetPanicCounters();
    redactor_ = std::make_shared<MemoryRedactor>();
    auto l = NewLogger(Level::kInfo, "json", out_, nullptr, redactor_);
    ASSERT_TRUE(l.has_value());
    logger_ = *l;
  }

  std::vector<Json> Records() const {
    std::vector<Json> out;
    for (const auto& line : out_->Lines()) out.push_back(Json::parse(line));
    return out;
  }
  std::string CrashDir() const { return Path("home/.oru/crashes"); }
  std::vector<std::string> CrashFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(CrashDir(), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void Panic(std::string component, std::string what = "index out of range") {
    RunRecovered(*logger_, component, [&] { throw std::out_of_range(what); });
  }

  std::shared_ptr<BufferWriter> out_ = std::make_shared<BufferWriter>();
  std::shared_ptr<MemoryRedactor> redactor_;
  std::shared_ptr<Logger> logger_;
};

TEST_F(PanicTest, ReportIsLoggedAndWritten) {
  std::thread t([&] { Panic("agent.turn"); });
  t.join();
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  const Json& r = records[0];
  EXPECT_EQ(r["level"], "ERROR");
  EXPECT_EQ(r["msg"], "recovered panic in detached thread");
  EXPECT_EQ(r["component"], "agent.turn");
  EXPECT_EQ(r["panic.value"], "index out of range");
  EXPECT_EQ(r["panic.type"], "std::out_of_range");
  EXPECT_EQ(r["panic.count"], 1);
  EXPECT_FALSE(r["panic.stack"].get<std::string>().empty());

  auto files = CrashFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(r["crash.file"], CrashDir() + "/" + files[0]);
  std::string name_stamp;
  ASSERT_TRUE(
      RE2::FullMatch(files[0], R"(crash-(\d{8}-\d{6}\.\d{3})-agent\.turn-1\.log)", &name_stamp))
      << files[0];

  std::string content = Read(CrashDir() + "/" + files[0]);
  std::string y, mo, d, h, mi, s, ms;
  ASSERT_TRUE(RE2::PartialMatch(
      content, R"(^timestamp: (\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?Z\n)", &y,
      &mo, &d, &h, &mi, &s, &ms))
      << content;
  ms.resize(3, '0');
  EXPECT_EQ(name_stamp, y + mo + d + "-" + h + mi + s + "." + ms);
  EXPECT_THAT(content, HasSubstr("\npid: " + std::to_string(::getpid()) +
                                 "\ncomponent: agent.turn\npanic: index out of range\n"
                                 "panic_type: std::out_of_range\n\n#0 "));
  struct stat st {};
  ASSERT_EQ(::stat((CrashDir() + "/" + files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PanicTest, AtMostThreeFilesButEveryPanicLogged) {
  for (int i = 0; i < 4; ++i) Panic("worker");
  auto records = Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3]["panic.count"], 4);
  EXPECT_FALSE(records[3].contains("crash.file"));
  EXPECT_EQ(CrashFiles().size(), 3u);
}

TEST_F(PanicTest, ComponentNamesInFileNames) {
  struct Case {
    std::string component;
    std::string logged;
    std::string in_name;
  };
  std::string long_name(100, 'a');
  const Case cases[] = {
      {"rpc/stdin reader", "rpc/stdin reader", "rpc-stdin-reader"},
      {"", "unknown", "unknown"},
      {long_name, long_name, std::string(64, 'a')},
      {"h\xc3\xa9llo", "h\xc3\xa9llo", "h-llo"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component);
    internal::ResetPanicCounters();
    fs::remove_all(CrashDir());
    Panic(c.component);
    ++n;
    auto records = Records();
    ASSERT_EQ(records.size(), static_cast<size_t>(n));
    EXPECT_EQ(records.back()["component"], c.logged);
    auto files = CrashFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_THAT(files[0], ::testing::EndsWith("-" + c.in_name + "-1.log"));
    EXPECT_THAT(Read(CrashDir() + "/" + files[0]), HasSubstr("\ncomponent: " + c.logged + "\n"));
  }
}

TEST_F(PanicTest, UnwritableCrashFolderIsReportedAndRetried) {
  fs::create_directories(Path("home/.oru"));
  std::ofstream(CrashDir()) << "a file where the folder belongs";
  Panic("first");
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0]["crash.file"].get<std::string>(), StartsWith("unavailable: "));

  fs::remove(CrashDir());
  for (int i = 0; i < 3; ++i) Panic("later");
  // The failed attempt gave its slot back: three files still fit.
  EXPECT_EQ(CrashFiles().size(), 3u);
}

TEST_F(PanicTest, CrashFileIsRedacted) {
  redactor_->RegisterSecret("sk-live-999999");
  Panic("oauth-refresh", "refresh failed for sk-live-999999 with Bearer abc123");
  auto files = CrashFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string content = Read(CrashDir() + "/" + files[0]);
  EXPECT_THAT(content, Not(HasSubstr("sk-live")));
  EXPECT_THAT(content, Not(HasSubstr("abc123")));
  EXPECT_THAT(content, HasSubstr("panic: refresh failed for [REDACTED] with Bearer [REDACTED]"));
  EXPECT_THAT(out_->Text(), Not(HasSubstr("sk-live")));
}

struct Odd {
  int code;
};

TEST_F(PanicTest, ValuesOfOtherTypes) {
  RunRecovered(*logger_, "a", [] { throw Odd{7}; });
  RunRecovered(*logger_, "b", [] { throw std::string("plain text"); });
  RunRecovered(*logger_, "c", [] {});  // no exception: nothing reported
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(records[0]["panic.type"].get<std::string>(), HasSubstr("Odd"));
  EXPECT_EQ(records[1]["panic.value"], "plain text");
}

TEST_F(PanicTest, EmptyLoggerUsesTheDefault) {
  BaseLogger saved = Default();
  SetDefault(*logger_);
  RunRecovered(BaseLogger(), "via-default", [] { throw std::runtime_error("x"); });
  SetDefault(saved);
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["component"], "via-default");
}

}  // namespace
}  // namespace oru::foundation::log
