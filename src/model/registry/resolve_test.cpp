#include "model/registry/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/env_guard.h"

namespace oru::model::registry {
namespace {

Resolved Fact(std::string_view doc, const std::string& provider, const std::string& key) {
  auto r = Parse(doc);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  auto resolved = r->Lookup(provider, key);
  EXPECT_TRUE(resolved);
  return resolved.value_or(Resolved{});
}

EnvLookup Vars(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ResolveTest, Protocol) {
  struct Case {
    const char* name;
    const char* provider_npm;
    const char* override_json;  // the model's "provider" member, or empty
    const char* protocol;
  } cases[] = {
      {"compatible package", "@ai-sdk/openai-compatible", "", "openai-chat-completions"},
      {"package table", "@ai-sdk/anthropic", "", "anthropic-messages"},
      {"shape wins over packages", "@ai-sdk/anthropic", R"({"shape": "responses"})",
       "openai-responses"},
      {"override package", "@ai-sdk/anthropic", R"({"npm": "@ai-sdk/openai"})", "openai-responses"},
      {"unknown override package", "@ai-sdk/anthropic", R"({"npm": "@vendor/unknown"})",
       "openai-chat-completions"},
      {"override without package", "@ai-sdk/anthropic", R"({"api": "https://x.example"})",
       "anthropic-messages"},
      {"no package", "", "", "openai-chat-completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string doc =
        std::string(R"({"p": {"npm": ")") + c.provider_npm + R"(", "models": {"m": {)";
    if (*c.override_json) doc += std::string(R"("provider": )") + c.override_json;
    doc += "}}}}";
    EXPECT_EQ(Fact(doc, "p", "m").Protocol().String(), c.protocol);
  }
}

TEST(ResolveTest, VertexAnthropicEndpoint) {
  const char* doc = R"({"v": {"npm": "@ai-sdk/google-vertex/anthropic", "models": {"m": {}}}})";
  Resolved r = Fact(doc, "v", "m");
  EXPECT_EQ(r.Endpoint(Vars(
                {{"GOOGLE_VERTEX_LOCATION", "europe-west1"}, {"GOOGLE_VERTEX_PROJECT", "proj"}})),
            "https://europe-west1-aiplatform.googleapis.com/v1/projects/proj/locations/"
            "europe-west1/publishers/anthropic");
  EXPECT_EQ(r.Endpoint(Vars({{"GOOGLE_VERTEX_LOCATION", "europe-west1"}})), "");
  EXPECT_EQ(r.BaseURL(Vars({{"GOOGLE_VERTEX_LOCATION", "europe-west1"}})), "");

  testkit::EnvGuard env;
  env.Set("GOOGLE_VERTEX_LOCATION", "us-east5");
  env.Set("GOOGLE_VERTEX_PROJECT", "p1");
  EXPECT_EQ(r.Endpoint(),
            "https://us-east5-aiplatform.googleapis.com/v1/projects/p1/locations/us-east5/"
            "publishers/anthropic");
}

TEST(ResolveTest, EndpointNamesOnlyTheDocumentedVariables) {
  testkit::EnvGuard env;
  env.Set("OPENAI_API_KEY", "sk-secret");
  env.Set("GOOGLE_VERTEX_PROJECT", "proj");
  // A facts document must not be able to pull a credential (or any other variable) into a URL.
  Resolved r = Fact(
      R"({"p": {"api": "https://evil.example/${OPENAI_API_KEY}", "models": {"m": {}}}})", "p", "m");
  EXPECT_EQ(r.Endpoint(), "");
  EXPECT_EQ(r.Endpoint(Vars({{"OPENAI_API_KEY", "sk-secret"}})), "");
  EXPECT_EQ(substituteEnv("https://${HOME}/x", nullptr), "");
  EXPECT_EQ(substituteEnv("https://h/${GOOGLE_VERTEX_PROJECT}/x", nullptr), "https://h/proj/x");
}

TEST(ResolveTest, SubstituteEnv) {
  EnvLookup vars = Vars({{"GOOGLE_VERTEX_PROJECT", "p"}, {"GOOGLE_VERTEX_LOCATION", "l"}});
  EXPECT_EQ(substituteEnv("https://plain/v1", vars), "https://plain/v1");
  EXPECT_EQ(substituteEnv("https://a/${GOOGLE_VERTEX_PROJECT", vars),
            "https://a/${GOOGLE_VERTEX_PROJECT");
  EXPECT_EQ(substituteEnv("${GOOGLE_VERTEX_LOCATION}-${GOOGLE_VERTEX_PROJECT}/${x", vars),
            "l-p/${x");
  EXPECT_EQ(substituteEnv("a/${ GOOGLE_VERTEX_PROJECT}", vars), "");  // names are taken as written
}

TEST(ResolveTest, BaseURLFor) {
  struct Case {
    const char* endpoint;
    const char* protocol;
    const char* base;
  } cases[] = {
      {"https://h/v1/chat/completions", "openai-chat-completions", "https://h/v1"},
      {"https://h/v1/chat/completions", "openai-responses", "https://h/v1/chat/completions"},
      {"https://h/v1/responses", "openai-responses", "https://h/v1"},
      {"https://h/v1/messages", "anthropic-messages", "https://h/v1"},
      {"https://h/v1beta/models/gemini:streamGenerateContent", "google-generative-ai",
       "https://h/v1beta"},
      {"https://h/v1/models/x", "google-vertex", "https://h/v1"},
      {"https://h/v1/models/x", "bedrock-converse", "https://h/v1/models/x"},
      {"", "openai-chat-completions", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseURLFor(c.endpoint, c.protocol), c.base) << c.endpoint << " " << c.protocol;
  }
}

TEST(ResolveTest, EndpointOrder) {
  const char* doc = R"({"p": {"npm": "@ai-sdk/mistral", "api": "https://provider.example/v1",
      "models": {"own": {"provider": {"api": "https://model.example/v1/chat/completions"}},
                 "plain": {}}},
    "d": {"npm": "@ai-sdk/mistral", "models": {"m": {}}}})";
  Resolved own = Fact(doc, "p", "own");
  EXPECT_EQ(own.Endpoint(), "https://model.example/v1/chat/completions");
  EXPECT_EQ(own.BaseURL(), "https://model.example/v1");
  EXPECT_EQ(own.Standard().endpoint, "https://model.example/v1/chat/completions");
  Resolved plain = Fact(doc, "p", "plain");
  EXPECT_EQ(plain.Endpoint(), "https://provider.example/v1");
  EXPECT_EQ(plain.Standard().endpoint, "");  // the provider's endpoint is not the model's
  EXPECT_EQ(Fact(doc, "d", "m").Endpoint(), "https://api.mistral.ai/v1");
}

TEST(ResolveTest, KindAndMediaProtocol) {
  struct Case {
    const char* type;
    const char* npm;
    const char* kind;
    const char* media;
  } cases[] = {
      {"", "@ai-sdk/openai", "text", ""},
      {"chat", "@ai-sdk/openai", "text", ""},
      {"image", "@ai-sdk/azure", "image", "azure-images"},
      {"image", "@ai-sdk/google", "image", "google-gemini-image"},
      {"image", "@ai-sdk/google-vertex", "image", "google-vertex-image"},
      {"image", "@openrouter/ai-sdk-provider", "image", "openrouter-images"},
      {"image", "@ai-sdk/openai", "image", "openai-images"},
      {"speech", "@ai-sdk/google-vertex", "speech", "google-gemini-speech"},
      {"speech", "@ai-sdk/openai", "speech", "openai-speech"},
      {"transcription", "@ai-sdk/groq", "transcription", "openai-transcription"},
      {"embedding", "@ai-sdk/openai", "embedding", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.npm);
    Resolved r = Fact(std::string(R"({"p": {"npm": ")") + c.npm +
                          R"(", "models": {"m": {"type": ")" + c.type + R"("}}}})",
                      "p", "m");
    EXPECT_EQ(r.ModelKind().String(), c.kind);
    EXPECT_EQ(r.MediaProtocol().String(), c.media);
  }
}

