#include "model/provider/custom/custom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "testkit/temp_dir.h"

namespace oru::model::provider::custom {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class FakeResolver final : public ProviderResolver {
 public:
  std::map<std::string, ProviderRef> configured;
  std::optional<ProviderRef> Resolve(const std::string& id) const override {
    auto it = configured.find(id);
    if (it == configured.end()) return std::nullopt;
    return it->second;
  }
};

class LoadSpecsTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.Path() / name) << text;
  }
  LoadResult Load(const ProviderResolver* resolver = nullptr) {
    return LoadSpecs(dir_.Path(), resolver);
  }

  testkit::TempDir dir_;
};

TEST(LoadSpecsMissingTest, AMissingFolderGivesNothing) {
  testkit::TempDir dir;
  auto r = LoadSpecs(dir.Path() / "custom", nullptr);
  EXPECT_THAT(r.specs, IsEmpty());
  EXPECT_THAT(r.warnings, IsEmpty());
}

TEST_F(LoadSpecsTest, AMinimalFileGetsTheDefaults) {
  Write("local.yaml", "base_url: http://127.0.0.1:8080/v1\napi_key: sk-local\n");
  auto r = Load();
  EXPECT_THAT(r.warnings, IsEmpty());
  ASSERT_EQ(r.specs.size(), 1u);
  const Spec& s = r.specs[0];
  EXPECT_EQ(s.model.ref.provider_id.String(), "custom");
  EXPECT_EQ(s.model.ref.model_id.String(), "local");
  EXPECT_EQ(s.model.display_name, "local");
  EXPECT_EQ(s.model.protocol_id.String(), "openai-chat-completions");
  EXPECT_EQ(s.protocol_id.String(), "openai-chat-completions");
  EXPECT_EQ(s.model.context_window, 128000);
  EXPECT_EQ(s.model.max_input, 0);
  EXPECT_EQ(s.model.max_output, 8192);
  const auto& c = s.model.capabilities;
  EXPECT_TRUE(c.streaming && c.tools && c.parallel_tools && c.tool_choice && c.system_prompt &&
              c.usage_streaming);
  EXPECT_FALSE(c.reasoning || c.image_input || c.structured_output || c.temperature);
  EXPECT_FALSE(s.model.compat);
  EXPECT_FALSE(s.model.cost_rates);
  EXPECT_EQ(s.base_url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(s.api_key, "sk-local");
}

TEST_F(LoadSpecsTest, AppliesEveryFieldOfAFullFile) {
  Write("full.yaml", R"(
id: ignored
model: "  vendor/big-model  "
base_url: https://api.example.test/v1
api_key: sk-x
protocol: anthropic-messages
headers: {X-Team: core}
display_name: Big Model
family: big
description: a big one
status: deprecated
knowledge_cutoff: 2024-06
release_date: 2025-01-02
context_window: 200000
max_input: 150000
max_output: 32000
capabilities: {reasoning: true, image_input: true, tools: false}
compat:
  supportsdeveloperrole: true
  maxtokensfield: max_tokens
  thinkingformat: qwen
  thinkinglevelmap: {high: max, minimal: null}
cost_rates:
  input: 1.5
  output: 6
  cache_read: 0.15
  tiers:
    - {input: 3, output: 12, threshold_type: context, threshold_size: 128000}
)");
  auto r = Load();
  ASSERT_THAT(r.warnings, IsEmpty());
  ASSERT_EQ(r.specs.size(), 1u);
  const Spec& s = r.specs[0];
  const auto& m = s.model;
  EXPECT_EQ(m.ref.model_id.String(), "vendor/big-model");
  EXPECT_EQ(m.protocol_id.String(), "anthropic-messages");
  EXPECT_EQ(s.protocol_id.String(), "anthropic-messages");
  EXPECT_EQ(s.headers, (std::map<std::string, std::string>{{"X-Team", "core"}}));
  EXPECT_EQ(m.display_name, "Big Model");
  EXPECT_EQ(m.family, "big");
  EXPECT_EQ(m.description, "a big one");
  EXPECT_EQ(m.status, "deprecated");
  EXPECT_EQ(m.knowledge_cutoff, "2024-06");
  EXPECT_EQ(m.release_date, "2025-01-02");
  EXPECT_EQ(m.context_window, 200000);
  EXPECT_EQ(m.max_input, 150000);
  EXPECT_EQ(m.max_output, 32000);
  EXPECT_TRUE(m.capabilities.reasoning);
  EXPECT_TRUE(m.capabilities.image_input);
  EXPECT_FALSE(m.capabilities.tools);
  EXPECT_TRUE(m.capabilities.streaming);  // untouched by the file
  ASSERT_TRUE(m.compat);
  EXPECT_EQ(m.compat->supports_developer_role, true);
  EXPECT_FALSE(m.compat->supports_store);
  EXPECT_EQ(m.compat->max_tokens_field, "max_tokens");
  EXPECT_EQ(m.compat->thinking_format, "qwen");
  EXPECT_EQ(m.compat->thinking_level_map, (std::map<std::string, std::optional<std::string>>{
                                              {"high", "max"}, {"minimal", std::nullopt}}));
  ASSERT_TRUE(m.cost_rates);
  EXPECT_EQ(m.cost_rates->input_cost_per_million_tokens, 1.5);
  EXPECT_EQ(m.cost_rates->output_cost_per_million_tokens, 6);
  EXPECT_EQ(m.cost_rates->cache_read_cost_per_million, 0.15);
  ASSERT_EQ(m.cost_rates->tiers.size(), 1u);
  EXPECT_EQ(m.cost_rates->tiers[0].input_cost_per_million_tokens, 3);
  EXPECT_EQ(m.cost_rates->tiers[0].threshold_type, "context");
  EXPECT_EQ(m.cost_rates->tiers[0].threshold_size, 128000);
}

TEST_F(LoadSpecsTest, EachBadFileGivesOneWarningAndTheRestStillLoad) {
  Write("a-ok.yaml", "base_url: https://a.test\napi_key: k\n");
  Write("b-syntax.yaml", "base_url: [unclosed\n");
  Write("c-nokey.yaml", "model: c-model\nbase_url: https://c.test\n");
  Write("d-output.yaml", "base_url: https://d.test\napi_key: k\nmax_output: 200000\n");
  Write("e-input.yaml",
        "base_url: https://e.test\napi_key: k\ncontext_window: 32000\nmax_input: 40000\n");
  Write("f-type.yaml", "base_url: https://f.test\napi_key: k\ncontext_window: lots\n");
  Write("notes.txt", "not yaml at all: [");
  Write("h-other.yml", "base_url: https://h.test\napi_key: k\n");
  std::filesystem::create_directory(dir_.Path() / "x.yaml");
  Write("z-ok.yaml", "id: zed\nbase_url: https://z.test\napi_key: k\n");

  auto r = Load();
  ASSERT_EQ(r.specs.size(), 2u);
  EXPECT_EQ(r.specs[0].model.ref.model_id.String(), "a-ok");
  EXPECT_EQ(r.specs[1].model.ref.model_id.String(), "zed");
  ASSERT_EQ(r.warnings.size(), 5u);
  EXPECT_THAT(r.warnings[0], StartsWith("Custom model b-syntax: "));
  EXPECT_EQ(r.warnings[1], "Custom model c-model needs base_url and api_key; skipped");
  EXPECT_EQ(
      r.warnings[2],
      "Custom model d-output: max_output (200000) cannot exceed context_window (128000); skipped");
  EXPECT_EQ(
      r.warnings[3],
      "Custom model e-input: max_input (40000) cannot exceed context_window (32000); skipped");
  EXPECT_THAT(r.warnings[4], StartsWith("Custom model f-type: "));
}

TEST_F(LoadSpecsTest, NonMappingDocumentsWarn) {
  Write("g-list.yaml", "- just\n- a list\n");
  auto r = Load();
  EXPECT_THAT(r.specs, IsEmpty());
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_THAT(r.warnings[0], StartsWith("Custom model g-list: "));
}

TEST_F(LoadSpecsTest, BorrowsEndpointAndKeyFromAConfiguredProvider) {
  FakeResolver resolver;
  resolver.configured["gateway"] = {
      "https://gw.test/v1", "gw-key", standard::ProtocolID("openai-responses"), {{"X-Gw", "1"}}};
  resolver.configured["bare"] = {
      "https://bare.test", "bare-key", standard::ProtocolID("openai-chat-completions"), {}};
  struct Case {
    const char* file;
    std::string text;
    std::string base_url, api_key, protocol;
    std::map<std::string, std::string> headers;
  };
  const std::vector<Case> cases = {
      {"a.yaml",
       "provider: gateway\nbase_url: https://own.test\napi_key: own\n",
       "https://gw.test/v1",
       "gw-key",
       "openai-responses",
       {{"X-Gw", "1"}}},
      {"b.yaml",
       "provider: gateway\nprotocol: anthropic-messages\nheaders: {X-Own: y}\n",
       "https://gw.test/v1",
       "gw-key",
       "anthropic-messages",
       {{"X-Own", "y"}}},
      {"c.yaml",
       "provider: bare\nheaders: {X-Own: y}\n",
       "https://bare.test",
       "bare-key",
       "openai-chat-completions",
       {{"X-Own", "y"}}},
  };
  for (const Case& c : cases) Write(c.file, c.text);
  Write("d.yaml", "model: dee\nprovider: Missing\nbase_url: https://own.test\napi_key: own\n");

  auto r = Load(&resolver);
  EXPECT_THAT(
      r.warnings,
      ElementsAre(
          "Custom model dee references provider Missing which is not fully configured; skipped"));
  ASSERT_EQ(r.specs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(r.specs[i].base_url, cases[i].base_url) << cases[i].file;
    EXPECT_EQ(r.specs[i].api_key, cases[i].api_key) << cases[i].file;
    EXPECT_EQ(r.specs[i].protocol_id.String(), cases[i].protocol) << cases[i].file;
    EXPECT_EQ(r.specs[i].model.protocol_id.String(), cases[i].protocol) << cases[i].file;
    EXPECT_EQ(r.specs[i].headers, cases[i].headers) << cases[i].file;
  }

  // Without a resolver a provider name is not looked up: the file's own values count.
  auto alone = Load(nullptr);
  EXPECT_EQ(alone.specs.size(), 2u);  // a.yaml and d.yaml carry their own endpoint and key
}

TEST_F(LoadSpecsTest, AnUnreadableFolderGivesOneWarning) {
  Write("file", "x");
  auto r = LoadSpecs(dir_.Path() / "file", nullptr);
  EXPECT_THAT(r.specs, IsEmpty());
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_THAT(r.warnings[0], StartsWith("Custom models: "));
}

}  // namespace
}  // namespace oru::model::provider::custom
