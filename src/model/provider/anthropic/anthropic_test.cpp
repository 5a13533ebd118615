#include "model/provider/anthropic/anthropic.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/log/base_logger.h"
#include "foundation/log/handler.h"
#include "foundation/standard/structured_error.h"
#include "testkit/env_guard.h"
#include "testkit/fake_anthropic.h"
#include "testkit/model_stream.h"

namespace oru::model::provider::anthropic {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::MessagesReply;

using Outcome = testkit::StreamOutcome;

Outcome Drain(standard::ModelStream& s) { return testkit::DrainStream(s); }

standard::ModelRequest Request(std::string model = "claude-sonnet-4-5") {
  standard::ModelRequest r;
  r.request_id = standard::RequestID("req-9");
  r.cycle_id = standard::CycleID("cyc-2");
  r.model.ref = {standard::ProviderID("anthropic"), standard::ModelID(std::move(model))};
  r.model.protocol_id = standard::ProtocolID("anthropic-messages");
  r.model.capabilities.reasoning = true;
  standard::ModelCostRates rates;
  rates.input_cost_per_million_tokens = 3;
  rates.output_cost_per_million_tokens = 15;
  r.model.cost_rates = rates;
  standard::Message user;
  user.role = standard::kRoleUser;
  user.content = {standard::NewTextContent("hello")};
  r.messages = {user};
  return r;
}

// Keeps the warnings of the default logger for one test.
class CapturedLog : public foundation::log::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_ += data;
    return data.size();
  }
  size_t Count(std::string_view needle) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1))
      ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class AnthropicProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
                          "ANTHROPIC_CUSTOM_HEADERS"}) {
      env_.Unset(v);
    }
    auto f = testkit::FakeAnthropic::Start();
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
  }

  std::unique_ptr<Provider> Direct(std::string key = "sk-ant", bool bearer = false,
                                   std::map<std::string, std::string> headers = {},
                                   std::string id = "anthropic", base::Duration idle = 30s) {
    return NewProvider(std::move(id), "", std::move(key), fake_->BaseURL() + "/v1/", bearer,
                       std::move(headers), std::nullopt, idle);
  }

  Outcome Call(Provider& p, const standard::ModelRequest& r) {
    auto s = p.Stream(base::Context::Background(), r);
    if (!s) return Outcome{{}, s.error()};
    return Drain(**s);
  }

  testkit::EnvGuard env_;
  std::unique_ptr<testkit::FakeAnthropic> fake_;
};

