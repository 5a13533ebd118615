#include "wire/rpc/session_view.h"

#include <gtest/gtest.h>

#include "base/json_decode.h"
#include "foundation/standard/compaction.h"
#include "foundation/standard/message.h"

namespace oru::wire::rpc {
namespace {

using standard::EventKind;

// An in-memory session: events in order, nodes folded, the head following new nodes.
class FakeSource : public SessionSource {
 public:
  base::Result<void> VisitEventsAfter(
      const base::Context&, uint64_t seq,
      const std::function<base::Result<void>(const standard::EventEnvelope&)>& visit) override {
    for (const auto& e : events) {
      if (e.seq > seq) {
        if (auto r = visit(e); !r) return r;
      }
    }
    return base::Ok();
  }
  standard::SessionState State() override { return state; }
  standard::BranchRef ActiveBranch() override { return branch; }
  base::Result<standard::EventEnvelope> AppendCommittedEvent(const base::Context&,
                                                             standard::EventEnvelope e) override {
    e.seq = events.size() + 1;
    if (standard::IsEventKind(e, EventKind::kNodeCreated)) {
      auto node = base::DecodeJson<standard::Node>(e.payload.Bytes());
      if (!node) return node.error();
      state.nodes[node->id] = *node;
      branch.head = node->id;
    }
    events.push_back(e);
    return e;
  }
  standard::RuntimeProjection RuntimeProjection() override { return {}; }
  base::Result<void> Rename(const base::Context&, std::string_view) override { return base::Ok(); }

  template <typename T>
  standard::EventEnvelope Add(EventKind kind, const T& payload, std::string id = "") {
    standard::EventEnvelope e;
    e.id = standard::EventID(id.empty() ? "ev" + std::to_string(events.size() + 1) : id);
    e.type = standard::ToEventType(kind);
    e.durability = standard::kEventDurabilityDurable;
    e.payload = base::RawJson::FromJson(nlohmann::json(payload));
    return *AppendCommittedEvent(base::Context::Background(), e);
  }
  standard::EventEnvelope AddNode(std::string id, std::string parent, const standard::Role& role,
                                  std::vector<standard::Content> content) {
    standard::Node n{.id = standard::NodeID(id),
                     .parent = standard::NodeID(parent),
                     .message = standard::Message{.role = role, .content = std::move(content)}};
    return Add(EventKind::kNodeCreated, n);
  }

