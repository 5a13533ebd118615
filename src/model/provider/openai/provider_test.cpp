#include "model/provider/openai/provider.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/standard/structured_error.h"
#include "model/provider/errors.h"
#include "testkit/env_guard.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/fake_openai_responses.h"
#include "testkit/model_stream.h"

namespace oru::model::provider::openai {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::ChatReply;

using Outcome = testkit::StreamOutcome;

Outcome Drain(standard::ModelStream& s) { return testkit::DrainStream(s); }

standard::ModelRequest Request() {
  standard::ModelRequest r;
  r.request_id = standard::RequestID("req1");
  r.cycle_id = standard::CycleID("cyc1");
  r.model.ref = {standard::ProviderID("acme"), standard::ModelID("m1")};
  r.model.protocol_id = standard::ProtocolID("openai-chat-completions");
  r.messages.push_back(
      standard::Message{.role = standard::kRoleUser, .content = {standard::NewTextContent("hi")}});
  return r;
}

class ChatProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A key and an address in the environment must change nothing.
    env_.Set("OPENAI_API_KEY", "sk-from-env");
    env_.Set("OPENAI_BASE_URL", "http://127.0.0.1:9/v1");
    env_.Set("OPENAI_ORG_ID", "org-env");
    auto f = testkit::FakeOpenAIChat::Start();
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
  }

  std::unique_ptr<Provider> New(ProviderOptions o = {}) {
    if (o.id.Empty()) o.id = standard::ProviderID("acme");
    if (o.endpoint.empty()) o.endpoint = fake_->BaseURL();
    if (o.stream_idle == base::Duration::zero()) o.stream_idle = 5s;
    return NewProvider(std::move(o));
  }

  Outcome Run(ChatReply reply, ProviderOptions o = {}, standard::ModelRequest req = Request()) {
    fake_->Reply(std::move(reply));
    auto p = New(std::move(o));
    auto s = p->Stream(base::Context::Background(), req);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return {};
    return Drain(**s);
  }

  testkit::EnvGuard env_;
  std::unique_ptr<testkit::FakeOpenAIChat> fake_;
};

TEST_F(ChatProviderTest, StreamsReasoningTextToolCallsAndUsage) {
  Outcome out = Run(ChatReply()
                        .Reasoning("Let me ")
                        .Reasoning("think", "reasoning")
                        .Text("Hel")
                        .Text("lo<|im_end|>")
                        .ToolCall(1, "call_b", "list", "{}")
                        .ToolCall(0, "call_a", "read", "{\"pa")
                        .ToolCall(0, "", "", "th\":1}")
                        .Finish("tool_calls")
                        .Usage(R"({"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,
                                   "prompt_tokens_details":{"cached_tokens":30},
                                   "completion_tokens_details":{"reasoning_tokens":5}})")
                        .Done());
  ASSERT_FALSE(out.error) << out.error->Message();
  for (const auto& e : out.events) {
    EXPECT_EQ(e.request_id.String(), "req1");
    EXPECT_EQ(e.cycle_id.String(), "cyc1");
  }
  auto reasoning = out.OfType(standard::kModelEventReasoningDelta);
  ASSERT_EQ(reasoning.size(), 2u);
  EXPECT_EQ(reasoning[1].data.text, "think");
  auto text = out.OfType(standard::kModelEventTextDelta);
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[1].data.text, "lo");
  auto deltas = out.OfType(standard::kModelEventToolCallDelta);
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_EQ(deltas[2].data.tool_call->id, "call_a");
  EXPECT_EQ(deltas[2].data.tool_call->arguments, "th\":1}");
  auto usage = out.OfType(standard::kModelEventUsage);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].data.usage->input_tokens, 70);
  EXPECT_EQ(usage[0].data.usage->cache_read, 30);
  EXPECT_EQ(usage[0].data.usage->reasoning_tokens, 5);

  const auto* msg = out.Message();
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->id.String(), "msg_req1");
  EXPECT_EQ(msg->stop_reason, standard::kStopReasonToolUse);
  ASSERT_EQ(msg->content.size(), 4u);
  EXPECT_EQ(msg->content[0].reasoning->summary, "Let me think");
  EXPECT_TRUE(msg->content[0].reasoning->opaque_state.Empty());
  EXPECT_EQ(msg->content[1].text->text, "Hello");
  EXPECT_EQ(msg->content[2].tool_call->id, "call_a");
  EXPECT_EQ(msg->content[2].tool_call->arguments.Bytes(), "{\"path\":1}");
  EXPECT_EQ(msg->content[3].tool_call->index, 1);
  ASSERT_TRUE(msg->usage);
  EXPECT_EQ(msg->usage->output_tokens, 20);
  EXPECT_EQ(out.events.back().data.usage, msg->usage);

  auto reqs = fake_->ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  Json body = Json::parse(reqs[0].body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["model"], "m1");
}