TEST_F(AnthropicProviderTest, StreamsThinkingTextAndParallelTools) {
  fake_->RequireKey("sk-ant");
  fake_->Reply(MessagesReply()
                   .Start(20, 5, 7)
                   .Ping()
                   .Thinking({"Let me ", "look."}, "sig-1")
                   .Text({"Hel", "lo"})
                   .ToolUse("toolu_a", "ls", {"{\"dir\":", "\".\"}"})
                   .ToolUse("toolu_b", "cat", {"{\"path\":\"x\"}"})
                   .Delta("tool_use", 42)
                   .Stop());
  auto p = Direct();
  Outcome o = Call(*p, Request());
  ASSERT_FALSE(o.error) << o.error->Message();
  EXPECT_EQ(o.Types(), (std::vector<std::string>{"reasoning_delta", "reasoning_delta", "text_delta",
                                                 "text_delta", "tool_call_start", "tool_call_delta",
                                                 "tool_call_delta", "tool_call_start",
                                                 "tool_call_delta", "usage", "complete"}));
  for (const auto& e : o.events) {
    EXPECT_EQ(e.request_id.String(), "req-9");
    EXPECT_EQ(e.cycle_id.String(), "cyc-2");
  }
  EXPECT_EQ(o.events[4].data.tool_call, (standard::ToolCallEvent{"toolu_a", "ls", "", 2}));
  EXPECT_EQ(o.events[6].data.tool_call, (standard::ToolCallEvent{"toolu_a", "ls", "\".\"}", 2}));
  EXPECT_EQ(o.events[8].data.tool_call->index, 3) << "each call keeps its block index";

  const auto& usage = *o.events[9].data.usage;
  EXPECT_EQ(usage.input_tokens, 20);
  EXPECT_EQ(usage.cache_read, 5);
  EXPECT_EQ(usage.cache_write, 7);
  EXPECT_EQ(usage.output_tokens, 42);
  EXPECT_EQ(usage.cost_source, "rates");

  const auto* msg = o.Message();
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->id.String(), "msg_req-9");
  EXPECT_EQ(msg->role, standard::kRoleAssistant);
  EXPECT_EQ(msg->stop_reason, standard::kStopReasonToolUse);
  EXPECT_EQ(o.events.back().data.stop_reason, standard::kStopReasonToolUse);
  ASSERT_EQ(msg->content.size(), 4u);
  EXPECT_EQ(msg->content[0].reasoning->summary, "Let me look.");
  EXPECT_EQ(Json::parse(msg->content[0].reasoning->opaque_state.Bytes()),
            (Json{{"provider", "anthropic"}, {"signature", "sig-1"}}));
  EXPECT_EQ(msg->content[1].text->text, "Hello");
  EXPECT_EQ(msg->content[2].tool_call->arguments.Bytes(), R"({"dir":"."})");
  EXPECT_EQ(msg->content[2].tool_call->index, 2);
  EXPECT_EQ(msg->content[3].tool_call->id, "toolu_b");
  ASSERT_TRUE(msg->usage.has_value());

  auto reqs = fake_->MessagesRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/messages") << "a base URL ending in /v1/ is not doubled";
  EXPECT_EQ(reqs[0].headers.Get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  Json body = Json::parse(reqs[0].body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["model"], "claude-sonnet-4-5");
}

TEST_F(AnthropicProviderTest, ThinkingAndSignatureMakeTheReasoningPart) {
  struct Case {
    const char* name;
    MessagesReply reply;
    std::optional<std::string> summary;  // none: no reasoning part
    bool opaque;
  } cases[] = {
      {"signed", MessagesReply().Thinking({"t"}, "s").Text({"x"}), "t", true},
      {"unsigned", MessagesReply().Thinking({"t"}, "").Text({"x"}), "t", false},
      {"signature only",
       MessagesReply()
           .Event(
               "content_block_delta",
               R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})")
           .Text({"x"}),
       "", true},
      {"nothing", MessagesReply().Thinking({}, "").Text({"x"}), std::nullopt, false},
  };
  for (auto& c : cases) {
    auto f = testkit::FakeAnthropic::Start();
    ASSERT_TRUE(f.has_value());
    (*f)->Reply(c.reply.Delta("end_turn", 1).Stop());
    auto p = NewProvider("", "", "k", (*f)->BaseURL(), false, {}, std::nullopt, 30s);
    Outcome o = Call(*p, Request());
    const auto* msg = o.Message();
    ASSERT_NE(msg, nullptr) << c.name;
    const standard::Content& first = msg->content.front();
    if (!c.summary) {
      EXPECT_EQ(first.type, standard::kContentText) << c.name;
      continue;
    }
    ASSERT_TRUE(first.reasoning.has_value()) << c.name;
    EXPECT_EQ(first.reasoning->summary, *c.summary) << c.name;
    EXPECT_EQ(!first.reasoning->opaque_state.Empty(), c.opaque) << c.name;
  }
}

