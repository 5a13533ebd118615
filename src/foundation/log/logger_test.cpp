#include "foundation/log/logger.h"

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "foundation/log/test_util.h"
#include "foundation/log/trace.h"

namespace oru::foundation::log {
namespace {

using testing::BufferWriter;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

struct Built {
  std::shared_ptr<BufferWriter> out = std::make_shared<BufferWriter>();
  std::shared_ptr<Logger> logger;
};

Built Build(Level level, std::string_view format = "json",
            std::shared_ptr<const Redactor> redactor = nullptr) {
  Built b;
  auto l = NewLogger(level, format, b.out, nullptr, std::move(redactor));
  EXPECT_TRUE(l.has_value()) << l.error().Message();
  b.logger = *l;
  return b;
}

std::vector<Json> JsonLines(const BufferWriter& w) {
  std::vector<Json> out;
  for (const auto& line : w.Lines()) out.push_back(Json::parse(line));
  return out;
}

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Open descriptors of this process that point at path.
int OpenCount(const std::string& path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == path) ++n;
  }
  return n;
}

class LoggerTest : public testing::TempHome {};

TEST_F(LoggerTest, RefusesUnknownFormatsAndReleasesTheFile) {
  struct Case {
    std::string format;
    bool ok;
  };
  for (const Case& c : {Case{"json", true}, Case{"text", true}, Case{"", true}, Case{"JSON", false},
                        Case{"Text", false}, Case{"logfmt", false}}) {
    SCOPED_TRACE(c.format);
    FileConfig file = {.Enabled = true, .Path = Path("logs/a.log")};
    auto l = NewLogger(Level::kInfo, c.format, nullptr, &file, nullptr);
    ASSERT_EQ(l.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(l.error().Message(),
                "unsupported log format \"" + c.format + "\", must be 'json' or 'text'");
      EXPECT_EQ(OpenCount(file.Path), 0);
    } else {
      EXPECT_EQ(OpenCount(file.Path), 1);
      EXPECT_TRUE((*l)->Close().has_value());
      EXPECT_EQ(OpenCount(file.Path), 0);
    }
  }
}

TEST_F(LoggerTest, FileSettingsErrors) {
  FileConfig empty = {.Enabled = true};
  auto l = NewLogger(Level::kInfo, "json", nullptr, &empty, nullptr);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Message(), "file logging enabled but path is empty");

  // A regular file where the log folder should be.
  std::FILE* f = std::fopen(Path("blocker").c_str(), "w");
  std::fclose(f);
  FileConfig blocked = {.Enabled = true, .Path = Path("blocker/logs/a.log")};
  l = NewLogger(Level::kInfo, "json", nullptr, &blocked, nullptr);
  ASSERT_FALSE(l.has_value());
  EXPECT_THAT(l.error().Message(),
              HasSubstr("create rotating file writer: failed to create log directory \"" +
                        Path("blocker/logs") + "\""));

  // A disabled file setting means standard error, not an error.
  FileConfig off = {.Enabled = false};
  EXPECT_TRUE(NewLogger(Level::kInfo, "json", nullptr, &off, nullptr).has_value());
}

TEST_F(LoggerTest, JsonRecordShape) {
  auto b = Build(Level::kInfo);
  BaseLogger l = b.logger->With(Component("agent"), Int("n", 1));
  auto ctx = ContextWithTrace(base::Context::Background(),
                              TraceInfo{.SessionID = standard::SessionID("ses_1")});
  l.InfoContext(ctx, "hello \"world\"", String("k", "v"),
                Group("req", String("id", "r1"), Float64("ratio", 0.5)),
                Duration("took", std::chrono::milliseconds(1500)));
  auto lines = JsonLines(*b.out);
  ASSERT_EQ(lines.size(), 1u);
  const Json& j = lines[0];
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"time", "level", "msg", "component", "n", "k", "req",
                                               "took", "session_id"}));
  EXPECT_TRUE(RE2::FullMatch(j["time"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))"))
      << j["time"];
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["msg"], "hello \"world\"");
  EXPECT_EQ(j["component"], "agent");
  EXPECT_EQ(j["req"], Json::parse(R"({"id":"r1","ratio":0.5})"));
  EXPECT_EQ(j["took"], 1500000000);
  EXPECT_EQ(j["session_id"], "ses_1");
}

TEST_F(LoggerTest, GroupsNestAndEmptyOnesVanish) {
  auto b = Build(Level::kInfo);
  BaseLogger l = b.logger->With(String("a", "1")).WithGroup("g").With(String("b", "2"));
  l.Info("one", String("c", "3"));
  l.WithGroup("h").Info("two");  // no attributes: no "h" object
  l.Info("three", Group("empty"));
  auto lines = JsonLines(*b.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["a"], "1");
  EXPECT_EQ(lines[0]["g"], Json::parse(R"({"b":"2","c":"3"})"));
  EXPECT_EQ(lines[1]["g"], Json::parse(R"({"b":"2"})"));
  EXPECT_EQ(lines[2]["g"], Json::parse(R"({"b":"2"})"));
}

