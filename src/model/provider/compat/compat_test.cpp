#include "model/provider/compat/compat.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/standard/structured_error.h"
#include "testkit/env_guard.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/model_stream.h"

namespace oru::model::provider::compat {
namespace {

namespace standard = foundation::standard;
using namespace std::chrono_literals;
using testkit::ChatReply;
using Json = nlohmann::json;

using Outcome = testkit::StreamOutcome;

Outcome Drain(standard::ModelStream& s) { return testkit::DrainStream(s); }

class CompatClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "ANTHROPIC_API_KEY"}) env_.Unset(v);
    auto f = testkit::FakeOpenAIChat::Start();
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
  }

  std::unique_ptr<CompatClient> Client(std::string key = "sk-test", std::string header = "",
                                       std::map<std::string, std::string> extra = {},
                                       base::Duration idle = 5s) {
    return NewCompatClient(fake_->BaseURL() + "/", std::move(key), std::move(header),
                           std::move(extra), nullptr, idle);
  }

  standard::ModelRequest Request(std::string provider = "local") {
    standard::ModelRequest r;
    r.request_id = standard::RequestID("req-7");
    r.cycle_id = standard::CycleID("cyc-1");
    r.model.ref = {standard::ProviderID(std::move(provider)), standard::ModelID("fake-1")};
    standard::Message user;
    user.role = standard::kRoleUser;
    user.content = {standard::NewTextContent("hello")};
    r.messages = {user};
    return r;
  }

  Outcome Call(const CompatClient& c, standard::ModelRequest r, std::string_view path = "") {
    auto s = c.Stream(base::Context::Background(), path, r);
    if (!s) return Outcome{{}, s.error()};
    Outcome o = Drain(**s);
    EXPECT_TRUE((*s)->Close().has_value());
    return o;
  }

  testkit::EnvGuard env_;
  std::unique_ptr<testkit::FakeOpenAIChat> fake_;
};

TEST_F(CompatClientTest, StreamsAFullAnswer) {
  fake_->RequireKey("sk-test");
  fake_->Reply(ChatReply()
                   .Reasoning("Thinking")
                   .Text("Hel")
                   .Text("lo")
                   .ToolCall(0, "call_1", "ls", "{\"dir\":")
                   .ToolCall(0, "", "", "\".\"}")
                   .Finish("tool_calls")
                   .Usage(12, 3)
                   .Done());
  auto client = Client();
  Outcome o = Call(*client, Request());
  ASSERT_FALSE(o.error) << o.error->Message();
  const auto* msg = o.Message();
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->stop_reason, standard::kStopReasonToolUse);
  ASSERT_EQ(msg->content.size(), 3u);
  EXPECT_EQ(msg->content[0].reasoning->summary, "Thinking");
  EXPECT_EQ(msg->content[1].text->text, "Hello");
  EXPECT_EQ(msg->content[2].tool_call->arguments.Bytes(), R"({"dir":"."})");
  ASSERT_TRUE(msg->usage.has_value());
  EXPECT_EQ(msg->usage->input_tokens, 12);
  EXPECT_EQ(msg->usage->cost_source, "none");

  auto reqs = fake_->ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  Json body = Json::parse(reqs[0].body);
  EXPECT_EQ(body["model"], "fake-1");
  EXPECT_EQ(body["stream"], true);
}

TEST_F(CompatClientTest, CredentialAndExtraHeaders) {
  env_.Set("OPENAI_API_KEY", "sk-from-environment");
  struct Case {
    const char* name;
    std::string key, header;
    std::map<std::string, std::string> extra;
    std::vector<std::pair<std::string, std::string>> want;  // "" value: absent
  } cases[] = {
      {"bearer", "k1", "", {}, {{"Authorization", "Bearer k1"}}},
      {"no key sends none, whatever the environment holds",
       "",
       "",
       {},
       {{"Authorization", ""}, {"api-key", ""}}},
      {"own header gets the bare key",
       "k2",
       "api-key",
       {},
       {{"api-key", "k2"}, {"Authorization", ""}}},
      {"extra headers",
       "k3",
       "",
       {{"X-Team", "blue"}, {"Authorization", "Token override"}},
       {{"X-Team", "blue"}, {"Authorization", "Token override"}}},
  };
  for (const auto& c : cases) {
    fake_->Server().ClearRequests();
    fake_->Reply(ChatReply().Text("x").Done());
    auto client = Client(c.key, c.header, c.extra);
    Outcome o = Call(*client, Request());
    EXPECT_FALSE(o.error) << c.name;
    auto reqs = fake_->ChatRequests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    for (const auto& [h, v] : c.want) EXPECT_EQ(reqs[0].headers.Get(h), v) << c.name << ": " << h;
  }
}