TEST_F(ChatProviderTest, StreamEnds) {
  struct Case {
    const char* name;
    ChatReply reply;
    std::string stop;  // empty: an error is expected
    std::string error_text;
  };
  std::vector<Case> cases = {
      {"length", ChatReply().Text("a").Finish("length").Done(), "max_tokens", ""},
      {"stop", ChatReply().Text("a").Finish("stop").Done(), "stop", ""},
      {"filtered", ChatReply().Text("a").Finish("content_filter").Done(), "needs_user", ""},
      {"unknown reason", ChatReply().Text("a").Finish("weird").Done(), "end_turn", ""},
      {"finish then clean end without DONE", ChatReply().Text("a").Finish("stop"), "stop", ""},
      {"text then end without finish", ChatReply().Text("a").Done(), "",
       "stream ended without a finish_reason chunk (torn connection)"},
      {"nothing at all", ChatReply().Done(), "",
       "stream ended without a finish_reason chunk (torn connection)"},
      {"empty body", ChatReply(), "",
       "stream ended without a finish_reason chunk (torn connection)"},
      {"torn connection", ChatReply().Text("a").Tear(), "",
       "stream transport failed before completion: "},
      {"cut inside an event", ChatReply().Text("a").Raw("data: {\"choi"), "",
       "stream closed before completion"},
  };
  for (const auto& c : cases) {
    Outcome out = Run(c.reply);
    if (!c.stop.empty()) {
      ASSERT_NE(out.Message(), nullptr) << c.name;
      EXPECT_EQ(out.Message()->stop_reason.String(), c.stop) << c.name;
      continue;
    }
    EXPECT_EQ(out.Message(), nullptr) << c.name;
    ASSERT_NE(out.Structured(), nullptr)
        << c.name << ": " << (out.error ? out.error->Message() : "no error");
    EXPECT_EQ(out.Structured()->code, "provider.stream_closed") << c.name;
    EXPECT_EQ(out.Structured()->error_class, standard::kErrorClassTransient) << c.name;
    EXPECT_EQ(out.Structured()->recovery, standard::kRecoveryRetry) << c.name;
    EXPECT_TRUE(out.Structured()->message.starts_with(c.error_text))
        << c.name << ": " << out.Structured()->message;
  }
}

TEST_F(ChatProviderTest, UsageChunks) {
  // Usage after the finish reason, twice; the completion carries the last one.
  Outcome out = Run(ChatReply()
                        .Text("a")
                        .Finish("stop")
                        .Usage(R"({"prompt_tokens":10,"completion_tokens":1,"total_tokens":11,
                                   "prompt_tokens_details":{"cached_tokens":30}})")
                        .Usage(R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})")
                        .Usage(R"({"prompt_tokens":40,"completion_tokens":2,"total_tokens":42,
                                   "cost":0.5})")
                        .Done());
  auto usage = out.OfType(standard::kModelEventUsage);
  ASSERT_EQ(usage.size(), 2u);  // the all-zero record is no usage
  EXPECT_EQ(usage[0].data.usage->input_tokens, 0);
  EXPECT_EQ(usage[0].data.usage->cache_read, 30);
  EXPECT_EQ(usage[1].data.usage->input_tokens, 40);
  ASSERT_TRUE(usage[1].data.usage->reported_cost);
  EXPECT_DOUBLE_EQ(usage[1].data.usage->reported_cost->total_cost, 0.5);
  ASSERT_NE(out.Message(), nullptr);
  EXPECT_EQ(out.Message()->usage, usage[1].data.usage);
}