TEST_F(LoggerTest, TextRecordShape) {
  auto b = Build(Level::kInfo, "text");
  b.logger->WithGroup("req").Info("a b", String("path", "/x y"), Int("n", 3),
                                  Group("sub", Bool("ok", true)), String("plain", "v"));
  auto lines = b.out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(time=\S+ level=INFO msg="a b" req\.path="/x y" req\.n=3 )"
                                       R"(req\.sub\.ok=true req\.plain=v)"))
      << lines[0];
}

TEST_F(LoggerTest, LevelAttributeNeverHidesTheRecordLevel) {
  for (std::string format : {"json", "text"}) {
    SCOPED_TRACE(format);
    auto b = Build(Level::kInfo, format);
    b.logger->Info("configured", String("level", "debug"), Group("g", String("level", "x")));
    std::string line = b.out->Lines().at(0);
    if (format == "json") {
      Json j = Json::parse(line);
      EXPECT_EQ(j["level"], "INFO");
      EXPECT_EQ(j["level_value"], "debug");
      EXPECT_EQ(j["g"], Json::parse(R"({"level_value":"x"})"));
    } else {
      EXPECT_THAT(line, HasSubstr(" level=INFO "));
      EXPECT_THAT(line, HasSubstr(" level_value=debug g.level_value=x"));
    }
  }
}

TEST_F(LoggerTest, LevelGatesMainAndAttachedSinks) {
  auto b = Build(Level::kWarn);
  auto attached = std::make_shared<BufferWriter>();
  auto debug_level = std::make_shared<LevelVar>(Level::kDebug);
  b.logger->AttachHandler(NewJSONHandler(attached, {.level = debug_level}));

  b.logger->Info("hidden");
  b.logger->Debug("hidden");
  b.logger->Warn("shown");
  EXPECT_EQ(b.out->Lines().size(), 1u);
  EXPECT_EQ(attached->Lines().size(), 1u);
  EXPECT_FALSE(b.logger->Enabled(base::Context::Background(), Level::kInfo));

  b.logger->SetLevel(Level::kDebug);
  EXPECT_EQ(b.logger->Level(), Level::kDebug);
  b.logger->Debug("now shown");
  EXPECT_EQ(b.out->Lines().size(), 2u);
  EXPECT_EQ(attached->Lines().size(), 2u);
  EXPECT_THAT(b.out->Lines().back(), HasSubstr("\"level\":\"DEBUG\""));
}

TEST_F(LoggerTest, SinkAttachedLaterReachesOnlyRootAndLaterDerivedLoggers) {
  auto b = Build(Level::kInfo);
  BaseLogger before = b.logger->With(Component("early"));
  auto attached = std::make_shared<BufferWriter>();
  b.logger->AttachHandler(NewJSONHandler(attached, {}));
  BaseLogger after = b.logger->With(Component("late"));

  before.Info("from early");
  b.logger->Info("from root");
  after.Info("from late");
  auto got = attached->Lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[0], HasSubstr("from root"));
  EXPECT_THAT(got[1], HasSubstr("\"component\":\"late\""));
  EXPECT_EQ(b.out->Lines().size(), 3u);
}

TEST_F(LoggerTest, AttachedSinksSeeRedactedRecords) {
  auto redactor = std::make_shared<MemoryRedactor>();
  redactor->RegisterSecret("sk-live-123456");
  auto b = Build(Level::kInfo, "json", redactor);
  auto attached = std::make_shared<BufferWriter>();
  b.logger->AttachHandler(NewJSONHandler(attached, {}));
  b.logger->Info("key sk-live-123456 used", String("api_key", "x"));
  for (const auto* w : {b.out.get(), attached.get()}) {
    std::string line = w->Text();
    EXPECT_THAT(line, ::testing::Not(HasSubstr("sk-live")));
    EXPECT_THAT(line, HasSubstr("key [REDACTED] used"));
    EXPECT_THAT(line, HasSubstr("\"api_key\":\"[REDACTED]\""));
  }
}

TEST_F(LoggerTest, LoggerWithoutRedactorStillRemovesCredentialPatterns) {
  auto b = Build(Level::kInfo);
  b.logger->Info("calling with Authorization: Bearer abc.def",
                 String("url", "https://x/?token=t1&a=b"));
  std::string line = b.out->Text();
  EXPECT_THAT(line, ::testing::Not(HasSubstr("abc.def")));
  EXPECT_THAT(line, HasSubstr("token=[REDACTED]&a=b"));
}

