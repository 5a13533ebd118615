#include "agent/context/semantic_unit.h"

#include <gtest/gtest.h>

#include "agent/context/pairing.h"
#include "agent/context/test_util.h"

namespace oru::agent::context {
namespace {

using namespace testing;

std::string Types(const std::vector<SemanticUnit>& units) {
  std::string out;
  for (const auto& u : units) {
    if (!out.empty()) out += ",";
    out += u.type == kUnitUserMessage ? "U" : u.type == kUnitAssistantText ? "A" : "B";
    out += std::to_string(u.messages.size());
  }
  return out;
}

TEST(GroupTest, ShapesTable) {
  sd::Node empty;
  empty.id = sd::NodeID("e");
  sd::Node bare_call = MakeNode("bc", sd::kRoleAssistant, {sd::Content{sd::kContentToolCall}});
  struct Case {
    std::string name;
    std::vector<sd::Node> nodes;
    std::string want;
  } cases[] = {
      {"empty", {}, ""},
      {"no messages", {empty}, ""},
      {"plain turn", {User("1", "hi"), Assistant("2", "hello")}, "U1,A1"},
      {"answered batch", {Calls("1", {Call("a", "read")}), Tool("2", "a", "read", "x")}, "B2"},
      {"orphan before call", {Tool("1", "a", "read", "x"), User("2", "u")}, "U1,U1"},
      {"interrupted by user",
       {Calls("1", {Call("a", "read"), Call("b", "grep")}), Tool("2", "a", "read", "x"),
        User("3", "u")},
       "B3,U1"},
      {"interrupted by assistant",
       {Calls("1", {Call("a", "read"), Call("b", "grep")}), Tool("2", "a", "read", "x"),
        Assistant("3", "t")},
       "B3,A1"},
      {"extra result after close",
       {Calls("1", {Call("a", "read")}), Tool("2", "a", "read", "x"), Tool("3", "a", "read", "y")},
       "B2,U1"},
      {"unknown result stays in batch",
       {Calls("1", {Call("a", "read")}), Tool("2", "z", "read", "x"), Tool("3", "a", "read", "y")},
       "B3"},
      {"duplicate ids",
       {Calls("1", {Call("a", "r"), Call("a", "r")}), Tool("2", "a", "r", "x")},
       "B3"},
      {"open at end", {User("0", "u"), Calls("1", {Call("a", "read"), Call("b", "r")})}, "U1,B3"},
      {"call without record",
       {bare_call, Tool("2", "a", "read", "x"), Tool("3", "b", "r", "y")},
       "B2,U1"},
      {"empty node inside batch",
       {Calls("1", {Call("a", "read")}), empty, Tool("2", "a", "read", "x")},
       "B2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Types(GroupIntoSemanticUnits(c.nodes)), c.want) << c.name;
}

TEST(GroupTest, SyntheticResultsAndEvidenceNotes) {
  std::vector<sd::Node> nodes = {
      Calls("1", {Call("a", "read", "{}", 0), Call("b", "grep", "{}", 1)}),
      Tool("2", "a", "read", "x"), User("3", "u")};
  nodes[0].message->created_at = base::TimePoint(std::chrono::seconds(5));
  auto units = GroupIntoSemanticUnits(nodes);
  ASSERT_EQ(units.size(), 2u);
  const auto& batch = units[0];
  ASSERT_EQ(batch.node_ids.size(), 2u);
  EXPECT_EQ(*batch.node_ids[0], sd::NodeID("1"));
  EXPECT_EQ(*batch.node_ids[1], sd::NodeID("2"));
  const auto& synth = *batch.messages.back();
  EXPECT_EQ(synth.id.String(), "msg-orphan-b-1");
  EXPECT_EQ(synth.role, sd::kRoleTool);
  EXPECT_EQ(synth.created_at, nodes[0].message->created_at);
  const auto& r = *synth.content[0].tool_result;
  EXPECT_EQ(r.tool_call_id, "b");
  EXPECT_EQ(r.name, "grep");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.call_index, 1);
  EXPECT_EQ(r.content[0].text->text, "Tool call was interrupted before it produced a result.");
  EXPECT_EQ(batch.tokens, EstimateUnitTokens(batch.messages));

  std::vector<sd::Node> orphan_nodes = {Tool("1", "c9", "bash", "  out\xff  ")};
  auto orphan = GroupIntoSemanticUnits(orphan_nodes);
  ASSERT_EQ(orphan.size(), 1u);
  EXPECT_EQ(orphan[0].type, kUnitUserMessage);
  EXPECT_EQ(orphan[0].messages[0]->role, sd::kRoleSystem);
  EXPECT_EQ(orphan[0].messages[0]->content[0].text->text,
            std::string(kOrphanEvidenceHeader) + " [tool=bash call_id=c9]\nout\xef\xbf\xbd");
  sd::Node empty_result = MakeNode("1", sd::kRoleTool, {sd::Content{sd::kContentToolResult}});
  std::vector<sd::Node> empty_nodes = {empty_result};
  EXPECT_EQ(GroupIntoSemanticUnits(empty_nodes)[0].messages[0]->content[0].text->text,
            std::string(kOrphanEvidenceHeader) + "\n(the result carried no readable text)");
}

TEST(ContentTextTest, TextsResultsAndMediaNotes) {
  sd::ArtifactRef ref;
  ref.id = sd::ArtifactID("art_1");
  auto image = sd::NewImageContent("image/png", "", ref);
  EXPECT_EQ(ContentText({sd::NewTextContent(" one"), image, sd::NewTextContent("two ")}),
            "one\n[image attachment (image/png) stored as artifact_id=art_1; "
            "ReadArtifact({artifact_id: \"art_1\"}) views the original]two");
  auto bare = sd::NewImageContent("", "", std::nullopt);
  EXPECT_EQ(ContentText({bare}),
            "[image attachment (unknown media type), payload not retained as text]");
  EXPECT_EQ(ContentText({Result("a", "r", "in"), sd::NewTextContent("x")}), "inx");
}

TEST(PairingTest, BalancedCuts) {
  std::vector<sd::Node> nodes = {User("0", "u"),
                                 Calls("1", {Call("a", "read")}),
                                 Assistant("2", "t"),
                                 Tool("3", "a", "read", "x"),
                                 Tool("4", "zz", "read", "orphan"),
                                 User("5", "u")};
  auto index = NewToolPairingIndex(nodes);
  std::vector<bool> want = {true, true, false, false, true, true, true};
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(index->BalancedBefore(i), want[i]) << i;
  EXPECT_FALSE(index->BalancedBefore(-1));
  EXPECT_FALSE(index->BalancedBefore(7));
  EXPECT_FALSE(BalancedBefore(nullptr, 0));
}

}  // namespace
}  // namespace oru::agent::context

namespace oru::agent::context {
namespace {

using namespace testing;

TEST(MessageCostCacheTest, ReusesCostsOfUnchangedNodesOnly) {
  MessageCostCache cache;
  std::vector<sd::Node> first = {User("1", std::string(70, 'a'))};
  EXPECT_EQ(GroupIntoSemanticUnits(ListNodes(first), &cache)[0].tokens, 24);
  ASSERT_TRUE(cache.Find(first[0]).has_value());
  // The same id with a part of another size is measured again.
  std::vector<sd::Node> grown = {User("1", std::string(140, 'a'))};
  EXPECT_FALSE(cache.Find(grown[0]).has_value());
  EXPECT_EQ(GroupIntoSemanticUnits(ListNodes(grown), &cache)[0].tokens, 44);
  // A cached cost is used as it was stored.
  cache.Put(first[0], MessageCost{999, true});
  EXPECT_EQ(GroupIntoSemanticUnits(ListNodes(first), &cache)[0].tokens, 999);
}

}  // namespace
}  // namespace oru::agent::context
