#include "foundation/observability/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "foundation/observability/test_util.h"

namespace oru::foundation::observability {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = nlohmann::json;

class RuntimeTest : public testing::CleanEnv {
 protected:
  Runtime MustNew(bool enabled, std::string_view endpoint = "",
                  std::string_view version = "1.2.3") {
    auto rt = New(base::Context::Background(), enabled, endpoint, "", version);
    EXPECT_TRUE(rt.has_value()) << rt.error().Message();
    return rt ? *rt : Runtime();
  }
  void Close(const Runtime& rt) {
    auto r = rt.Close(base::Context::Background());
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  }
};

// The attribute of a given key in an OTLP attribute list, as its JSON value object.
Json AttrOf(const Json& attrs, std::string_view key) {
  for (const auto& a : attrs) {
    if (a["key"] == key) return a["value"];
  }
  return nullptr;
}

std::vector<std::string> Keys(const Json& attrs) {
  std::vector<std::string> out;
  for (const auto& a : attrs) out.push_back(a["key"]);
  return out;
}

// All metrics of an export request, by name.
std::map<std::string, Json> MetricsByName(const Json& doc) {
  std::map<std::string, Json> out;
  for (const auto& rm : doc["resourceMetrics"]) {
    for (const auto& sm : rm["scopeMetrics"]) {
      for (const auto& m : sm["metrics"]) out[m["name"]] = m;
    }
  }
  return out;
}

TEST_F(RuntimeTest, SignalSwitches) {
  struct Case {
    std::string name;
    bool enabled;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> signals;  // empty: no runtime
  };
  const Case cases[] = {
      {"disabled sdk wins", true, {{"OTEL_SDK_DISABLED", " TRUE "}}, {}},
      {"config alone", true, {}, {"traces", "metrics"}},
      {"logs endpoint alone",
       false,
       {{"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "http://127.0.0.1:1/v1/logs"}},
       {"logs"}},
      {"traces exporter none", true, {{"OTEL_TRACES_EXPORTER", "none"}}, {"metrics"}},
      {"general endpoint",
       false,
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1"}},
       {"traces", "metrics", "logs"}},
      {"general endpoint hides signal ones",
       false,
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1"}, {"OTEL_LOGS_EXPORTER", "console"}},
       {"traces", "metrics"}},
      {"nothing", false, {}, {}},
      {"blank endpoint", false, {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "  "}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.env) Set(k, v);
    Runtime rt = MustNew(c.enabled);
    EXPECT_EQ(static_cast<bool>(rt), !c.signals.empty());
    EXPECT_EQ(rt.Signals(), c.signals);
    EXPECT_EQ(rt.SlogHandler() != nullptr,
              std::find(c.signals.begin(), c.signals.end(), "logs") != c.signals.end());
    Close(rt);
    for (const auto& [k, v] : c.env) ::unsetenv(k.c_str());
  }
}

TEST(SignalEndpointTest, Table) {
  struct Case {
    std::string endpoint;
    std::string traces;
    std::string metrics;
  };
  const Case cases[] = {
      {"http://c:4318", "http://c:4318/v1/traces", "http://c:4318/v1/metrics"},
      {"http://c:4318/", "http://c:4318/v1/traces", "http://c:4318/v1/metrics"},
      {"https://c/otel", "https://c/otel", "https://c/otel"},
      {"http://c/base/v1/traces", "http://c/base/v1/traces", "http://c/base/v1/metrics"},
      {"http://c/v1/logs?x=1", "http://c/v1/traces?x=1", "http://c/v1/metrics?x=1"},
      {"c:4318", "c:4318", "c:4318"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signalEndpoint(c.endpoint, "/v1/traces"), c.traces) << c.endpoint;
    EXPECT_EQ(signalEndpoint(c.endpoint, "/v1/metrics"), c.metrics) << c.endpoint;
  }
}

TEST_F(RuntimeTest, AbsentRuntimeDoesNothing) {
  Runtime rt;
  auto ctx = base::Context::Background();
  auto [ctx2, span] = rt.Start(ctx, "oru.turn");
  EXPECT_FALSE(span->IsRecording());
  span->End();
  rt.Turn(ctx);
  rt.ToolError(ctx, "shell");
  rt.RecordUsage(ctx, 1, 2, 3, 4);
  rt.RecordDuration(ctx, "turn", std::chrono::milliseconds(5));
  EXPECT_THAT(rt.Signals(), IsEmpty());
  EXPECT_EQ(rt.SlogHandler(), nullptr);
  EXPECT_TRUE(rt.Close(ctx).has_value());
}

TEST(GenAIAttrsTest, OnlyWhatIsSet) {
  EXPECT_EQ(GenAIAttrs("", "", ""),
            (std::vector<KeyValue>{StringAttr("gen_ai.operation.name", "chat")}));
  EXPECT_EQ(GenAIAttrs("openai", "openai/gpt-x", "ses_1"),
            (std::vector<KeyValue>{StringAttr("gen_ai.operation.name", "chat"),
                                   StringAttr("gen_ai.provider.name", "openai"),
                                   StringAttr("gen_ai.request.model", "openai/gpt-x"),
                                   StringAttr("gen_ai.conversation.id", "ses_1")}));
}

TEST_F(RuntimeTest, ExportsTracesMetricsAndLogsToTheCollector) {
  testing::FakeCollector collector;
  Set("OTEL_EXPORTER_OTLP_ENDPOINT", collector.URL());
  Set("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test,service.name=ignored");
  Runtime rt = MustNew(false);
  ASSERT_TRUE(rt);
  ASSERT_EQ(rt.Signals(), (std::vector<std::string>{"traces", "metrics", "logs"}));

  auto redactor = std::make_shared<log::MemoryRedactor>();
  redactor->RegisterSecret("sk-export-secret");
  auto out = std::make_shared<testing::LineWriter>();
  auto logger = log::NewLogger(log::Level::kInfo, "json", out, nullptr, redactor);
  ASSERT_TRUE(logger.has_value());
  (*logger)->AttachHandler(rt.SlogHandler());

  auto ctx = base::Context::Background();
  auto [turn_ctx, turn] = rt.Start(ctx, "oru.turn", GenAIAttrs("openai", "openai/gpt-x", "ses_1"));
  auto [call_ctx, call] = rt.Start(turn_ctx, "oru.model.call");
  rt.RecordUsage(call_ctx, 120, 30, 0, 5);
  (*logger)->InfoContext(call_ctx, "model call with sk-export-secret", log::Int("n", 3));
  (*logger)->Debug("below the level");
  call->End();
  turn->End();
  rt.Turn(ctx);
  rt.Turn(ctx);
  rt.ToolError(ctx, "shell");
  rt.CostUSD(ctx, "openai", "gpt-x", 0.25);
  rt.CostUSD(ctx, "openai", "gpt-x", 0);
  Close(rt);

  // Traces: the child points at its parent; usage lands on the span in the context.
  auto traces = collector.On("/v1/traces");
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].headers.Get("Content-Type"), "application/json");
  Json tdoc = traces[0].Json();
  const Json& resource = tdoc["resourceSpans"][0]["resource"]["attributes"];
  EXPECT_EQ(AttrOf(resource, "service.name"), Json({{"stringValue", "oru"}}));
  EXPECT_EQ(AttrOf(resource, "service.version"), Json({{"stringValue", "1.2.3"}}));
  EXPECT_EQ(AttrOf(resource, "deployment.environment"), Json({{"stringValue", "test"}}));
  EXPECT_EQ(AttrOf(resource, "process.pid"), Json({{"intValue", std::to_string(::getpid())}}));
  for (const auto& key : Keys(resource)) {
    EXPECT_THAT(key, Not(HasSubstr("command"))) << "the command line can hold a prompt";
  }
  const Json& scope_spans = tdoc["resourceSpans"][0]["scopeSpans"][0];
  EXPECT_EQ(scope_spans["scope"]["name"], "oru");
  std::map<std::string, Json> spans;
  for (const auto& s : scope_spans["spans"]) spans[s["name"]] = s;
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans["oru.model.call"]["parentSpanId"], spans["oru.turn"]["spanId"]);
  EXPECT_EQ(spans["oru.model.call"]["traceId"], spans["oru.turn"]["traceId"]);
  EXPECT_FALSE(spans["oru.turn"].contains("parentSpanId"));
  EXPECT_EQ(AttrOf(spans["oru.model.call"]["attributes"], "gen_ai.usage.input_tokens"),
            Json({{"intValue", "120"}}));
  EXPECT_EQ(AttrOf(spans["oru.model.call"]["attributes"], "gen_ai.usage.output_tokens"),
            Json({{"intValue", "30"}}));
  EXPECT_EQ(Keys(spans["oru.turn"]["attributes"]),
            (std::vector<std::string>{"gen_ai.operation.name", "gen_ai.provider.name",
                                      "gen_ai.request.model", "gen_ai.conversation.id"}));