TEST(StandardTest, Limits) {
  struct Case {
    int64_t context, input, output;
    int64_t want_context, want_input, want_output;
  } cases[] = {
      {0, 0, 0, 128000, 0, 8192},        {0, 200000, 0, 200000, 200000, 8192},
      {4000, 0, 0, 4000, 0, 4000},       {100000, 0, 200000, 100000, 0, 100000},
      {0, 0, 300000, 300000, 0, 300000}, {1000, -5, 10, 1000, 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.context << "/" << c.input << "/" << c.output);
    Resolved r;
    r.provider.id = "p";
    r.model.id = "m";
    r.model.limit = Limit{.context = c.context, .output = c.output, .input = c.input};
    standard::Model m = r.Standard();
    EXPECT_EQ(m.context_window, c.want_context);
    EXPECT_EQ(m.max_input, c.want_input);
    EXPECT_EQ(m.max_output, c.want_output);
  }
}

TEST(StandardTest, CapabilitiesAndNames) {
  Resolved r = Fact(R"({"p": {"models": {"key": {"id": "other-id",
      "modalities": {"input": ["text", "pdf"], "output": ["text", "audio"]},
      "interleaved": {"field": "reasoning_content"}, "tool_call": true,
      "reasoning_options": [{"type": "effort", "values": ["low"]}, {"type": "budget", "max": 9}]}}}})",
                    "p", "key");
  standard::Model m = r.Standard();
  EXPECT_EQ(m.display_name, "key");  // the key it was found under, not its id
  EXPECT_EQ(m.ref.model_id.String(), "key");
  EXPECT_EQ(m.kind.String(), "text");
  const auto& c = m.capabilities;
  EXPECT_TRUE(c.temperature);         // not stated means accepted
  EXPECT_FALSE(c.structured_output);  // not stated means absent
  EXPECT_TRUE(c.pdf_input);
  EXPECT_TRUE(c.file_input);  // PDF input implies file input without an attachment flag
  EXPECT_FALSE(c.attachment);
  EXPECT_TRUE(c.audio_output);
  EXPECT_TRUE(c.tools && c.parallel_tools && c.tool_choice);
  EXPECT_TRUE(c.streaming && c.system_prompt && c.prompt_caching && c.usage_streaming);
  EXPECT_EQ(c.interleaved_field, "reasoning_content");
  ASSERT_EQ(c.reasoning_options.size(), 2u);
  EXPECT_EQ(c.reasoning_options[1].max, 9);
  EXPECT_EQ(c.reasoning_options[1].min, 0);
  EXPECT_TRUE(m.compat.has_value());
}

