/*
 * Checks which client a provider id leads to, with which options, and which model name reaches the
 * server. Where the choice itself is tested, Recording replaces the real registry: its factories
 * store the protocol and options they receive, and the assertions read the latest record. The
 * direct OpenAI test builds the real client but sends nothing, while the renaming test streams
 * through the default registry to a fake chat server and reads the request bodies it got.
 */
#include "modeladmin/protocols.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "model/registry/providers/registry.h"
#include "testkit/env_guard.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/model_stream.h"

namespace oru::modeladmin {
namespace {

namespace registry = model::registry;
using ProviderPtr = std::shared_ptr<standard::Provider>;

// The JSON passed in must parse. ASSERT_TRUE cannot be used in a function that returns a value, so
// a failure is only recorded here and the result is still dereferenced below.
std::shared_ptr<const registry::Registry> Facts(std::string_view json) {
  auto r = registry::Parse(json);
  EXPECT_TRUE(r) << r.error().Message();
  return std::make_shared<const registry::Registry>(std::move(*r));
}

// A provider that only reports who built it and with what.
class Recorded : public standard::Provider {
 public:
  Recorded(std::string protocol, ProtocolFactoryOptions o)
      : protocol(std::move(protocol)), options(std::move(o)) {}
  standard::ProviderID ID() const override { return options.provider_id; }
  std::string Name() const override { return options.name; }
  base::Result<std::unique_ptr<standard::ModelStream>> Stream(
      const base::Context&, const standard::ModelRequest&) override {
    // Tests that use this provider look only at how it was built, so a stream request answers with
    // an error.
    return base::Error::New("not streamed in this test");
  }
  std::string protocol;
  ProtocolFactoryOptions options;
};

// A registry whose factories record the protocol and options they were called with.
struct Recording {
  // Build may return a router around the recorded provider, so the tests read what a factory
  // received from this list and not from the returned instance.
  std::shared_ptr<ProtocolRegistry> protocols = model::registry::providers::NewProtocolRegistry();
  std::mutex mu;
  std::vector<std::shared_ptr<Recorded>> built;

  Recording() {
    // Only these three protocols exist in this registry, so a test that expects another one must
    // add it here. The factories capture this object's address, hence a Recording must outlive
    // each use of its registry; the captured names are string literals and stay valid.
    for (const char* p : {"openai-chat-completions", "anthropic-messages", "openai-responses"}) {
      protocols->Register(p,
                          [this, p](const ProtocolFactoryOptions& o) -> base::Result<ProviderPtr> {
                            auto r = std::make_shared<Recorded>(p, o);
                            std::lock_guard lock(mu);
                            // The list shares ownership, so a record can still be read after the
                            // instance from Build is gone, as with the temporaries inside
                            // ASSERT_TRUE.
                            built.push_back(r);
                            return ProviderPtr(r);
                          });
    }
  }
  std::shared_ptr<Recorded> Last() {
    std::lock_guard lock(mu);
    // Null until a factory has run. The tests therefore assert that a build succeeded before they
    // read through this pointer.
    return built.empty() ? nullptr : built.back();
  }
};

TEST(DefaultProtocolRegistryTest, KnowsEveryProtocol) {
  auto r = DefaultProtocolRegistry();
  for (const char* id : {"openai-chat-completions", "anthropic-messages", "google-vertex-anthropic",
                         "openai-responses", "google-generative-ai", "google-gemini", "gemini",
                         "google-vertex", "bedrock-converse", "azure-openai"}) {
    EXPECT_TRUE(r->Has(id)) << id;
  }
  // This is a provider id and not a protocol id; NewInstance handles it directly, without the
  // registry.
  EXPECT_FALSE(r->Has("openai"));
}

TEST(BuildTest, DirectOpenAIUsesThePublicAPIUnlessABaseURLIsGiven) {
  auto p = Build({.provider_id = standard::ProviderID("openai"), .api_key = "k"});
  ASSERT_TRUE(p) << p.error().Message();
  // No facts are given, so Build adds no wrapper and the cast reaches the OpenAI client itself.
  auto* e = dynamic_cast<standard::EndpointSource*>(p->get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Endpoint(), kOpenAIBaseURL);
  EXPECT_EQ((*p)->Name(), "OpenAI");

  // The same options object gains one address at a time, each outranking the one before: public
  // default, then configuration, then credential.
  InstanceOptions o{.provider_id = standard::ProviderID("openai"), .api_key = "k"};
  o.config.base_url = "http://config.test/v1";
  EXPECT_EQ(dynamic_cast<standard::EndpointSource*>(Build(o)->get())->Endpoint(),
            "http://config.test/v1");
  o.base_url = "http://account.test/v1";  // the credential's address wins
  EXPECT_EQ(dynamic_cast<standard::EndpointSource*>(Build(o)->get())->Endpoint(),
            "http://account.test/v1");
}

TEST(BuildTest, ChoosesTheSourceOfTheClient) {
  Recording rec;
  // One entry names a client package, one has an unfilled placeholder with a list of variables,
  // and one has the placeholder without a list. Together they reach the facts route's success and
  // both wordings of its error.
  auto facts = Facts(R"({
    "anthro-gw": {"name": "Gateway", "api": "https://gw.test/v1", "npm": "@ai-sdk/anthropic",
                  "models": {"m": {}}},
    "needs-env": {"name": "Needs", "api": "https://${GOOGLE_VERTEX_PROJECT}.test/v1",
                  "env": ["NEEDS_KEY", "NEEDS_TOKEN"], "models": {"m": {}}},
    "no-env": {"api": "https://${GOOGLE_VERTEX_PROJECT}.test/v1", "models": {"m": {}}}
  })");
  auto build = [&](std::string id, foundation::config::ProviderConfig cfg = {}) {
    return Build({.provider_id = standard::ProviderID(std::move(id)),
                  .api_key = "k",
                  .config = std::move(cfg),
                  .facts = facts,
                  .protocols = rec.protocols});
  };