// The service checks every thinking block against its own signature and wants redacted blocks
// back as they came, in their order.
TEST_F(AnthropicProviderTest, ThinkingBlocksAreKeptApartAndReplayed) {
  fake_->Reply(MessagesReply()
                   .Start(5)
                   .Thinking({"first ", "thought"}, "sig-a")
                   .RedactedThinking("enc-1")
                   .Thinking({"second"}, "sig-b")
                   .ToolUse("toolu_1", "ls", {"{}"})
                   .Delta("tool_use", 3)
                   .Stop());
  fake_->Reply(MessagesReply().Start(5).Text({"done"}).Delta("end_turn", 1).Stop());
  auto p = Direct();
  standard::ModelRequest r = Request();
  Outcome first = Call(*p, r);
  ASSERT_FALSE(first.error) << first.error->Message();
  const auto* msg = first.Message();
  ASSERT_NE(msg, nullptr);
  ASSERT_EQ(msg->content.size(), 4u);
  EXPECT_EQ(msg->content[0].reasoning->summary, "first thought");
  EXPECT_EQ(Json::parse(msg->content[0].reasoning->opaque_state.Bytes())["signature"], "sig-a");
  EXPECT_EQ(msg->content[1].reasoning->summary, "");
  EXPECT_EQ(Json::parse(msg->content[1].reasoning->opaque_state.Bytes())["redacted"], "enc-1");
  EXPECT_EQ(Json::parse(msg->content[2].reasoning->opaque_state.Bytes())["signature"], "sig-b");

  r.messages.push_back(*msg);
  standard::Message tool;
  tool.role = standard::kRoleTool;
  tool.content = {standard::NewToolResultContent("toolu_1", "ls", {standard::NewTextContent("a b")},
                                                 false, std::nullopt, 0)};
  r.messages.push_back(tool);
  Outcome second = Call(*p, r);
  ASSERT_FALSE(second.error) << second.error->Message();
  ASSERT_NE(second.Message(), nullptr);

  Json body = Json::parse(fake_->MessagesRequests().back().body);
  const Json& replayed = body["messages"][1]["content"];
  ASSERT_EQ(replayed.size(), 4u);
  EXPECT_EQ(replayed[0],
            (Json{{"type", "thinking"}, {"thinking", "first thought"}, {"signature", "sig-a"}}));
  EXPECT_EQ(replayed[1], (Json{{"type", "redacted_thinking"}, {"data", "enc-1"}}));
  EXPECT_EQ(replayed[2],
            (Json{{"type", "thinking"}, {"thinking", "second"}, {"signature", "sig-b"}}));
  EXPECT_EQ(replayed[3]["type"], "tool_use");
}

// The fake refuses what the service refuses, with the service's error body.
TEST_F(AnthropicProviderTest, FakeRefusesBrokenRequests) {
  auto p = Direct();
  fake_->Reply(MessagesReply().Start(5).Text({"x"}).Delta("end_turn", 1).Stop());
  auto assistant = [](std::vector<standard::Content> c) {
    standard::Message m;
    m.role = standard::kRoleAssistant;
    m.content = std::move(c);
    return m;
  };
  struct Case {
    const char* name;
    std::vector<standard::Message> extra;
    const char* want;
  } cases[] = {
      {"forged signature",
       {assistant({standard::NewReasoningContent(
            "t",
            base::RawJson::FromJson(Json{{"provider", "anthropic"}, {"signature", "forged"}}))}),
        Request().messages[0]},
       "Invalid `signature` in `thinking` block"},
      {"unanswered call",
       {assistant(
            {standard::NewToolCallContent("toolu_9", "ls", base::RawJson::Unchecked("{}"), 0)}),
        Request().messages[0]},
       "`tool_use` ids were found without `tool_result` blocks"},
  };
  for (const auto& c : cases) {
    standard::ModelRequest r = Request();
    for (const auto& m : c.extra) r.messages.push_back(m);
    Outcome o = Call(*p, r);
    ASSERT_TRUE(o.error) << c.name;
    EXPECT_NE(o.error->Message().find(c.want), std::string::npos)
        << c.name << ": " << o.error->Message();
    EXPECT_FALSE(standard::IsRetryable(standard::AsStructured(*o.error))) << c.name;
  }
}

