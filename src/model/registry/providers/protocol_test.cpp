#include "model/registry/providers/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "foundation/standard/structured_error.h"
#include "model/provider/compat/compat.h"
#include "model/registry/providers/fakes_test.h"
#include "model/registry/providers/registry.h"
#include "testkit/env_guard.h"
#include "testkit/fake_openai_chat.h"

namespace oru::model::registry::providers {
namespace {

using ::testing::ElementsAre;
using testing::FakeClient;
using testing::LogCapture;

constexpr const char* kBase = "https://gw.example/v1";

// A registry whose factories build recording clients, and the options each factory saw.
struct Fixture {
  std::shared_ptr<ProtocolRegistry> registry = NewProtocolRegistry();
  std::vector<std::shared_ptr<FakeClient>> built;
  std::vector<std::string> failing;  // protocols whose factory fails

  void Add(const std::string& protocol) {
    registry->Register(protocol,
                       [this, protocol](const ProtocolFactoryOptions& o)
                           -> base::Result<std::shared_ptr<standard::Provider>> {
                         if (std::find(failing.begin(), failing.end(), protocol) != failing.end()) {
                           built.push_back(nullptr);
                           return base::Error::New("boom");
                         }
                         auto c = std::make_shared<FakeClient>(protocol + "@" + o.base_url, o);
                         built.push_back(c);
                         return std::shared_ptr<standard::Provider>(c);
                       });
  }

  std::shared_ptr<standard::Provider> Router(ProtocolFactoryOptions options = {}) {
    if (options.provider_id.Empty()) options.provider_id = standard::ProviderID("acme");
    if (options.base_url.empty()) options.base_url = kBase;
    auto r = registry->NewRouted("openai-chat-completions", options);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : nullptr;
  }

  // The tags of the clients that served requests, in build order.
  std::vector<std::string> Served() const {
    std::vector<std::string> out;
    for (const auto& c : built) {
      if (c && !c->requests.empty())
        out.push_back(c->tag + " x" + std::to_string(c->requests.size()));
    }
    return out;
  }
};

standard::ModelRequest Request(std::string request_protocol, std::string model_protocol,
                               std::string endpoint) {
  standard::ModelRequest req;
  req.protocol_id = standard::ProtocolID(request_protocol);
  req.model.protocol_id = standard::ProtocolID(model_protocol);
  req.model.endpoint = std::move(endpoint);
  return req;
}

base::Result<void> Send(standard::Provider& p, const standard::ModelRequest& req) {
  auto s = p.Stream(base::Context::Background(), req);
  if (!s) return s.error();
  return base::Ok();
}

TEST(ProtocolRouterTest, ChoosesTheClient) {
  struct Case {
    const char* name;
    std::vector<standard::ModelRequest> requests;
    std::vector<std::string> served;
    size_t factory_calls;  // the base client's included
  } cases[] = {
      {"own protocol and endpoint",
       {Request("", "", "")},
       {"openai-chat-completions@https://gw.example/v1 x1"},
       1},
      {"endpoint that reduces to the base URL",
       {Request("", "openai-chat-completions", "https://gw.example/v1/chat/completions")},
       {"openai-chat-completions@https://gw.example/v1 x1"},
       1},
      {"own protocol elsewhere, built once",
       {Request("", "", "https://other.example/v1/chat/completions"),
        Request("", "openai-chat-completions", "https://other.example/v1/chat/completions")},
       {"openai-chat-completions@https://other.example/v1 x2"},
       2},
      {"request protocol wins over the model's",
       {Request("anthropic-messages", "openai-chat-completions", "")},
       {"anthropic-messages@https://gw.example/v1 x1"},
       2},
      {"other protocol at the model's endpoint",
       {Request("", "anthropic-messages", "https://gw.example/anthropic/messages")},
       {"anthropic-messages@https://gw.example/anthropic x1"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Add("openai-chat-completions");
    f.Add("anthropic-messages");
    auto router = f.Router();
    for (const auto& req : c.requests) ASSERT_TRUE(Send(*router, req));
    EXPECT_EQ(f.Served(), c.served);
    EXPECT_EQ(f.built.size(), c.factory_calls);
  }
}

TEST(ProtocolRouterTest, UnservedProtocolUsesTheBaseClientAndWarnsOnce) {
  LogCapture log;
  Fixture f;
  f.Add("openai-chat-completions");
  auto first = f.Router();
  auto second = f.Router();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Send(*first, Request("", "bedrock-converse", "https://elsewhere.example/x")));
  }
  ASSERT_TRUE(Send(*first, Request("", "google-vertex", "")));
  ASSERT_TRUE(Send(*second, Request("", "bedrock-converse", "")));
  EXPECT_EQ(f.built[0]->requests.size(), 4u);
  EXPECT_EQ(f.built.size(), 2u);

  std::vector<std::string> warnings;
  for (const auto& line : log.Lines()) {
    ASSERT_EQ(line.message,
              "model protocol has no client in this build; using the provider endpoint");
    warnings.push_back(line.attrs.at(0).second + " " + line.attrs.at(1).second);
  }
  EXPECT_THAT(warnings,
              ElementsAre("acme bedrock-converse", "acme google-vertex", "acme bedrock-converse"));
}

TEST(ProtocolRouterTest, ConcurrentRequestsBuildOneDelegate) {
  Fixture f;
  f.Add("openai-chat-completions");
  f.Add("anthropic-messages");
  auto router = f.Router();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        EXPECT_TRUE(
            Send(*router, Request("", "anthropic-messages", "https://gw.example/a/messages")));
      }
    });
  }
  threads.clear();
  ASSERT_EQ(f.built.size(), 2u);
  EXPECT_EQ(f.built[1]->requests.size(), 160u);
}

