#include "model/provider/responses/provider.h"

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/log/base_logger.h"
#include "foundation/standard/structured_error.h"
#include "model/provider/errors.h"
#include "model/provider/responses/convert.h"
#include "testkit/env_guard.h"
#include "testkit/fake_openai_responses.h"
#include "testkit/model_stream.h"

namespace oru::model::provider::responses {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::ResponsesReply;

using Outcome = testkit::StreamOutcome;

standard::ModelRequest Request() {
  standard::ModelRequest r;
  r.request_id = standard::RequestID("q1");
  r.cycle_id = standard::CycleID("y1");
  r.model.ref = {standard::ProviderID("acme"), standard::ModelID("gpt-5")};
  r.model.protocol_id = standard::ProtocolID("openai-responses");
  r.model.capabilities.reasoning = true;
  r.messages.push_back(
      standard::Message{.role = standard::kRoleUser, .content = {standard::NewTextContent("hi")}});
  return r;
}

// Keeps the warnings of the default logger.
class Capture : public foundation::log::Handler {
 public:
  bool Enabled(const base::Context&, foundation::log::Level) const override { return true; }
  base::Result<void> Handle(const base::Context&, foundation::log::Record r) override {
    std::lock_guard lk(mu_);
    std::string line = r.message;
    for (const auto& a : r.attrs) line += " " + a.key + "=" + foundation::log::ValueText(a.value);
    lines_.push_back(line);
    return base::Ok();
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<foundation::log::Attr>) override {
    return shared_from_this();
  }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return shared_from_this(); }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ResponsesProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("OPENAI_API_KEY", "sk-from-env");
    env_.Set("OPENAI_BASE_URL", "http://127.0.0.1:9/v1");
    auto f = testkit::FakeOpenAIResponses::Start();
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
  }

  std::unique_ptr<Provider> New(std::string key = "sk-r", std::string id = "acme") {
    return NewProvider(standard::ProviderID(id), id, std::move(key), fake_->BaseURL() + "/",
                       {{"X-Org", "o1"}}, 5s);
  }

  Outcome Run(ResponsesReply reply, standard::ModelRequest req = Request()) {
    fake_->Reply(std::move(reply));
    auto s = New()->Stream(base::Context::Background(), req);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    Outcome out;
    if (!s) return out;
    (*s)->Events([&](const standard::ModelEvent& e, const std::optional<base::Error>& err) {
      EXPECT_FALSE(out.error) << "an event after the error";
      if (err) {
        out.error = err;
      } else {
        out.events.push_back(e);
      }
      return true;
    });
    return out;
  }

  testkit::EnvGuard env_;
  std::unique_ptr<testkit::FakeOpenAIResponses> fake_;
};

TEST_F(ResponsesProviderTest, StreamsAndKeepsTheReasoningForTheNextTurn) {
  Outcome out = Run(ResponsesReply()
                        .Reasoning({"Plan", "ning"}, "ENC1")
                        .Message({"Hel", "", "lo"})
                        .FunctionCall("call_9", "read", {"{\"p\"", ":1}"})
                        .Usage(100, 20, 30, 5));
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_EQ(out.OfType(standard::kModelEventReasoningDelta).size(), 2u);
  EXPECT_EQ(out.OfType(standard::kModelEventTextDelta).size(), 2u);  // the empty delta is dropped
  auto start = out.OfType(standard::kModelEventToolCallStart);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].data.tool_call->id, "call_9");
  EXPECT_EQ(start[0].data.tool_call->name, "read");
  EXPECT_EQ(start[0].data.tool_call->index, 2);
  auto deltas = out.OfType(standard::kModelEventToolCallDelta);
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[1].data.tool_call->arguments, ":1}");
  auto end = out.OfType(standard::kModelEventToolCallEnd);
  ASSERT_EQ(end.size(), 1u);  // arguments.done and output_item.done end it once
  EXPECT_EQ(end[0].data.tool_call->arguments, "{\"p\":1}");
  auto usage = out.OfType(standard::kModelEventUsage);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].data.usage->input_tokens, 70);
  EXPECT_EQ(usage[0].data.usage->cache_read, 30);
  EXPECT_EQ(usage[0].data.usage->reasoning_tokens, 5);

  const auto* msg = out.Message();
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->id.String(), "msg_q1");
  EXPECT_EQ(msg->stop_reason, standard::kStopReasonToolUse);
  ASSERT_EQ(msg->content.size(), 3u);
  EXPECT_EQ(msg->content[0].reasoning->summary, "Planning");
  EXPECT_EQ(Json::parse(msg->content[0].reasoning->opaque_state.Bytes()),
            Json::parse(R"({"provider":"acme","id":"rs_0","encrypted_content":"ENC1"})"));
  EXPECT_EQ(msg->content[1].text->text, "Hello");
  EXPECT_EQ(msg->content[2].tool_call->arguments.Bytes(), "{\"p\":1}");

  // The next turn sends the encrypted reasoning back.
  standard::ModelRequest next = Request();
  next.messages.push_back(*msg);
  auto body = ConvertRequest(next);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["input"][1], Json::parse(R"({"type":"reasoning","id":"rs_0",
      "summary":[{"type":"summary_text","text":"Planning"}],"encrypted_content":"ENC1"})"))
      << "the reasoning comes before the message it produced";
  EXPECT_EQ((*body)["input"][2]["role"], "assistant");

  auto reqs = fake_->ResponseRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/responses");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer sk-r");
  EXPECT_EQ(reqs[0].headers.Get("X-Org"), "o1");
  EXPECT_EQ(Json::parse(reqs[0].body)["stream"], true);
}