  // The facts' client package decides the protocol; the configured one is not consulted.
  foundation::config::ProviderConfig chat;
  // Deliberately at odds with the entry's package, so the test would notice if the configured
  // protocol were preferred.
  chat.protocol = standard::ProtocolID("openai-chat-completions");
  ASSERT_TRUE(build("anthro-gw", chat));
  EXPECT_EQ(rec.Last()->protocol, "anthropic-messages");
  EXPECT_EQ(rec.Last()->options.name, "Gateway");
  EXPECT_EQ(rec.Last()->options.base_url, "https://gw.test/v1");

  testkit::EnvGuard env;
  // Keeps the placeholder unfilled even on a machine where the variable is set; otherwise both
  // endpoints would resolve and the expected errors would not appear.
  env.Unset("GOOGLE_VERTEX_PROJECT");
  auto missing = build("needs-env");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "provider needs-env cannot be built: its facts publish no endpoint for this "
            "environment; set a base_url in the config or provide NEEDS_KEY or NEEDS_TOKEN");
  // Without a variable list, joinEnv supplies the closing words of the message.
  EXPECT_EQ(build("no-env").error().Message(),
            "provider no-env cannot be built: its facts publish no endpoint for this "
            "environment; set a base_url in the config or provide an api endpoint in the facts");

  // A keyless local provider gets its built-in loopback address.
  ASSERT_TRUE(build("ollama"));
  EXPECT_EQ(rec.Last()->protocol, "openai-chat-completions");
  EXPECT_EQ(rec.Last()->options.base_url,
            model::registry::providers::BuiltinProviderSpecs().at("ollama").default_base_url);

  // Configuration alone.
  foundation::config::ProviderConfig own;
  // The id is in neither the facts nor the built-in specs, which leaves the configured address as
  // the only route. Its protocol counts here, unlike in the facts case above.
  own.base_url = "http://box.test/v1";
  own.protocol = standard::ProtocolID("openai-responses");
  own.headers = {{"X-Team", "a"}};
  ASSERT_TRUE(build("my-own", own));
  EXPECT_EQ(rec.Last()->protocol, "openai-responses");
  EXPECT_EQ(rec.Last()->options.name, "my-own");
  EXPECT_EQ(rec.Last()->options.headers.at("X-Team"), "a");