  std::vector<standard::EventEnvelope> events;
  standard::SessionState state;
  standard::BranchRef branch;
};

std::vector<std::string> Ids(const std::vector<piwire::SessionEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.type + ":" + e.id + "<" + e.parent_id.value_or("-"));
  return out;
}

TEST(SessionViewTest, EntriesOfStoredEvents) {
  auto src = std::make_shared<FakeSource>();
  SessionView view(standard::SessionID("s"), src);
  ASSERT_TRUE(view.RebuildEntries(base::Context::Background()).has_value());
  auto empty = view.EntriesFor("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_FALSE(empty->leaf_id.has_value());
  EXPECT_TRUE(view.EntryTree().roots.empty());

  standard::Model model;
  model.ref = {standard::ProviderID("p"), standard::ModelID("m")};
  src->Add(EventKind::kModelSwitched, model, "sw1");
  src->Add(EventKind::kModelSwitched, standard::Model{});  // no model id: nothing
  src->AddNode("n1", "", standard::kRoleUser, {standard::NewTextContent("hi")});
  src->AddNode("n2", "n1", standard::kRoleAssistant, {standard::NewTextContent("yo")});
  src->AddNode("t0", "n2", standard::kRoleTool, {standard::NewTextContent("no result part")});
  src->Add(EventKind::kSessionRenamed, nlohmann::json{{"title", ""}}, "rn");
  src->Add(EventKind::kCompactionCreated, nlohmann::json::array(), "bad");
  src->Add(EventKind::kCompactionCreated,
           standard::Compaction{.from = standard::NodeID("n1"), .summary = "s", .token_before = 9},
           "cmp");
  src->AddNode("n3", "n2", standard::kRoleUser, {standard::NewTextContent("more")});
  src->AddNode("n4", "gone", standard::kRoleUser, {standard::NewTextContent("orphan")});
  ASSERT_TRUE(view.RebuildEntries(base::Context::Background()).has_value());

  auto all = view.EntriesFor("");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(Ids(all->entries),
            (std::vector<std::string>{"model_change:sw1<-", "message:n1<-", "message:n2<n1",
                                      "session_info:rn<n2", "compaction:cmp<n2", "message:n3<n2",
                                      "message:n4<gone"}));
  EXPECT_EQ(all->leaf_id, "n4");
  EXPECT_TRUE(view.EntriesFor("n4")->entries.empty());
  EXPECT_EQ(Ids(view.EntriesFor("cmp")->entries).size(), 2u);
  auto missing = view.EntriesFor("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "Entry not found: nope");

  auto tree = view.EntryTree();
  ASSERT_EQ(tree.roots.size(), 3u);  // sw1, n1 and the orphan n4
  EXPECT_EQ(tree.roots[1].entry.id, "n1");
  ASSERT_EQ(tree.roots[1].children.size(), 1u);
  EXPECT_EQ(tree.roots[1].children[0].children.size(), 3u);  // rn, cmp, n3 under n2
  EXPECT_EQ(tree.roots[2].entry.id, "n4");
}

TEST(SessionViewTest, BashRecordIsShownOnce) {
  auto src = std::make_shared<FakeSource>();
  SessionView view(standard::SessionID("s"), src);
  src->AddNode("n1", "", standard::kRoleUser, {standard::NewTextContent("hi")});
  ASSERT_TRUE(view.RebuildEntries(base::Context::Background()).has_value());
  ASSERT_TRUE(view.RecordBash({.exit_code = 0, .command = "ls"}, "a\xff").has_value());
  // The same event arrives again on the live stream.
  EXPECT_FALSE(view.ProjectEntry(src->events.back()).has_value());
  auto all = view.EntriesFor("");
  ASSERT_EQ(all->entries.size(), 2u);
  EXPECT_EQ(all->entries[1].parent_id, "n1");
  EXPECT_EQ(view.EntryTree().roots[0].children.size(), 1u);

  auto messages = view.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].role, "bashExecution");
  EXPECT_EQ(messages[1].output, "a\xef\xbf\xbd");
  EXPECT_EQ(messages[1].command, "ls");
  auto forks = view.ForkMessages();
  ASSERT_EQ(forks.size(), 1u);
  EXPECT_EQ(forks[0].entry_id, "n1");
}

TEST(SessionViewTest, TrackedModelNamesAssistantReplies) {
  auto src = std::make_shared<FakeSource>();
  SessionView view(standard::SessionID("s"), src);
  standard::Node node{.id = standard::NodeID("a"),
                      .message = standard::Message{.role = standard::kRoleAssistant},
                      .stop_reason = standard::kStopReasonMaxTokens};
  auto m = PiMessageFromNode(node, {}, false);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->stop_reason, "length");
  EXPECT_EQ(m->model, "");
  standard::Model model;
  model.ref = {standard::ProviderID("p"), standard::ModelID("m")};
  m = PiMessageFromNode(node, model, true);
  EXPECT_EQ(m->model, "m");
  EXPECT_EQ(m->provider, "p");
  EXPECT_EQ(view.CompactionReason(), "manual");
}

TEST(SessionViewTest, LastAssistantText) {
  auto src = std::make_shared<FakeSource>();
  SessionView view(standard::SessionID("s"), src);
  EXPECT_FALSE(view.LastAssistantText().has_value());
  src->AddNode("a1", "", standard::kRoleAssistant, {standard::NewTextContent(" first ")});
  standard::Node cancelled{.id = standard::NodeID("a2"),
                           .parent = standard::NodeID("a1"),
                           .message = standard::Message{.role = standard::kRoleAssistant},
                           .stop_reason = standard::kStopReasonCancelled};
  src->Add(EventKind::kNodeCreated, cancelled);
  EXPECT_EQ(view.LastAssistantText(), "first");
}

}  // namespace
}  // namespace oru::wire::rpc
