#include "model/registry/providers/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/registry/providers/fakes_test.h"
#include "testkit/env_guard.h"

namespace oru::model::registry::providers {
namespace {

using testing::FakeClient;
using ::testing::HasSubstr;

std::shared_ptr<FakeClient> Client(std::string id, std::string tag) {
  return std::make_shared<FakeClient>(
      std::move(tag), ProtocolFactoryOptions{.provider_id = standard::ProviderID(id)});
}

TEST(RegistryTest, ActiveProvidersAndSpecs) {
  auto r = NewRegistry();
  r->Register(Client("a", "first"));
  r->Activate(Client("a", "second"));
  r->Register(Client("b", "b"));
  auto got = r->Get("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::static_pointer_cast<FakeClient>(got)->tag, "second");
  EXPECT_EQ(r->List().size(), 2u);

  r->Unregister("missing");
  r->Deactivate("b");
  EXPECT_EQ(r->Get("b"), nullptr);
  EXPECT_EQ(r->ListIDs(), std::vector<standard::ProviderID>{standard::ProviderID("a")});

  EXPECT_EQ(r->GetSpec("nothing"), std::nullopt);
  r->RegisterSpec(ProviderSpec{.id = standard::ProviderID("x"), .name = "X"});
  r->RegisterSpec(ProviderSpec{.id = standard::ProviderID("x"), .name = "X2"});
  ASSERT_TRUE(r->GetSpec("x"));
  EXPECT_EQ(r->GetSpec("x")->name, "X2");
  EXPECT_EQ(r->ListSpecs().size(), 1u);

  ASSERT_TRUE(r->Catalog());
  EXPECT_TRUE(r->Resolver()->Resolve("openai", "gpt-4o"));
}

TEST(SanitizeCredentialTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
    const char* error;  // substring
  } cases[] = {
      {"surrounding white space", " sk-abc\n", "sk-abc", nullptr},
      {"unicode white space", "\u00a0sk-abc\u3000", "sk-abc", nullptr},
      {"empty", "", "", nullptr},
      {"newline inside", "sk-a\nbc", "", "(0x0a at byte 4)"},
      {"utf-16 without BOM", std::string("s\0k\0-\0", 6), "", "(0x00 at byte 1)"},
      {"delete", "sk\x7f", "", "(0x7f at byte 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SanitizeCredential("acme", c.in);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.out);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCredentialControlChar()));
    EXPECT_THAT(r.error().Message(),
                ::testing::StartsWith("provider acme: the credential contains a control character, "
                                      "which cannot travel in an HTTP header "));
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    EXPECT_THAT(r.error().Message(), HasSubstr("re-enter the key in oru's settings"));
  }
}

TEST(ProviderTests, GatewayAndLoopback) {
  EXPECT_TRUE(IsOpenCodeGateway("opencode-go", "https://any.example"));
  EXPECT_TRUE(IsOpenCodeGateway("opencode", ""));
  EXPECT_TRUE(IsOpenCodeGateway("x", "https://opencode.ai/zen/v1"));
  EXPECT_FALSE(IsOpenCodeGateway("OpenCode", "https://other.example/v1"));

  EXPECT_TRUE(isLocalEndpoint("http://127.0.0.1:1234/v1"));
  EXPECT_TRUE(isLocalEndpoint("http://[::1]:8080"));
  EXPECT_TRUE(isLocalEndpoint("http://LocalHost:11434/v1"));
  EXPECT_FALSE(isLocalEndpoint("https://api.example/v1"));
}

TEST(BuiltinProviderSpecsTest, FromTheEmbeddedFacts) {
  const auto& specs = BuiltinProviderSpecs();
  for (const auto& [key, spec] : specs) EXPECT_EQ(spec.id.String(), key);

  const ProviderSpec& ollama = specs.at("ollama");
  EXPECT_TRUE(ollama.is_local);
  EXPECT_EQ(ollama.protocol.String(), "openai-chat-completions");
  EXPECT_EQ(ollama.default_base_url, "http://localhost:11434/v1");
  EXPECT_EQ(ollama.name, "Ollama");
  for (const char* id : {"llamacpp", "vllm", "llama-cpp", "llama.cpp"}) {
    EXPECT_TRUE(specs.at(id).is_local) << id;
  }

  const ProviderSpec& moonshot = specs.at("moonshotai");
  EXPECT_TRUE(moonshot.supports_account);
  EXPECT_EQ(moonshot.name, "Moonshot AI");
  EXPECT_EQ(moonshot.protocol.String(), "openai-chat-completions");
  EXPECT_EQ(moonshot.default_base_url, "https://api.moonshot.ai/v1");
  EXPECT_TRUE(specs.at("lmstudio").is_local);

  EXPECT_EQ(specs.at("openai").protocol.String(), "openai-responses");
  EXPECT_EQ(specs.at("openai").default_base_url, "https://api.openai.com/v1");
  EXPECT_EQ(specs.at("anthropic").protocol.String(), "anthropic-messages");
}

TEST(BuiltinProviderSpecsTest, OverrideRows) {
  auto facts = Parse(R"({
      "ollama": {"name": "Remote Ollama", "npm": "@ai-sdk/anthropic", "api": "https://ollama.example/v1"},
      "vllm": {"npm": "@ai-sdk/anthropic", "api": "http://localhost:8000/v1"},
      "mybox": {"api": "http://LOCALHOST:9000/v1"},
      "vertex": {"npm": "@ai-sdk/google-vertex/anthropic"}})");
  ASSERT_TRUE(facts);
  testkit::EnvGuard env;
  env.Set("GOOGLE_VERTEX_PROJECT", "proj");
  env.Set("GOOGLE_VERTEX_LOCATION", "loc");
  auto specs = buildBuiltinProviderSpecs(*facts);

  // A catalogue endpoint that differs from the row's keeps the catalogue's protocol.
  EXPECT_EQ(specs.at("ollama").protocol.String(), "anthropic-messages");
  EXPECT_EQ(specs.at("ollama").default_base_url, "https://ollama.example/v1");
  EXPECT_EQ(specs.at("ollama").name, "Ollama");
  EXPECT_TRUE(specs.at("ollama").is_local);  // from the row
  // The same endpoint takes the row's protocol.
  EXPECT_EQ(specs.at("vllm").protocol.String(), "openai-chat-completions");
  EXPECT_TRUE(specs.at("mybox").is_local);
  EXPECT_EQ(specs.at("mybox").name, "mybox");
  EXPECT_EQ(
      specs.at("vertex").default_base_url,
      "https://loc-aiplatform.googleapis.com/v1/projects/proj/locations/loc/publishers/anthropic");
  EXPECT_TRUE(specs.contains("llamacpp"));
  EXPECT_EQ(specs.size(), 4u + 6u);  // the facts plus every row they do not name
}

}  // namespace
}  // namespace oru::model::registry::providers