TEST_F(AnthropicProviderTest, NoKeyFromTheEnvironment) {
  env_.Set("ANTHROPIC_API_KEY", "sk-from-env");
  env_.Set("ANTHROPIC_AUTH_TOKEN", "tok-from-env");
  env_.Set("ANTHROPIC_BASE_URL", "http://127.0.0.1:9/elsewhere");
  env_.Set("ANTHROPIC_CUSTOM_HEADERS", "X-Leak: yes");
  MessagesReply ok = MessagesReply().Start(3).Text({"ok"}).Delta("end_turn", 1).Stop();
  fake_->Reply(ok);

  struct Case {
    const char* name;
    std::string key;
    bool bearer;
    std::map<std::string, std::string> headers;
    std::string want_api_key;
    std::string want_authorization;
  } cases[] = {
      {"no key", "", false, {}, "", ""},
      {"api key", "sk-1", false, {}, "sk-1", ""},
      {"account token", "tok-1", true, {}, "", "Bearer tok-1"},
      {"extra headers", "sk-1", false, {{"X-Team", "blue"}}, "sk-1", ""},
  };
  for (auto& c : cases) {
    fake_->Server().ClearRequests();
    auto p = Direct(c.key, c.bearer, c.headers);
    Outcome o = Call(*p, Request());
    ASSERT_NE(o.Message(), nullptr) << c.name << ": " << (o.error ? o.error->Message() : "");
    auto reqs = fake_->MessagesRequests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].headers.Get("x-api-key"), c.want_api_key) << c.name;
    EXPECT_EQ(reqs[0].headers.Get("Authorization"), c.want_authorization) << c.name;
    EXPECT_FALSE(reqs[0].headers.Has("X-Leak")) << c.name;
    for (const auto& [name, value] : c.headers) EXPECT_EQ(reqs[0].headers.Get(name), value);
  }
}

TEST_F(AnthropicProviderTest, GatewayHeaders) {
  fake_->Reply(MessagesReply().Start(3).Text({"ok"}).Delta("end_turn", 1).Stop());
  for (std::string turn : {"turn-5", ""}) {
    fake_->Server().ClearRequests();
    auto p = Direct("k", false, {}, "opencode");
    auto r = Request();
    r.turn_id = standard::TurnID(turn);
    ASSERT_NE(Call(*p, r).Message(), nullptr);
    auto reqs = fake_->MessagesRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers.Get("User-Agent"), "opencode/2.0.25");
    EXPECT_EQ(reqs[0].headers.Get("x-opencode-client"), "opencode/2.0.25");
    EXPECT_EQ(reqs[0].headers.Get("x-opencode-session"), turn);
    EXPECT_EQ(reqs[0].headers.Has("x-opencode-session"), !turn.empty());
  }
  fake_->Server().ClearRequests();
  ASSERT_NE(Call(*Direct(), Request()).Message(), nullptr);
  EXPECT_FALSE(fake_->MessagesRequests()[0].headers.Has("x-opencode-client"));
}