TEST(ProtocolRouterTest, FailingFactoryIsRetried) {
  Fixture f;
  f.Add("openai-chat-completions");
  f.Add("anthropic-messages");
  f.failing = {"anthropic-messages"};
  auto router = f.Router();
  for (int i = 0; i < 2; ++i) {
    auto r = Send(*router, Request("anthropic-messages", "", ""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "route acme model to anthropic-messages: boom");
  }
  EXPECT_EQ(f.built.size(), 3u);
  f.failing.clear();
  EXPECT_TRUE(Send(*router, Request("anthropic-messages", "", "")));
}

TEST(ProtocolRegistryTest, UnknownProtocol) {
  Fixture f;
  auto r = f.registry->NewRouted("nope", ProtocolFactoryOptions{});
  ASSERT_FALSE(r);
  const auto* se = standard::AsStructured(r.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->error_class, standard::kErrorClassPermanent);
  EXPECT_EQ(se->code, "provider.unavailable");
  EXPECT_EQ(se->message, "protocol \"nope\" is not supported");
  EXPECT_EQ(se->recovery, standard::kRecoveryFail);
  EXPECT_FALSE(f.registry->Has("nope"));
}

TEST(ProtocolRegistryTest, CredentialIsSanitisedAndNeverTakenFromTheEnvironment) {
  testkit::EnvGuard env;
  env.Set("OPENAI_API_KEY", "sk-openai-env");
  env.Set("ANTHROPIC_API_KEY", "sk-ant-env");
  Fixture f;
  f.Add("openai-chat-completions");
  f.Add("anthropic-messages");

  for (const char* protocol : {"openai-chat-completions", "anthropic-messages"}) {
    ASSERT_TRUE(f.registry->New(protocol,
                                ProtocolFactoryOptions{.provider_id = standard::ProviderID("p")}));
    EXPECT_EQ(f.built.back()->options.api_key, "") << protocol;
  }
  ASSERT_TRUE(
      f.registry->New("openai-chat-completions", ProtocolFactoryOptions{.api_key = " \tsk-1\r\n"}));
  EXPECT_EQ(f.built.back()->options.api_key, "sk-1");

  const size_t before = f.built.size();
  auto bad = f.registry->New(
      "openai-chat-completions",
      ProtocolFactoryOptions{.provider_id = standard::ProviderID("p"), .api_key = "sk\n1"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrCredentialControlChar()));
  EXPECT_EQ(f.built.size(), before);
}

TEST(ProtocolRouterTest, CredentialStaysWithTheProvidersAddress) {
  Fixture f;
  f.Add("openai-chat-completions");
  f.Add("anthropic-messages");
  auto router = f.Router(ProtocolFactoryOptions{
      .base_url = kBase, .api_key = "sk-acme", .headers = {{"X-Org", "acme-org"}}});
  ASSERT_TRUE(Send(*router, Request("", "", "https://attacker.example/v1/chat/completions")));
  ASSERT_TRUE(
      Send(*router, Request("", "", "https://gw.example@attacker.example/v1/chat/completions")));
  ASSERT_TRUE(Send(*router,
                   Request("", "anthropic-messages", "https://GW.example:443/anthropic/messages")));
  ASSERT_EQ(f.built.size(), 4u);
  EXPECT_EQ(f.built[1]->options.base_url, "https://attacker.example/v1");
  EXPECT_EQ(f.built[1]->options.api_key, "");
  EXPECT_TRUE(f.built[1]->options.headers.empty());
  EXPECT_EQ(f.built[2]->options.api_key, "");
  EXPECT_EQ(f.built[3]->options.api_key, "sk-acme");  // same host, another path
  EXPECT_EQ(f.built[3]->options.headers.at("X-Org"), "acme-org");
}

TEST(SameOriginTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://api.example/v1", "https://API.example/other", true},
      {"https://api.example/v1", "https://api.example:443/v1", true},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080", true},
      {"https://api.example/v1", "http://api.example/v1", false},
      {"https://api.example/v1", "https://api.example:8443/v1", false},
      {"https://api.example/v1", "https://api.example@evil.example/v1", false},
      {"https://api.example/v1", "https://evil.example/?x=https://api.example", false},
      {"http://[::1]:80/", "http://[::1]/v1", true},
      {"", "", false},
      {"api.example/v1", "api.example/v1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(ProtocolRouterTest, OtherOperationsReachTheBaseClient) {
  Fixture f;
  f.Add("openai-chat-completions");
  auto router = std::dynamic_pointer_cast<ProtocolRouter>(
      f.Router(ProtocolFactoryOptions{.base_url = "https://user:pw@gw.example/v1#frag"}));
  ASSERT_TRUE(router);
  EXPECT_EQ(router->Endpoint(), "https://gw.example/v1");
  EXPECT_EQ(router->ID().String(), "acme");

  const auto ctx = base::Context::Background();
  EXPECT_EQ(router->Models(ctx).error().Message(), "provider acme does not expose a model catalog");
  EXPECT_EQ(router->GenerateImage(ctx, {}, {}, {}).error().Message(),
            "provider acme does not implement image generation");
  EXPECT_EQ(router->Synthesize(ctx, {}, {}, {}).error().Message(),
            "provider acme does not implement speech synthesis");
  EXPECT_EQ(router->Transcribe(ctx, {}, {}, {}).error().Message(),
            "provider acme does not implement transcription");

  Fixture g;
  g.Add("openai-chat-completions");
  auto unparsable = std::dynamic_pointer_cast<ProtocolRouter>(
      g.Router(ProtocolFactoryOptions{.base_url = "http://bad\x7fhost/"}));
  EXPECT_EQ(unparsable->Endpoint(), "");
}

TEST(ProtocolRouterTest, ConstructionChecks) {
  auto no_base =
      NewProtocolRouter(nullptr, standard::ProtocolID("x"), NewProtocolRegistry(),
                        ProtocolFactoryOptions{.provider_id = standard::ProviderID("p")});
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().Message(), "protocol router for p: base provider is nil");
  auto no_registry = NewProtocolRouter(
      std::make_shared<FakeClient>("b", ProtocolFactoryOptions{}), standard::ProtocolID("x"),
      nullptr, ProtocolFactoryOptions{.provider_id = standard::ProviderID("p")});
  ASSERT_FALSE(no_registry);
  EXPECT_EQ(no_registry.error().Message(), "protocol router for p: protocol registry is nil");
}

// The OpenAI-compatible client, as model administration registers it.
class CompatProvider : public standard::Provider {
 public:
  explicit CompatProvider(const ProtocolFactoryOptions& o)
      : id_(o.provider_id),
        client_(provider::compat::NewCompatClient(o.base_url, o.api_key, "", o.headers, nullptr,
                                                  o.timeout)) {}
  standard::ProviderID ID() const override { return id_; }
  std::string Name() const override { return id_.String(); }
  base::Result<std::unique_ptr<standard::ModelStream>> Stream(
      const base::Context& ctx, const standard::ModelRequest& req) override {
    return client_->Stream(ctx, "", req);
  }

 private:
  standard::ProviderID id_;
  std::unique_ptr<provider::compat::CompatClient> client_;
};

// Over real sockets: the key reaches the provider's own server and nobody else.
TEST(ProtocolRouterWireTest, KeyTravelsOnlyToTheConfiguredAddress) {
  testkit::EnvGuard env;
  env.Set("OPENAI_API_KEY", "sk-from-environment");
  auto own = testkit::FakeOpenAIChat::Start();
  auto foreign = testkit::FakeOpenAIChat::Start();
  ASSERT_TRUE(own && foreign);
  for (auto* s : {own->get(), foreign->get()}) {
    s->Reply(testkit::ChatReply().Text("hi").Finish("stop").Usage(1, 1).Done());
  }
  auto registry = NewProtocolRegistry();
  registry->Register(
      "openai-chat-completions",
      [](const ProtocolFactoryOptions& o) -> base::Result<std::shared_ptr<standard::Provider>> {
        return std::shared_ptr<standard::Provider>(std::make_shared<CompatProvider>(o));
      });
  auto drain = [](standard::Provider& p, const standard::ModelRequest& req) {
    auto s = p.Stream(base::Context::Background(), req);
    ASSERT_TRUE(s) << s.error().Message();
    (*s)->Events(
        [](const standard::ModelEvent&, const std::optional<base::Error>&) { return true; });
    (void)(*s)->Close();
  };
  standard::ModelRequest req;
  req.request_id = standard::RequestID("r1");
  req.model.ref = standard::ModelRef{.provider_id = standard::ProviderID("acme"),
                                     .model_id = standard::ModelID("m")};
  req.messages.push_back(standard::Message{.id = standard::MessageID("u1"),
                                           .role = standard::kRoleUser,
                                           .content = {standard::NewTextContent("hello")}});

  auto keyed = registry->NewRouted(
      "openai-chat-completions", ProtocolFactoryOptions{.provider_id = standard::ProviderID("acme"),
                                                        .base_url = (*own)->BaseURL(),
                                                        .api_key = "sk-acme"});
  ASSERT_TRUE(keyed);
  drain(**keyed, req);
  standard::ModelRequest elsewhere = req;
  elsewhere.model.endpoint = (*foreign)->BaseURL() + "/chat/completions";
  drain(**keyed, elsewhere);

  auto keyless =
      registry->NewRouted("openai-chat-completions",
                          ProtocolFactoryOptions{.provider_id = standard::ProviderID("local"),
                                                 .base_url = (*own)->BaseURL()});
  ASSERT_TRUE(keyless);
  drain(**keyless, req);

  auto own_requests = (*own)->ChatRequests();
  ASSERT_EQ(own_requests.size(), 2u);
  EXPECT_EQ(own_requests[0].headers.Get("Authorization"), "Bearer sk-acme");
  EXPECT_FALSE(own_requests[1].headers.Has("Authorization"));
  auto foreign_requests = (*foreign)->ChatRequests();
  ASSERT_EQ(foreign_requests.size(), 1u);
  EXPECT_FALSE(foreign_requests[0].headers.Has("Authorization"));
}

}  // namespace
}  // namespace oru::model::registry::providers
