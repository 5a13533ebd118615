#include "foundation/standard/context_pressure.h"

#include <gtest/gtest.h>

namespace oru::foundation::standard {
namespace {

TEST(EvaluatePressureTest, LimitsFromFractions) {
  struct Case {
    const char* name;
    int64_t window;
    double soft, hard, emergency;
    int64_t want_window, want_soft, want_hard, want_emergency;
  };
  const Case cases[] = {
      {"zero window defaults", 0, 0.7, 0.85, 0.95, 128000, 89600, 108800, 121600},
      {"negative window defaults", -5, 0.7, 0.85, 0.95, 128000, 89600, 108800, 121600},
      {"truncated toward zero", 1001, 0.7, 0.85, 0.95, 1001, 700, 850, 950},
      {"zero soft takes whole window", 1000, 0, 0.5, 0.6, 1000, 1000, 1000, 1000},
      {"hard below soft raised to soft", 1000, 0.8, 0.5, 0.9, 1000, 800, 800, 900},
      {"emergency below hard raised", 1000, 0.5, 0.8, 0.1, 1000, 500, 800, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = EvaluatePressure(c.window, 0, 7, 3, c.soft, c.hard, c.emergency);
    EXPECT_EQ(p.window_tokens, c.want_window);
    EXPECT_EQ(p.soft_limit_tokens, c.want_soft);
    EXPECT_EQ(p.hard_limit_tokens, c.want_hard);
    EXPECT_EQ(p.emergency_limit_tokens, c.want_emergency);
    EXPECT_EQ(p.reserved_output_tokens, 7);
    EXPECT_EQ(p.safety_margin_tokens, 3);
  }
}

TEST(EvaluatePressureTest, LevelAtBoundaries) {
  struct Case {
    int64_t projected;
    double soft, hard;
    PressureLevel want;
  };
  const Case cases[] = {
      {699, 0.7, 0.85, kPressureNormal},
      {700, 0.7, 0.85, kPressureSoft},
      {849, 0.7, 0.85, kPressureSoft},
      {850, 0.7, 0.85, kPressureHard},
      {950, 0.7, 0.85, kPressureEmergency},
      {5000, 0.7, 0.85, kPressureEmergency},
      // Hard limit equal to the soft one: at that limit the level is hard, not soft.
      {700, 0.7, 0.5, kPressureHard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.projected);
    // Reserved output and margin never change the level.
    EXPECT_EQ(EvaluatePressure(1000, c.projected, 900, 900, c.soft, c.hard, 0.95).level, c.want);
  }
}

TEST(PressureLevelTest, AtLeast) {
  const PressureLevel unknown{"weird"};
  EXPECT_TRUE(AtLeast(kPressureHard, kPressureSoft));
  EXPECT_FALSE(AtLeast(kPressureNormal, kPressureSoft));
  EXPECT_TRUE(AtLeast(unknown, kPressureNormal));
  EXPECT_FALSE(AtLeast(unknown, kPressureSoft));
  EXPECT_FALSE(AtLeast(PressureLevel{}, kPressureSoft));
  for (const auto& level : {kPressureNormal, kPressureSoft, kPressureHard, kPressureEmergency}) {
    EXPECT_TRUE(AtLeast(level, unknown)) << level.String();
  }
}

}  // namespace
}  // namespace oru::foundation::standard