TEST_F(ChatProviderTest, ReasoningFieldsAndControlTokens) {
  Outcome out = Run(
      ChatReply()
          .Chunk(R"({"choices":[{"index":0,"delta":{"reasoning_content":null,"reasoning":"r1"}}]})")
          .Chunk(R"({"choices":[{"index":0,"delta":{"reasoning_content":7,"reasoning":"r2"}}]})")
          .Text("<|im_end|>")
          .Text("ok")
          .Finish("stop")
          .Done());
  auto reasoning = out.OfType(standard::kModelEventReasoningDelta);
  ASSERT_EQ(reasoning.size(), 2u);
  EXPECT_EQ(reasoning[0].data.text, "r1");
  EXPECT_EQ(reasoning[1].data.text, "r2");
  auto text = out.OfType(standard::kModelEventTextDelta);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].data.text, "ok");
}

TEST_F(ChatProviderTest, ToolCallsInOrderOfIndex) {
  Outcome out = Run(ChatReply()
                        .ToolCall(2, "c2", "b", "{}")
                        .ToolCall(1, "c1", "a", "{}")
                        .Finish("tool_calls")
                        .Done());
  ASSERT_NE(out.Message(), nullptr);
  ASSERT_EQ(out.Message()->content.size(), 2u);
  EXPECT_EQ(out.Message()->content[0].tool_call->id, "c1");
  EXPECT_EQ(out.Message()->content[1].tool_call->id, "c2");
}

TEST_F(ChatProviderTest, ToolCallsWithoutIndexAreToldApartByID) {
  Outcome out = Run(ChatReply()
                        .ToolCall(-1, "c1", "a", "{\"x\":")
                        .ToolCall(-1, "", "", "1}")
                        .ToolCall(-1, "c2", "b", "{}")
                        .Finish("tool_calls")
                        .Done());
  ASSERT_NE(out.Message(), nullptr) << (out.error ? out.error->Message() : "");
  ASSERT_EQ(out.Message()->content.size(), 2u);
  EXPECT_EQ(out.Message()->content[0].tool_call->arguments.Bytes(), R"({"x":1})");
  EXPECT_EQ(out.Message()->content[1].tool_call->id, "c2");
  EXPECT_EQ(out.Message()->content[1].tool_call->index, 1);
}

// Failures after the 200 are classified like HTTP errors, so the runtime can retry or stop.
TEST_F(ChatProviderTest, InBandErrorsAreClassifiedByTheirCode) {
  struct Case {
    const char* name;
    ChatReply reply;
    std::string code;
  };
  std::vector<Case> cases = {
      {"rate limit", ChatReply().Text("a").StreamError("slow down", "rate_limit_exceeded").Done(),
       "provider.rate_limited"},
      {"context",
       ChatReply().StreamError("too long", "context_length_exceeded", "invalid_request_error"),
       "context.overflow"},
      {"gateway 502", ChatReply().Text("a").GatewayError(502, "Provider returned error").Done(),
       "provider.unavailable"},
      {"gateway 429", ChatReply().GatewayError(429, "Rate limited").Done(),
       "provider.rate_limited"},
  };
  for (auto& c : cases) {
    Outcome out = Run(std::move(c.reply));
    EXPECT_EQ(out.Message(), nullptr) << c.name;
    ASSERT_NE(out.Structured(), nullptr) << c.name;
    EXPECT_EQ(out.Structured()->code, c.code) << c.name;
  }
}

