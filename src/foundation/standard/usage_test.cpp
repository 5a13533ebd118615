/*
 * Pins down how token usage is added up, priced and written as JSON. CalculateCost turns token
 * counts and per-million rates into a cost, while ResolveUsageCost chooses where the cost comes
 * from and writes the result back into the usage it was given. Add and MergeCostSource then
 * combine usages that may have been priced in different ways. The last test holds the strict text
 * reader to the same result as from_json, or to no result at all.
 */
#include "foundation/standard/usage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/standard/model.h"

namespace oru::foundation::standard {
namespace {

// An empty source and "none" both give way to the other side, while two different named sources
// become "mixed", which then sticks. "none" with "" yields "", not "none".
TEST(CostSourceTest, Merge) {
  struct Case {
    const char* a;
    const char* b;
    const char* merged;
  } cases[] = {
      {"rates", "rates", "rates"},
      {"platform", "rates", "mixed"},
      {"rates", "none", "rates"},
      {"none", "rates", "rates"},
      {"", "rates", "rates"},
      {"rates", "", "rates"},
      {"none", "", ""},
      {"mixed", "platform", "mixed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MergeCostSource(c.a, c.b), c.merged) << c.a << " + " << c.b;
  }
}

TEST(UsageAddTest, SumsTokensCostsAndSources) {
  Usage a{.input_tokens = 10, .output_tokens = 5, .cost_source = "platform"};
  a.cost = Cost{.input_cost = 1, .total_cost = 1, .currency = "USD", .source = "platform"};
  Usage b{.input_tokens = 1,
          .output_tokens = 2,
          .cache_read = 3,
          .cache_write = 4,
          .reasoning_tokens = 9,
          .cost_source = "rates"};
  b.cost = Cost{.output_cost = 2, .total_cost = 2, .currency = "EUR", .source = "rates"};
  // Only b has a reported cost, so Add has to bring it over whole, with its own currency and apart
  // from the computed cost.
  b.reported_cost = Cost{.total_cost = 0.5, .currency = "CNY"};
  a.Add(b);
  EXPECT_EQ(a.input_tokens, 11);
  EXPECT_EQ(a.reasoning_tokens, 9);
  // Input 11, output 5 + 2 = 7, cache read 3 and cache write 4 make 25. The 9 reasoning tokens are
  // tracked but not added to the total.
  EXPECT_EQ(a.TotalTokens(), 11 + 7 + 3 + 4);
  EXPECT_EQ(a.cost_source, "mixed");
  EXPECT_DOUBLE_EQ(a.cost->total_cost, 3);
  // The currency of the usage being added to is kept.
  EXPECT_EQ(a.cost->currency, "USD");
  EXPECT_EQ(a.cost->source, "mixed");
  ASSERT_TRUE(a.reported_cost.has_value());
  EXPECT_EQ(a.reported_cost->currency, "CNY");

  Usage empty;
  Usage rated{.cost_source = ""};
  rated.cost = Cost{.currency = "USD", .source = "rates"};
  empty.Add(rated);
  EXPECT_EQ(empty.cost_source, "rates");  // taken from the cost when the sources say nothing
}

TEST(CalculateCostTest, BaseRates) {
  ModelCostRates rates{.input_cost_per_million_tokens = 3, .output_cost_per_million_tokens = 15};
  Usage u{.input_tokens = 2000, .output_tokens = 1000, .cache_read = 500};
  auto cost = CalculateCost(&u, &rates);
  ASSERT_TRUE(cost.has_value());
  // 2000 tokens at 3 per million cost 0.006 and 1000 at 15 cost 0.015. The tolerance is there
  // because these decimals have no exact binary form.
  EXPECT_NEAR(cost->input_cost, 0.006, 1e-15);
  EXPECT_NEAR(cost->output_cost, 0.015, 1e-15);
  EXPECT_NEAR(cost->total_cost, 0.021, 1e-15);
  EXPECT_EQ(cost->cache_read_cost, 0);
  EXPECT_EQ(cost->currency, "USD");
  EXPECT_EQ(cost->source, "rates");
  // A cache cost of zero is left out of the JSON rather than written as 0.
  EXPECT_FALSE(nlohmann::json(*cost).contains("cache_read_cost"));

  // A null usage or null rates mean no cost at all, which is distinct from a cost of zero.
  EXPECT_FALSE(CalculateCost(nullptr, &rates).has_value());
  EXPECT_FALSE(CalculateCost(&u, nullptr).has_value());
  EXPECT_FALSE(CalculateUsageCost(&u, nullptr).has_value());
}

TEST(CalculateCostTest, Tiers) {
  ModelCostRates rates{.input_cost_per_million_tokens = 3,
                       .output_cost_per_million_tokens = 15,
                       .cache_read_cost_per_million = 0.3};
  // The final tier has a threshold of 0 and a rate of 100 that no case expects, so a zero
  // threshold disables a tier instead of matching every prompt.
  rates.tiers = {CostTier{.input_cost_per_million_tokens = 6, .threshold_size = 200000},
                 CostTier{.input_cost_per_million_tokens = 9,
                          .output_cost_per_million_tokens = 30,
                          .threshold_size = 500000},
                 CostTier{.input_cost_per_million_tokens = 100, .threshold_size = 0}};
  struct Case {
    int64_t input, cache_read;
    double input_rate, output_rate;
  } cases[] = {
      {150000, 60000, 6, 15},  // prompt 210000 passes the first tier
      {200000, 0, 3, 15},      // exactly at the threshold: not above it
      {140000, 60001, 6, 15},  // cache reads count toward the prompt size
      {600000, 0, 9, 30},      // the last exceeded tier wins; zero rates keep earlier ones
  };
  for (const auto& c : cases) {
    // One million output tokens make the output cost equal to the output rate, so it can be
    // compared directly below.
    Usage u{.input_tokens = c.input, .output_tokens = 1000000, .cache_read = c.cache_read};
    auto cost = CalculateCost(&u, &rates);
    ASSERT_TRUE(cost);
    // The chosen rate applies to all input tokens, not just those above the threshold: 150000 at 6
    // per million gives 0.9.
    EXPECT_DOUBLE_EQ(cost->input_cost, c.input_rate * (static_cast<double>(c.input) / 1e6))
        << c.input << "+" << c.cache_read;
    EXPECT_DOUBLE_EQ(cost->output_cost, c.output_rate) << c.input << "+" << c.cache_read;
  }
}

TEST(ResolveUsageCostTest, ReportedCostWins) {
  Usage u{.input_tokens = 100};
  // The total is 0 although the parts are not, so it must be filled in as 0.01 + 0.02 = 0.03. The
  // rates would have given 100 * 1000 / 1e6 = 0.1, which shows they were not used.
  u.reported_cost = Cost{.input_cost = 0.01, .output_cost = 0.02, .total_cost = 0};
  ModelCostRates rates{.input_cost_per_million_tokens = 1000};
  auto cost = ResolveUsageCost(&u, &rates, nullptr);
  ASSERT_TRUE(cost);
  EXPECT_DOUBLE_EQ(cost->total_cost, 0.03);
  EXPECT_EQ(cost->source, "platform");
  EXPECT_EQ(cost->currency, "USD");
  EXPECT_EQ(u.cost_source, "platform");
  EXPECT_EQ(u.cost, cost);
}

TEST(ResolveUsageCostTest, RatesFromArgumentOrModelElseNone) {
  Model m;
  m.cost_rates = ModelCostRates{.input_cost_per_million_tokens = 2};
  Usage u{.input_tokens = 1000000};
  auto cost = ResolveUsageCost(&u, nullptr, &m);
  ASSERT_TRUE(cost);
  EXPECT_DOUBLE_EQ(cost->total_cost, 2);
  EXPECT_EQ(u.cost_source, "rates");

  ModelCostRates given{.input_cost_per_million_tokens = 5};
  // Explicit rates beat those of the model, and the cost stored in u by the previous call does not
  // stop a new calculation.
  EXPECT_DOUBLE_EQ(ResolveUsageCost(&u, &given, &m)->total_cost, 5);

  Usage bare{.input_tokens = 1};
  EXPECT_FALSE(ResolveUsageCost(&bare, nullptr, nullptr).has_value());
  // With nothing to price by, the usage is still marked, as "none", and its cost stays unset.
  EXPECT_EQ(bare.cost_source, "none");
  EXPECT_FALSE(bare.cost.has_value());
  EXPECT_FALSE(ResolveUsageCost(nullptr, &given, &m).has_value());
}

TEST(UsageJsonTest, KeysAndOmissions) {
  Usage u{.input_tokens = 1, .output_tokens = 2};
  EXPECT_EQ(nlohmann::json(u).dump(), R"({"input_tokens":1,"output_tokens":2})");
  ModelCostRates rates{.input_cost_per_million_tokens = 1.5};
  rates.tiers = {CostTier{.threshold_size = 10}};
  nlohmann::json j = rates;
  // The two base rates are written even when they are 0.0, whereas unset cache rates are dropped.
  EXPECT_EQ(
      j.dump(),
      R"({"input_cost_per_m":1.5,"output_cost_per_m":0.0,"tiers":[{"input_cost_per_m":0.0,"output_cost_per_m":0.0,"threshold_size":10}]})");
  EXPECT_EQ(j.get<ModelCostRates>(), rates);
}

// Read straight from the text, a usage is what from_json makes of it; what only from_json can
// decide is left to it.
TEST(UsageJsonTest, FromStrictObjectAgreesWithFromJson) {
  // These cover nulls, unknown keys with nested values, extra whitespace, a negative count and
  // escapes inside string values.
  const char* plain[] = {
      R"({"input_tokens":12000,"output_tokens":350,"cache_read":11000,"cache_write":800,)"
      R"("reasoning_tokens":5,"cost":{"input_cost":0.0108,"output_cost":1.5e-3,"total_cost":1,)"
      R"("currency":"USD","source":"rates"},"cost_source":"pricing"})",
      R"({"input_tokens":null,"cost":null,"reported_cost":{"total_cost":2,"cache_read_cost":0.5},)"
      R"("unknown":[1,{"a":"b"}],"cost_source":"platform"})",
      "{}",
      R"( { "output_tokens" : -3 } )",
      R"({"cost_source":"a\u0062\n","cost":{"currency":"\"USD\""}})",
  };
  for (const char* text : plain) {
    auto got = UsageFromStrictObject(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, nlohmann::json::parse(text).get<Usage>()) << text;
  }
  // Here the reader must give up rather than guess: fractional or mistyped numbers, a count beyond
  // the int64_t range, a key spelled with an escape, or a top level that is not an object.
  const char* parser_only[] = {
      R"({"input_tokens":1.5e1})",
      R"({"input_tokens":true})",
      R"({"input_tokens":"3"})",
      R"({"cost":{"total_cost":"x"}})",
      R"({"cost":[1]})",
      R"({"input_tokens":18446744073709551615})",
      R"({"c\u006fst":null})",
      "[]",
  };
  for (const char* text : parser_only) EXPECT_FALSE(UsageFromStrictObject(text)) << text;
}

}  // namespace
}  // namespace oru::foundation::standard