  // Metrics: counters with their descriptions and attributes.
  auto metrics = collector.On("/v1/metrics");
  ASSERT_EQ(metrics.size(), 1u);
  auto by_name = MetricsByName(metrics[0].Json());
  EXPECT_EQ(by_name["oru.turns"]["description"], "Turns started");
  EXPECT_EQ(by_name["oru.turns"]["sum"]["dataPoints"][0]["asInt"], "2");
  EXPECT_EQ(by_name["oru.turns"]["sum"]["isMonotonic"], true);
  EXPECT_EQ(by_name["oru.tool.errors"]["sum"]["dataPoints"][0]["attributes"],
            Json::parse(R"([{"key":"tool.name","value":{"stringValue":"shell"}}])"));
  EXPECT_EQ(by_name["oru.cost.usd"]["sum"]["dataPoints"].size(), 1u);
  EXPECT_EQ(by_name["oru.cost.usd"]["sum"]["dataPoints"][0]["asDouble"], 0.25);
  std::map<std::string, std::string> tokens;
  for (const auto& p : by_name["oru.tokens"]["sum"]["dataPoints"]) {
    tokens[p["attributes"][0]["value"]["stringValue"]] = p["asInt"];
  }
  EXPECT_EQ(tokens, (std::map<std::string, std::string>{
                        {"input", "120"}, {"output", "30"}, {"cache_write", "5"}}));
  EXPECT_FALSE(by_name.contains("oru.cycles"));  // nothing recorded, nothing sent

