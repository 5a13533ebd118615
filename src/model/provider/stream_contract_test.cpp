// What every protocol client's stream does the same way, run against each vendor's fake: the
// answer and its usage, tool calls assembled from their fragments, refusals, stalls, torn
// streams, HTTP and in-band failures, cancellation and Close from another thread.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "foundation/standard/structured_error.h"
#include "model/provider/anthropic/anthropic.h"
#include "model/provider/bedrock/bedrock.h"
#include "model/provider/compat/compat.h"
#include "model/provider/errors.h"
#include "model/provider/google/gemini.h"
#include "model/provider/openai/codex.h"
#include "model/provider/openai/provider.h"
#include "model/provider/responses/provider.h"
#include "testkit/fake_anthropic.h"
#include "testkit/fake_bedrock.h"
#include "testkit/fake_gemini.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/fake_openai_responses.h"
#include "testkit/model_stream.h"

namespace oru::model::provider {
namespace {

using namespace std::chrono_literals;
using testkit::StreamOutcome;

using Opener = std::function<base::Result<std::unique_ptr<standard::ModelStream>>(
    const base::Context&, const standard::ModelRequest&)>;

template <typename P>
Opener Through(std::shared_ptr<P> p) {
  return
      [p](const base::Context& ctx, const standard::ModelRequest& r) { return p->Stream(ctx, r); };
}

// --- one set of scripts per protocol ---------------------------------------------------------
// kCancelIsAClosedStream: whether the caller's cancel ends the stream as "stream closed before
// completion" (the clients that map every end of input that way) or as the bare cancellation.

struct ChatScripts {
  using Fake = testkit::FakeOpenAIChat;
  using Reply = testkit::ChatReply;
  static Reply Answer() {
    return Reply().Text("Hel").Text("lo").Finish("stop").Usage(12, 5).Done();
  }
  static Reply Stalled() { return Reply().Text("par").Stall(); }
  static Reply Torn() { return Reply().Text("par").Tear(); }
  static Reply HttpError(int status) { return Reply::Error(status, "refused"); }
  static Reply InBand() {
    return Reply().Text("par").StreamError("The server had an error", "server_error");
  }
  static Reply Tools() {
    return Reply()
        .ToolCall(0, "c1", "read", R"({"path":)")
        .ToolCall(0, "", "", R"("a.txt"})")
        .ToolCall(1, "c2", "ls", "{}")
        .Finish("tool_calls")
        .Usage(12, 5)
        .Done();
  }
  static std::optional<Reply> Refusal() {
    return Reply().Refusal("I can't").Refusal(" help").Finish("stop").Usage(12, 5).Done();
  }
};

struct Compat : ChatScripts {
  static constexpr bool kCancelIsAClosedStream = false;
  static Opener Open(Fake& f, base::Duration idle) {
    std::shared_ptr<compat::CompatClient> c =
        compat::NewCompatClient(f.BaseURL() + "/", "k", "", {}, nullptr, idle);
    return [c](const base::Context& ctx, const standard::ModelRequest& r) {
      return c->Stream(ctx, "", r);
    };
  }
};

struct OpenAIChat : ChatScripts {
  static constexpr bool kCancelIsAClosedStream = true;
  static Opener Open(Fake& f, base::Duration idle) {
    openai::ProviderOptions o;
    o.id = standard::ProviderID("acme");
    o.api_key = "k";
    o.endpoint = f.BaseURL();
    o.stream_idle = idle;
    return Through(std::shared_ptr(openai::NewProvider(std::move(o))));
  }
};

struct ResponsesScripts {
  using Fake = testkit::FakeOpenAIResponses;
  using Reply = testkit::ResponsesReply;
  static Reply Answer() { return Reply().Message({"Hel", "lo"}).Usage(12, 5); }
  static Reply Stalled() { return Reply().Message({"par"}).NoFinalEvent().Stall(); }
  static Reply Torn() { return Reply().Message({"par"}).NoFinalEvent().Tear(); }
  static Reply HttpError(int status) { return Reply::Error(status, "refused"); }
  static Reply InBand() {
    return Reply().Message({"par"}).Failed("The server had an error", "server_error");
  }
  static Reply Tools() {
    return Reply()
        .FunctionCall("c1", "read", {R"({"path":)", R"("a.txt"})"})
        .FunctionCall("c2", "ls", {"{}"})
        .Usage(12, 5);
  }
  static std::optional<Reply> Refusal() {
    return Reply().Refusal({"I can't", " help"}).Usage(12, 5);
  }
};

struct Responses : ResponsesScripts {
  static constexpr bool kCancelIsAClosedStream = true;
  static Opener Open(Fake& f, base::Duration idle) {
    return Through(std::shared_ptr(responses::NewProvider(standard::ProviderID("acme"), "acme", "k",
                                                          f.BaseURL() + "/", {}, idle)));
  }
};

struct Codex : ResponsesScripts {
  static constexpr bool kCancelIsAClosedStream = false;
  static Opener Open(Fake& f, base::Duration idle) {
    return Through(std::shared_ptr(
        openai::newResponsesClient(f.AccountBaseURL(), "tok", "acct", {}, nullptr, idle)));
  }
};

struct Anthropic {
  using Fake = testkit::FakeAnthropic;
  using Reply = testkit::MessagesReply;
  static constexpr bool kCancelIsAClosedStream = true;
  static Opener Open(Fake& f, base::Duration idle) {
    return Through(std::shared_ptr(anthropic::NewProvider(
        "anthropic", "", "k", f.BaseURL() + "/v1/", false, {}, std::nullopt, idle)));
  }
  static Reply Answer() {
    return Reply().Start(12).Text({"Hel", "lo"}).Delta("end_turn", 5).Stop();
  }
  static Reply Stalled() { return Reply().Start(12).Text({"par"}).Stall(); }
  static Reply Torn() { return Reply().Start(12).Text({"par"}).Tear(); }
  static Reply HttpError(int status) {
    return Reply::Error(status, status == 429 ? "rate_limit_error" : "authentication_error",
                        "refused");
  }
  static Reply InBand() {
    return Reply().Start(12).Text({"par"}).ErrorEvent("overloaded_error", "Overloaded");
  }
  static Reply Tools() {
    return Reply()
        .Start(12)
        .ToolUse("toolu_1", "read", {R"({"path":)", R"("a.txt"})"})
        .ToolUse("toolu_2", "ls", {"{}"})
        .Delta("tool_use", 5)
        .Stop();
  }
  static std::optional<Reply> Refusal() {
    return Reply().Start(12).Text({"I can't", " help"}).Delta("refusal", 5).Stop();
  }
};

struct Bedrock {
  using Fake = testkit::FakeBedrock;
  using Reply = testkit::ConverseReply;
  static constexpr bool kCancelIsAClosedStream = false;
  static Opener Open(Fake& f, base::Duration idle) {
    return Through(std::shared_ptr(
        bedrock::NewProvider("", "", "us-west-2", "k", f.BaseURL() + "/", nullptr, idle)));
  }
  static Reply Answer() {
    return Reply().Start().Text({"Hel", "lo"}).Stop("end_turn").Metadata(12, 5);
  }
  static Reply Stalled() { return Reply().Start().Text({"par"}).Stall(); }
  static Reply Torn() { return Reply().Start().Text({"par"}).Tear(); }
  static Reply HttpError(int status) {
    return Reply::Error(
        status, status == 429 ? "ThrottlingException" : "UnrecognizedClientException", "refused");
  }
  static Reply InBand() {
    return Reply().Start().Text({"par"}).Exception("throttlingException", "slow down");
  }
  static Reply Tools() {
    return Reply()
        .Start()
        .ToolUse("t1", "read", {R"({"path":)", R"("a.txt"})"})
        .ToolUse("t2", "ls", {"{}"})
        .Stop("tool_use")
        .Metadata(12, 5);
  }
  static std::optional<Reply> Refusal() { return std::nullopt; }
};

struct Gemini {
  using Fake = testkit::FakeGemini;
  using Reply = testkit::GeminiReply;
  static constexpr bool kCancelIsAClosedStream = false;
  static Opener Open(Fake& f, base::Duration idle) {
    return Through(
        std::shared_ptr(google::NewProvider("google", "", "k", f.BaseURL(), nullptr, idle)));
  }
  static Reply Answer() { return Reply().Text("Hel").Text("lo").Finish("STOP", {{12, 5}}); }
  static Reply Stalled() { return Reply().Text("par").Stall(); }
  static Reply Torn() { return Reply().Text("par").Tear(); }
  static Reply HttpError(int status) {
    return Reply::Error(status, "refused",
                        status == 429 ? "RESOURCE_EXHAUSTED" : "UNAUTHENTICATED");
  }
  static Reply InBand() { return Reply().Text("par").ErrorChunk(503, "overloaded", "UNAVAILABLE"); }
  static Reply Tools() {
    return Reply()
        .FunctionCall("read", R"({"path":"a.txt"})")
        .FunctionCall("ls", "{}")
        .Finish("STOP", {{12, 5}});
  }
  static std::optional<Reply> Refusal() { return std::nullopt; }
};

// --- the contract ----------------------------------------------------------------------------

template <typename P>
class StreamContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = P::Fake::Start();
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
  }

