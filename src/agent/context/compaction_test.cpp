#include "agent/context/compaction.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent/context/estimator.h"
#include "agent/context/summary.h"
#include "agent/context/test_util.h"

namespace oru::agent::context {
namespace {

using namespace testing;

TEST(SelectPrefixTest, Table) {
  struct Case {
    std::string name;
    std::vector<sd::Node> nodes;
    std::string turn;
    int64_t capacity, floor;
    std::vector<std::string> want;
  } cases[] = {
      {"too few", {User("0", "a")}, "", 0, 0, {}},
      {"half the total keeps the current turn",
       {User("0", Words(10)), Assistant("1", Words(100)), User("2", Words(100), "t"),
        Assistant("3", Words(100), "t")},
       "t",
       0,
       0,
       {"0"}},
      {"skips a cut that splits a call from its result",
       {User("0", Words(10)), Calls("1", {Call("c", "bash")}), Assistant("2", Words(300)),
        Tool("3", "c", "bash", Words(10)), User("4", Words(50), "t")},
       "t",
       0,
       0,
       {"0"}},
      {"node 0 alone when the walk finds nothing",
       {User("0", Words(1000)), Assistant("1", Words(10)), User("2", Words(10), "t")},
       "t",
       0,
       0,
       {"0"}},
      {"floor blocks short prefixes",
       {User("0", "a"), User("1", "b"), User("2", "c"), User("3", Words(100)),
        User("4", Words(100), "t")},
       "t",
       0,
       3,
       {}},
      {"last user message is the current turn",
       {User("0", Words(10)), Assistant("1", Words(100)), User("2", Words(100)),
        Assistant("3", Words(100))},
       "",
       0,
       0,
       {"0"}},
      {"a current turn over the capacity only tries the overflow cut",
       {User("0", Words(10)), User("1", Words(100), "t"), Assistant("2", Words(100), "t"),
        Assistant("3", Words(200), "t")},
       "t",
       300,
       0,
       {"0", "1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(SelectCompactionPrefix(c.nodes, sd::TurnID(c.turn), 20000, c.capacity, c.floor)),
              c.want)
        << c.name;
  }
}

TEST(ApplyCompactionTest, KeepsListedNodesAndTheRest) {
  std::vector<sd::Node> nodes;
  for (int i = 0; i < 7; ++i) nodes.push_back(User(std::to_string(i), "x"));
  sd::Compaction c;
  c.through = sd::NodeID("4");
  c.keep = {sd::NodeID("3"), sd::NodeID("1")};
  NodeList list = ListNodes(nodes);
  auto [out, applied] = ApplyCompaction(list, &c);
  EXPECT_EQ(Ids(out), (std::vector<std::string>{"1", "3", "5", "6"}));
  EXPECT_EQ(out[0], &nodes[1]) << "the nodes themselves, not copies";
  EXPECT_EQ(applied, &c);
  c.through = sd::NodeID("missing");
  EXPECT_EQ(ApplyCompaction(list, &c).second, nullptr);
  EXPECT_EQ(ApplyCompaction(list, nullptr).first.size(), 7u);
}

TEST(BoundSummarizerTest, WindowAndSerializedSizes) {
  std::vector<sd::Node> tool = {Tool("0", "c", "bash", std::string(5000, 'x'))};
  EXPECT_EQ(EstimateSerializedNodeTokens(tool[0]),
            EstimateStringTokens(std::string(2000, 'x')) + 16);
  std::vector<sd::Node> nodes = {User("0", Words(1000)), User("1", Words(1000)),
                                 User("2", Words(1000))};
  auto [all, cut] = BoundSummarizerInput(nodes, "", "", 0, 0);
  EXPECT_EQ(all.size(), 3u);
  EXPECT_FALSE(cut);
  int64_t overhead = EstimateStringTokens(kCompactionSystemPrompt) +
                     EstimateStringTokens(kFirstSummaryInstructions) + 500;
  auto [some, cut2] = BoundSummarizerInput(nodes, "", "", overhead + 100 + 2100, 100);
  EXPECT_EQ(some.size(), 2u);
  EXPECT_TRUE(cut2);
  auto [none, cut3] = BoundSummarizerInput(nodes, "prev", "focus", 100, 50);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(cut3);
}

TEST(CompactionRecordTest, CreateAndMerge) {
  std::vector<sd::Node> nodes = {User("0", "do the thing"), Assistant("1", "done")};
  nodes[0].type = sd::kNodeUserMessage;
  auto c = CreateCompaction(sd::SessionID("s"), sd::BranchID("b"), sd::NodeID("0"), sd::NodeID("1"),
                            nullptr, nodes, "m", "keep paths");
  EXPECT_TRUE(RE2::FullMatch(c.id.String(), "cmp_[0-9a-f]{16}"));
  EXPECT_EQ(c.state.constraints.front(), "Compaction instructions: keep paths");
  EXPECT_EQ(c.summary, FormatCompactedState(c.state));
  EXPECT_EQ(c.token_before, EstimateStringTokens("do the thing") + EstimateStringTokens("done"));
  EXPECT_EQ(c.token_after, EstimateStringTokens(c.summary));
  EXPECT_TRUE(c.keep.empty());

  sd::Compaction prev;
  SetObjective(prev.state, "old goal");
  prev.state.constraints = {"a", "b"};
  prev.state.open_tasks = {"old task"};
  prev.state.loaded_skills = {{sd::SkillID("x"), 1, "h1"}, {sd::SkillID("y"), 1, "h2"}};
  sd::Compaction next;
  next.state.constraints = {"b", "c", "c"};
  next.state.loaded_skills = {{sd::SkillID("z"), 1, "h3"}, {sd::SkillID("x"), 2, "h4"}};
  next.state.errors = {"new error"};
  MergePreviousCompaction(next, prev);
  EXPECT_EQ(ObjectiveOf(next.state), "old goal");
  EXPECT_EQ(next.state.constraints, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(next.state.open_tasks, prev.state.open_tasks);
  EXPECT_EQ(next.state.errors, (std::vector<std::string>{"new error"}));
  ASSERT_EQ(next.state.loaded_skills.size(), 3u);
  EXPECT_EQ(next.state.loaded_skills[0].content_hash, "h4");
  EXPECT_EQ(next.state.loaded_skills[2].id.String(), "z");
  EXPECT_EQ(next.summary, FormatCompactedState(next.state));

  std::string long_text = "  " + std::string(1000, 'a') + std::string(12000, 'b') + " ";
  EXPECT_EQ(TruncateKeepNewest(long_text, 12000), std::string(12000, 'b'));
  EXPECT_EQ(TruncateKeepNewest(" short ", 12000), "short");
}

TEST(CompactionErrorTest, Classification) {
  EXPECT_EQ(ClassifyCompactionError(std::nullopt), std::make_pair(std::string(), false));
  EXPECT_EQ(ClassifyCompactionError(base::ErrCanceled().Wrap("summarize")),
            std::make_pair(std::string("context"), false));
  auto summarize = NewCompactionError("summarize", base::Error::New("model down"), true);
  EXPECT_EQ(summarize.Message(), "summarize: model down");
  EXPECT_EQ(ClassifyCompactionError(summarize.Wrap("compact")),
            std::make_pair(std::string("summarize"), true));
  auto persist = NewCompactionError("persist", std::nullopt, false);
  EXPECT_EQ(persist.Message(), "persist");
  EXPECT_EQ(ClassifyCompactionError(persist), std::make_pair(std::string("persist"), false));
  EXPECT_EQ(ClassifyCompactionError(base::Error::New("odd")),
            std::make_pair(std::string("unknown"), true));
}

}  // namespace
}  // namespace oru::agent::context
