#include "model/registry/providers/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/standard/structured_error.h"
#include "model/registry/providers/fakes_test.h"

namespace oru::model::registry::providers {
namespace {

using ::testing::ElementsAre;

constexpr const char* kFacts = R"({
  "alpha": {"name": "Alpha", "npm": "@ai-sdk/anthropic", "models": {
    "shared": {"name": "Shared", "tool_call": true, "limit": {"context": 50000, "output": 1000}},
    "Only-Alpha": {"name": "The Flagship"}}},
  "beta": {"npm": "@ai-sdk/openai-compatible", "models": {
    "shared": {"name": "Shared too"},
    "b-model": {"name": "B"}}}})";

std::shared_ptr<Catalog> CatalogOf(const char* doc) {
  auto facts = Parse(doc);
  EXPECT_TRUE(facts);
  auto c = std::make_shared<Catalog>();
  c->ReplaceFacts(std::make_shared<const registry::Registry>(std::move(*facts)));
  return c;
}

std::vector<std::string> Keys(const std::vector<standard::Model>& models) {
  std::vector<std::string> keys;
  for (const auto& m : models) keys.push_back(m.ref.String());
  return keys;
}

TEST(CatalogTest, GetAndConservativeDefault) {
  auto c = CatalogOf(kFacts);
  auto [listed, held] = c->Get("alpha", "shared");
  EXPECT_TRUE(held);
  EXPECT_EQ(listed.context_window, 50000);
  EXPECT_EQ(listed.protocol_id.String(), "anthropic-messages");

  auto [fallback, fallback_held] = c->Get("alpha", "unlisted");
  EXPECT_FALSE(fallback_held);
  EXPECT_EQ(fallback.context_window, 128000);
  EXPECT_EQ(fallback.max_output, 8192);
  EXPECT_EQ(fallback.max_input, 0);
  EXPECT_EQ(fallback.protocol_id.String(), "anthropic-messages");
  EXPECT_TRUE(fallback.compat.has_value());
  EXPECT_EQ(fallback.display_name, "unlisted");
  const auto& caps = fallback.capabilities;
  EXPECT_TRUE(caps.streaming && caps.tools && caps.parallel_tools && caps.tool_choice &&
              caps.system_prompt && caps.usage_streaming);
  EXPECT_FALSE(caps.reasoning || caps.temperature || caps.structured_output || caps.image_input);

  standard::Model unknown = c->DefaultFor("nobody", "m");
  EXPECT_EQ(unknown.protocol_id.String(), "openai-chat-completions");
  EXPECT_FALSE(unknown.compat);
  EXPECT_TRUE(c->ProtocolFor("nobody").Empty());
  EXPECT_EQ(c->ProtocolFor("beta").String(), "openai-chat-completions");
  EXPECT_EQ(c->DefaultFor("alpha", "").display_name, "alpha/");
}

TEST(CatalogTest, GetWithoutProvider) {
  auto c = CatalogOf(kFacts);
  auto [unique, unique_held] = c->Get("", "b-model");
  EXPECT_TRUE(unique_held);
  EXPECT_EQ(unique.ref.String(), "beta/b-model");
  EXPECT_FALSE(c->Get("", "shared").second);      // published twice
  EXPECT_FALSE(c->Get("", "only-alpha").second);  // exact case only
  EXPECT_TRUE(c->Get("", "Only-Alpha").second);
}

TEST(CatalogTest, RegisterListAndReplace) {
  auto c = CatalogOf("{}");
  for (const char* key : {"b/x", "a/y", "a/x"}) {
    c->Register(standard::Model{.ref = standard::ParseModelRef(key)});
  }
  EXPECT_THAT(Keys(c->List()), ElementsAre("a/x", "a/y", "b/x"));
  EXPECT_THAT(Keys(c->ByProvider("a")), ElementsAre("a/x", "a/y"));
  c->Unregister("a", "y");
  c->Unregister("a", "missing");
  EXPECT_THAT(Keys(c->List()), ElementsAre("a/x", "b/x"));

  c->ReplaceFacts(std::make_shared<const registry::Registry>(*Parse(kFacts)));
  EXPECT_FALSE(c->Get("a", "x").second);
  EXPECT_EQ(c->List().size(), 4u);
}

TEST(CatalogTest, RegisterDiscovered) {
  auto c = CatalogOf(kFacts);
  standard::Model found;
  found.ref = standard::ParseModelRef("beta/new-model");
  found.display_name = "New Model";
  found.endpoint = "https://elsewhere.example";  // a listing never sets the endpoint
  c->RegisterDiscovered(found);
  auto [m, held] = c->Get("beta", "new-model");
  ASSERT_TRUE(held);
  EXPECT_EQ(m.display_name, "New Model");
  EXPECT_EQ(m.context_window, 128000);
  EXPECT_EQ(m.max_output, 8192);
  EXPECT_TRUE(m.capabilities.tools);
  EXPECT_EQ(m.endpoint, "");

  found.context_window = 32000;
  found.capabilities = standard::ModelCapabilities{.streaming = true, .reasoning = true};
  c->RegisterDiscovered(found);
  m = c->Get("beta", "new-model").first;
  EXPECT_EQ(m.context_window, 32000);
  EXPECT_TRUE(m.capabilities.reasoning);
  EXPECT_FALSE(m.capabilities.tools);
}

TEST(ModelResolverTest, WithoutProvider) {
  auto c = CatalogOf(kFacts);
  ModelResolver r(c);
  auto by_id = r.Resolve("", "B-MODEL");
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->ref.String(), "beta/b-model");
  auto by_name = r.Resolve("", "the FLAGSHIP");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->ref.String(), "alpha/Only-Alpha");

  auto ambiguous = r.Resolve("", "SHARED");
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(ambiguous.error().Is(standard::ErrInvalidContract()));
  EXPECT_EQ(ambiguous.error().Message(),
            "standard.invalid_contract: model ID \"SHARED\" is ambiguous, matches: alpha/shared, "
            "beta/shared");

  auto none = r.ResolveWithFallback("", "ghost");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(standard::ErrInvalidContract()));
  EXPECT_EQ(none.error().Message(),
            "standard.invalid_contract: model \"ghost\" is not published by any provider");
}

TEST(ModelResolverTest, FallbackWarnsOnce) {
  testing::LogCapture log;
  auto c = CatalogOf(kFacts);
  ModelResolver r(c);
  auto listed = r.ResolveWithFallback("alpha", "shared");
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->fallback);
  for (const char* model : {"one", "two"}) {
    auto fb = r.ResolveWithFallback("alpha", model);
    ASSERT_TRUE(fb);
    EXPECT_TRUE(fb->fallback);
    EXPECT_EQ(fb->model.ref.model_id.String(), model);
  }
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "model resolved to the conservative fallback; the catalog has no entry for it");
  EXPECT_EQ(lines[0].attrs.at(0), std::make_pair(std::string("model"), std::string("alpha/one")));
}

TEST(CatalogTest, EmbeddedFactsBuildAModelPerFact) {
  auto c = NewCatalog();
  auto gpt = c->Get("openai", "gpt-4o");
  ASSERT_TRUE(gpt.second);
  EXPECT_EQ(gpt.first.protocol_id.String(), "openai-responses");
  EXPECT_GT(gpt.first.context_window, 0);
  EXPECT_TRUE(gpt.first.cost_rates.has_value());
  size_t facts = 0;
  for (const auto& [id, p] : c->Facts()->providers) facts += p.Models().size();
  EXPECT_EQ(c->List().size(), facts);
}

}  // namespace
}  // namespace oru::model::registry::providers