TEST_F(ChatProviderTest, ToolCallMarkupOnlyFromAnswerTextWithoutNativeCalls) {
  const std::string markup =
      "<tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"a\"}}</tool_call>";
  struct Case {
    const char* name;
    ChatReply reply;
    size_t calls;
    std::string stop;
  };
  std::vector<Case> cases = {
      {"markup in the answer", ChatReply().Text(markup).Finish("stop").Done(), 1, "tool_use"},
      {"markup in reasoning", ChatReply().Reasoning(markup).Text("done").Finish("stop").Done(), 0,
       "stop"},
      {"markup beside a native call",
       ChatReply().Text(markup).ToolCall(0, "c1", "list", "{}").Finish("tool_calls").Done(), 1,
       "tool_use"},
  };
  for (const auto& c : cases) {
    Outcome out = Run(c.reply);
    ASSERT_NE(out.Message(), nullptr) << c.name;
    size_t calls = 0;
    for (const auto& content : out.Message()->content) calls += content.tool_call ? 1 : 0;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(out.Message()->stop_reason.String(), c.stop) << c.name;
    if (std::string(c.name) == "markup beside a native call") {
      EXPECT_EQ(out.Message()->content[0].text->text, markup);
    }
  }
}

TEST_F(ChatProviderTest, ErrorStatuses) {
  struct Case {
    ChatReply reply;
    std::string code;
    std::string message;
  };
  std::string body =
      R"({"error":{"message":"Rate limit reached","type":"requests","param":null,"code":"rate_limit_exceeded"}})";
  std::vector<Case> cases = {
      {ChatReply::RawError(429, "  " + body + "\n", "application/json"), "provider.rate_limited",
       "provider returned HTTP 429: " + body},
      {ChatReply::RawError(500, ""), "", "provider returned HTTP 500: Internal Server Error"},
  };
  for (const auto& c : cases) {
    Outcome out = Run(c.reply);
    ASSERT_NE(out.Structured(), nullptr);
    EXPECT_TRUE(out.events.empty());
    if (!c.code.empty()) {
      EXPECT_EQ(out.Structured()->code, c.code);
    }
    EXPECT_EQ(out.Structured()->message, c.message);
  }
}

TEST_F(ChatProviderTest, InBandErrorAndUndecodableChunk) {
  Outcome a = Run(ChatReply().Text("a").Chunk(R"({"error":{"message":"overloaded"}})"));
  ASSERT_NE(a.Structured(), nullptr);
  EXPECT_EQ(a.Structured()->message, R"(received error while streaming: {"message":"overloaded"})");
  EXPECT_EQ(a.Structured()->code, "provider.unavailable");
  EXPECT_TRUE(a.Structured()->IsRetryable());
  Outcome b = Run(ChatReply().Chunk(R"({"choices":"nope"})"));
  ASSERT_TRUE(b.error);
  EXPECT_TRUE(b.error->Message().starts_with("openai stream error: ")) << b.error->Message();
}

TEST_F(ChatProviderTest, Credentials) {
  struct Case {
    const char* name;
    std::string key, header;
    bool bearer;
    std::string want_header, want_value;
  };
  std::vector<Case> cases = {
      {"bare in x-api-key", "k1", "x-api-key", false, "x-api-key", "k1"},
      {"bearer in x-api-key", "k1", "x-api-key", true, "x-api-key", "Bearer k1"},
      {"default bearer", "k1", "", false, "Authorization", "Bearer k1"},
      {"no key", "", "", false, "", ""},
  };
  for (const auto& c : cases) {
    fake_->Server().ClearRequests();
    ProviderOptions o;
    o.api_key = c.key;
    o.credential_header = c.header;
    o.bearer_prefix = c.bearer;
    Outcome out = Run(ChatReply().Text("a").Finish("stop").Done(), o);
    auto reqs = fake_->ChatRequests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;  // the configured address, not OPENAI_BASE_URL
    const auto& h = reqs[0].headers;
    if (c.want_header.empty()) {
      EXPECT_FALSE(h.Has("Authorization")) << c.name;
      EXPECT_FALSE(h.Has("x-api-key")) << c.name;
    } else {
      EXPECT_EQ(h.Get(c.want_header), c.want_value) << c.name;
      if (c.want_header != "Authorization") {
        EXPECT_FALSE(h.Has("Authorization")) << c.name;
      }
    }
    EXPECT_FALSE(h.Has("OpenAI-Organization")) << c.name;
  }
}

