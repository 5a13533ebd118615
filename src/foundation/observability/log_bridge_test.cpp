#include "foundation/observability/log_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/log/base_logger.h"

namespace oru::foundation::observability {
namespace {

class Capture : public LogExporter {
 public:
  base::Result<void> ExportLogs(const base::Context&, std::vector<LogRecordData> records) override {
    std::lock_guard lk(mu_);
    for (auto& r : records) records_.push_back(std::move(r));
    return base::Ok();
  }
  std::vector<LogRecordData> Records() {
    std::lock_guard lk(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<LogRecordData> records_;
};

struct Bridge {
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  std::shared_ptr<LoggerProvider> provider =
      std::make_shared<LoggerProvider>(Resource{}, capture, BatchOptions{});
  std::shared_ptr<otelLogHandler> handler =
      std::make_shared<otelLogHandler>(provider->GetLogger("oru", "9.9"));

  std::vector<LogRecordData> Flush() {
    EXPECT_TRUE(provider->ForceFlush(base::Context::Background()).has_value());
    return capture->Records();
  }
};

TEST(LogBridgeTest, SeverityOfLevels) {
  struct Case {
    int level;
    int number;
    std::string text;
  };
  const Case cases[] = {{-4, 5, "DEBUG"}, {-6, 5, "DEBUG-2"}, {0, 9, "INFO"},     {2, 9, "INFO+2"},
                        {4, 13, "WARN"},  {8, 17, "ERROR"},   {12, 17, "ERROR+4"}};
  for (const auto& c : cases) {
    EXPECT_EQ(SeverityNumber(static_cast<log::Level>(c.level)), c.number) << c.level;
    EXPECT_EQ(SeverityText(static_cast<log::Level>(c.level)), c.text) << c.level;
  }
}

TEST(LogBridgeTest, RecordFields) {
  Bridge b;
  base::TimePoint t = base::Now() - std::chrono::seconds(3);
  ASSERT_TRUE(
      b.handler
          ->Handle(base::Context::Background(),
                   log::Record{.time = t, .level = static_cast<log::Level>(2), .message = "hello"})
          .has_value());
  auto records = b.Flush();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].timestamp, t);
  EXPECT_GT(records[0].observed, t);
  EXPECT_EQ(records[0].severity_number, 9);
  EXPECT_EQ(records[0].severity_text, "INFO+2");
  EXPECT_EQ(records[0].body, "hello");
  EXPECT_EQ(records[0].scope.name, "oru");
  EXPECT_EQ(records[0].scope.version, "9.9");
  EXPECT_FALSE(records[0].span.IsValid());
}

TEST(LogBridgeTest, GroupsPrefixEveryAttribute) {
  Bridge b;
  log::BaseLogger logger(b.handler);
  logger.With(log::Int("a", 1))
      .WithGroup("g")
      .Info("m", log::Group("req", log::String("id", "r1")), log::Group("", log::String("id", "x")),
            log::Group("outer", log::Group("", log::Bool("deep", true))));
  auto records = b.Flush();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].attrs,
            (std::vector<KeyValue>{Int64Attr("g.a", 1), StringAttr("g.req.id", "r1"),
                                   StringAttr("g.id", "x"), BoolAttr("g.outer.deep", true)}));
  EXPECT_EQ(b.handler->WithGroup(""), b.handler);
  EXPECT_EQ(b.handler->WithAttrs({}), b.handler);
}

class Named : public log::Stringer {
 public:
  std::string String() const override { return "named"; }
};

TEST(LogBridgeTest, ValueConversions) {
  struct Case {
    log::Value in;
    AttrValue out;
  };
  const Case cases[] = {
      {log::Value::Uint64(18446744073709551615ull), AttrValue(int64_t{-1})},
      {log::Value::Duration(std::chrono::seconds(90)), AttrValue(std::string("1m30s"))},
      {log::Value::Duration(std::chrono::microseconds(1500)), AttrValue(std::string("1.5ms"))},
      {log::Value::Float64(0.5), AttrValue(0.5)},
      {log::Value::Bool(true), AttrValue(true)},
      {log::Value(), AttrValue(std::string())},
      {log::Value::Strings({"a", "b"}), AttrValue(std::vector<std::string>{"a", "b"})},
      {log::Value::Error(base::Error::New("boom")), AttrValue(std::string("boom"))},
      {log::ValueOf(Named{}), AttrValue(std::string("named"))},
      {log::Value::Map(log::StringMap{{"k", "v"}}), AttrValue(std::string("map[k:v]"))},
  };
  for (const auto& c : cases) EXPECT_EQ(logValue(c.in), c.out) << log::ValueText(c.in);
  // Times keep their nanoseconds and name their zone.
  std::string t = std::get<std::string>(logValue(log::Value::Time(
      base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(500)))));
  EXPECT_TRUE(t.find(".0000005") != std::string::npos) << t;
  EXPECT_TRUE(t.back() == 'Z' || t[t.size() - 3] == ':') << t;
}

TEST(LogBridgeTest, TiedToTheActiveSpan) {
  Bridge b;
  SpanContext sc;
  sc.trace_id[0] = 1;
  sc.span_id[0] = 2;
  sc.sampled = true;
  auto ctx = ContextWithRemoteSpanContext(base::Context::Background(), sc);
  ASSERT_TRUE(b.handler->Handle(ctx, log::Record{.time = base::Now(), .message = "m"}).has_value());
  auto records = b.Flush();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].span.TraceIDHex(), sc.TraceIDHex());
  EXPECT_EQ(records[0].span.SpanIDHex(), sc.SpanIDHex());
}

}  // namespace
}  // namespace oru::foundation::observability
