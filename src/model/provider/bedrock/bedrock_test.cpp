#include "model/provider/bedrock/bedrock.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/standard/structured_error.h"
#include "model/provider/bedrock/converse.h"
#include "testkit/env_guard.h"
#include "testkit/fake_bedrock.h"
#include "testkit/model_stream.h"

namespace oru::model::provider::bedrock {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::ConverseReply;

using Outcome = testkit::StreamOutcome;

Outcome Drain(standard::ModelStream& s) { return testkit::DrainStream(s); }

standard::Message Msg(const standard::Role& role, std::vector<standard::Content> content) {
  standard::Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

standard::ModelRequest Request(std::string model = "anthropic.claude-3-5-sonnet-20240620-v1:0") {
  standard::ModelRequest r;
  r.request_id = standard::RequestID("req-b");
  r.cycle_id = standard::CycleID("cyc-b");
  r.model.ref = {standard::ProviderID("bedrock"), standard::ModelID(std::move(model))};
  r.messages = {Msg(standard::kRoleUser, {standard::NewTextContent("hello")})};
  return r;
}

ConverseReply Answer() {
  return ConverseReply().Start().Text({"ok"}).Stop("end_turn").Metadata(3, 1);
}

TEST(NewProviderTest, Defaults) {
  auto p = NewProvider("", "", "", "", "", nullptr, 0s);
  EXPECT_EQ(p->ID().String(), "bedrock");
  EXPECT_EQ(p->Name(), "Amazon Bedrock");
  EXPECT_EQ(p->BaseURL(), "https://bedrock-runtime.us-east-1.amazonaws.com");
  EXPECT_EQ(NewProvider("", "", "eu-west-3", "", "", nullptr, 0s)->BaseURL(),
            "https://bedrock-runtime.eu-west-3.amazonaws.com");
  EXPECT_EQ(NewProvider("", "", "", "", "http://h.example.com/x//", nullptr, 0s)->BaseURL(),
            "http://h.example.com/x/")
      << "one trailing slash goes";

  // A region that is not a plain name never becomes part of a host.
  auto bad = NewProvider("", "", "evil.example.com#", "k", "", nullptr, 0s);
  auto s = bad->Stream(base::Context::Background(), Request());
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("invalid region"), std::string::npos) << s.error().Message();
}

TEST(ConverseBodyTest, Shape) {
  auto failed =
      standard::NewToolResultContent("t1", "ls",
                                     {standard::NewTextContent("denied"),
                                      standard::NewImageContent("image/png", "x", std::nullopt)},
                                     true, std::nullopt, 0);
  auto fine = standard::NewToolResultContent("t2", "ls", {}, false, std::nullopt, 1);
  standard::ModelRequest r = Request();
  r.system = {standard::NewTextContent("be brief"), standard::NewTextContent(""),
              standard::NewImageContent("image/png", "x", std::nullopt)};
  r.messages = {
      Msg(standard::kRoleSystem, {standard::NewTextContent("note")}),
      Msg(standard::kRoleUser,
          {standard::NewTextContent(""), standard::NewImageContent("image/png", "x", std::nullopt),
           standard::NewImageContent("image/tiff", "x", std::nullopt)}),
      Msg(standard::kRoleAssistant,
          {standard::NewReasoningContent("hm", {}), standard::NewTextContent("calling"),
           standard::NewToolCallContent("t1", "ls", base::RawJson(), 0),
           standard::NewToolCallContent("t2", "ls", base::RawJson::Unchecked(R"({"z":1,"a":2})"),
                                        1)}),
      Msg(standard::kRoleTool, {failed, fine}),
      Msg(standard::kRoleUser, {standard::NewTextContent("go on")}),
  };
  standard::ToolDefinition plain;
  plain.name = "noop";
  plain.parameters = base::RawJson::Unchecked("null");
  standard::ToolDefinition described;
  described.name = "ls";
  described.description = "List";
  described.parameters = base::RawJson::Unchecked(R"({"type":"object","properties":{}})");
  r.tools = {plain, described};

  auto body = converseBody(r);
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_EQ(
      *body,
      R"({"messages":[)"
      R"({"role":"user","content":[{"text":"note"},{"image":{"format":"png","source":{"bytes":"eA=="}}}]},)"
      R"({"role":"assistant","content":[{"text":"calling"},)"
      R"({"toolUse":{"toolUseId":"t1","name":"ls","input":{}}},)"
      R"({"toolUse":{"toolUseId":"t2","name":"ls","input":{"z":1,"a":2}}}]},)"
      R"({"role":"user","content":[)"
      R"({"toolResult":{"toolUseId":"t1","content":[{"text":"denied"}],"status":"error"}},)"
      R"({"toolResult":{"toolUseId":"t2","content":[{"text":"[no tool output]"}],"status":"success"}},)"
      R"({"text":"go on"}]}],)"
      R"("system":[{"text":"be brief"}],)"
      R"("toolConfig":{"tools":[)"
      R"({"toolSpec":{"name":"noop","inputSchema":{"json":{"type":"object"}}}},)"
      R"({"toolSpec":{"name":"ls","description":"List","inputSchema":{"json":{"properties":{},"type":"object"}}}}]},)"
      R"("inferenceConfig":{}})");

  r.max_tokens = 100;
  r.temperature = 0.5;
  r.top_p = 0.25;
  body = converseBody(r);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(Json::parse(*body)["inferenceConfig"],
            (Json{{"maxTokens", 100}, {"temperature", 0.5}, {"topP", 0.25}}));
}

class BedrockProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                          "AWS_BEARER_TOKEN_BEDROCK", "AWS_REGION", "AWS_PROFILE"}) {
      env_.Unset(v);
    }
    auto f = testkit::FakeBedrock::Start();
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
  }

  std::unique_ptr<Provider> Make(std::string key = "bedrock-key", AWSCredentials aws = {},
                                 base::Duration idle = 30s) {
    return NewProvider("", "", "us-west-2", std::move(key), fake_->BaseURL() + "/", nullptr, idle,
                       std::move(aws));
  }

  Outcome Call(Provider& p, const standard::ModelRequest& r) {
    auto s = p.Stream(base::Context::Background(), r);
    if (!s) return Outcome{{}, s.error()};
    return Drain(**s);
  }

  testkit::EnvGuard env_;
  std::unique_ptr<testkit::FakeBedrock> fake_;
};