  static standard::ModelRequest Request() {
    standard::ModelRequest r;
    r.request_id = standard::RequestID("req-7");
    r.cycle_id = standard::CycleID("cyc-1");
    r.model.ref = {standard::ProviderID("acme"), standard::ModelID("fake-model")};
    r.max_tokens = 1024;
    standard::Message user;
    user.role = standard::kRoleUser;
    user.content = {standard::NewTextContent("hello")};
    r.messages = {user};
    return r;
  }

  // The stream's items, or the failure to open it as the only error.
  StreamOutcome Call(typename P::Reply reply, base::Duration idle = 5s) {
    fake_->Reply(std::move(reply));
    auto s = P::Open(*fake_, idle)(base::Context::Background(), Request());
    if (!s) return {{}, s.error()};
    StreamOutcome o = testkit::DrainStream(**s);
    EXPECT_TRUE((*s)->Close().has_value());
    return o;
  }

  static std::string Text(const StreamOutcome& o) {
    std::string out;
    for (const auto& e : o.OfType(standard::kModelEventTextDelta)) out += e.data.text;
    return out;
  }

  static void ExpectRetryableUnfinished(const StreamOutcome& o) {
    EXPECT_EQ(o.Message(), nullptr);
    ASSERT_NE(o.Structured(), nullptr) << (o.error ? o.error->Message() : "no error");
    EXPECT_TRUE(o.Structured()->IsRetryable()) << o.error->Message();
    EXPECT_EQ(Text(o), "par");
  }