TEST_F(AnthropicProviderTest, EffortDialectsEditTheBody) {
  fake_->Reply(MessagesReply().Start(3).Text({"ok"}).Delta("end_turn", 1).Stop());
  struct Case {
    const char* name;
    std::string model;
    std::string format;
    std::string effort;
    std::optional<standard::ReasoningConfig> reasoning;
    Json want_thinking;       // null: absent
    Json want_output_config;  // null: absent
  } cases[] = {
      {"adaptive", "claude-opus-5", "", "medium", std::nullopt, Json{{"type", "adaptive"}},
       Json{{"effort", "medium"}}},
      {"adaptive, reasoning off", "claude-opus-5", "", "high",
       standard::ReasoningConfig{false, standard::ReasoningEffort(), std::nullopt},
       Json{{"type", "disabled"}}, nullptr},
      {"adaptive, effort from the config", "claude-opus-5", "", "",
       standard::ReasoningConfig{true, standard::ReasoningEffort("low"), std::nullopt},
       Json{{"type", "adaptive"}}, Json{{"effort", "low"}}},
      {"output-config effort", "claude-opus-4-1", "output-config-effort", "high", std::nullopt,
       nullptr, Json{{"effort", "high"}}},
      {"budget dialect", "claude-opus-4-1", "", "high",
       standard::ReasoningConfig{true, standard::ReasoningEffort("high"), std::nullopt},
       Json{{"type", "enabled"}, {"budget_tokens", 16384}}, nullptr},
  };
  auto p = Direct();
  for (auto& c : cases) {
    fake_->Server().ClearRequests();
    auto r = Request(c.model);
    if (!c.format.empty()) {
      r.model.compat = standard::ModelCompat{};
      r.model.compat->thinking_format = c.format;
    }
    r.reasoning_effort = standard::ReasoningEffort(c.effort);
    r.reasoning = c.reasoning;
    ASSERT_NE(Call(*p, r).Message(), nullptr) << c.name;
    Json body = Json::parse(fake_->MessagesRequests().at(0).body);
    EXPECT_EQ(body.value("thinking", Json()), c.want_thinking) << c.name;
    EXPECT_EQ(body.value("output_config", Json()), c.want_output_config) << c.name;
  }
}

TEST_F(AnthropicProviderTest, StopReasonsAndUnrecognizedFrames) {
  auto writer = std::make_shared<CapturedLog>();
  auto saved = foundation::log::Default();
  foundation::log::SetDefault(
      foundation::log::BaseLogger(foundation::log::NewTextHandler(writer, {})));
  struct Case {
    const char* reason;
    standard::StopReason want;
    size_t warnings;
  } cases[] = {
      {"end_turn", standard::kStopReasonEndTurn, 0},
      {"tool_use", standard::kStopReasonToolUse, 0},
      {"max_tokens", standard::kStopReasonMaxTokens, 0},
      {"stop_sequence", standard::StopReason("stop"), 0},
      {"pause_turn", standard::kStopReasonEndTurn, 1},
      {"refusal", standard::kStopReasonNeedsUser, 0},
  };
  auto p = Direct();
  for (const auto& c : cases) {
    size_t before = writer->Count("unrecognized stream frame");
    fake_->Reply(MessagesReply().Start(3).Text({"x"}).Delta(c.reason, 1).Stop());
    Outcome o = Call(*p, Request());
    ASSERT_NE(o.Message(), nullptr) << c.reason;
    EXPECT_EQ(o.Message()->stop_reason, c.want) << c.reason;
    EXPECT_EQ(writer->Count("unrecognized stream frame") - before, c.warnings) << c.reason;
  }

  // An unknown block type twice in one stream is logged once; known ones never.
  size_t before = writer->Count("unrecognized stream frame");
  const std::string mystery =
      R"({"type":"content_block_start","index":1,"content_block":{"type":"mystery"}})";
  fake_->Reply(
      MessagesReply()
          .Start(3)
          .Event("content_block_start", mystery)
          .Event("content_block_start", mystery)
          .Event(
              "content_block_start",
              R"({"type":"content_block_start","index":2,"content_block":{"type":"server_tool_use"}})")
          .Event("brand_new_event", R"({"type":"brand_new_event"})")
          .Text({"x"})
          .Delta("end_turn", 1)
          .Stop());
  ASSERT_NE(Call(*p, Request()).Message(), nullptr);
  EXPECT_EQ(writer->Count("unrecognized stream frame") - before, 2u);
  EXPECT_EQ(writer->Count("type=mystery"), 1u);
  foundation::log::SetDefault(saved);
}