class FailingHandler : public Handler {
 public:
  explicit FailingHandler(std::string msg) : msg_(std::move(msg)) {}
  bool Enabled(const base::Context&, Level) const override { return true; }
  base::Result<void> Handle(const base::Context&, Record) override {
    return base::Error::New(msg_);
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) override { return shared_from_this(); }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return shared_from_this(); }

 private:
  std::string msg_;
};

TEST(FanoutHandlerTest, JoinsErrorsOfAllSinks) {
  auto ok = std::make_shared<BufferWriter>();
  auto fan =
      NewFanoutHandler(std::make_shared<FailingHandler>("disk full"), NewJSONHandler(ok, {}));
  fan->Add(std::make_shared<FailingHandler>("collector down"));
  Record r{.time = base::Now(), .level = Level::kInfo, .message = "m"};
  auto res = fan->Handle(base::Context::Background(), r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "disk full\ncollector down");
  EXPECT_EQ(ok->Lines().size(), 1u);
}

TEST(FanoutHandlerTest, EnabledWhenAnySinkIs) {
  auto warn = std::make_shared<LevelVar>(Level::kWarn);
  auto debug = std::make_shared<LevelVar>(Level::kDebug);
  auto w = std::make_shared<BufferWriter>();
  auto fan = NewFanoutHandler(NewJSONHandler(w, {.level = warn}));
  auto ctx = base::Context::Background();
  EXPECT_FALSE(fan->Enabled(ctx, Level::kInfo));
  fan->Add(NewJSONHandler(w, {.level = debug}));
  EXPECT_TRUE(fan->Enabled(ctx, Level::kInfo));
  EXPECT_EQ(fan->WithAttrs({}), fan);
  EXPECT_EQ(fan->WithGroup(""), fan);
}

TEST_F(LoggerTest, CloseRunsOnce) {
  FileConfig file = {.Enabled = true, .Path = Path("logs/c.log")};
  auto l = NewLogger(Level::kInfo, "json", nullptr, &file, nullptr);
  ASSERT_TRUE(l.has_value());
  (*l)->Info("before close");
  EXPECT_TRUE((*l)->Close().has_value());
  EXPECT_TRUE((*l)->Close().has_value());
  (*l)->Info("after close is lost, not fatal");
  std::string content;
  std::FILE* f = std::fopen(file.Path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  content.assign(buf, n);
  EXPECT_THAT(content, HasSubstr("before close"));
  EXPECT_THAT(content, ::testing::Not(HasSubstr("after close")));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process may end right after an error: the record, and those before it, are in the file
// when the call returns, also from a derived logger.
TEST_F(LoggerTest, ErrorRecordsAreInTheFileWhenTheCallReturns) {
  FileConfig file = {.Enabled = true, .Path = Path("logs/e.log")};
  auto l = NewLogger(Level::kInfo, "json", nullptr, &file, nullptr);
  ASSERT_TRUE(l.has_value());
  BaseLogger derived = (*l)->With(Component("agent"));
  for (int i = 0; i < 3; ++i) {
    (*l)->Info("routine", Int64("n", i));
    derived.Error("failed", Int64("n", i));
    std::string content = ReadAll(file.Path);
    EXPECT_THAT(content, HasSubstr(fmt::format(R"("msg":"routine","n":{})", i)));
    EXPECT_THAT(content, HasSubstr(fmt::format(R"("msg":"failed","component":"agent","n":{})", i)));
  }
  EXPECT_TRUE((*l)->Close().has_value());
}

TEST(JsonHandlerTest, ValueEncodings) {
  auto w = std::make_shared<BufferWriter>();
  BaseLogger l(NewJSONHandler(w, {}));
  l.Info("v", Float64("small", 1e-7), Float64("big", 1e21), Float64("plain", 3),
         Uint64("u", 18446744073709551615ull), Any("list", StringList{"a", "b"}),
         Any("map", StringMap{{"k", "v"}}), Err(base::Error::New("boom")),
         String("ctl", "a\nb\x01"), String("bad", std::string("\xff")));
  std::string line = w->Lines().at(0);
  EXPECT_THAT(line, HasSubstr(R"("small":1e-7,"big":1e+21,"plain":3,)"));
  EXPECT_THAT(line, HasSubstr(R"("u":18446744073709551615,)"));
  EXPECT_THAT(line, HasSubstr(R"("list":["a","b"],"map":{"k":"v"},"error":"boom",)"));
  EXPECT_THAT(line, HasSubstr(R"("ctl":"a\nb\u0001","bad":"\ufffd")"));
}

}  // namespace
}  // namespace oru::foundation::log
