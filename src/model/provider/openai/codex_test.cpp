#include "model/provider/openai/codex.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/standard/structured_error.h"
#include "testkit/fake_http_server.h"
#include "testkit/fake_openai_responses.h"
#include "testkit/model_stream.h"

namespace oru::model::provider::openai {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using standard::Content;
using standard::Message;
using testkit::ResponsesReply;

Message Msg(const standard::Role& role, std::vector<Content> content) {
  Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

standard::ModelRequest Request(std::vector<Message> messages = {}) {
  standard::ModelRequest r;
  r.request_id = standard::RequestID("r7");
  r.cycle_id = standard::CycleID("c7");
  r.model.ref = {standard::ProviderID("openai"), standard::ModelID("gpt-5")};
  r.messages = std::move(messages);
  return r;
}

Json Body(const standard::ModelRequest& r) {
  auto b = buildCodexRequest(r);
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return b ? Json::parse(b->dump()) : Json();
}

TEST(NewResponsesClientTest, Endpoints) {
  struct Case {
    std::string base, account, want;
  } cases[] = {
      {"https://chatgpt.com/backend-api/codex/", "a",
       "https://chatgpt.com/backend-api/codex/responses"},
      {"https://chatgpt.com/backend-api/codex/responses//", "a",
       "https://chatgpt.com/backend-api/codex/responses"},
      {"https://chatgpt.com/backend-api", "a", "https://chatgpt.com/backend-api/codex/responses"},
      {"https://proxy.example/v1/", "", "https://proxy.example/v1/responses"},
      {"https://proxy.example/v1/responses", "", "https://proxy.example/v1/responses"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newResponsesClient(c.base, "t", c.account, {}, nullptr, 0s)->Endpoint(), c.want)
        << c.base;
  }
}

TEST(BuildCodexRequestTest, FixedMembersAndToolChoice) {
  standard::ModelRequest r = Request({Msg(standard::kRoleUser, {standard::NewTextContent("hi")})});
  r.system = {standard::NewTextContent("sys"), standard::NewTextContent("")};
  Json body = Body(r);
  EXPECT_EQ(body, Json::parse(R"({"model":"gpt-5","instructions":"sys",
      "input":[{"role":"user","content":[{"type":"input_text","text":"hi"}]}],
      "tool_choice":"auto","include":["reasoning.encrypted_content"],"stream":true,
      "store":false,"parallel_tool_calls":true})"));
  auto ordered = buildCodexRequest(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "instructions", "input", "tool_choice",
                                            "include", "stream", "store", "parallel_tool_calls"}));

  struct Choice {
    std::string mode;
    Json want;
  } choices[] = {{"none", "none"},
                 {"required", "required"},
                 {"specific", Json::parse(R"({"type":"function","name":"read"})")},
                 {"", "auto"}};
  for (const auto& c : choices) {
    r.tool_choice = {standard::ToolChoiceMode(c.mode), "read"};
    EXPECT_EQ(Body(r)["tool_choice"], c.want) << c.mode;
  }

  r.temperature = 0.3;
  r.max_tokens = 0;
  r.reasoning_effort = standard::kReasoningEffortOff;
  r.tools = {standard::ToolDefinition{
      .name = "read", .parameters = base::RawJson::Unchecked(R"({"type":"object"})")}};
  body = Body(r);
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["max_output_tokens"], 0);
  EXPECT_EQ(body["reasoning"], Json::parse(R"({"effort":"none","summary":"auto"})"));
  EXPECT_EQ(body["tools"], Json::parse(R"([{"type":"function","name":"read",
      "parameters":{"type":"object","properties":{}},"strict":false}])"));

  r.tools[0].parameters = base::RawJson::Unchecked("{oops");
  auto bad = buildCodexRequest(r);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("decode tool read schema: "));
}