  std::unique_ptr<typename P::Fake> fake_;
};

using Protocols =
    ::testing::Types<Compat, OpenAIChat, Responses, Codex, Anthropic, Bedrock, Gemini>;
class ProtocolNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    if (std::is_same_v<T, Compat>) return "Compat";
    if (std::is_same_v<T, OpenAIChat>) return "OpenAIChat";
    if (std::is_same_v<T, Responses>) return "Responses";
    if (std::is_same_v<T, Codex>) return "Codex";
    if (std::is_same_v<T, Anthropic>) return "Anthropic";
    if (std::is_same_v<T, Bedrock>) return "Bedrock";
    return "Gemini";
  }
};
TYPED_TEST_SUITE(StreamContractTest, Protocols, ProtocolNames);

TYPED_TEST(StreamContractTest, AnswerWithItsUsage) {
  StreamOutcome o = this->Call(TypeParam::Answer());
  ASSERT_FALSE(o.error) << o.error->Message();
  ASSERT_NE(o.Message(), nullptr);
  EXPECT_EQ(this->Text(o), "Hello");
  for (const auto& e : o.events) {
    EXPECT_EQ(e.request_id.String(), "req-7");
    EXPECT_EQ(e.cycle_id.String(), "cyc-1");
  }
  const standard::AssistantMessage& msg = *o.Message();
  std::string text;
  for (const auto& c : msg.content) {
    if (c.text) text += c.text->text;
  }
  EXPECT_EQ(text, "Hello");
  ASSERT_TRUE(msg.usage.has_value());
  EXPECT_EQ(msg.usage->input_tokens, 12);
  EXPECT_EQ(msg.usage->output_tokens, 5);
  EXPECT_EQ(o.events.back().data.usage, msg.usage);
}

TYPED_TEST(StreamContractTest, ToolCallsAreAssembledFromTheirFragments) {
  StreamOutcome o = this->Call(TypeParam::Tools());
  ASSERT_FALSE(o.error) << o.error->Message();
  ASSERT_NE(o.Message(), nullptr);
  std::map<std::string, std::string> args;  // by name
  std::set<std::string> ids;
  for (const auto& c : o.Message()->content) {
    if (!c.tool_call) continue;
    args[c.tool_call->name] = c.tool_call->arguments.Bytes();
    ids.insert(c.tool_call->id);
  }
  EXPECT_EQ(args,
            (std::map<std::string, std::string>{{"ls", "{}"}, {"read", R"({"path":"a.txt"})"}}));
  EXPECT_EQ(ids.size(), 2u) << "each call keeps an id of its own";
  EXPECT_FALSE(ids.contains(""));
}

