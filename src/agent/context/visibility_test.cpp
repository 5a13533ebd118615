#include "agent/context/visibility.h"

#include <gtest/gtest.h>

#include "agent/context/estimator.h"
#include "agent/context/test_util.h"

namespace oru::agent::context {
namespace {

using namespace testing;

// Grades by a fixed table and remembers what it was asked.
class FakeScorer : public sd::ContextVisibilityScorer {
 public:
  base::Result<std::vector<sd::ContextUnitPlace>> RankContextVisibility(
      const base::Context&, std::string_view query, const sd::RankedItems& items) override {
    ++calls;
    last_query = std::string(query);
    last_items = items;
    if (fail) return base::Error::New("scorer down");
    return places;
  }
  std::vector<sd::ContextUnitPlace> places;
  bool fail = false;
  int calls = 0;
  std::string last_query;
  sd::RankedItems last_items;
};

PruneContext Budget(int64_t history) {
  PruneContext pc;
  pc.budget.history_budget = history;
  return pc;
}

sd::ContextUnitPlace Place(std::string id, const sd::ContextVisibility& v) { return {id, v}; }

TEST(VisibilityTest, GatesBeforeScoring) {
  std::vector<sd::Node> nodes = {User("0", std::string(700, 'a')), Assistant("1", "b"),
                                 User("2", "c")};
  auto units = GroupIntoSemanticUnits(nodes);
  int64_t total = 0;
  for (auto& u : units) total += u.tokens;
  FakeScorer scorer;
  scorer.places = {Place("0", sd::kContextVisibilityBrief)};
  auto ctx = base::Context::Background();
  // Exactly at budget, protected start 0, blank query, no scorer: nothing is asked.
  ApplyContextVisibility(ctx, &scorer, "q", units, 2, Budget(total));
  ApplyContextVisibility(ctx, &scorer, "q", units, 0, Budget(1));
  ApplyContextVisibility(ctx, &scorer, "  ", units, 2, Budget(1));
  ApplyContextVisibility(ctx, nullptr, "q", units, 2, Budget(1));
  EXPECT_EQ(scorer.calls, 0);
  auto out = ApplyContextVisibility(ctx, &scorer, " q ", units, 2, Budget(total - 1));
  EXPECT_EQ(scorer.calls, 1);
  EXPECT_EQ(scorer.last_query, "q");
  ASSERT_EQ(scorer.last_items.size(), 2u);
  EXPECT_EQ(scorer.last_items[0].id, "0");
  EXPECT_EQ(CharCount(scorer.last_items[0].text), 700u);  // "user: " + 694 of the text
  EXPECT_EQ(scorer.last_items[1].text, "assistant: b");
  EXPECT_TRUE(out[0].messages[0]->content[0].text->text.ends_with(
      "\n\n[Context shortened for this request: 100 more characters elided. The full turn "
      "remains in the session log.]"));
  EXPECT_EQ(out[1].messages[0].get(), units[1].messages[0].get());
  EXPECT_EQ(nodes[0].message->content[0].text->text.size(), 700u);  // the history is untouched
}

TEST(VisibilityTest, SendsTheFortyLargestInIndexOrder) {
  std::vector<sd::Node> nodes;
  nodes.push_back(User("0", "tiny"));  // the smallest, and the oldest
  for (int i = 1; i <= 40; ++i)
    nodes.push_back(Assistant(std::to_string(i), std::string(100, 'x')));
  nodes.push_back(User("41", "now"));
  auto units = GroupIntoSemanticUnits(nodes);
  FakeScorer scorer;
  ApplyContextVisibility(base::Context::Background(), &scorer, "q", units, 41, Budget(10));
  ASSERT_EQ(scorer.last_items.size(), 40u);
  EXPECT_EQ(scorer.last_items.front().id, "1");
  EXPECT_EQ(scorer.last_items.back().id, "40");
}

TEST(VisibilityTest, LevelsTable) {
  std::string t600(600, 'a'), t601(601, 'a'), t3000(3000, 'b');
  struct Case {
    std::string name;
    sd::Node node;
    sd::ContextVisibility level;
    std::string want;  // empty: unchanged
  } cases[] = {
      {"brief at 600 stays", Assistant("0", t600), sd::kContextVisibilityBrief, ""},
      {"brief at 601", Assistant("0", t601), sd::kContextVisibilityBrief,
       t600 + "\n\n[Context shortened for this request: 1 more characters elided. The full turn "
              "remains in the session log.]"},
      {"detailed", Assistant("0", t3000), sd::kContextVisibilityDetailed,
       std::string(2400, 'b') + "\n\n[Context shortened for this request: 600 more characters "
                                "elided. The full turn remains in the session log.]"},
      {"hidden assistant", Assistant("0", t601), sd::kContextVisibilityHidden,
       "[Earlier assistant turn hidden for this request: 601 characters. It remains in the "
       "session log.]"},
      {"hidden user is brief", User("0", t601), sd::kContextVisibilityHidden,
       t600 + "\n\n[Context shortened for this request: 1 more characters elided. The full turn "
              "remains in the session log.]"},
      {"unknown level keeps nothing", Assistant("0", "abc"), sd::ContextVisibility("odd"),
       "\n\n[Context shortened for this request: 3 more characters elided. The full turn remains "
       "in the session log.]"},
      {"full stays", Assistant("0", t3000), sd::kContextVisibilityFull, ""},
      {"empty stays", Assistant("0", t3000), sd::ContextVisibility(), ""},
  };
  for (const auto& c : cases) {
    std::vector<sd::Node> nodes = {c.node, User("1", "now")};
    auto units = GroupIntoSemanticUnits(nodes);
    FakeScorer scorer;
    scorer.places = {Place("x", sd::kContextVisibilityHidden),
                     Place("07", sd::kContextVisibilityHidden),
                     Place("1", sd::kContextVisibilityHidden), Place("0", c.level)};
    auto out =
        ApplyContextVisibility(base::Context::Background(), &scorer, "q", units, 1, Budget(1));
    if (c.want.empty()) {
      EXPECT_EQ(out[0].messages[0].get(), units[0].messages[0].get()) << c.name;
      continue;
    }
    EXPECT_EQ(out[0].messages[0]->content[0].text->text, c.want) << c.name;
    EXPECT_EQ(out[0].tokens, EstimateUnitTokens(out[0].messages)) << c.name;
    EXPECT_EQ(out[1].messages[0].get(), units[1].messages[0].get()) << c.name;  // protected
  }
}

TEST(VisibilityTest, ToolResults) {
  sd::ArtifactRef existing;
  existing.id = sd::ArtifactID("art_old");
  auto stored = Result("b", "bash", std::string(1000, 'y'));
  stored.tool_result->artifact = existing;
  std::vector<sd::Node> nodes = {Calls("0", {Call("a", "bash"), Call("b", "bash"),
                                             Call("c", "read_artifact"), Call("d", "bash")}),
                                 MakeNode("1", sd::kRoleTool,
                                          {Result("a", "bash", std::string(1000, 'x')), stored,
                                           Result("c", "read_artifact", std::string(1000, 'z')),
                                           Result("d", "bash", "x [...5 characters pruned...] y")}),
                                 User("2", "now")};
  auto units = GroupIntoSemanticUnits(nodes);
  FakeArtifactStore store;
  PruneContext pc = Budget(1);
  pc.artifact_store = &store;
  FakeScorer scorer;
  scorer.places = {Place("07", sd::kContextVisibilityBrief),
                   Place("0", sd::kContextVisibilityHidden)};
  auto out = ApplyContextVisibility(base::Context::Background(), &scorer, "q", units, 2, pc);
  const auto& msg = *out[0].messages[1];
  ASSERT_EQ(store.names.size(), 1u);
  EXPECT_EQ(store.names[0], "visibility_hidden_a.log");
  EXPECT_TRUE(msg.content[0].tool_result->artifact.has_value());
  EXPECT_TRUE(ResultText(*msg.content[0].tool_result)
                  .starts_with("[Context hidden for this request: bash result, 1000 characters. "
                               "artifact_id=art_"));
  EXPECT_EQ(ResultText(*msg.content[1].tool_result),
            "[Context hidden for this request: bash result, 1000 characters. artifact_id=art_old "
            "The full result remains in the session log.]");
  EXPECT_EQ(ResultText(*msg.content[2].tool_result), std::string(1000, 'z'));
  EXPECT_EQ(ResultText(*msg.content[3].tool_result), "x [...5 characters pruned...] y");
  EXPECT_EQ(out[0].messages[0].get(), units[0].messages[0].get());  // calls untouched

  store.fail = true;
  scorer.places = {Place("0", sd::kContextVisibilityBrief)};
  out = ApplyContextVisibility(base::Context::Background(), &scorer, "q", units, 2, pc);
  EXPECT_EQ(ResultText(*out[0].messages[1]->content[0].tool_result),
            std::string(600, 'x') +
                "\n\n[Context shortened for this request: 400 more characters "
                "elided. The full result remains in the session log.]");

  scorer.fail = true;
  out = ApplyContextVisibility(base::Context::Background(), &scorer, "q", units, 2, pc);
  EXPECT_EQ(out[0].messages[1].get(), units[0].messages[1].get());
}

}  // namespace
}  // namespace oru::agent::context