TEST_F(AnthropicProviderTest, UsageOnlyWhenReported) {
  struct Case {
    const char* name;
    int64_t input;
    int64_t output;
    std::optional<std::pair<int64_t, int64_t>> want;
  } cases[] = {
      {"nothing counted", 0, 0, std::nullopt},
      {"output only", 0, 12, std::pair<int64_t, int64_t>{0, 12}},
      {"both", 9, 4, std::pair<int64_t, int64_t>{9, 4}},
  };
  auto p = Direct();
  for (const auto& c : cases) {
    fake_->Reply(MessagesReply().Start(c.input).Text({"x"}).Delta("end_turn", c.output).Stop());
    Outcome o = Call(*p, Request());
    ASSERT_NE(o.Message(), nullptr) << c.name;
    const auto types = o.Types();
    bool has_event = std::find(types.begin(), types.end(), "usage") != types.end();
    EXPECT_EQ(has_event, c.want.has_value()) << c.name;
    EXPECT_EQ(o.Message()->usage.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(o.Message()->usage->input_tokens, c.want->first) << c.name;
      EXPECT_EQ(o.Message()->usage->output_tokens, c.want->second) << c.name;
    }
  }
}

TEST_F(AnthropicProviderTest, ReportedCostWins) {
  fake_->Reply(
      MessagesReply()
          .Start(10)
          .Text({"x"})
          .Event(
              "message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5,"cost":0.25}})")
          .Stop());
  Outcome o = Call(*Direct(), Request());
  ASSERT_NE(o.Message(), nullptr);
  ASSERT_TRUE(o.Message()->usage->cost.has_value());
  EXPECT_EQ(o.Message()->usage->cost_source, "platform");
  EXPECT_DOUBLE_EQ(o.Message()->usage->cost->total_cost, 0.25);
}

TEST_F(AnthropicProviderTest, ApiErrorsAreTheOnlyItem) {
  struct Case {
    const char* name;
    MessagesReply reply;
    std::string code;
    bool retryable;
    int64_t retry_after_ms = 0;
  } cases[] = {
      {"401", MessagesReply::Error(401, "authentication_error", "invalid x-api-key"),
       "provider.unauthorized", false},
      {"429 with retry-after",
       MessagesReply::Error(429, "rate_limit_error", "slow down").Header("retry-after", "7"),
       "provider.rate_limited", true, 7000},
      {"529 overloaded", MessagesReply::Error(529, "overloaded_error", "Overloaded"),
       "provider.unavailable", true},
      {"400 prompt too long",
       MessagesReply::Error(400, "invalid_request_error", "prompt is too long: 210000 tokens"),
       "context.overflow", false},
      {"error event mid-stream",
       MessagesReply().Start(3).Text({"par"}).ErrorEvent("overloaded_error", "Overloaded"),
       "provider.unavailable", true},
  };
  auto p = Direct();
  for (auto& c : cases) {
    fake_->Reply(c.reply);
    auto s = p->Stream(base::Context::Background(), Request());
    ASSERT_TRUE(s.has_value()) << c.name << ": HTTP failures arrive through the stream";
    Outcome o = Drain(**s);
    ASSERT_NE(o.Structured(), nullptr) << c.name << ": " << (o.error ? o.error->Message() : "");
    EXPECT_EQ(o.Structured()->code, c.code) << c.name;
    EXPECT_EQ(o.Structured()->IsRetryable(), c.retryable) << c.name;
    EXPECT_EQ(o.Structured()->retry_after_ms, c.retry_after_ms) << c.name;
    EXPECT_EQ(o.Message(), nullptr) << c.name;
    for (const auto& e : o.events) EXPECT_NE(e.type, standard::kModelEventUsage) << c.name;
  }
}

