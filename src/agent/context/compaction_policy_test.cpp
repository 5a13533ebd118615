#include "agent/context/compaction_policy.h"

#include <gtest/gtest.h>

#include "agent/context/pressure.h"
#include "agent/context/test_util.h"

namespace oru::agent::context {
namespace {

using namespace testing;

sd::Model Window(int64_t w) {
  sd::Model m;
  m.context_window = w;
  return m;
}

TEST(CompactionCapacityTest, SoftShareOfTheWindowLessTheFixedBudgets) {
  sd::ContextBudget b;
  b.history_budget = 150000;
  b.system_budget = 4000;
  b.skill_budget = 8000;
  b.memory_budget = 8000;
  sd::Model m = Window(200000);
  EXPECT_EQ(CompactionCapacity(b, &m, 0.7), 120000);
  EXPECT_EQ(CompactionCapacity(b, &m, 0), 150000);
  EXPECT_EQ(CompactionCapacity(b, nullptr, 0.7), 0);
  b.history_budget = 0;
  EXPECT_EQ(CompactionCapacity(b, &m, 0), 200000);
}

TEST(PlanCompactionTest, PrefixOrWhyNone) {
  // Older turn, then the current turn "t".
  std::vector<sd::Node> nodes = {User("0", Words(10)), Assistant("1", Words(100)),
                                 User("2", Words(100), "t"), Assistant("3", Words(100), "t")};
  auto plan = PlanCompaction(ListNodes(nodes), {}, sd::TurnID("t"), 0);
  EXPECT_EQ(plan.blocked, "");
  EXPECT_EQ(Ids(plan.prefix), std::vector<std::string>{"0"});
  EXPECT_FALSE(plan.prior);
  // Only weighed: not blocked, and nothing copied out to summarise.
  auto weighed = PlanCompaction(ListNodes(nodes), {}, sd::TurnID("t"), 0, false);
  EXPECT_EQ(weighed.blocked, "");
  EXPECT_TRUE(weighed.prefix.empty());
  // Priced through a cache, first filled and then read, the same.
  MessageCostCache cache;
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(Ids(PlanCompaction(ListNodes(nodes), {}, sd::TurnID("t"), 0, true, &cache).prefix),
              std::vector<std::string>{"0"});

  // Everything belongs to the current turn and fits.
  std::vector<sd::Node> current = {User("0", "a", "t"), Assistant("1", "b", "t"),
                                   Assistant("2", "c", "t")};
  plan = PlanCompaction(ListNodes(current), {}, sd::TurnID("t"), 0);
  EXPECT_EQ(plan.blocked, "the must-keep current turn covers the whole history");
  EXPECT_TRUE(plan.prefix.empty());

  // After a compaction through node 1 that kept node 0: the kept node plus one new node.
  sd::Compaction prior;
  prior.through = sd::NodeID("1");
  prior.keep = {sd::NodeID("0")};
  std::vector<sd::Node> after = {User("0", "a"), Assistant("1", "b"), User("2", "c", "t")};
  plan = PlanCompaction(ListNodes(after), {prior}, sd::TurnID("t"), 0);
  EXPECT_EQ(Ids(plan.history), (std::vector<std::string>{"0", "2"}));
  EXPECT_EQ(plan.blocked, "not enough uncompacted history");
  ASSERT_TRUE(plan.prior);

  // Only nodes an earlier compaction kept remain: a candidate among them would not advance its
  // boundary.
  std::vector<sd::Node> kept = {User("0", Words(10)), Assistant("1", Words(100)),
                                User("2", Words(100)), Assistant("3", Words(100))};
  sd::Compaction all_kept;
  all_kept.through = sd::NodeID("3");
  all_kept.keep = {sd::NodeID("0"), sd::NodeID("1"), sd::NodeID("2")};
  plan = PlanCompaction(ListNodes(kept), {all_kept}, sd::TurnID(""), 0);
  EXPECT_EQ(plan.blocked, "compaction boundary 0 does not advance past previous 3");
  EXPECT_EQ(PlanCompaction(ListNodes(kept), {all_kept}, sd::TurnID(""), 0, false).blocked,
            plan.blocked);
}

TEST(DecideCompactionTest, PressureLevelsAndTheirLimits) {
  std::vector<sd::Node> nodes = {User("0", "a"), Assistant("1", "b"), User("2", "c")};
  CompactionPlan plan;
  plan.history = ListNodes(nodes);
  plan.prefix = {nodes[0]};
  CompactionThresholds t{true, 0.7, 0.85, 0.95};
  struct Case {
    int64_t projected;
    std::string level;
  } cases[] = {{69999, "normal"}, {70000, "soft"}, {84999, "soft"},
               {85000, "hard"},   {94999, "hard"}, {95000, "emergency"}};
  for (const auto& c : cases) {
    auto v = DecideCompaction(plan, "", Window(100000), {}, c.projected, 0, t);
    EXPECT_EQ(v.pressure.level.String(), c.level) << c.projected;
    EXPECT_EQ(v.compact, c.level != "normal") << c.projected;
    EXPECT_EQ(v.pressure.soft_limit_tokens, 70000);
    EXPECT_EQ(v.pressure.hard_limit_tokens, 85000);
    EXPECT_EQ(v.pressure.emergency_limit_tokens, 95000);
  }
  // A hard threshold below the soft one; an unknown window counts as 128000.
  auto v = DecideCompaction(plan, "", Window(0), {}, 1, 0, {true, 0.7, 0.5, 0.95});
  EXPECT_EQ(v.pressure.window_tokens, 128000);
  EXPECT_EQ(v.pressure.hard_limit_tokens, v.pressure.soft_limit_tokens);
}

TEST(DecideCompactionTest, WhenNotToCompact) {
  std::vector<sd::Node> nodes = {User("0", "a"), Assistant("1", "b"), User("2", "c")};
  CompactionPlan plan;
  plan.history = ListNodes(nodes);
  plan.prefix = {nodes[0]};
  const std::string base =
      "projected request uses 96000 of 100000 window tokens (soft 70000 hard 85000 emergency "
      "95000)";
  // Automatic compaction off: no compaction, nothing added to the reason.
  auto off = DecideCompaction(plan, "", Window(100000), {}, 96000, 0, {false, 0.7, 0.85, 0.95});
  EXPECT_FALSE(off.compact);
  EXPECT_EQ(off.pressure.level.String(), "emergency");
  EXPECT_EQ(off.reason, base);
  CompactionThresholds on{true, 0.7, 0.85, 0.95};
  // Two nodes or fewer are never compacted.
  CompactionPlan small = plan;
  small.history.pop_back();
  EXPECT_FALSE(DecideCompaction(small, "", Window(100000), {}, 96000, 0, on).compact);
  // Nothing compressible shows in the reason.
  CompactionPlan blocked = plan;
  blocked.prefix.clear();
  blocked.blocked = "the must-keep current turn covers the whole history";
  auto b = DecideCompaction(blocked, "compaction: no compressible prefix: the must-keep current "
                                     "turn covers the whole history",
                            Window(100000), {}, 96000, 0, on);
  EXPECT_FALSE(b.compact);
  EXPECT_EQ(b.reason, base + "; nothing compressible right now (compaction: no compressible "
                             "prefix: the must-keep current turn covers the whole history)");
}

TEST(DecideCompactionTest, HistoryOverItsBudgetIsCompactedBelowTheSoftLimit) {
  std::vector<sd::Node> nodes = {User("0", Words(10000)), Assistant("1", Words(10000)),
                                 User("2", Words(10000))};
  CompactionPlan plan;
  plan.history = ListNodes(nodes);
  plan.prefix = {nodes[0]};
  int64_t h = EstimateHistoryTokensForModel(plan.history, nullptr, Window(1000000));
  sd::ContextBudget budget;
  budget.history_budget = h - 1;
  CompactionThresholds on{true, 0.7, 0.85, 0.95};
  auto v = DecideCompaction(plan, "", Window(1000000), budget, 10, 0, on);
  EXPECT_TRUE(v.compact);
  EXPECT_EQ(v.pressure.level.String(), "normal");
  EXPECT_TRUE(v.reason.ends_with(fmt::format(
      "; history {} exceeds HistoryBudget {} (builder-truncation dead zone)", h, h - 1)));
  // What a shake would free counts against the history too.
  EXPECT_FALSE(DecideCompaction(plan, "", Window(1000000), budget, 10, 1, on).compact);
}

}  // namespace
}  // namespace oru::agent::context