TEST_F(ResponsesProviderTest, StopReasonsAndEnds) {
  struct Case {
    const char* name;
    ResponsesReply reply;
    std::string stop;  // empty: an error
    std::string error;
  };
  std::vector<Case> cases = {
      {"output limit with a call",
       ResponsesReply().FunctionCall("c", "f", {"{}"}).Incomplete("max_output_tokens"), "tool_use",
       ""},
      {"output limit without calls",
       ResponsesReply().Message({"a"}).Incomplete("max_output_tokens"), "max_tokens", ""},
      {"content filter", ResponsesReply().Message({"a"}).Incomplete("content_filter"), "needs_user",
       ""},
      {"other incomplete reason", ResponsesReply().Message({"a"}).Incomplete("interrupted"),
       "end_turn", ""},
      {"torn after text", ResponsesReply().Message({"a"}).NoFinalEvent(), "",
       "stream ended without a response.completed event (torn connection)"},
      {"nothing at all", ResponsesReply().NoFinalEvent(), "",
       "stream ended without a response.completed event (torn connection)"},
      {"connection dropped", ResponsesReply().Message({"a"}).NoFinalEvent().Tear(), "",
       "stream transport failed before completion: "},
  };
  for (const auto& c : cases) {
    Outcome out = Run(c.reply);
    if (!c.stop.empty()) {
      ASSERT_NE(out.Message(), nullptr) << c.name;
      EXPECT_EQ(out.Message()->stop_reason.String(), c.stop) << c.name;
      continue;
    }
    EXPECT_EQ(out.Message(), nullptr) << c.name;
    ASSERT_NE(out.Structured(), nullptr) << c.name;
    EXPECT_EQ(out.Structured()->code, "provider.stream_closed") << c.name;
    EXPECT_EQ(out.Structured()->error_class, standard::kErrorClassTransient) << c.name;
    EXPECT_TRUE(out.Structured()->message.starts_with(c.error)) << out.Structured()->message;
  }
}

TEST_F(ResponsesProviderTest, CompletionCanRepeatAndKeepsTheFirstReportedCost) {
  const std::string done =
      R"({"type":"response.completed","response":{"usage":{"input_tokens":%d,"output_tokens":1,)"
      R"("total_tokens":%d,"cost":%s}}})";
  auto completion = [&](int input, const char* cost) {
    std::string s = done;
    s.replace(s.find("%d"), 2, std::to_string(input));
    s.replace(s.find("%d"), 2, std::to_string(input + 1));
    s.replace(s.find("%s"), 2, cost);
    return s;
  };
  Outcome out = Run(
      ResponsesReply()
          .Message({"a"})
          .NoFinalEvent()
          .Event(completion(10, "0.25"))
          .Event(completion(20, "0.75"))
          .Event(
              R"({"type":"response.completed","response":{"usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0}}})"));
  auto usage = out.OfType(standard::kModelEventUsage);
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_DOUBLE_EQ(usage[1].data.usage->reported_cost->total_cost, 0.25);
  ASSERT_NE(out.Message(), nullptr);
  EXPECT_EQ(out.Message()->usage->input_tokens, 20);
}