TEST_F(BedrockProviderTest, StreamsTextAndParallelTools) {
  fake_->RequireKey("bedrock-key");
  fake_->Reply(ConverseReply()
                   .Start()
                   .Text({"Hel", "lo"})
                   .ToolUse("tu_1", "ls", {"{\"dir\":", "\".\"}"})
                   .ToolUse("tu_2", "cat", {"{}"})
                   .Stop("tool_use")
                   .Metadata(11, 7));
  Outcome o = Call(*Make(), Request());
  ASSERT_FALSE(o.error) << o.error->Message();
  EXPECT_EQ(o.Types(),
            (std::vector<std::string>{"text_delta", "text_delta", "tool_call_delta",
                                      "tool_call_delta", "tool_call_delta", "tool_call_delta",
                                      "tool_call_delta", "usage", "complete"}));
  EXPECT_EQ(o.events[2].data.tool_call, (standard::ToolCallEvent{"tu_1", "ls", "", 1}));
  EXPECT_EQ(o.events[4].data.tool_call, (standard::ToolCallEvent{"", "", "\".\"}", 1}));
  EXPECT_EQ(o.events[5].data.tool_call, (standard::ToolCallEvent{"tu_2", "cat", "", 2}))
      << "a second call keeps its own index";
  EXPECT_EQ(o.events[7].data.usage->input_tokens, 11);
  EXPECT_EQ(o.events[7].data.usage->output_tokens, 7);
  EXPECT_EQ(o.events.back().data.stop_reason, standard::kStopReasonToolUse);
  ASSERT_TRUE(o.events.back().data.message.has_value());
  const standard::AssistantMessage& msg = *o.events.back().data.message;
  ASSERT_EQ(msg.content.size(), 3u);
  EXPECT_EQ(msg.content[0].text->text, "Hello");
  EXPECT_EQ(msg.content[1].tool_call->id, "tu_1");
  EXPECT_EQ(msg.content[1].tool_call->arguments.Bytes(), R"({"dir":"."})");
  EXPECT_EQ(msg.content[2].tool_call->name, "cat");
  EXPECT_EQ(msg.stop_reason, standard::kStopReasonToolUse);
  EXPECT_EQ(msg.usage->input_tokens, 11);
  for (const auto& e : o.events) {
    EXPECT_EQ(e.request_id.String(), "req-b");
    EXPECT_EQ(e.cycle_id.String(), "cyc-b");
  }

  auto reqs = fake_->ConverseRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/model/anthropic.claude-3-5-sonnet-20240620-v1%3A0/converse-stream");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer bedrock-key");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
}

