#include "foundation/standard/model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/standard/structured_error.h"

namespace oru::foundation::standard {
namespace {

Model ValidModel() {
  Model m;
  m.ref = ModelRef{ProviderID("p"), ModelID("m")};
  m.protocol_id = ProtocolID("openai-responses");
  m.context_window = 8000;
  m.max_output = 8000;
  return m;
}

TEST(ModelCompatTest, AccessorDefaults) {
  ModelCompat c;
  EXPECT_FALSE(c.DeveloperRole());
  EXPECT_TRUE(c.ReasoningEffort());
  EXPECT_TRUE(c.UsageInStreaming());
  EXPECT_TRUE(c.Store());
  EXPECT_FALSE(c.ReasoningContentRequired());
  EXPECT_FALSE(c.StrictMode());
  c.supports_store = false;
  c.supports_developer_role = true;
  EXPECT_FALSE(c.Store());
  EXPECT_TRUE(c.DeveloperRole());

  struct Case {
    const char* field;
    const char* name;
  } fields[] = {{"", "max_completion_tokens"},
                {"max_tokens", "max_tokens"},
                {"MAX_TOKENS", "max_completion_tokens"},
                {"max_output_tokens", "max_completion_tokens"}};
  for (const auto& f : fields) {
    EXPECT_EQ(ModelCompat{.max_tokens_field = f.field}.MaxTokensFieldName(), f.name) << f.field;
  }
}

TEST(ModelCompatTest, MapThinkingLevel) {
  ModelCompat c;
  EXPECT_EQ(c.MapThinkingLevel("high"), std::make_pair(std::string("high"), true));
  c.thinking_level_map = {{"high", "max"}, {"off", std::nullopt}};
  EXPECT_EQ(c.MapThinkingLevel("high"), std::make_pair(std::string("max"), true));
  EXPECT_EQ(c.MapThinkingLevel("off"), std::make_pair(std::string(), false));
  EXPECT_EQ(c.MapThinkingLevel("low"), std::make_pair(std::string("low"), true));

  nlohmann::json j = c;
  EXPECT_TRUE(j["thinking_level_map"]["off"].is_null());
  EXPECT_EQ(j.get<ModelCompat>(), c);
  // An absent flag differs from false.
  EXPECT_EQ(nlohmann::json(ModelCompat{}).dump(), "{}");
  auto back = nlohmann::json::parse(R"({"supports_store":false})").get<ModelCompat>();
  EXPECT_EQ(back.supports_store, std::optional<bool>(false));
  EXPECT_FALSE(back.supports_strict_mode.has_value());
}

TEST(ModelCapabilitiesTest, ThinkingLevelsAndZero) {
  ModelCapabilities caps;
  EXPECT_TRUE(caps.IsZero());
  caps.reasoning_options = {ReasoningOption{.type = "budget", .min = 1, .max = 9},
                            ReasoningOption{.type = "effort"},
                            ReasoningOption{.type = "effort", .values = {"low", "high"}}};
  EXPECT_FALSE(caps.IsZero());
  EXPECT_FALSE(caps.ThinkingLevels().has_value());
  caps.reasoning = true;
  EXPECT_EQ(caps.ThinkingLevels(), (std::vector<std::string>{"low", "high"}));
  EXPECT_TRUE(FallbackModelCapabilities().streaming);
  EXPECT_FALSE(FallbackModelCapabilities().reasoning);
}

TEST(ModelTest, FallbackModel) {
  Model m = FallbackModel(ModelRef{ProviderID("p"), ModelID()}, ProtocolID());
  EXPECT_EQ(m.display_name, "p/");
  EXPECT_EQ(m.protocol_id.String(), "openai-chat-completions");
  EXPECT_EQ(m.context_window, 128000);
  EXPECT_EQ(m.max_output, 8192);
  EXPECT_EQ(m.max_input, 0);
  EXPECT_EQ(m.capabilities, FallbackModelCapabilities());
  EXPECT_TRUE(ValidateModel(FallbackModel(ModelRef{ProviderID("p"), ModelID("x")}, ProtocolID())));
}

TEST(ModelTest, ResolveModel) {
  Model base = ValidModel();
  base.modes = {
      ModelMode{.id = "fast"},
      ModelMode{.id = "deep", .cost = ModelCostRates{.input_cost_per_million_tokens = 9}}};
  base.default_mode = "fast";
  base.capabilities.tools = true;

  ModelOverride o;
  o.mode = "deep";
  o.context_window = 0;
  o.display_name = "Nice";
  o.capabilities = ModelCapabilityOverride{.tools = false, .reasoning = true};
  o.cost_rates = ModelCostRates{.output_cost_per_million_tokens = 1};
  Model r = ResolveModel(base, ProtocolID(), o);
  EXPECT_EQ(r.protocol_id, base.protocol_id);
  EXPECT_EQ(r.default_mode, "deep");
  EXPECT_EQ(r.display_name, "Nice");
  EXPECT_EQ(r.context_window, 0);
  EXPECT_EQ(r.max_output, 8000);
  EXPECT_FALSE(r.capabilities.tools);
  EXPECT_TRUE(r.capabilities.reasoning);
  EXPECT_EQ(r.cost_rates->output_cost_per_million_tokens, 1);
  ASSERT_NE(r.ModeCostRates(), nullptr);
  EXPECT_EQ(r.ModeCostRates()->input_cost_per_million_tokens, 9);
  EXPECT_FALSE(ValidateModel(r));

  o = ModelOverride{.mode = "missing"};
  r = ResolveModel(base, ProtocolID("anthropic-messages"), o);
  EXPECT_EQ(r.default_mode, "fast");
  EXPECT_EQ(r.protocol_id.String(), "anthropic-messages");
  EXPECT_EQ(r.ModeCostRates(), nullptr);
  ASSERT_NE(r.ModePatch(), nullptr);
  EXPECT_TRUE(r.ModePatch()->empty());
}

TEST(ModelTest, Validate) {
  struct Case {
    void (*mutate)(Model&);
    const char* message;
  } cases[] = {
      {[](Model&) {}, ""},
      {[](Model& m) { m.ref.provider_id = ProviderID(); }, "Model ProviderID cannot be empty"},
      {[](Model& m) { m.ref.model_id = ModelID(); }, "Model ModelID cannot be empty"},
      {[](Model& m) { m.protocol_id = ProtocolID(); }, "Model ProtocolID cannot be empty"},
      {[](Model& m) { m.context_window = 0; }, "ContextWindow must be > 0"},
      {[](Model& m) { m.max_output = -1; }, "MaxOutput must be >= 0"},
      {[](Model& m) { m.max_input = -1; }, "MaxInput must be >= 0"},
      {[](Model& m) { m.max_input = 8001; }, "MaxInput cannot exceed ContextWindow"},
      {[](Model& m) { m.max_output = 8001; }, "MaxOutput cannot exceed ContextWindow"},
  };
  for (const auto& c : cases) {
    Model m = ValidModel();
    c.mutate(m);
    auto r = ValidateModel(m);
    if (*c.message == '\0') {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), std::string("standard.invalid_contract: ") + c.message);
    EXPECT_TRUE(r.error().Is(ErrInvalidContract()));
  }
}

TEST(ModelTest, SanitizeEndpoint) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:secret@api.example.com/v1?key=1#frag", "https://api.example.com/v1?key=1"},
      {"HTTP://example.com:8080/a%20b", "http://example.com:8080/a%20b"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://example.com/%zz", ""},
      {"http://example.com:port/", ""},
      {"https://example.com/\n", ""},
      {"://missing", ""},
      {"localhost:11434/v1", "localhost:11434/v1"},
      {"relative/path", "relative/path"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeEndpoint(c.in), c.out) << c.in;
  EXPECT_EQ(DefaultProtocolEndpoint(ProtocolID("openai-responses")), "https://api.openai.com/v1");
  EXPECT_EQ(DefaultProtocolEndpoint(ProtocolID("custom")), "");
}

TEST(ModelTest, Enumerations) {
  EXPECT_TRUE(IsValid(kReasoningEffortXHigh));
  EXPECT_FALSE(IsValid(ReasoningEffort()));
  EXPECT_FALSE(IsValid(ReasoningEffort("HIGH")));
  EXPECT_TRUE(Valid(kMediaProtocolTencentASR));
  EXPECT_FALSE(Valid(MediaProtocol("openai-chat")));
  EXPECT_EQ(ModelKindOf(kCapabilityTranscribe), kModelKindTranscription);
  EXPECT_EQ(ModelKindOf(Capability("video")), std::nullopt);
}

TEST(ModelJsonTest, RoundTrip) {
  Model m = ValidModel();
  m.cost_rates = ModelCostRates{.input_cost_per_million_tokens = 1};
  m.modes = {ModelMode{.id = "x", .body = {{"temperature", base::RawJson::Unchecked("0.5")}}}};
  nlohmann::json j = m;
  EXPECT_FALSE(j.contains("max_input"));
  EXPECT_FALSE(j.contains("compat"));
  EXPECT_EQ(j["capabilities"].size(), 20u);
  EXPECT_EQ(j.get<Model>(), m);
}

}  // namespace
}  // namespace oru::foundation::standard