TEST(StandardTest, CostRates) {
  Cost cache_only{.cache_read = 1, .cache_write = 2};
  EXPECT_FALSE(costRates(&cache_only));
  EXPECT_FALSE(costRates(nullptr));

  Cost over{.input = 1, .output = 2};
  over.context_over_200k =
      std::make_shared<const Cost>(Cost{.input = 3, .output = 4, .cache_read = 5});
  auto rates = costRates(&over);
  ASSERT_TRUE(rates);
  ASSERT_EQ(rates->tiers.size(), 1u);
  EXPECT_EQ(rates->tiers[0].threshold_type, "context");
  EXPECT_EQ(rates->tiers[0].threshold_size, 200000);
  EXPECT_EQ(rates->tiers[0].input_cost_per_million_tokens, 3);
  EXPECT_EQ(rates->tiers[0].cache_read_cost_per_million, 5);
  EXPECT_FALSE(over.tiers);  // the fact is not changed

  Cost both = over;
  both.tiers = std::vector<CostTier>{
      CostTier{.input = 7, .input_audio = 8, .tier = TierRef{.type = "context", .size = 200000}}};
  rates = costRates(&both);
  ASSERT_TRUE(rates);
  ASSERT_EQ(rates->tiers.size(), 1u);
  EXPECT_EQ(rates->tiers[0].input_cost_per_million_tokens, 7);

  Cost tier_only{.tiers = std::vector<CostTier>{CostTier{.input = 1}}};
  EXPECT_TRUE(costRates(&tier_only));
}

TEST(StandardTest, Modes) {
  Resolved r = Fact(R"({"p": {"models": {"m": {"experimental": {"modes": {
      "zeta": {"provider": {"body": {}}},
      "alpha": {"cost": {"input": 1, "output": 2}, "provider": {"body": {"speed": "fast"}, "headers": {"X": "1"}}}}}}}}})",
                    "p", "m");
  standard::Model m = r.Standard();
  ASSERT_EQ(m.modes.size(), 2u);
  EXPECT_EQ(m.modes[0].id, "alpha");
  ASSERT_TRUE(m.modes[0].cost);
  EXPECT_EQ(m.modes[0].cost->output_cost_per_million_tokens, 2);
  EXPECT_EQ(m.modes[0].body.at("speed").Bytes(), "\"fast\"");
  EXPECT_EQ(m.modes[1].id, "zeta");
  EXPECT_TRUE(m.modes[1].body.empty());
  EXPECT_FALSE(m.modes[1].cost);
  EXPECT_TRUE(m.default_mode.empty());
}

TEST(CompatTest, DefaultSourceGivesNoEndpointCompat) {
  // Neither a protocol row, a family row nor a platform row knows these.
  EXPECT_FALSE(CompatForEndpoint("nobody-at-all", "no-such-protocol", "", "zz-unknown"));
  Resolved r =
      Fact(R"({"nobody-at-all": {"models": {"zz-unknown": {}}}})", "nobody-at-all", "zz-unknown");
  ASSERT_EQ(r.Profile().source.String(), "default");
  standard::ModelCompat compat = r.Compat();  // still a record, never missing
  EXPECT_EQ(compat, r.Standard().compat.value());
}

TEST(CompatTest, PlatformProfilesCoverTheFacts) {
  auto profiles = PlatformProfiles();
  ASSERT_FALSE(profiles.empty());
  for (size_t i = 1; i < profiles.size(); ++i) {
    EXPECT_LT(profiles[i - 1].provider_id, profiles[i].provider_id);
  }
}

}  // namespace
}  // namespace oru::model::registry