TEST_F(ResponsesProviderTest, UsageAllZeroGivesNone) {
  Outcome out = Run(ResponsesReply().Message({"a"}).Usage(0, 0));
  EXPECT_TRUE(out.OfType(standard::kModelEventUsage).empty());
  ASSERT_NE(out.Message(), nullptr);
  EXPECT_FALSE(out.Message()->usage);
  EXPECT_FALSE(out.events.back().data.usage);
}

TEST_F(ResponsesProviderTest, CallWithArgumentsOnlyInTheDoneItem) {
  Outcome out = Run(
      ResponsesReply()
          .Event(
              R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"read","arguments":""}})")
          .Event(
              R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"read","arguments":"{\"a\":1}"}})")
          .Event(
              R"({"type":"response.function_call_arguments.done","item_id":"fc_1","output_index":0,"arguments":"{\"b\":2}"})"));
  EXPECT_EQ(out.OfType(standard::kModelEventToolCallStart).size(), 1u);
  EXPECT_TRUE(out.OfType(standard::kModelEventToolCallDelta).empty());
  auto end = out.OfType(standard::kModelEventToolCallEnd);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].data.tool_call->arguments, "{\"a\":1}");
  ASSERT_NE(out.Message(), nullptr);
  // A later done event still carries the last full arguments into the message.
  EXPECT_EQ(out.Message()->content[0].tool_call->arguments.Bytes(), "{\"b\":2}");
}

TEST_F(ResponsesProviderTest, ReasoningReplayStates) {
  Outcome two = Run(ResponsesReply().Reasoning({"a"}, "E1").Reasoning({"b"}, "E2").Message({"x"}));
  ASSERT_NE(two.Message(), nullptr);
  EXPECT_EQ(Json::parse(two.Message()->content[0].reasoning->opaque_state.Bytes())["id"], "rs_1");
  EXPECT_EQ(two.Message()->content[0].reasoning->summary, "ab");

  Outcome hidden = Run(ResponsesReply().Reasoning({}, "E3").Message({"x"}));
  ASSERT_NE(hidden.Message(), nullptr);
  ASSERT_TRUE(hidden.Message()->content[0].reasoning);
  EXPECT_EQ(hidden.Message()->content[0].reasoning->summary, "");
  EXPECT_EQ(Json::parse(
                hidden.Message()->content[0].reasoning->opaque_state.Bytes())["encrypted_content"],
            "E3");
}

TEST_F(ResponsesProviderTest, InvalidUTF8IsRepairedOnlyInTheMessage) {
  Outcome out = Run(ResponsesReply().Message({"ok\xFF"}));
  ASSERT_NE(out.Message(), nullptr);
  auto text = out.OfType(standard::kModelEventTextDelta);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].data.text, "ok\xEF\xBF\xBD");  // the fake re-encodes as it writes JSON
  EXPECT_EQ(out.Message()->content[0].text->text, "ok\xEF\xBF\xBD");
}

TEST_F(ResponsesProviderTest, UnrecognisedFramesAreLoggedOncePerStream) {
  auto capture = std::make_shared<Capture>();
  foundation::log::BaseLogger before = foundation::log::Default();
  foundation::log::SetDefault(foundation::log::BaseLogger(capture));
  Outcome out = Run(ResponsesReply()
                        .Event(R"({"type":"response.output_text.annotation.added"})")
                        .Event(R"({"type":"response.output_text.annotation.added"})")
                        .Message({"x"}));
  foundation::log::SetDefault(before);
  ASSERT_NE(out.Message(), nullptr);
  EXPECT_EQ(out.Message()->content.size(), 1u);
  std::vector<std::string> lines;
  for (const auto& l : capture->Lines()) {
    if (l.starts_with("responses: unrecognized stream frame")) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "responses: unrecognized stream frame request_id=q1 kind=event "
            "type=response.output_text.annotation.added");
}

// A refusal is the answer: its text reaches the user and the turn waits for them, also when
// only the done event carries it.
TEST_F(ResponsesProviderTest, RefusalOnlyInItsDoneEvent) {
  Outcome done_only =
      Run(ResponsesReply()
              .Event(R"({"type":"response.refusal.done","item_id":"m","refusal":"No."})")
              .Message({}));
  ASSERT_NE(done_only.Message(), nullptr);
  EXPECT_EQ(done_only.Message()->content[0].text->text, "No.");
  EXPECT_EQ(done_only.Message()->stop_reason, standard::kStopReasonNeedsUser);
}