  // Logs: what passed the level and the redaction, tied to the span it was logged in.
  auto logs = collector.On("/v1/logs");
  ASSERT_EQ(logs.size(), 1u);
  Json ldoc = logs[0].Json();
  const Json& scope_logs = ldoc["resourceLogs"][0]["scopeLogs"][0];
  EXPECT_EQ(scope_logs["scope"], Json({{"name", "oru"}, {"version", "1.2.3"}}));
  ASSERT_EQ(scope_logs["logRecords"].size(), 1u);
  const Json& rec = scope_logs["logRecords"][0];
  EXPECT_EQ(rec["body"], Json({{"stringValue", "model call with [REDACTED]"}}));
  EXPECT_EQ(rec["severityNumber"], 9);
  EXPECT_EQ(rec["severityText"], "INFO");
  EXPECT_EQ(rec["spanId"], spans["oru.model.call"]["spanId"]);
  EXPECT_EQ(AttrOf(rec["attributes"], "n"), Json({{"intValue", "3"}}));
}

TEST_F(RuntimeTest, DurationsInMilliseconds) {
  testing::FakeCollector collector;
  Set("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", collector.URL() + "/v1/metrics");
  Runtime rt = MustNew(false);
  ASSERT_EQ(rt.Signals(), std::vector<std::string>{"metrics"});
  auto ctx = base::Context::Background();
  std::vector<KeyValue> attrs{StringAttr("tool.name", "read")};
  rt.RecordDuration(ctx, "tool.call", std::chrono::microseconds(1500), attrs);
  rt.RecordDuration(ctx, "tool.call", std::chrono::nanoseconds(999), attrs);
  rt.RecordDuration(ctx, "tool.call", std::chrono::nanoseconds(0), attrs);
  rt.RecordDuration(ctx, "tool.call", std::chrono::nanoseconds(-1), attrs);
  EXPECT_EQ(attrs.size(), 1u);  // the caller's list is left alone
  rt.RecordUsage(ctx, 0, 0, 0, 0);
  Close(rt);
  EXPECT_THAT(collector.On("/v1/traces"), IsEmpty());
  auto metrics = collector.On("/v1/metrics");
  ASSERT_EQ(metrics.size(), 1u);
  auto by_name = MetricsByName(metrics[0].Json());
  EXPECT_FALSE(by_name.contains("oru.tokens"));
  const Json& h = by_name["oru.operation.duration_ms"]["histogram"]["dataPoints"][0];
  EXPECT_EQ(h["count"], "3");
  EXPECT_EQ(h["sum"], 1.5);
  EXPECT_EQ(h["min"], 0.0);
  EXPECT_EQ(h["max"], 1.5);
  EXPECT_EQ(h["attributes"],
            Json::parse(R"([{"key":"operation","value":{"stringValue":"tool.call"}},
                                              {"key":"tool.name","value":{"stringValue":"read"}}])"));
  EXPECT_EQ(h["explicitBounds"].size(), 15u);
  EXPECT_EQ(h["bucketCounts"][0], "2");  // 0 and 0 (999 ns) fall in (-inf, 0]
  EXPECT_EQ(h["bucketCounts"][1], "1");  // 1.5 in (0, 5]
}

