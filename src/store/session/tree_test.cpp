#include "store/session/tree.h"

#include <gtest/gtest.h>

#include "store/session/test_util.h"

namespace oru::store::session {
namespace {

namespace fs = foundation::standard;

fs::Node N(std::string_view id, std::string_view parent = "") {
  fs::Node n;
  n.id = fs::NodeID(id);
  n.parent = fs::NodeID(parent);
  return n;
}

std::vector<std::string> Ids(const std::vector<fs::Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id.String());
  return out;
}

TEST(ConversationTreeTest, PathsAndAncestry) {
  auto tree = NewConversationTree();
  ASSERT_TRUE(tree->AddNode(N("root")));
  ASSERT_TRUE(tree->AddNode(N("left", "root")));
  ASSERT_TRUE(tree->AddNode(N("right", "root")));
  EXPECT_EQ(Ids(tree->VisiblePath(fs::NodeID("right"))),
            (std::vector<std::string>{"root", "right"}));
  EXPECT_EQ(Ids(tree->VisiblePath(fs::NodeID("left"))), (std::vector<std::string>{"root", "left"}));
  EXPECT_TRUE(tree->VisiblePath(fs::NodeID("")).empty());
  EXPECT_TRUE(tree->VisiblePath(fs::NodeID("nope")).empty());

  EXPECT_TRUE(tree->IsAncestor(fs::NodeID("root"), fs::NodeID("right")));
  EXPECT_FALSE(tree->IsAncestor(fs::NodeID("right"), fs::NodeID("root")));
  EXPECT_FALSE(tree->IsAncestor(fs::NodeID("left"), fs::NodeID("right")));
  EXPECT_TRUE(tree->IsAncestor(fs::NodeID("ghost"), fs::NodeID("ghost")));
  EXPECT_FALSE(tree->IsAncestor(fs::NodeID(""), fs::NodeID("root")));
  EXPECT_FALSE(tree->IsAncestor(fs::NodeID("root"), fs::NodeID("")));
}

TEST(ConversationTreeTest, RefusedNodesLeaveTheTreeUnchanged) {
  auto tree = NewConversationTree();
  ASSERT_TRUE(tree->AddNode(N("root")));
  const std::vector<std::pair<fs::Node, std::string>> cases = {
      {N("leaf", "ghost"), "standard.invalid_contract: parent node not found: ghost"},
      {N("root"), "standard.invalid_contract: duplicate node ID: root"},
      {N(""), "standard.invalid_contract: node ID cannot be empty"},
  };
  for (const auto& [node, message] : cases) {
    EXPECT_EQ(tree->CheckAdd(node).error().Message(), message);
    auto added = tree->AddNode(node);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().Message(), message);
    EXPECT_TRUE(added.error().Is(fs::ErrInvalidContract()));
  }
  EXPECT_EQ(tree->Size(), 1u);
  EXPECT_FALSE(tree->GetNode(fs::NodeID("leaf")).second);
}

fs::Node Timed(std::string_view id, int seconds, std::vector<fs::Content> content) {
  fs::Node n = N(id);
  n.created_at = base::ZeroTime() + std::chrono::seconds(1'700'000'000 + seconds);
  fs::Message m;
  m.content = std::move(content);
  n.message = std::move(m);
  return n;
}

TEST(TreeViewTest, SummariesOrderAndBranches) {
  std::string sixty(60, 'a');
  std::string sixty_one = std::string(60, 'b') + "c";
  std::map<fs::NodeID, fs::Node> nodes;
  auto add = [&](fs::Node n) { nodes[n.id] = std::move(n); };
  add(Timed("z-first", 1, {fs::NewReasoningContent("thinking", {}), fs::NewTextContent("hello")}));
  add(Timed("a-second", 2, {fs::NewReasoningContent("only reasoning", {})}));
  add(Timed("m-third", 3, {fs::NewTextContent(sixty)}));
  add(Timed("b-fourth", 4, {fs::NewTextContent(""), fs::NewTextContent(sixty_one)}));
  fs::Node bare = N("c-fifth");
  bare.created_at = base::ZeroTime() + std::chrono::seconds(1'700'000'005);
  add(bare);
  // Invalid bytes count one character each and come back as U+FFFD.
  fs::Node invalid = Timed("d-sixth", 6, {});
  invalid.message->content.push_back(fs::Content{.type = fs::kContentText,
                                                 .text = fs::TextContent{"a\xff\xfe"
                                                                         "b"}});
  add(invalid);

  std::map<fs::BranchID, fs::BranchRef> branches;
  branches[fs::BranchID("main")] = fs::BranchRef{.id = fs::BranchID("main"), .name = "main"};
  branches[fs::BranchID("br_x")] = fs::BranchRef{.id = fs::BranchID("br_x"), .name = "alt"};

  auto view = BuildTreeView(fs::SessionID("ses_1"), nodes, branches);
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

  auto empty = BuildTreeView(fs::SessionID("ses_2"), {}, {});
  EXPECT_EQ(empty.session_id.String(), "ses_2");
  EXPECT_TRUE(empty.nodes.empty());
  EXPECT_TRUE(empty.branches.empty());
}

}  // namespace
}  // namespace oru::store::session