TEST_F(ResponsesProviderTest, Failures) {
  struct Case {
    const char* name;
    ResponsesReply reply;
    std::string code;
    std::string message;
  };
  std::vector<Case> cases = {
      {"in-band error",
       ResponsesReply().Message({"a"}).NoFinalEvent().Event(
           R"({"type":"error","message":"overloaded"})"),
       "", "overloaded"},
      {"in-band error without message",
       ResponsesReply().NoFinalEvent().Event(R"({"type":"error"})"), "", "responses stream error"},
      {"failed response", ResponsesReply().Message({"a"}).Failed("model crashed"), "",
       "model crashed"},
      {"failed response without message", ResponsesReply().Failed(""), "",
       "responses stream failed"},
      {"rate limited", ResponsesReply::Error(429, "slow down"), "provider.rate_limited", ""},
      // A failed response is classified by its code, not always taken for a server error.
      {"failed: rate limit", ResponsesReply().Failed("Rate limit reached", "rate_limit_exceeded"),
       "provider.rate_limited", "Rate limit reached"},
      {"failed: server error", ResponsesReply().Failed("oops", "server_error"),
       "provider.unavailable", "oops"},
      {"failed: invalid prompt", ResponsesReply().Failed("Invalid prompt", "invalid_prompt"),
       "provider.bad_request", "Invalid prompt"},
      {"failed: context", ResponsesReply().Failed("too long", "context_length_exceeded"),
       "context.overflow", "too long"},
      {"failed: quota", ResponsesReply().Failed("pay", "insufficient_quota"),
       "provider.quota_exceeded", "pay"},
      {"in-band error with a code",
       ResponsesReply().NoFinalEvent().StreamError("rate_limit_exceeded", "slow"),
       "provider.rate_limited", "slow"},
  };
  for (const auto& c : cases) {
    Outcome out = Run(c.reply);
    EXPECT_EQ(out.Message(), nullptr) << c.name;
    ASSERT_NE(out.Structured(), nullptr) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(out.Structured()->code, c.code) << c.name;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(out.Structured()->message, c.message) << c.name;
    }
  }
}

TEST_F(ResponsesProviderTest, NoKeyMeansNoCredentialWhateverTheEnvironment) {
  fake_->Reply(ResponsesReply().Message({"a"}));
  auto s = New("")->Stream(base::Context::Background(), Request());
  ASSERT_TRUE(s.has_value());
  (*s)->Events([](const standard::ModelEvent&, const std::optional<base::Error>&) { return true; });
  auto reqs = fake_->ResponseRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].headers.Has("Authorization"));
}

TEST_F(ResponsesProviderTest, EndpointGatewayAndConversionFailure) {
  auto p = NewProvider(standard::ProviderID("x"), "x", "",
                       "https://user:pw@api.example.com/v1#frag", {}, 0s);
  EXPECT_EQ(p->Endpoint(), "https://api.example.com/v1");
  EXPECT_EQ(NewProvider(standard::ProviderID("x"), "x", "", "", {}, 0s)->Endpoint(), "");

  fake_->Reply(ResponsesReply().Message({"a"}));
  standard::ModelRequest req = Request();
  req.session_id = standard::SessionID("ses_1");
  auto s = New("k", "opencode")->Stream(base::Context::Background(), req);
  ASSERT_TRUE(s.has_value());
  (*s)->Events([](const standard::ModelEvent&, const std::optional<base::Error>&) { return true; });
  auto reqs = fake_->ResponseRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].headers.Get("x-opencode-client").starts_with("oru-"));
  EXPECT_EQ(reqs[0].headers.Get("x-opencode-session"), "ses_1");

  req.messages[0].content.push_back(standard::NewAudioContent("audio/wav", "RIFF", {}));
  req.model.capabilities.audio_input = true;
  auto bad = New()->Stream(base::Context::Background(), req);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("failed to convert responses request: "));
  ASSERT_NE(standard::AsStructured(bad.error()), nullptr);
  EXPECT_EQ(fake_->ResponseRequests().size(), 1u);
}

}  // namespace
}  // namespace oru::model::provider::responses