TEST_F(ChatProviderTest, EndpointAndHeaders) {
  ProviderOptions o;
  o.endpoint = fake_->BaseURL() + "///";
  o.headers = {{"X-Team", "blue"}};
  auto p = New(o);
  EXPECT_EQ(p->Endpoint(), fake_->BaseURL() + "///");
  fake_->Reply(ChatReply().Text("a").Finish("stop").Done());
  auto s = p->Stream(base::Context::Background(), Request());
  ASSERT_TRUE(s.has_value());
  Drain(**s);
  auto reqs = fake_->ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].headers.Get("X-Team"), "blue");
}

TEST_F(ChatProviderTest, GatewayHeaders) {
  ProviderOptions o;
  o.id = standard::ProviderID("opencode");
  standard::ModelRequest req = Request();
  req.turn_id = standard::TurnID("turn-3");
  Run(ChatReply().Text("a").Finish("stop").Done(), o, req);
  auto reqs = fake_->ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].headers.Get("x-opencode-client").starts_with("oru-"));
  EXPECT_EQ(reqs[0].headers.Get("x-opencode-session"), "turn-3");
}

TEST_F(ChatProviderTest, SecondRunAndCloseYieldNothing) {
  fake_->Reply(ChatReply().Text("a").Finish("stop").Done());
  auto p = New();
  auto s = p->Stream(base::Context::Background(), Request());
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(Drain(**s).Message(), nullptr);
  Outcome again = Drain(**s);
  EXPECT_TRUE(again.events.empty());
  EXPECT_FALSE(again.error);

  auto closed = p->Stream(base::Context::Background(), Request());
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE((*closed)->Close().has_value());
  EXPECT_TRUE((*closed)->Close().has_value());
  Outcome none = Drain(**closed);
  EXPECT_TRUE(none.events.empty());
  EXPECT_FALSE(none.error);
}

TEST_F(ChatProviderTest, ConversionFailureIsReturnedByStream) {
  standard::ModelRequest req = Request();
  req.model.capabilities.audio_input = true;
  req.messages[0].content.push_back(standard::NewAudioContent("audio/ogg", "OggS", {}));
  auto s = New()->Stream(base::Context::Background(), req);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("failed to convert openai request: "));
  EXPECT_TRUE(fake_->ChatRequests().empty());
}

TEST_F(ChatProviderTest, Models) {
  ProviderOptions fixed;
  fixed.id = standard::ProviderID("openai");
  auto list = New(fixed)->Models(base::Context::Background());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].ref.model_id.String(), "gpt-4o-mini");
  EXPECT_EQ((*list)[1].display_name, "GPT-4o Mini");
  EXPECT_DOUBLE_EQ((*list)[1].cost_rates->cache_read_cost_per_million, 0.075);
  EXPECT_TRUE((*list)[0].capabilities.image_input);
  EXPECT_TRUE(fake_->Server().Requests().empty());

  fake_->SetModels({"b", "  ", "a"});
  auto listed = New()->Models(base::Context::Background());
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ref.model_id.String(), "b");
  EXPECT_EQ((*listed)[0].ref.provider_id.String(), "acme");
  EXPECT_EQ((*listed)[1].display_name, "a");

  fake_->RequireKey("right");
  ProviderOptions wrong;
  wrong.api_key = "wrong";
  auto denied = New(wrong)->Models(base::Context::Background());
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().Message().starts_with("list models for acme: "))
      << denied.error().Message();
}

TEST(ChatProviderAccountTest, AccountStreamsGoToTheAccountService) {
  auto fake = testkit::FakeOpenAIResponses::Start();
  ASSERT_TRUE(fake.has_value());
  (*fake)->Reply(testkit::ResponsesReply().Message({"hi"}));
  ProviderOptions o;
  o.id = standard::ProviderID("openai");
  o.endpoint = (*fake)->AccountBaseURL();
  o.api_key = "access-token";
  o.account_id = "acct-1";
  auto p = NewProvider(o);
  auto s = p->Stream(base::Context::Background(), Request());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Outcome out = Drain(**s);
  ASSERT_NE(out.Message(), nullptr) << (out.error ? out.error->Message() : "");
  EXPECT_EQ(out.Message()->content[0].text->text, "hi");
  auto reqs = (*fake)->Server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/backend-api/codex/responses");
}

}  // namespace
}  // namespace oru::model::provider::openai