// Converse refuses turns of one role in a row, blank texts and empty tool results; the fake
// refuses them the same way, so a whole tool round trip must pass it.
TEST_F(BedrockProviderTest, ToolRoundTripPassesTheServiceRules) {
  fake_->Reply(ConverseReply().Start().Text({"ok"}).Stop("end_turn").Metadata(11, 2, 5, 3));
  standard::ModelRequest r = Request();
  r.system = {standard::NewTextContent(""), standard::NewTextContent("be brief")};
  r.messages.push_back(Msg(standard::kRoleAssistant,
                           {standard::NewToolCallContent("t1", "ls", base::RawJson(), 0)}));
  r.messages.push_back(Msg(standard::kRoleTool, {standard::NewToolResultContent(
                                                    "t1", "ls", {standard::NewTextContent("")},
                                                    false, std::nullopt, 0)}));
  r.messages.push_back(Msg(standard::kRoleUser, {standard::NewTextContent("and now?")}));
  Outcome o = Call(*Make(), r);
  ASSERT_FALSE(o.error) << o.error->Message();
  const auto& usage = *o.events[1].data.usage;
  EXPECT_EQ(usage.input_tokens, 11);
  EXPECT_EQ(usage.cache_read, 5);
  EXPECT_EQ(usage.cache_write, 3);

  // What the fake refuses, as the service does.
  standard::ModelRequest broken = Request();
  broken.messages.push_back(Msg(standard::kRoleAssistant,
                                {standard::NewToolCallContent("t9", "ls", base::RawJson(), 0)}));
  broken.messages.push_back(Msg(standard::kRoleUser, {standard::NewTextContent("skip it")}));
  Outcome refused = Call(*Make(), broken);
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->Message().find("Expected toolResult blocks"), std::string::npos)
      << refused.error->Message();
}

// Claude thinks on Bedrock when asked, and each reasoning block goes back with its signature.
TEST_F(BedrockProviderTest, ReasoningIsAskedForKeptAndReplayed) {
  fake_->Reply(ConverseReply()
                   .Start()
                   .Reasoning({"look ", "first"}, "sig-1")
                   .RedactedReasoning("ZW5j")
                   .ToolUse("tu_1", "ls", {"{}"})
                   .Stop("tool_use")
                   .Metadata(5, 9));
  fake_->Reply(Answer());
  standard::ModelRequest r = Request("global.anthropic.claude-sonnet-4-5-20250929-v1:0");
  r.model.capabilities.reasoning = true;
  r.reasoning = standard::ReasoningConfig{true, standard::kReasoningEffortMedium, std::nullopt};
  auto p = Make();
  Outcome first = Call(*p, r);
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.Types().front(), "reasoning_delta");
  Json sent = Json::parse(fake_->ConverseRequests().back().body);
  EXPECT_EQ(sent["additionalModelRequestFields"],
            (Json{{"thinking", {{"type", "enabled"}, {"budget_tokens", 8192}}}}));
  EXPECT_EQ(sent["inferenceConfig"]["maxTokens"], 8192 + 4096);

  const standard::AssistantMessage& reply = *first.events.back().data.message;
  ASSERT_EQ(reply.content.size(), 3u);
  EXPECT_EQ(reply.content[0].reasoning->summary, "look first");
  r.messages.push_back(reply);
  r.messages.push_back(Msg(standard::kRoleTool, {standard::NewToolResultContent(
                                                    "tu_1", "ls", {standard::NewTextContent("a")},
                                                    false, std::nullopt, 0)}));
  Outcome second = Call(*p, r);
  ASSERT_FALSE(second.error) << second.error->Message();
  sent = Json::parse(fake_->ConverseRequests().back().body);
  EXPECT_EQ(sent["messages"][1]["content"][0],
            (Json{{"reasoningContent",
                   {{"reasoningText", {{"text", "look first"}, {"signature", "sig-1"}}}}}}));
  EXPECT_EQ(sent["messages"][1]["content"][1],
            (Json{{"reasoningContent", {{"redactedContent", "ZW5j"}}}}));
}

