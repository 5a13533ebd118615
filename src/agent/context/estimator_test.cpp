#include "agent/context/estimator.h"

#include <gtest/gtest.h>

#include "agent/context/budget.h"
#include "agent/context/calibration.h"

namespace oru::agent::context {
namespace {

TEST(EstimatorTest, StringTable) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {"abcdefg", 2},
      {"\xe4\xb8\xad\xe6\x96\x87", 2},  // two Han characters
      {"\xc3\xa9", 1},                  // a lone e-acute
      {"\xe3\x81\x82\xe3\x81\x84\xe3\x81\x86\xe6\xbc\xa2\xe5\xad\x97\xe3\x82\xab\xe3\x83\x8a",
       10},                    // seven kana and kanji
      {"abcdefg\xc3\xa9", 2},  // (70 + 30) / 35
      {"\xff", 1},             // an invalid byte reads as U+FFFD
      {"\xea\xb0\x80\xea\xb0\x80\xea\xb0\x80\xea\xb0\x80\xea\xb0\x80\xea\xb0\x80\xea\xb0\x80",
       10},  // Hangul
      {std::string(35, 'x'), 10},
  };
  for (const auto& c : cases) EXPECT_EQ(EstimateStringTokens(c.text), c.want) << c.text;
}

TEST(EstimatorTest, ContentsByTypeAndDepth) {
  auto image = sd::NewImageContent("image/png", "", std::nullopt);
  auto result = sd::NewToolResultContent("c1", "read", {sd::NewTextContent("abcdefg"), image},
                                         false, std::nullopt, 0);
  EXPECT_EQ(EstimateInlineContents({result}), 10 + 2);
  EXPECT_EQ(EstimateContents({result}, InlineMediaTokens, true), 10 + 2 + 800);

  auto call = sd::NewToolCallContent("c1", "abcdefg", base::RawJson::Unchecked("{}"), 0);
  sd::Content unknown;
  unknown.type = sd::ContentType("widget");
  sd::Content empty_text;
  empty_text.type = sd::kContentText;
  auto video = sd::NewVideoContent("video/mp4", "", std::nullopt);
  auto audio = sd::NewAudioContent("audio/wav", "", std::nullopt);
  EXPECT_EQ(EstimateInlineContents({call, unknown, empty_text, video, audio}),
            (2 + 1 + 10) + 20 + 0 + 1600 + 20);

  sd::Message m;
  m.content = {sd::NewTextContent("abcdefg")};
  EXPECT_EQ(EstimateMessageTokens(m), 6);
}

TEST(BudgetTest, CalculateTable) {
  struct Case {
    BudgetCalculator calc;
    int64_t window, max_output;
    sd::ContextBudget want;
  } cases[] = {
      {NewBudgetCalculator(4000, 8000, 8000, 4000),
       0,
       0,
       {128000, 8192, 4000, 8000, 8000, 95808, 4000, false}},
      {NewBudgetCalculator(4000, 8000, 8000, 4000),
       200000,
       64000,
       {200000, 40000, 4000, 8000, 8000, 136000, 4000, false}},
      {NewBudgetCalculator(4000, 8000, 8000, 4000),
       32000,
       4096,
       {32000, 4096, 3309, 7309, 7309, 5977, 4000, true}},
      {NewBudgetCalculator(4000, 8000, 8000, 4000),
       8000,
       0,
       {8000, 1600, 280, 760, 760, 600, 4000, true}},
      {NewBudgetCalculator(4000, 8000, 8000, 4000),
       1000,
       0,
       {1000, 200, 125, 125, 125, 125, 4000, true}},
      {NewBudgetCalculator(0, 0, 0, 0),
       128000,
       0,
       {128000, 8192, 4000, 6000, 6000, 101808, 2000, false}},
  };
  for (const auto& c : cases) {
    sd::Model model;
    model.context_window = c.window;
    model.max_output = c.max_output;
    EXPECT_EQ(c.calc.Calculate(model), c.want) << c.window;
  }
}

TEST(CalibrationTest, RatioAppliesFromThirdObservation) {
  auto cal = NewCalibratedEstimator();
  sd::ProviderID p("p");
  sd::ModelID m("m");
  cal.Observe(p, m, 1000, 1500);
  cal.Observe(p, m, 0, 1500);   // ignored
  cal.Observe(p, m, 1000, -1);  // ignored
  EXPECT_EQ(cal.AppliedRatio(p, m), std::make_pair(1.0, false));
  cal.Observe(p, m, 1000, 5000);  // clamped to 2
  EXPECT_FALSE(cal.AppliedRatio(p, m).second);
  cal.Observe(p, m, 1000, 1000);
  auto [ratio, applied] = cal.AppliedRatio(p, m);
  EXPECT_TRUE(applied);
  EXPECT_NEAR(ratio, 0.8 * 1.6 + 0.2 * 1.0, 1e-9);
  // Very low ratios are clamped to 0.5 and other models are unaffected.
  cal.Observe(p, sd::ModelID("other"), 1000, 1);
  EXPECT_FALSE(cal.AppliedRatio(p, sd::ModelID("other")).second);
}

}  // namespace
}  // namespace oru::agent::context