TEST_F(CompatClientTest, PlatformHeadersFollowTheProvider) {
  fake_->Reply(ChatReply().Text("x").Done());
  auto client = Client();
  ASSERT_FALSE(Call(*client, Request("openrouter")).error);
  auto reqs = fake_->ChatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("X-OpenRouter-Title"), "oru");
  EXPECT_EQ(reqs[0].headers.Get("X-OpenRouter-Categories"), "cli-agent");
  EXPECT_FALSE(reqs[0].headers.Get("HTTP-Referer").empty());
}

TEST_F(CompatClientTest, RequestsNeverLeaveTheEndpoint) {
  // A path glued to an endpoint without one could otherwise name another host.
  auto bare = NewCompatClient(fake_->Server().URL(), "sk-secret", "", {}, nullptr, 5s);
  for (std::string_view path : {"@127.0.0.2:1/steal", ".evil.example/x", ":1/x"}) {
    auto s = bare->Stream(base::Context::Background(), path, Request());
    ASSERT_FALSE(s.has_value()) << path;
    EXPECT_TRUE(s.error().Message().starts_with("create request: ")) << s.error().Message();
    auto m = bare->Models(base::Context::Background(), path, standard::ProviderID("x"));
    ASSERT_FALSE(m.has_value()) << path;
    EXPECT_TRUE(m.error().Message().starts_with("create models request: ")) << path;
  }
  EXPECT_TRUE(fake_->Server().Requests().empty());
  auto client = Client("sk-secret");
  auto bad = NewCompatClient("ftp://127.0.0.1/v1", "k", "", {}, nullptr, 1s);
  EXPECT_FALSE(bad->Stream(base::Context::Background(), "", Request()).has_value());
  // A redirect elsewhere is an answer, not a hop: the key is not sent on.
  auto elsewhere = testkit::FakeOpenAIChat::Start();
  ASSERT_TRUE(elsewhere.has_value());
  (*elsewhere)->Reply(ChatReply().Text("x").Done());
  fake_->Reply(ChatReply::RawError(307, "").Header("Location",
                                                   (*elsewhere)->BaseURL() + "/chat/completions"));
  auto moved = client->Stream(base::Context::Background(), "", Request());
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(standard::AsStructured(moved.error())->code, "provider.http_error");
  EXPECT_TRUE((*elsewhere)->Server().Requests().empty());
  // A query on the path stays on the endpoint.
  fake_->Reply(ChatReply().Text("x").Done());
  EXPECT_FALSE(Call(*client, Request(), "/chat/completions?api-version=1").error);
  auto reqs = fake_->ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].raw_query, "api-version=1");
}

