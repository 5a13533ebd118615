#include "agent/context/media_budget.h"

#include <gtest/gtest.h>

#include "agent/context/calibration.h"
#include "agent/context/pressure.h"
#include "agent/context/test_util.h"

namespace oru::agent::context {
namespace {

using namespace testing;

TEST(MediaBudgetTest, PlaceholderPrices) {
  EXPECT_EQ(PlaceholderPrices().artifact_note, 38);
  EXPECT_EQ(PlaceholderPrices().omitted, 13);
  EXPECT_EQ(PlaceholderPrices().unsupported, 18);
}

TEST(MediaBudgetTest, WirePricesTable) {
  sd::ModelCapabilities images;
  images.image_input = true;
  sd::ModelCapabilities pdf;
  pdf.pdf_input = true;
  sd::ModelCapabilities files;
  files.file_input = true;
  sd::ArtifactRef ref;
  ref.id = sd::ArtifactID("art_1");
  auto stored = sd::NewImageContent("image/png", "", ref);
  auto inline_image = sd::NewImageContent("image/png", "x", std::nullopt);
  auto pdf_part = sd::NewFileContent("a.pdf", "application/pdf", "", std::nullopt);
  struct Case {
    bool current;
    sd::Content part;
    sd::ModelCapabilities caps;
    int64_t want;
  } cases[] = {
      {true, inline_image, images, 800}, {false, stored, images, 38},
      {false, inline_image, images, 13}, {true, inline_image, {}, 18},
      {true, pdf_part, pdf, 300},        {true, pdf_part, files, 18},
      {false, stored, {}, 18},
  };
  for (const auto& c : cases) EXPECT_EQ(WireMediaTokens(c.current, c.part, c.caps), c.want);
}

TEST(MediaBudgetTest, RebaseMarksOnlyTheCurrentMediaUnit) {
  sd::ModelCapabilities caps;
  caps.image_input = true;
  auto image = sd::NewImageContent("image/png", "x", std::nullopt);
  std::vector<sd::Node> nodes = {
      MakeNode("1", sd::kRoleUser, {image}), Assistant("2", "ok"),
      MakeNode("3", sd::kRoleUser, {sd::NewTextContent("abcdefg"), image})};
  auto units = GroupIntoSemanticUnits(nodes);
  RebaseUnitTokensForModel(units, sd::ModelRef{sd::ProviderID("p"), sd::ModelID("fresh")}, caps);
  EXPECT_EQ(units[0].tokens, 13 + 4);
  EXPECT_EQ(units[2].tokens, 2 + 800 + 4);

  // A later user message without media makes the earlier media historical.
  nodes.push_back(User("4", "abcdefg"));
  units = GroupIntoSemanticUnits(nodes);
  RebaseUnitTokensForModel(units, sd::ModelRef{sd::ProviderID("p"), sd::ModelID("fresh")}, caps);
  EXPECT_EQ(units[2].tokens, 2 + 13 + 4);
}

TEST(MediaBudgetTest, RebaseAppliesCalibratedRatio) {
  sd::ModelRef model{sd::ProviderID("p"), sd::ModelID("calibrated-rebase")};
  for (int i = 0; i < 3; ++i) ObserveUsage(model.provider_id, model.model_id, 1000, 1500);
  std::vector<sd::Node> nodes = {User("1", std::string(341, 'a'))};  // 97 + 4 tokens
  auto units = GroupIntoSemanticUnits(nodes);
  RebaseUnitTokensForModel(units, model, {});
  EXPECT_EQ(units[0].tokens, 152);  // 101 * 1.5 rounded up
}

TEST(PressureTest, ProjectedInput) {
  sd::ToolDefinition tool;
  tool.name = "abcdefg";
  tool.description = "abcdefg";
  tool.parameters = base::RawJson::Unchecked("{}");
  EXPECT_EQ(EstimateToolDefinitionTokens({tool}), 2 + 2 + 1 + 10);
  sd::Compaction cmp;
  cmp.summary = "abcdefg";
  sd::SystemPromptSection section;
  section.content = "abcdefg";
  section.tokens = 999;
  sd::Model model;
  model.ref.model_id = sd::ModelID("projected");
  std::vector<sd::Node> nodes = {User("1", "abcdefg")};
  EXPECT_EQ(EstimateHistoryTokensForModel(ListNodes(nodes), &cmp, model), 6 + 2);
  EXPECT_EQ(
      EstimateProjectedInputTokens(ListNodes(nodes), &cmp, {section}, "abcdefg", {tool}, model),
      8 + 2 + 15 + 2);
  // Priced through a cache, first filled and then read, the same.
  MessageCostCache cache;
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(EstimateHistoryTokensForModel(ListNodes(nodes), &cmp, model, &cache), 6 + 2);
}

}  // namespace
}  // namespace oru::agent::context
