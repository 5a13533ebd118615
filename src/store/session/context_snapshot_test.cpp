#include <gtest/gtest.h>

#include <thread>

#include "store/session/handle.h"
#include "store/session/test_util.h"

namespace oru::store::session {
namespace {

namespace standard = foundation::standard;
using nlohmann::json;
using testing::Event;
using testing::Json;

// A handle folded from events alone; nothing here reaches a store.
class FoldedHandle {
 public:
  FoldedHandle()
      : h_(std::make_unique<SessionHandle>(standard::SessionID("ses_f"), nullptr,
                                           NewConversationTree(), NewEventBus(), ArtifactStore(),
                                           false, base::Now())) {
    Apply(Event("session_created", Json({{"id", "ses_f"}})));
    Apply(Event("branch_created", Json({{"id", "main"}, {"name", "main"}})));
  }
  void Apply(const standard::EventEnvelope& e) {
    auto r = h_->WithWriteLock(
        [&](const SessionHandle::WriteLock& held) { return h_->applyInternal(held, e); });
    ASSERT_TRUE(r) << r.error().Message();
  }
  void Chain(std::vector<std::string> ids, std::string parent = "",
             std::optional<int64_t> tokens = std::nullopt) {
    for (const auto& id : ids) {
      json node = {{"id", id}, {"parent", parent}, {"type", "user_message"}};
      if (tokens) node["usage"] = {{"input_tokens", *tokens}};
      Apply(Event("node_created", Json(node)));
      parent = id;
    }
  }
  void Compact(std::string id, std::string through, std::vector<std::string> keep,
               std::optional<int64_t> tokens = std::nullopt) {
    json c = {{"id", id}, {"through", through}, {"keep", keep}};
    if (tokens) c["usage"] = {{"input_tokens", *tokens}};
    Apply(Event("compaction_created", Json(c)));
  }
  SessionHandle& operator*() { return *h_; }
  SessionHandle* operator->() { return h_.get(); }
  void Destroy() { h_.reset(); }