TEST_F(AnthropicProviderTest, UnfinishedStreamsAreRetryableNotComplete) {
  struct Case {
    const char* name;
    MessagesReply reply;
  } cases[] = {
      {"clean end without message_stop",
       MessagesReply().Start(3).Text({"par"}).Delta("end_turn", 2)},
      {"torn inside an event",
       MessagesReply().Start(3).Text({"par"}).Raw("event: message_stop\ndata: {\"type\":\"mess")},
  };
  for (auto& c : cases) {
    auto f = testkit::FakeAnthropic::Start();
    ASSERT_TRUE(f.has_value());
    (*f)->Reply(c.reply);
    auto p = NewProvider("", "", "k", (*f)->BaseURL(), false, {}, std::nullopt, 300ms);
    Outcome o = Call(*p, Request());
    EXPECT_EQ(o.Message(), nullptr) << c.name;
    ASSERT_NE(o.Structured(), nullptr) << c.name << ": " << (o.error ? o.error->Message() : "");
    EXPECT_EQ(o.Structured()->code, "provider.stream_closed") << c.name;
    EXPECT_EQ(o.Structured()->error_class, standard::kErrorClassTransient) << c.name;
    EXPECT_TRUE(o.Structured()->IsRetryable()) << c.name;
    ASSERT_FALSE(o.events.empty()) << c.name;
    EXPECT_EQ(o.events[0].data.text, "par") << c.name;
  }
}

TEST_F(AnthropicProviderTest, ConsumerStopsAndCloses) {
  MessagesReply reply = MessagesReply().Start(3).Text({"a", "b", "c"}).Delta("end_turn", 1).Stop();
  fake_->Reply(reply);
  auto p = Direct();

  auto early = p->Stream(base::Context::Background(), Request());
  ASSERT_TRUE(early.has_value());
  std::vector<std::string> seen;
  (*early)->Events([&](const standard::ModelEvent& e, const std::optional<base::Error>&) {
    seen.push_back(e.data.text);
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
  EXPECT_TRUE((*early)->Close().has_value()) << "a second Close is harmless";
  size_t again = 0;
  (*early)->Events([&](const auto&, const auto&) { return ++again, true; });
  EXPECT_EQ(again, 0u) << "a closed stream yields nothing";

  auto unread = p->Stream(base::Context::Background(), Request());
  ASSERT_TRUE(unread.has_value());
  ASSERT_TRUE((*unread)->Close().has_value());
  size_t n = 0;
  (*unread)->Events([&](const auto&, const auto&) { return ++n, true; });
  EXPECT_EQ(n, 0u);
}

TEST_F(AnthropicProviderTest, ConversionFailureSendsNothing) {
  auto r = Request();
  r.messages[0].role = standard::Role("developer");
  auto s = Direct()->Stream(base::Context::Background(), r);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("failed to convert anthropic request: "))
      << s.error().Message();
  ASSERT_NE(standard::AsStructured(s.error()), nullptr);
  EXPECT_EQ(standard::AsStructured(s.error())->code, "standard.invalid_contract");
  EXPECT_TRUE(fake_->MessagesRequests().empty());
}

TEST_F(AnthropicProviderTest, IdentityEndpointAndModels) {
  auto p =
      NewProvider("", "", "k", "https://user:pw@gw.example.com/v1/", false, {}, std::nullopt, 0s);
  EXPECT_EQ(p->ID().String(), "anthropic");
  EXPECT_EQ(p->Name(), "Anthropic");
  EXPECT_EQ(p->Endpoint(), "https://gw.example.com");
  EXPECT_EQ(NewProvider("", "", "", "", false, {}, std::nullopt, 0s)->Endpoint(),
            "https://api.anthropic.com");

  auto models = p->Models(base::Context::Background());
  ASSERT_TRUE(models.has_value());
  ASSERT_EQ(models->size(), 1u);
  const standard::Model& m = models->front();
  EXPECT_EQ(m.ref.model_id.String(), "claude-3-7-sonnet");
  EXPECT_EQ(m.ref.provider_id.String(), "anthropic");
  EXPECT_EQ(m.context_window, 200000);
  EXPECT_EQ(m.max_output, 8192);
  EXPECT_TRUE(m.capabilities.prompt_caching && m.capabilities.reasoning &&
              m.capabilities.image_input);
  EXPECT_FALSE(m.capabilities.temperature || m.capabilities.pdf_input);
  EXPECT_DOUBLE_EQ(m.cost_rates->cache_write_cost_per_million, 3.75);
}

}  // namespace
}  // namespace oru::model::provider::anthropic