TEST_F(RuntimeTest, ConfiguredEndpointWinsOverEnvironmentForTracesAndMetrics) {
  testing::FakeCollector collector;
  Set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://127.0.0.1:1/v1/traces");
  Runtime rt = MustNew(true, collector.URL() + "/custom/v1/traces");
  auto [ctx, span] = rt.Start(base::Context::Background(), "oru.cycle");
  span->End();
  rt.Cycle(ctx);
  Close(rt);
  EXPECT_EQ(collector.On("/custom/v1/traces").size(), 1u);
  EXPECT_EQ(collector.On("/custom/v1/metrics").size(), 1u);
}

TEST_F(RuntimeTest, HeadersAndCompressionFromEnvironment) {
  testing::FakeCollector collector;
  Set("OTEL_EXPORTER_OTLP_ENDPOINT", collector.URL());
  Set("OTEL_EXPORTER_OTLP_HEADERS", "x-team=a%20b, authorization=Bearer%20t0k,broken");
  Set("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "x-team=traces");
  Set("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip");
  Set("OTEL_METRICS_EXPORTER", "none");
  Set("OTEL_LOGS_EXPORTER", "none");
  Runtime rt = MustNew(false);
  auto [ctx, span] = rt.Start(base::Context::Background(), "oru.tool.call");
  span->End();
  Close(rt);
  auto traces = collector.On("/v1/traces");
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].headers.Get("x-team"), "traces");
  EXPECT_EQ(traces[0].headers.Get("authorization"), "Bearer t0k");
  EXPECT_EQ(traces[0].headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(traces[0].Json()["resourceSpans"][0]["scopeSpans"][0]["spans"][0]["name"],
            "oru.tool.call");
}

TEST_F(RuntimeTest, BuildErrors) {
  Set("OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://collector");
  auto rt = New(base::Context::Background(), true, "", "", "");
  ASSERT_FALSE(rt.has_value());
  EXPECT_THAT(rt.error().Message(), ::testing::StartsWith("create OTLP trace exporter: "));

  ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  Set("OTEL_RESOURCE_ATTRIBUTES", "novalue");
  rt = New(base::Context::Background(), true, "", "", "");
  ASSERT_FALSE(rt.has_value());
  EXPECT_THAT(rt.error().Message(), ::testing::StartsWith("detect OTel resource: "));
}

TEST_F(RuntimeTest, ServiceNameChoice) {
  Set("OTEL_SERVICE_NAME", "from-env");
  auto r = buildResource("", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Get("service.name"), "from-env");
  EXPECT_FALSE(r->Has("service.version"));
  r = buildResource("  given ", "2.0");
  EXPECT_EQ(r->Get("service.name"), "given");
  EXPECT_EQ(r->Get("service.version"), "2.0");
  ::unsetenv("OTEL_SERVICE_NAME");
  r = buildResource("", "");
  EXPECT_EQ(r->Get("service.name"), "oru");
}

TEST_F(RuntimeTest, FailingCollectorNeverReachesTheCaller) {
  testing::FakeCollector collector;
  collector.SetStatus(503);
  Set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", collector.URL() + "/v1/traces");
  Runtime rt = MustNew(false);
  auto [ctx, span] = rt.Start(base::Context::Background(), "oru.turn");
  span->End();
  EXPECT_TRUE(rt.Close(base::Context::Background()).has_value());
  EXPECT_EQ(collector.On("/v1/traces").size(), 1u);
}

}  // namespace
}  // namespace oru::foundation::observability
