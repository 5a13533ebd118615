#include <set>

#include <gtest/gtest.h>

#include "model/provider/platform/platform.h"
#include "model/provider/platform/test_util.h"

namespace oru::model::provider::platform {
namespace {

using testutil::F;

TEST(CatalogTest, Shape) {
  std::vector<Entry> rows = CatalogRows();
  EXPECT_EQ(rows.size(), 69u);
  std::set<std::string> ids, hosts, families, protocols;
  size_t host_mentions = 0;
  for (const Entry& e : rows) {
    ids.insert(e.provider_ids.begin(), e.provider_ids.end());
    hosts.insert(e.host_suffixes.begin(), e.host_suffixes.end());
    host_mentions += e.host_suffixes.size();
    families.insert(e.model_families.begin(), e.model_families.end());
    for (const auto& p : e.protocols) protocols.insert(p.String());
    EXPECT_FALSE(e.uniqueness.empty());
    for (const std::string& h : e.host_suffixes) {
      EXPECT_EQ(h, endpointHost(h)) << "a suffix is a bare lower-case host";
    }
  }
  EXPECT_EQ(ids.size(), 173u);
  EXPECT_EQ(hosts.size(), 97u);
  EXPECT_EQ(host_mentions, 100u) << "three suffixes are shared by two rows";
  EXPECT_EQ(families.size(), 4u);
  EXPECT_EQ(protocols.size(), 5u);
}

TEST(CatalogTest, MergedPlatforms) {
  Profile databricks = Resolve(F("databricks"));
  EXPECT_EQ(databricks.compat.max_tokens_field, "max_tokens");
  EXPECT_EQ(databricks.compat.supports_developer_role, false);
  EXPECT_EQ(databricks.compat.supports_store, false);
  EXPECT_EQ(databricks.uniqueness, CatalogRows()[40].uniqueness);

  EXPECT_EQ(Resolve(F("snowflake-cortex")).compat.supports_developer_role, false);
  Profile snowHost = Resolve(F("my-snowflake", "", "https://acct.snowflakecomputing.com/api/v2"));
  EXPECT_EQ(snowHost.source, kSourceCurated);
  EXPECT_EQ(snowHost.compat.supports_developer_role, true) << "rows 39 and 43 only";
  EXPECT_EQ(snowHost.compat.thinking_format, "reasoning-effort");

  Profile arcee = Resolve(F("arcee"));
  EXPECT_EQ(arcee.compat.max_tokens_field, "max_tokens");
  EXPECT_EQ(arcee.compat.supports_developer_role, false);
  EXPECT_EQ(arcee.reasoning, (ReasoningEcho{"reasoning_content", true}));
  EXPECT_EQ(arcee.compat.requires_reasoning_content_on_assistant_messages, true);
}

TEST(CatalogTest, FamilyUnderPlatform) {
  Profile p = Resolve(F("openrouter", "openai-chat-completions", "", "deepseek-v3"));
  EXPECT_EQ(p.compat.thinking_format, "reasoning-effort");
  EXPECT_EQ(p.reasoning, (ReasoningEcho{"reasoning", false}));
  EXPECT_EQ(p.compat.requires_reasoning_content_on_assistant_messages, true);

  Profile vertex = Resolve(F("google-vertex-anthropic", "anthropic-messages"));
  EXPECT_TRUE(vertex.headers.empty());
  Profile anthropic = Resolve(F("anthropic", "anthropic-messages"));
  ASSERT_EQ(anthropic.headers.size(), 1u);
  EXPECT_EQ(anthropic.headers[0].path, "anthropic-version");
  EXPECT_EQ(anthropic.headers[0].Text(), "2023-06-01");
  EXPECT_EQ(anthropic.source, kSourceFamily);
  EXPECT_EQ(anthropic.auth.String(), "x-api-key");

  Profile cohere = Resolve(F("cohere"));
  standard::Model reasoning_model;
  reasoning_model.capabilities.reasoning = true;
  cohere.compat.thinking_format = "reasoning-effort";
  auto patches = ThinkingPatches("low", reasoning_model, cohere.compat);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].Text(), "none");
}

TEST(CatalogTest, HeaderLookups) {
  struct Case {
    std::string id, endpoint, header;
    bool bearer;
  } cases[] = {
      {"unknown", "https://unknown.invalid", "Authorization", true},
      {"anthropic", "https://api.anthropic.com", "Authorization", true},  // protocol rows ignored
      {"cloudflare-ai-gateway", "", "cf-aig-authorization", true},
      {"mine", "https://gateway.ai.cloudflare.com/v1/acct/gw/openai", "cf-aig-authorization", true},
      {"vispark", "", "x-api-key", false},
      {"azure", "", "Authorization", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CredentialHeader(c.id, c.endpoint), std::make_pair(c.header, c.bearer)) << c.id;
  }
  auto or_headers = HeadersFor("someone", "https://openrouter.ai/api/v1");
  ASSERT_EQ(or_headers.size(), 3u);
  EXPECT_EQ(or_headers[2].path, "X-OpenRouter-Categories");
  EXPECT_EQ(or_headers[2].Text(), "cli-agent");
  EXPECT_EQ(HeadersFor("nvidia", "")[0].Text(), "oru");
  EXPECT_EQ(HeadersFor("github-copilot", "").size(), 4u);
  EXPECT_TRUE(HeadersFor("unknown", "https://notopenrouter.ai").empty());
  EXPECT_EQ(SessionHeaderFor("xai", ""), "x-grok-conv-id");
  EXPECT_EQ(SessionHeaderFor("deepseek", ""), "");
}

}  // namespace
}  // namespace oru::model::provider::platform
