#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/provider/platform/platform.h"
#include "model/provider/platform/rows.h"
#include "model/provider/platform/test_util.h"

namespace oru::model::provider::platform {
namespace {

using testutil::F;

TEST(EndpointHostTest, Forms) {
  struct Case {
    std::string endpoint, want;
  } cases[] = {
      {"  HTTPS://User:Pw@API.Example.COM:8443/v1/chat  ", "api.example.com"},
      {"api.example.com/v1", "api.example.com"},
      {"http://[::1]/v1", "[::1]"},
      {"http://[::1]:8080/v1", "[::1]"},
      {"", ""},
      {"https://host", "host"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointHost(c.endpoint), c.want) << c.endpoint;
}

TEST(ResolverTest, LookupRules) {
  Entry proto;
  proto.protocols = {standard::ProtocolID("p")};
  proto.compat = Flags("D+", "max_tokens");
  Entry family;
  family.model_families = {"Fam"};
  family.compat = Flags("D+ R+", "", "thinking-type");
  Entry shortHost = Row({"Acme"}, {"example.com"}, {}, Flags("S-"), "short");
  Entry longHost = Row({}, {"API.example.com"}, {}, Flags("D-"), "long");
  Resolver r = NewResolver({proto, family, shortHost, longHost});

  // Provider ids compare exactly; hosts and families ignoring case.
  EXPECT_EQ(r.Resolve(F("Acme")).uniqueness, "short");
  EXPECT_EQ(r.Resolve(F("acme")).source, kSourceDefault);
  EXPECT_EQ(r.Resolve(F("other", "", "https://Api.Example.com/v1")).uniqueness, "long");
  EXPECT_EQ(r.Resolve(F("other", "", "https://eu.example.com/v1")).uniqueness, "short");
  EXPECT_EQ(r.Resolve(F("other", "", "https://example.com")).source, kSourceCurated);
  // A suffix matches only at a label boundary.
  EXPECT_EQ(r.Resolve(F("other", "", "https://evilexample.com/v1")).source, kSourceDefault);
  EXPECT_EQ(r.Resolve(F("other", "", "https://api.evilexample.com/v1")).source, kSourceDefault);
  EXPECT_EQ(r.Resolve(F("other", "", "https://example.com.evil.net/v1")).source, kSourceDefault);

  Profile fam = r.Resolve(F("x", "p", "", "fam-2"));
  EXPECT_EQ(fam.source, kSourceFamily);
  EXPECT_EQ(fam.compat.thinking_format, "thinking-type");
  EXPECT_EQ(fam.compat.max_tokens_field, "max_tokens");
  // The platform's explicit false beats the family's true; what it leaves unset is kept.
  Profile both = r.Resolve(F("x", "p", "https://api.example.com", "fam"));
  EXPECT_EQ(both.source, kSourceCurated);
  EXPECT_EQ(both.compat.supports_developer_role, false);
  EXPECT_EQ(both.compat.requires_reasoning_content_on_assistant_messages, true);
  EXPECT_EQ(both.provider_id.String(), "x") << "the facts pass through unchanged";
}

TEST(ResolverTest, BareDefaults) {
  Profile p = Resolve(F("nobody-knows", "some-protocol", "https://unknown.invalid/v1"));
  EXPECT_EQ(p.source, kSourceDefault);
  EXPECT_EQ(p.auth, kAuthBearer);
  EXPECT_EQ(p.credential, (Credential{"Authorization", true}));
  EXPECT_EQ(p.compat, defaultCompat());
  EXPECT_EQ(p.compat.max_tokens_field, "max_completion_tokens");
  EXPECT_EQ(p.compat.thinking_format, "openai");
  EXPECT_EQ(p.compat.supports_developer_role, true);
  EXPECT_EQ(p.compat.supports_store, true);
  EXPECT_EQ(p.compat.supports_reasoning_effort, true);
  EXPECT_EQ(p.compat.supports_usage_in_streaming, true);
  EXPECT_EQ(p.compat.requires_reasoning_content_on_assistant_messages, false);
  EXPECT_EQ(p.thinking, Convention("openai"));
  EXPECT_TRUE(p.headers.empty());
}

TEST(MergeTest, HeadersExtendOrReplace) {
  Entry base;
  base.headers = {Header("a", "1")};
  Entry extend;
  extend.headers = {Header("b", "2")};
  EXPECT_EQ(merge(base, extend).headers.size(), 2u);
  Entry replace;
  replace.replace_headers = true;
  Entry cleared = merge(base, replace);
  EXPECT_TRUE(cleared.headers.empty());
  EXPECT_TRUE(cleared.replace_headers);

  CompatOverrides a = Flags("D+", "max_tokens");
  a.thinking_level_map = {{"low", "none"}};
  CompatOverrides b = Flags("D-");
  CompatOverrides m = merge(a, b);
  EXPECT_EQ(m.developer_role, false);
  EXPECT_EQ(m.max_tokens_field, "max_tokens");
  EXPECT_EQ(m.thinking_level_map.size(), 1u) << "an empty map never clears an inherited one";
}

TEST(QueryTest, MatchesSixFieldsIgnoringCase) {
  std::vector<Profile> all(3);
  all[0].provider_id = standard::ProviderID("alpha");
  all[1].name = "Beta Cloud";
  all[1].uniqueness = "beta and BETA";
  all[2].npm = "@vendor/gamma";
  EXPECT_EQ(Query(all, "  BETA ").size(), 1u);
  EXPECT_EQ(Query(all, "Gamma")[0].npm, "@vendor/gamma");
  EXPECT_EQ(Query(all, " ").size(), 3u);
  EXPECT_TRUE(Query(all, "delta").empty());
}

TEST(ProfileJsonTest, KeysAndOmissions) {
  Profile p = Resolve(F("openrouter", "openai-chat-completions", "https://openrouter.ai/api/v1"));
  nlohmann::json j = p;
  EXPECT_EQ(j["id"], "openrouter");
  EXPECT_EQ(j["source"], "curated");
  EXPECT_EQ(j["credential"], nlohmann::json::parse(R"({"header":"Authorization","bearer":true})"));
  EXPECT_EQ(j["thinking"]["effort"], "reasoning.effort");
  EXPECT_EQ(j["headers"][1],
            nlohmann::json::parse(R"({"path":"X-OpenRouter-Title","value":"oru"})"));
  EXPECT_EQ(j["reasoning"], nlohmann::json::parse(R"({"delta_field":"reasoning","replay":false})"));
  EXPECT_FALSE(j.contains("env"));
  EXPECT_FALSE(j.contains("family"));
  EXPECT_TRUE(j.contains("models"));
}

}  // namespace
}  // namespace oru::model::provider::platform