TEST_F(CompatClientTest, HttpErrorsAreNormalised) {
  std::string long_text(5000, 'e');
  struct Case {
    ChatReply reply;
    std::string code, message;
    int64_t retry_ms;
  } cases[] = {
      {ChatReply::RawError(503, ""), "provider.unavailable",
       "provider returned HTTP 503: Service Unavailable", 0},
      {ChatReply::Error(429, "slow down").Header("Retry-After", "7"), "provider.rate_limited", "",
       7000},
      {ChatReply::Error(400, "This model's maximum context length is 10 tokens"),
       "context.overflow", "", 0},
      {ChatReply::RawError(418, "  " + long_text + "  "), "provider.http_error",
       "provider returned HTTP 418: " + long_text.substr(0, 4096), 0},
  };
  auto client = Client();
  for (auto& c : cases) {
    auto f = testkit::FakeOpenAIChat::Start();
    ASSERT_TRUE(f.has_value());
    (*f)->Reply(c.reply);
    auto cl = NewCompatClient((*f)->BaseURL(), "k", "", {}, nullptr, 5s);
    auto s = cl->Stream(base::Context::Background(), "", Request());
    ASSERT_FALSE(s.has_value()) << c.code;
    const auto* se = standard::AsStructured(s.error());
    ASSERT_NE(se, nullptr) << s.error().Message();
    EXPECT_EQ(se->code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(se->message, c.message);
    }
    EXPECT_EQ(se->retry_after_ms, c.retry_ms) << c.code;
  }

  fake_->RequireKey("right");
  auto wrong = Client("wrong");
  auto s = wrong->Stream(base::Context::Background(), "", Request());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(standard::AsStructured(s.error())->code, "provider.unauthorized");
}

TEST_F(CompatClientTest, TransportFailures) {
  uint16_t port;
  {
    auto gone = testkit::FakeOpenAIChat::Start();
    ASSERT_TRUE(gone.has_value());
    port = (*gone)->Server().Port();
  }
  auto refused =
      NewCompatClient("http://127.0.0.1:" + std::to_string(port) + "/v1", "k", "", {}, nullptr, 5s);
  auto s = refused->Stream(base::Context::Background(), "", Request());
  ASSERT_FALSE(s.has_value());
  const auto* se = standard::AsStructured(s.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, "provider.network_error");
  EXPECT_EQ(se->error_class, standard::kErrorClassTransient);
  EXPECT_EQ(se->message, "provider request failed");

  fake_->Reply(ChatReply::Hang());
  auto quick = Client("k", "", {}, 150ms);
  s = quick->Stream(base::Context::Background(), "", Request());
  ASSERT_FALSE(s.has_value());
  se = standard::AsStructured(s.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, "provider.timeout") << "headers must come within the idle window";
  EXPECT_TRUE(se->IsRetryable());
}

TEST_F(CompatClientTest, CleanEndWithoutDoneAndUsageIsRetryable) {
  struct Case {
    const char* name;
    ChatReply reply;
  } cases[] = {
      {"clean end without [DONE]", ChatReply().Text("par").Finish("stop")},
  };
  for (auto& c : cases) {
    auto f = testkit::FakeOpenAIChat::Start();
    ASSERT_TRUE(f.has_value());
    (*f)->Reply(c.reply);
    auto client = NewCompatClient((*f)->BaseURL(), "k", "", {}, nullptr, 200ms);
    auto s = client->Stream(base::Context::Background(), "", Request());
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
    Outcome o = Drain(**s);
    EXPECT_EQ(o.Message(), nullptr) << c.name;
    ASSERT_NE(o.Structured(), nullptr) << c.name << ": " << (o.error ? o.error->Message() : "");
    EXPECT_EQ(o.Structured()->code, "provider.stream_closed") << c.name;
    EXPECT_TRUE(o.Structured()->IsRetryable()) << c.name;
    ASSERT_FALSE(o.events.empty()) << c.name;
    EXPECT_EQ(o.events[0].data.text, "par") << c.name;
  }
}

TEST_F(CompatClientTest, ModelListing) {
  fake_->RequireKey("k");
  fake_->SetModels({"a", "  ", "b"});
  auto client = Client("k");
  auto models = client->Models(base::Context::Background(), "", standard::ProviderID("local"));
  ASSERT_TRUE(models.has_value()) << models.error().Message();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].ref.String(), "local/a");
  EXPECT_EQ((*models)[1].display_name, "b");

  auto denied = Client("nope")->Models(base::Context::Background(), "", standard::ProviderID("x"));
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().Message().starts_with("models endpoint returned 401 Unauthorized: {"))
      << denied.error().Message();

  auto missing =
      client->Models(base::Context::Background(), "/nothing-here", standard::ProviderID("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("models endpoint returned 404 Not Found"));
}

}  // namespace
}  // namespace oru::model::provider::compat