 private:
  std::unique_ptr<SessionHandle> h_;
};

std::vector<std::string> Ids(const std::vector<const standard::Node*>& nodes) {
  std::vector<std::string> out;
  for (const auto* n : nodes) out.push_back(n->id.String());
  return out;
}

TEST(ContextSnapshotTest, WalksBackToTheNearestCut) {
  FoldedHandle h;
  h.Chain({"n1", "n2", "n3", "n4", "n5"});
  auto plain = h->ContextSnapshot(standard::BranchID("main"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(Ids(plain->nodes), (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5"}));

  // "keep" naming the through node or an off-path node changes nothing.
  h.Compact("cmp_a", "n3", {"n1", "n3", "elsewhere"});
  h.Compact("cmp_b", "n3", {"n2"});  // same through: the first cut stays
  auto snap = h->ContextSnapshot(standard::BranchID("main"));
  ASSERT_TRUE(snap);
  EXPECT_EQ(Ids(snap->nodes), (std::vector<std::string>{"n1", "n3", "n4", "n5"}));
  ASSERT_EQ(snap->state.compactions.size(), 1u);
  EXPECT_EQ(snap->state.compactions[0].id.String(), "cmp_a");
  EXPECT_TRUE(snap->state.nodes.empty());
  EXPECT_EQ(h->State().compactions.size(), 2u);

  h.Compact("cmp_c", "n4", {});
  snap = h->ContextSnapshot(standard::BranchID("main"));
  EXPECT_EQ(Ids(snap->nodes), (std::vector<std::string>{"n4", "n5"})) << "the cut nearest the head";
  EXPECT_EQ(snap->state.compactions[0].id.String(), "cmp_c");
}

TEST(ContextSnapshotTest, BranchesAndDamage) {
  FoldedHandle h;
  h.Chain({"n1", "n2"});
  h.Apply(Event("branch_created", Json({{"id", "br_side"}, {"name", "side"}, {"head", "n1"}})));
  h.Compact("cmp_main", "n2", {});
  auto side = h->ContextSnapshot(standard::BranchID("br_side"));
  ASSERT_TRUE(side);
  EXPECT_EQ(Ids(side->nodes), std::vector<std::string>{"n1"});
  EXPECT_TRUE(side->state.compactions.empty()) << "a cut on another branch does not apply";

  h.Apply(Event("branch_created", Json({{"id", "br_empty"}, {"name", "empty"}})));
  auto empty = h->ContextSnapshot(standard::BranchID("br_empty"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->nodes.empty());

  auto unknown = h->ContextSnapshot(standard::BranchID("br_x"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "branch br_x not found");
  h.Apply(Event("branch_created", Json({{"id", "br_bad"}, {"name", "bad"}, {"head", "ghost"}})));
  auto missing = h->ContextSnapshot(standard::BranchID("br_bad"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing context node ghost");
}

TEST(ContextSnapshotTest, ReopeningRebuildsTheSameCuts) {
  FoldedHandle live;
  std::vector<standard::EventEnvelope> log;
  auto record = [&](standard::EventEnvelope e) {
    live.Apply(e);
    log.push_back(std::move(e));
  };
  record(Event("node_created", Json({{"id", "n1"}})));
  record(Event("node_created", Json({{"id", "n2"}, {"parent", "n1"}})));
  record(Event("compaction_created", Json({{"id", "c"}, {"through", "n2"}, {"keep", {"n1"}}})));
  record(Event("node_created", Json({{"id", "n3"}, {"parent", "n2"}})));
  FoldedHandle replayed;
  for (const auto& e : log) replayed.Apply(e);
  EXPECT_EQ(Ids(live->ContextSnapshot(standard::BranchID("main"))->nodes),
            Ids(replayed->ContextSnapshot(standard::BranchID("main"))->nodes));
}

// A live handle reuses the path it walked last; after every step it must give what a handle
// replayed from the same log gives, which walks everything afresh.
TEST(ContextSnapshotTest, LaterSnapshotsAgreeWithAFreshWalk) {
  FoldedHandle live;
  std::vector<standard::EventEnvelope> log;
  std::vector<std::string> branches = {"main"};
  auto node = [](std::string id, std::string parent) {
    return Event("node_created", Json({{"id", id}, {"parent", parent}}));
  };
  auto move = [](std::string branch, std::string head) {
    return Event("branch_head_moved", Json({{"branch_id", branch}, {"new_head", head}}));
  };
  auto cut = [](std::string id, std::string through, std::vector<std::string> keep) {
    return Event("compaction_created", Json({{"id", id}, {"through", through}, {"keep", keep}}));
  };
  const std::vector<std::pair<std::string, standard::EventEnvelope>> steps = {
      {"first node", node("n1", "")},
      {"same head twice", Event("session_renamed", Json({{"title", "t"}}))},
      {"a chain", node("n2", "n1")},
      {"longer", node("n3", "n2")},
      {"cut behind the head", cut("c1", "n2", {"n1"})},
      {"past the cut", node("n4", "n3")},
      {"side branch from before the cut",
       Event("branch_created", Json({{"id", "side"}, {"name", "side"}, {"head", "n1"}}))},
      {"growth on the side", node("s1", "n1")},
      {"main again", node("n5", "n4")},
      {"rewound before the cut", move("main", "n1")},
      {"forward again", move("main", "n5")},
      {"cut at the head", cut("c2", "n5", {})},
      {"cut kept for an older node", cut("c3", "n2", {})},
      {"after the newest cut", node("n6", "n5")},
  };
  for (const auto& [what, event] : steps) {
    live.Apply(event);
    log.push_back(event);
    if (event.type.String() == "branch_created") branches.push_back("side");
    FoldedHandle fresh;
    for (const auto& e : log) fresh.Apply(e);
    // Each branch in turn, so the path kept last alternates between them.
    for (int round = 0; round < 2; round++) {
      for (const auto& b : branches) {
        auto want = fresh->ContextSnapshot(standard::BranchID(b));
        auto got = live->ContextSnapshot(standard::BranchID(b));
        ASSERT_TRUE(want && got) << what;
        EXPECT_EQ(Ids(got->nodes), Ids(want->nodes)) << what << ", branch " << b;
        ASSERT_EQ(got->state.compactions.size(), want->state.compactions.size()) << what;
        if (!want->state.compactions.empty()) {
          EXPECT_EQ(got->state.compactions[0].id, want->state.compactions[0].id) << what;
        }
      }
    }
  }
}

// The snapshot shares the handle's node records: they must stay whole while later appends
// grow the session, from another thread, and after the handle is gone.
TEST(ContextSnapshotTest, SharedNodesOutliveAppendsAndTheHandle) {
  FoldedHandle h;
  h.Chain({"n1", "n2"});
  h.Compact("cmp", "n2", {"n1"});
  h.Chain({"n3"}, "n2");
  auto snap = h->ContextSnapshot(standard::BranchID("main"));
  ASSERT_TRUE(snap);
  std::thread reader([&] {
    for (int i = 0; i < 200; i++) {
      auto again = h->ContextSnapshot(standard::BranchID("main"));
      ASSERT_TRUE(again);
      for (const auto* n : again->nodes) ASSERT_FALSE(n->id.Empty());
    }
  });
  std::string parent = "n3";
  for (int i = 0; i < 200; i++) {
    std::string id = "m" + std::to_string(i);
    h.Chain({id}, parent);
    parent = id;
  }
  reader.join();
  h.Destroy();
  EXPECT_EQ(Ids(snap->nodes), (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_EQ(snap->nodes[2]->parent.String(), "n2");
}

TEST(RuntimeProjectionTest, UsageTotalAndIndependence) {
  FoldedHandle h;
  EXPECT_FALSE(h->RuntimeProjection().cumulative_usage);
  h.Chain({"n1"}, "", 100);
  h.Apply(Event("branch_created", Json({{"id", "br_2"}, {"name", "other"}})));
  h.Apply(Event("node_created", Json({{"id", "n2"}, {"usage", {{"input_tokens", 50}}}})));
  h.Compact("cmp", "n1", {}, 20);
  auto p = h->RuntimeProjection();
  ASSERT_TRUE(p.cumulative_usage);
  EXPECT_EQ(p.cumulative_usage->input_tokens, 170);
  ASSERT_TRUE(p.usage);
  EXPECT_EQ(p.usage->input_tokens, 50) << "the last reported usage, not the total";
  EXPECT_EQ(p.branch_id.String(), "main");

  h.Apply(Event("task_state_updated", Json({{"goal", "g"}, {"status", "running"}})));
  h.Apply(Event("todo_updated", Json(json::array({{{"id", "t"}, {"content", "c"}}}))));
  h.Apply(Event("process_state_changed", Json({{"id", "p"}, {"status", "running"}})));
  auto first = h->RuntimeProjection();
  first.task->goal = "changed";
  first.todos.clear();
  first.processes.clear();
  first.usage->input_tokens = 1;
  auto second = h->RuntimeProjection();
  EXPECT_EQ(second.task->goal, "g");
  EXPECT_EQ(second.todos.size(), 1u);
  EXPECT_EQ(second.processes.size(), 1u);
  EXPECT_EQ(second.usage->input_tokens, 50);

  auto full = h->State();
  EXPECT_EQ(full.nodes.size(), 2u);
  EXPECT_EQ(full.compactions.size(), 1u);
  full.nodes.clear();
  EXPECT_EQ(h->State().nodes.size(), 2u);
  auto cut = h->cloneState(false);
  EXPECT_TRUE(cut.nodes.empty());
  EXPECT_TRUE(cut.compactions.empty());
  EXPECT_EQ(cut.branches.size(), 2u);
}

}  // namespace
}  // namespace oru::store::session