TEST_F(BedrockProviderTest, CredentialsComeOnlyFromConfiguration) {
  env_.Set("AWS_ACCESS_KEY_ID", "AKIAENVIRONMENT");
  env_.Set("AWS_SECRET_ACCESS_KEY", "secret-from-env");
  env_.Set("AWS_BEARER_TOKEN_BEDROCK", "token-from-env");
  fake_->Reply(Answer());
  const AWSCredentials aws{"AKIACONFIGURED", "configured-secret", "session-1"};
  struct Case {
    const char* name;
    std::string key;
    AWSCredentials aws;
    std::string want_prefix;  // of Authorization; empty: none sent
  } cases[] = {
      {"nothing configured", "", {}, ""},
      {"API key", "k1", {}, "Bearer k1"},
      {"access key", "", aws, "AWS4-HMAC-SHA256 Credential=AKIACONFIGURED/"},
      {"API key wins", "k1", aws, "Bearer k1"},
  };
  for (auto& c : cases) {
    fake_->Server().ClearRequests();
    Outcome o = Call(*Make(c.key, c.aws), Request());
    auto reqs = fake_->ConverseRequests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    const std::string auth = reqs[0].headers.Get("Authorization");
    if (c.want_prefix.empty()) {
      EXPECT_EQ(auth, "") << c.name;
      ASSERT_NE(o.Structured(), nullptr) << c.name;
      EXPECT_EQ(o.Structured()->code, "provider.unauthorized") << c.name;
      continue;
    }
    EXPECT_TRUE(auth.starts_with(c.want_prefix)) << c.name << ": " << auth;
    EXPECT_TRUE(o.Complete()) << c.name << ": " << (o.error ? o.error->Message() : "");
    EXPECT_EQ(reqs[0].headers.Has("X-Amz-Security-Token"), auth.starts_with("AWS4")) << c.name;
  }
}

TEST_F(BedrockProviderTest, StopReasons) {
  struct Case {
    const char* reason;
    standard::StopReason want;
  } cases[] = {
      {"tool_use", standard::kStopReasonToolUse},
      {"max_tokens", standard::kStopReasonMaxTokens},
      {"end_turn", standard::kStopReasonEndTurn},
      {"stop_sequence", standard::kStopReasonEndTurn},
      {"guardrail_intervened", standard::kStopReasonEndTurn},
  };
  auto p = Make();
  for (const auto& c : cases) {
    fake_->Reply(ConverseReply().Text({"x"}).Stop(c.reason).Metadata(1, 1));
    Outcome o = Call(*p, Request());
    ASSERT_TRUE(o.Complete()) << c.reason;
    EXPECT_EQ(o.events.back().data.stop_reason, c.want) << c.reason;
  }
}

