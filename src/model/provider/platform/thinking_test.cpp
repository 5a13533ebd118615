#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/provider/platform/platform.h"

namespace oru::model::provider::platform {
namespace {

using Json = nlohmann::json;

// "path=value" per patch, in order.
std::vector<std::string> Show(const std::vector<Patch>& patches) {
  std::vector<std::string> out;
  for (const Patch& p : patches) out.push_back(p.path + "=" + p.value.Bytes());
  return out;
}

standard::Model ModelWithReasoning(bool reasoning) {
  standard::Model m;
  m.capabilities.reasoning = reasoning;
  return m;
}

TEST(ThinkingPatchesTest, EffortsAcrossConventions) {
  using V = std::vector<std::string>;
  struct Case {
    std::string effort;
    bool reasoning;
    std::string format;
    V want;
  } cases[] = {
      {"high", true, "thinking-type", V{"thinking.type=\"enabled\""}},
      {"off", false, "thinking-type", V{"thinking.type=\"disabled\""}},
      {"high", false, "thinking-type", V{}},
      {"medium", true, "claude-adaptive",
       V{"thinking.type=\"adaptive\"", "output_config.effort=\"medium\""}},
      {"medium", true, "output-config-effort", V{"output_config.effort=\"medium\""}},
      {"off", true, "output-config-effort", V{"thinking.type=\"disabled\""}},
      {"high", true, "thinking-type-clear",
       V{"thinking.type=\"enabled\"", "thinking.clear_thinking=false"}},
      {"low", true, "enable-thinking", V{"enable_thinking=true"}},
      {"off", true, "reasoning-enabled", V{"reasoning.enabled=false"}},
      {"high", true, "thinking-string", V{"thinking=\"enabled\""}},
      {"high", true, "openai", V{}},
      {"off", true, "openai", V{}},
      {"high", true, "anthropic-thinking", V{}},
      {"off", true, "google-thinking-budget", V{}},
      {"high", true, "no-such-format", V{}},
      {"off", true, "chat-template-kwargs", V{"chat_template_kwargs.enable_thinking=false"}},
      {"high", true, "chat-template-kwargs", V{}},
      {"OFF", true, "reasoning-effort", V{"reasoning.effort=\"OFF\""}},
      {"", true, "thinking-type", V{}},
  };
  for (const auto& c : cases) {
    standard::ModelCompat compat;
    compat.thinking_format = c.format;
    EXPECT_EQ(Show(ThinkingPatches(c.effort, ModelWithReasoning(c.reasoning), compat)), c.want)
        << c.effort << " / " << c.format;
  }
}

TEST(ThinkingPatchesTest, LevelMap) {
  standard::ModelCompat compat;
  compat.thinking_format = "reasoning-effort";
  compat.thinking_level_map = {{"low", "none"}, {"high", std::nullopt}};
  auto m = ModelWithReasoning(true);
  EXPECT_EQ(Show(ThinkingPatches("low", m, compat)),
            std::vector<std::string>{"reasoning.effort=\"none\""});
  EXPECT_TRUE(ThinkingPatches("high", m, compat).empty()) << "a valueless entry drops the level";
  EXPECT_EQ(Show(ThinkingPatches("medium", m, compat)),
            std::vector<std::string>{"reasoning.effort=\"medium\""});
}

TEST(PatchApplyTest, WalksAndCreatesObjects) {
  Patch p{"thinking.type", base::RawJson::FromJson("enabled")};
  Json replaced = {{"thinking", "on"}};
  p.Apply(&replaced);
  EXPECT_EQ(replaced, Json::parse(R"({"thinking":{"type":"enabled"}})"));
  Json created = Json::object();
  p.Apply(&created);
  EXPECT_EQ(created, Json::parse(R"({"thinking":{"type":"enabled"}})"));
  Json kept = Json::parse(R"({"thinking":{"budget":5,"type":"x"}})");
  p.Apply(&kept);
  EXPECT_EQ(kept, Json::parse(R"({"thinking":{"budget":5,"type":"enabled"}})"));
  Patch top{"enable_thinking", base::RawJson::FromJson(false)};
  top.Apply(&kept);
  EXPECT_EQ(kept["enable_thinking"], false);
  top.Apply(nullptr);  // nothing to edit
}

TEST(ThinkingSignatureTest, OnlyAnExplicitFalseDropsIt) {
  standard::ModelCompat compat;
  EXPECT_TRUE(ThinkingSignatureRequired(compat));
  compat.requires_thinking_signature = true;
  EXPECT_TRUE(ThinkingSignatureRequired(compat));
  compat.requires_thinking_signature = false;
  EXPECT_FALSE(ThinkingSignatureRequired(compat));
}

TEST(ConventionTest, UnknownNamesFallBackToOpenAI) {
  EXPECT_EQ(Convention("").doc, Convention("openai").doc);
  EXPECT_EQ(Convention("nope").doc, Convention("openai").doc);
  EXPECT_EQ(Convention("reasoning-effort").effort, "reasoning.effort");
}

}  // namespace
}  // namespace oru::model::provider::platform