TEST(BuildCodexRequestTest, History) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    Json want_input;
    std::string want_instructions;
  };
  Content reasoning =
      standard::NewReasoningContent("r", base::RawJson::Unchecked(R"({"provider":"openai"})"));
  Content call = standard::NewToolCallContent("c1", "read", base::RawJson(), 0);
  std::vector<Case> cases = {
      {"system message joins the instructions",
       {Msg(standard::kRoleSystem, {standard::NewTextContent("later")})},
       Json::array(),
       "sys\nlater"},
      {"assistant reasoning, text and call",
       {Msg(standard::kRoleAssistant, {reasoning, standard::NewTextContent("t"), call})},
       Json::parse(R"([{"role":"assistant","content":[{"type":"output_text","text":"t"}]},
          {"type":"function_call","call_id":"c1","name":"read","arguments":"{}"}])"),
       "sys"},
      {"assistant call only",
       {Msg(standard::kRoleAssistant, {call})},
       Json::parse(R"([{"type":"function_call","call_id":"c1","name":"read","arguments":"{}"}])"),
       "sys"},
      {"tool result without text",
       {Msg(standard::kRoleTool,
            {standard::NewToolResultContent("c1", "read",
                                            {standard::NewImageContent("image/png", "x", {})}, true,
                                            std::nullopt, 0)})},
       Json::parse(R"([{"type":"function_call_output","call_id":"c1","output":""}])"),
       "sys"},
      {"user image only",
       {Msg(standard::kRoleUser, {standard::NewImageContent("image/png", "x", {})})},
       Json::array(),
       "sys"},
  };
  for (const auto& c : cases) {
    standard::ModelRequest r = Request(c.messages);
    r.system = {standard::NewTextContent("sys")};
    Json body = Body(r);
    EXPECT_EQ(body["input"], c.want_input) << c.name;
    EXPECT_EQ(body["instructions"], c.want_instructions) << c.name;
  }
}

using Outcome = testkit::StreamOutcome;

class CodexStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = testkit::FakeOpenAIResponses::Start();
    ASSERT_TRUE(f.has_value());
    fake_ = std::move(*f);
  }

  Outcome Run(ResponsesReply reply, size_t stop_after = SIZE_MAX) {
    fake_->Reply(std::move(reply));
    auto client = newResponsesClient(fake_->AccountBaseURL(), "tok", "acct", {{"originator", "x"}},
                                     nullptr, 5s);
    auto s = client->Stream(base::Context::Background(), Request());
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    Outcome out;
    if (!s) return out;
    (*s)->Events([&](const standard::ModelEvent& e, const std::optional<base::Error>& err) {
      if (err) {
        out.error = err;
      } else {
        out.events.push_back(e);
      }
      return out.events.size() < stop_after;
    });
    return out;
  }

  std::unique_ptr<testkit::FakeOpenAIResponses> fake_;
};

TEST_F(CodexStreamTest, StreamsAnAnswer) {
  Outcome out = Run(ResponsesReply()
                        .Reasoning({"plan ", "it"}, "enc")
                        .Message({"Hel", "lo"})
                        .FunctionCall("call_1", "read", {"{\"a\"", ":1}"})
                        .Usage(100, 20, 30, 5));
  ASSERT_FALSE(out.error) << out.error->Message();
  const auto* msg = out.Message();
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->id.String(), "msg_r7");
  EXPECT_EQ(msg->stop_reason, standard::kStopReasonToolUse);
  ASSERT_EQ(msg->content.size(), 3u);
  EXPECT_EQ(msg->content[0].reasoning->summary, "plan it");
  EXPECT_TRUE(msg->content[0].reasoning->opaque_state.Empty());
  EXPECT_EQ(msg->content[1].text->text, "Hello");
  EXPECT_EQ(msg->content[2].tool_call->id, "call_1");
  EXPECT_EQ(msg->content[2].tool_call->arguments.Bytes(), "{\"a\":1}");
  EXPECT_EQ(msg->content[2].tool_call->index, 2);
  ASSERT_TRUE(msg->usage);
  EXPECT_EQ(msg->usage->input_tokens, 70);
  EXPECT_EQ(msg->usage->cache_read, 30);
  EXPECT_EQ(msg->usage->reasoning_tokens, 5);
  bool start = false;
  for (const auto& e : out.events) {
    EXPECT_NE(e.type, standard::kModelEventToolCallEnd);
    start = start || e.type == standard::kModelEventToolCallStart;
  }
  EXPECT_TRUE(start);

  auto reqs = fake_->ResponseRequests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& h = reqs[0].headers;
  EXPECT_EQ(h.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(h.Get("chatgpt-account-id"), "acct");
  EXPECT_EQ(h.Get("originator"), "oru");  // fixed headers win over configured ones
  EXPECT_EQ(h.Get("OpenAI-Beta"), "responses=experimental");
  EXPECT_EQ(h.Get("Accept"), "text/event-stream");
}