TEST_F(BedrockProviderTest, AnAnswerEndsWithStopAndMetadata) {
  std::string good = testkit::EncodeEventStreamMessage(
      {{":event-type", "contentBlockDelta"}, {":message-type", "event"}},
      R"({"contentBlockIndex":0,"delta":{"text":"late"}})");
  std::string corrupt = good;
  corrupt[corrupt.size() - 10] ^= 0x20;
  struct Case {
    const char* name;
    ConverseReply reply;
    std::string want_code;  // empty: complete
    std::string want_text;  // in the error message
  } cases[] = {
      {"metadata after stop", ConverseReply().Text({"par"}).Stop("end_turn").Metadata(2, 1), "",
       ""},
      {"metadata before stop", ConverseReply().Text({"par"}).Metadata(2, 1).Stop("end_turn"), "",
       ""},
      {"clean end without metadata", ConverseReply().Text({"par"}).Stop("end_turn"),
       "provider.stream_closed", ""},
      {"clean end without stop", ConverseReply().Text({"par"}).Metadata(2, 1),
       "provider.stream_closed", ""},
      {"ends inside a frame", ConverseReply().Text({"par"}).Raw(good.substr(0, 20)),
       "provider.stream_closed", ""},
      {"torn connection", ConverseReply().Text({"par"}).Tear(), "provider.stream_closed", ""},
      {"stall", ConverseReply().Text({"par"}).Stall(), "provider.stream_closed", ""},
      {"throttled mid-stream",
       ConverseReply().Text({"par"}).Exception("throttlingException", "Too many requests"),
       "provider.rate_limited", "Too many requests"},
      {"corrupt frame", ConverseReply().Text({"par"}).Raw(corrupt), "",
       "message checksum mismatch"},
  };
  for (auto& c : cases) {
    auto f = testkit::FakeBedrock::Start();
    ASSERT_TRUE(f.has_value());
    (*f)->Reply(c.reply);
    auto p = NewProvider("", "", "", "k", (*f)->BaseURL(), nullptr, 300ms);
    Outcome o = Call(*p, Request());
    ASSERT_FALSE(o.events.empty()) << c.name;
    EXPECT_EQ(o.events[0].data.text, "par") << c.name;
    if (c.want_code.empty() && c.want_text.empty()) {
      EXPECT_TRUE(o.Complete()) << c.name << ": " << (o.error ? o.error->Message() : "");
      EXPECT_FALSE(o.error) << c.name;
      continue;
    }
    EXPECT_FALSE(o.Complete()) << c.name;
    ASSERT_TRUE(o.error.has_value()) << c.name;
    if (!c.want_code.empty()) {
      ASSERT_NE(o.Structured(), nullptr) << c.name << ": " << o.error->Message();
      EXPECT_EQ(o.Structured()->code, c.want_code) << c.name;
      EXPECT_TRUE(o.Structured()->IsRetryable()) << c.name;
    }
    EXPECT_NE(o.error->Message().find(c.want_text), std::string::npos)
        << c.name << ": " << o.error->Message();
  }
}

TEST_F(BedrockProviderTest, HttpAndTransportErrors) {
  const std::string html = "<html>" + std::string(10000, 'x') + "</html>";
  struct Case {
    const char* name;
    ConverseReply reply;
    std::string code;
  } cases[] = {
      {"forbidden with a long page", ConverseReply::RawError(403, html, "text/html"),
       "provider.unauthorized"},
      {"model gone", ConverseReply::Error(404, "ResourceNotFoundException", "no such model"),
       "provider.model_not_found"},
  };
  auto p = Make();
  for (auto& c : cases) {
    fake_->Reply(c.reply);
    auto s = p->Stream(base::Context::Background(), Request());
    ASSERT_FALSE(s.has_value()) << c.name;
    const auto* se = standard::AsStructured(s.error());
    ASSERT_NE(se, nullptr) << c.name << ": " << s.error().Message();
    EXPECT_EQ(se->code, c.code) << c.name;
    EXPECT_TRUE(se->message.starts_with("bedrock api error (status ")) << c.name;
    EXPECT_LE(se->message.size(), std::string("bedrock api error (status 403): ").size() + 4096)
        << c.name;
  }

  auto closed = NewProvider("", "", "", "k", "http://127.0.0.1:1", nullptr, 30s);
  auto s = closed->Stream(base::Context::Background(), Request());
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(standard::AsStructured(s.error()), nullptr) << s.error().Message();
}

TEST_F(BedrockProviderTest, ConsumerStopsEarly) {
  fake_->Reply(ConverseReply().Text({"a", "b", "c"}).Stop("end_turn").Metadata(1, 1));
  auto s = Make()->Stream(base::Context::Background(), Request());
  ASSERT_TRUE(s.has_value());
  size_t n = 0;
  (*s)->Events([&](const standard::ModelEvent&, const std::optional<base::Error>&) {
    ++n;
    return false;
  });
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE((*s)->Close().has_value());
}

}  // namespace
}  // namespace oru::model::provider::bedrock