  // Ids match case-sensitively: "OpenAI" is not the direct branch and nothing else knows it.
  EXPECT_EQ(build("OpenAI").error().Message(),
            "provider OpenAI cannot be built: add it to the model facts "
            "(~/.oru/custom/api.json) with an api endpoint, or give it a base_url in the config");
}

TEST(BuildTest, KeysAreTrimmedAndControlCharactersRefused) {
  Recording rec;
  foundation::config::ProviderConfig cfg;
  cfg.base_url = "http://box.test/v1";
  // Spaces in front and a newline at the end are trimmed, so "  sk-1\n" must arrive at the factory
  // as "sk-1".
  InstanceOptions o{.provider_id = standard::ProviderID("box"),
                    .api_key = "  sk-1\n",
                    .config = cfg,
                    .protocols = rec.protocols};
  ASSERT_TRUE(Build(o));
  EXPECT_EQ(rec.Last()->options.api_key, "sk-1");

  // A control character inside the key cannot be trimmed away, so the whole build must fail.
  o.api_key = "sk\r-1";
  auto bad = Build(o);
  ASSERT_FALSE(bad);
  // Compares the kind of error and not its text, which shows that Build hands on the credential
  // check's error as it is.
  EXPECT_TRUE(bad.error().Is(model::registry::providers::ErrCredentialControlChar()));
}

TEST(BuildTest, ModelsWhoseUpstreamIdDiffersAreRequestedUnderIt) {
  auto server = testkit::FakeOpenAIChat::Start();
  ASSERT_TRUE(server);
  (*server)->Reply(testkit::ChatReply().Text("hi").Finish("stop"));
  // Covers the three cases of wireNames: an id that differs, one equal to its key, and none at
  // all. No client package is named, so the provider speaks chat completions, as the fake server
  // does.
  auto facts = Facts(R"({"lab": {"name": "Lab", "api": ")" + (*server)->BaseURL() + R"(",
    "models": {"fast": {"id": "lab-fast-2"}, "same": {"id": "same"}, "plain": {}}}})");

  // No registry is passed, so the default one supplies a real client that connects to the fake
  // server.
  auto p = Build({.provider_id = standard::ProviderID("lab"), .api_key = "k", .facts = facts});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(wireNames(facts->providers.at("lab")), (UpstreamNames{{"fast", "lab-fast-2"}}));

  for (const char* model : {"fast", "same"}) {
    standard::ModelRequest req;
    req.model.ref = {standard::ProviderID("lab"), standard::ModelID(model)};
    req.messages.push_back(standard::Message{.role = standard::kRoleUser,
                                             .content = {standard::NewTextContent("hello")}});
    auto stream = (*p)->Stream(base::Context::Background(), req);
    ASSERT_TRUE(stream) << stream.error().Message();
    // Reads the stream to its end, so each exchange is complete before the server's requests are
    // examined and they arrive in loop order.
    auto out = testkit::DrainStream(**stream);
    EXPECT_TRUE(out.Complete()) << (out.error ? out.error->Message() : "");
    EXPECT_EQ(req.model.ref.model_id.String(), model);  // the caller's request is unchanged
  }
  auto sent = (*server)->ChatRequests();
  // Must stop the test on failure, since the next lines index both entries.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(base::ParseJson(sent[0].body)->at("model"), "lab-fast-2");
  EXPECT_EQ(base::ParseJson(sent[1].body)->at("model"), "same");

  // No model differs: no wrapper.
  auto plain = Facts(R"({"lab": {"api": "http://x.test/v1", "models": {"same": {"id": "same"}}}})");
  auto unwrapped = Build({.provider_id = standard::ProviderID("lab"), .facts = plain});
  ASSERT_TRUE(unwrapped);
  // The wrapper does not derive from ProtocolRouter, so a successful cast proves that the instance
  // came back bare.
  EXPECT_NE(dynamic_cast<model::registry::providers::ProtocolRouter*>(unwrapped->get()), nullptr);
}

}  // namespace
}  // namespace oru::modeladmin