TYPED_TEST(StreamContractTest, RefusalIsTheAnswerAndWaitsForTheUser) {
  auto reply = TypeParam::Refusal();
  if (!reply) GTEST_SKIP() << "the protocol has no refusal";
  StreamOutcome o = this->Call(std::move(*reply));
  ASSERT_FALSE(o.error) << o.error->Message();
  ASSERT_NE(o.Message(), nullptr);
  EXPECT_EQ(this->Text(o), "I can't help");
  EXPECT_EQ(o.OfType(standard::kModelEventTextDelta).size(), 2u);
  ASSERT_EQ(o.Message()->content.size(), 1u);
  ASSERT_TRUE(o.Message()->content[0].text.has_value());
  EXPECT_EQ(o.Message()->content[0].text->text, "I can't help");
  EXPECT_EQ(o.Message()->stop_reason, standard::kStopReasonNeedsUser);
}

TYPED_TEST(StreamContractTest, StallEndsWithTheStallError) {
  StreamOutcome o = this->Call(TypeParam::Stalled(), 200ms);
  this->ExpectRetryableUnfinished(o);
  ASSERT_NE(o.Structured(), nullptr);
  EXPECT_EQ(*o.Structured(), *StreamStalledError(o.Structured()->cause));
}

TYPED_TEST(StreamContractTest, TornStreamIsRetryableNotComplete) {
  StreamOutcome o = this->Call(TypeParam::Torn());
  this->ExpectRetryableUnfinished(o);
}

TYPED_TEST(StreamContractTest, InBandFailureIsStructured) {
  StreamOutcome o = this->Call(TypeParam::InBand());
  EXPECT_EQ(o.Message(), nullptr);
  ASSERT_NE(o.Structured(), nullptr) << (o.error ? o.error->Message() : "no error");
  EXPECT_TRUE(o.Structured()->IsRetryable()) << o.error->Message();
}

TYPED_TEST(StreamContractTest, HttpStatusesMapToTheirCodes) {
  struct Case {
    int status;
    std::string_view code;
    bool retryable;
  } cases[] = {
      {429, kCodeRateLimited, true},
      {401, kCodeUnauthorized, false},
  };
  for (const auto& c : cases) {
    StreamOutcome o = this->Call(TypeParam::HttpError(c.status));
    EXPECT_TRUE(o.events.empty()) << c.status;
    ASSERT_NE(o.Structured(), nullptr) << c.status << ": " << (o.error ? o.error->Message() : "");
    EXPECT_EQ(o.Structured()->code, c.code) << o.error->Message();
    EXPECT_EQ(o.Structured()->IsRetryable(), c.retryable) << o.error->Message();
  }
}

TYPED_TEST(StreamContractTest, CancelledContextEndsTheStream) {
  this->fake_->Reply(TypeParam::Stalled());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = TypeParam::Open(*this->fake_, 60s)(ctx, this->Request());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  StreamOutcome o;
  (*s)->Events([&](const standard::ModelEvent& e, const std::optional<base::Error>& err) {
    if (err) {
      o.error = err;
    } else {
      o.events.push_back(e);
      cancel();
    }
    return true;
  });
  ASSERT_TRUE(o.error.has_value());
  EXPECT_EQ(o.Message(), nullptr);
  if (TypeParam::kCancelIsAClosedStream) {
    ASSERT_NE(o.Structured(), nullptr) << o.error->Message();
    EXPECT_EQ(o.Structured()->code, kCodeStreamClosed);
    EXPECT_EQ(o.Structured()->message, "stream closed before completion");
  } else {
    EXPECT_EQ(o.Structured(), nullptr) << "the caller's own cancel is not a provider fault";
    EXPECT_NE(o.error->Message().find("context canceled"), std::string::npos) << o.error->Message();
  }
}

TYPED_TEST(StreamContractTest, CloseFromAnotherThreadEndsTheIteration) {
  this->fake_->Reply(TypeParam::Stalled());
  auto s = TypeParam::Open(*this->fake_, 60s)(base::Context::Background(), this->Request());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  std::promise<void> first;
  auto consumer = std::async(std::launch::async, [&] {
    StreamOutcome o;
    bool signalled = false;
    (*s)->Events([&](const standard::ModelEvent& e, const std::optional<base::Error>& err) {
      if (err) {
        o.error = err;
      } else {
        o.events.push_back(e);
      }
      if (!signalled) {
        signalled = true;
        first.set_value();
      }
      return true;
    });
    return o;
  });
  first.get_future().wait();
  ASSERT_TRUE((*s)->Close().has_value());
  ASSERT_TRUE((*s)->Close().has_value());
  StreamOutcome o = consumer.get();
  EXPECT_EQ(o.Message(), nullptr);
  // Consumed once: a second run delivers nothing.
  bool called = false;
  (*s)->Events([&](const standard::ModelEvent&, const std::optional<base::Error>&) {
    called = true;
    return true;
  });
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace oru::model::provider
