#include "model/provider/costparse/costparse.h"

#include <gtest/gtest.h>

namespace oru::model::provider::costparse {
namespace {

std::optional<double> Total(const std::optional<standard::Cost>& c) {
  if (!c) return std::nullopt;
  EXPECT_EQ(c->currency, "USD");
  EXPECT_EQ(c->input_cost, 0);
  EXPECT_TRUE(c->source.empty());
  return c->total_cost;
}

TEST(CostParseTest, UsageFieldsInPriorityOrder) {
  struct Case {
    const char* usage;
    std::optional<double> want;
  } cases[] = {
      {R"({"cost":0.5,"total_cost_usd":0.2})", 0.2},
      {R"({"total_cost_usd":null,"cost_usd":"0.013"})", 0.013},
      {R"({"cost":-1})", std::nullopt},
      {R"({"cost":0})", 0.0},
      {R"({"cost":"$0.10"})", std::nullopt},
      {R"({"cost":" \"0.25\" "})", std::nullopt},  // a string holding quotes is not a number
      {R"({"total_cost":"  0.7  "})", 0.7},
      {R"({"cost":1e999})", std::nullopt},
      {R"({"cost":true,"total_cost":3})", 3.0},
      {R"({"prompt_tokens":3})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Total(FromUsage(c.usage)), c.want) << c.usage;
}

TEST(CostParseTest, PayloadLocations) {
  struct Case {
    const char* payload;
    std::optional<double> want;
  } cases[] = {
      {R"({"usage":{"cost":0.1}})", 0.1},
      {R"({"response":{"usage":{"cost":0.2}}})", 0.2},
      {R"({"message":{"usage":{"total_cost":0.3}}})", 0.3},
      {R"({"usage":{"cost":0.1},"data":{"usage":{"cost":0.9}}})", 0.1},
      {R"({"usage":{"prompt_tokens":1},"data":{"usage":{"cost":0.9}}})", 0.9},
      {R"({"choices":[],"usage":{"prompt_tokens":1}})", std::nullopt},
      {R"({"data":[{"usage":{"cost":1}}],"usage":{"cost":0.1}})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Total(FromUsagePayload(c.payload)), c.want) << c.payload;
}

TEST(CostParseTest, ParseAmount) {
  EXPECT_EQ(parseAmount(" 12.5 "), 12.5);
  EXPECT_EQ(parseAmount("\"3\""), 3.0);
  EXPECT_EQ(parseAmount("\"4"), 4.0) << "an unclosed quote is cut all the same";
  for (const char* bad :
       {"", "  ", "null", "\"\"", "\" \"", "01", "+1", ".5", "1.", "NaN", "-0.1", "1e"}) {
    EXPECT_FALSE(parseAmount(bad).has_value()) << bad;
  }
  EXPECT_EQ(parseAmount("-0"), 0.0);
}

}  // namespace
}  // namespace oru::model::provider::costparse
