#include "store/session/tree.h"

#include <gtest/gtest.h>

#include "store/session/test_util.h"

namespace oru::store::session {
namespace {

namespace standard = foundation::standard;

standard::Node N(std::string_view id, std::string_view parent = "") {
  standard::Node n;
  n.id = standard::NodeID(id);
  n.parent = standard::NodeID(parent);
  return n;
}

std::vector<std::string> Ids(const std::vector<standard::Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id.String());
  return out;
}

TEST(ConversationTreeTest, PathsAndAncestry) {
  auto tree = NewConversationTree();
  ASSERT_TRUE(tree->AddNode(N("root")));
  ASSERT_TRUE(tree->AddNode(N("left", "root")));
  ASSERT_TRUE(tree->AddNode(N("right", "root")));
  EXPECT_EQ(Ids(tree->VisiblePath(standard::NodeID("right"))),
            (std::vector<std::string>{"root", "right"}));
  EXPECT_EQ(Ids(tree->VisiblePath(standard::NodeID("left"))),
            (std::vector<std::string>{"root", "left"}));
  EXPECT_TRUE(tree->VisiblePath(standard::NodeID("")).empty());
  EXPECT_TRUE(tree->VisiblePath(standard::NodeID("nope")).empty());

  EXPECT_TRUE(tree->IsAncestor(standard::NodeID("root"), standard::NodeID("right")));
  EXPECT_FALSE(tree->IsAncestor(standard::NodeID("right"), standard::NodeID("root")));
  EXPECT_FALSE(tree->IsAncestor(standard::NodeID("left"), standard::NodeID("right")));
  EXPECT_TRUE(tree->IsAncestor(standard::NodeID("ghost"), standard::NodeID("ghost")));
  EXPECT_FALSE(tree->IsAncestor(standard::NodeID(""), standard::NodeID("root")));
  EXPECT_FALSE(tree->IsAncestor(standard::NodeID("root"), standard::NodeID("")));
}

TEST(ConversationTreeTest, RefusedNodesLeaveTheTreeUnchanged) {
  auto tree = NewConversationTree();
  ASSERT_TRUE(tree->AddNode(N("root")));
  const std::vector<std::pair<standard::Node, std::string>> cases = {
      {N("leaf", "ghost"), "standard.invalid_contract: parent node not found: ghost"},
      {N("root"), "standard.invalid_contract: duplicate node ID: root"},
      {N(""), "standard.invalid_contract: node ID cannot be empty"},
  };
  for (const auto& [node, message] : cases) {
    EXPECT_EQ(tree->CheckAdd(node).error().Message(), message);
    auto added = tree->AddNode(node);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().Message(), message);
    EXPECT_TRUE(added.error().Is(standard::ErrInvalidContract()));
  }
  EXPECT_EQ(tree->Size(), 1u);
  EXPECT_FALSE(tree->GetNode(standard::NodeID("leaf")));
}

standard::Node Timed(std::string_view id, int seconds, std::vector<standard::Content> content) {
  standard::Node n = N(id);
  n.created_at = base::ZeroTime() + std::chrono::seconds(1'700'000'000 + seconds);
  standard::Message m;
  m.content = std::move(content);
  n.message = std::move(m);
  return n;
}

TEST(TreeViewTest, SummariesOrderAndBranches) {
  std::string sixty(60, 'a');
  std::string sixty_one = std::string(60, 'b') + "c";
  std::map<standard::NodeID, standard::Node> nodes;
  auto add = [&](standard::Node n) { nodes[n.id] = std::move(n); };
  add(Timed("z-first", 1,
            {standard::NewReasoningContent("thinking", {}), standard::NewTextContent("hello")}));
  add(Timed("a-second", 2, {standard::NewReasoningContent("only reasoning", {})}));
  add(Timed("m-third", 3, {standard::NewTextContent(sixty)}));
  add(Timed("b-fourth", 4, {standard::NewTextContent(""), standard::NewTextContent(sixty_one)}));
  standard::Node bare = N("c-fifth");
  bare.created_at = base::ZeroTime() + std::chrono::seconds(1'700'000'005);
  add(bare);
  // Invalid bytes count one character each and come back as U+FFFD.
  standard::Node invalid = Timed("d-sixth", 6, {});
  invalid.message->content.push_back(standard::Content{.type = standard::kContentText,
                                                       .text = standard::TextContent{"a\xff\xfe"
                                                                                     "b"}});
  add(invalid);

  std::map<standard::BranchID, standard::BranchRef> branches;
  branches[standard::BranchID("main")] =
      standard::BranchRef{.id = standard::BranchID("main"), .name = "main"};
  branches[standard::BranchID("br_x")] =
      standard::BranchRef{.id = standard::BranchID("br_x"), .name = "alt"};

  auto view = BuildTreeView(standard::SessionID("ses_1"), nodes, branches);
  ASSERT_EQ(view.nodes.size(), 6u);
  std::vector<std::string> order, summaries;
  for (const auto& row : view.nodes) {
    order.push_back(row.id.String());
    summaries.push_back(row.summary);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"z-first", "a-second", "m-third", "b-fourth",
                                             "c-fifth", "d-sixth"}));
  EXPECT_EQ(summaries,
            (std::vector<std::string>{"hello", "only reasoning", sixty,
                                      std::string(57, 'b') + "...", "", "a\uFFFD\uFFFDb"}));
  ASSERT_EQ(view.branches.size(), 2u);
  EXPECT_EQ(view.branches[0].name, "alt");
  EXPECT_EQ(view.branches[1].name, "main");

  auto empty = BuildTreeView(standard::SessionID("ses_2"), {}, {});
  EXPECT_EQ(empty.session_id.String(), "ses_2");
  EXPECT_TRUE(empty.nodes.empty());
  EXPECT_TRUE(empty.branches.empty());
}

}  // namespace
}  // namespace oru::store::session