TEST_F(CodexStreamTest, Ends) {
  struct Case {
    const char* name;
    ResponsesReply reply;
    std::string stop;  // empty: an error
    std::string error;
    std::string code =
        "provider.stream_closed";  // the error's text, or for a structured error its message
  };
  std::vector<Case> cases = {
      {"cut by the output limit after a call",
       ResponsesReply().FunctionCall("c", "f", {"{}"}).Incomplete("max_output_tokens"),
       "max_tokens", ""},
      {"data split over two lines",
       ResponsesReply()
           .Raw("data: {\"type\":\"response.output_text.delta\",\ndata: \"delta\":\"x\"}\n\n")
           .NoFinalEvent()
           .Raw("data: {\"type\":\"response.completed\",\"response\":{}}"),
       "end_turn", ""},
      {"failure without message",
       ResponsesReply().Message({"a"}).NoFinalEvent().Event(R"({"type":"response.failed"})"), "",
       "OpenAI Codex stream: request failed", "provider.unavailable"},
      {"failure with a code",
       ResponsesReply().Message({"a"}).Failed("Rate limit reached", "rate_limit_exceeded"), "",
       "OpenAI Codex stream: Rate limit reached", "provider.rate_limited"},
      {"in-band error with a code",
       ResponsesReply().NoFinalEvent().StreamError("context_length_exceeded", "too long"), "",
       "OpenAI Codex stream: too long", "context.overflow"},
      {"no completion event", ResponsesReply().Message({"a"}).NoFinalEvent(), "",
       "stream ended without a response.completed event (torn connection)"},
      {"torn connection", ResponsesReply().Message({"a"}).NoFinalEvent().Tear(), "",
       "stream closed before completion"},
      {"undecodable event", ResponsesReply().Raw("data: {nope\n\n"), "",
       "OpenAI Codex stream: decode event: "},
  };
  for (const auto& c : cases) {
    Outcome out = Run(c.reply);
    if (!c.stop.empty()) {
      ASSERT_NE(out.Message(), nullptr)
          << c.name << ": " << (out.error ? out.error->Message() : "");
      EXPECT_EQ(out.Message()->stop_reason.String(), c.stop) << c.name;
      continue;
    }
    EXPECT_EQ(out.Message(), nullptr) << c.name;
    ASSERT_TRUE(out.error) << c.name;
    if (const auto* se = standard::AsStructured(*out.error)) {
      EXPECT_EQ(se->code, c.code) << c.name;
      EXPECT_EQ(se->message, c.error) << c.name;
    } else {
      EXPECT_TRUE(out.error->Message().starts_with(c.error))
          << c.name << ": " << out.error->Message();
    }
  }
}

TEST_F(CodexStreamTest, DeclinedEventEndsTheStream) {
  Outcome out = Run(ResponsesReply().Message({"a", "b", "c"}), 1);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_FALSE(out.error);
}

TEST_F(CodexStreamTest, ErrorStatus) {
  fake_->Reply(ResponsesReply::Error(401, "bad token"));
  auto client = newResponsesClient(fake_->AccountBaseURL(), "tok", "acct", {}, nullptr, 5s);
  auto s = client->Stream(base::Context::Background(), Request());
  ASSERT_FALSE(s.has_value());
  const auto* se = standard::AsStructured(s.error());
  ASSERT_NE(se, nullptr);
  EXPECT_TRUE(se->message.starts_with("OpenAI Codex returned HTTP 401: {\"error\"")) << se->message;
}

TEST(CodexTransportTest, RefusedConnectionIsATransientRequestFailure) {
  auto server = testkit::FakeHttpServer::Start();
  ASSERT_TRUE(server.has_value());
  std::string url = (*server)->URL();
  server->reset();  // nothing listens there any more
  auto client = newResponsesClient(url, "tok", "", {}, nullptr, 5s);
  auto s = client->Stream(base::Context::Background(), Request());
  ASSERT_FALSE(s.has_value());
  const auto* se = standard::AsStructured(s.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->message, "OpenAI Codex request failed");
  EXPECT_EQ(se->error_class, standard::kErrorClassTransient);
  EXPECT_EQ(se->code, "provider.network_error");
}

}  // namespace
}  // namespace oru::model::provider::openai
