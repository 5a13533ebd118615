#include "store/session/handle.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/invariant/registry.h"
#include "store/session/test_util.h"

namespace oru::store::session {
namespace {

namespace standard = foundation::standard;
using nlohmann::json;
using testing::Event;
using testing::Json;
using testing::NodeEvent;
using testing::TextNode;

class HandleTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_ = testing::OpenStore(root_ + "/data");
    ASSERT_TRUE(store_.manager);
    auto handle = store_.manager->CreateSession(ctx_, "Notes");
    ASSERT_TRUE(handle) << handle.error().Message();
    h_ = *handle;
  }

  // An event of this session.
  standard::EventEnvelope Own(standard::EventEnvelope e) {
    e.session_id = h_->ID();
    return e;
  }

  std::vector<standard::EventEnvelope> Log() {
    auto events = h_->EventsAfter(0);
    EXPECT_TRUE(events);
    return events ? *events : std::vector<standard::EventEnvelope>{};
  }

  base::Context ctx_ = base::Context::Background();
  testing::Store store_;
  HandlePtr h_;
};

TEST_F(HandleTest, NewSessionHasItsTwoOpeningEvents) {
  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].type.String(), "session_created");
  EXPECT_EQ(log[0].seq, 1u);
  EXPECT_EQ(log[1].type.String(), "branch_created");
  EXPECT_EQ(log[1].seq, 2u);
  EXPECT_EQ(h_->SeqCounter(), 2u);
  EXPECT_EQ(h_->ActiveBranch().id.String(), "main");
  EXPECT_EQ(h_->Session().title, "Notes");
}

TEST_F(HandleTest, DurableEventsAreRenumberedStoredFoldedAndPublished) {
  auto [sub_ctx, cancel] = base::WithCancel(ctx_);
  auto queue = h_->EventBus()->Subscribe(sub_ctx, 1);
  auto e = Own(Event("turn_started", {}, "durable", 99));
  e.turn_id = standard::TurnID("turn-1");
  auto committed = h_->AppendCommittedEvent(ctx_, e);
  ASSERT_TRUE(committed) << committed.error().Message();
  EXPECT_EQ(committed->seq, 3u);
  EXPECT_EQ(Log().back().seq, 3u);
  EXPECT_EQ(h_->RuntimeProjection().turn_status, standard::kTurnRunning);
  auto published = queue->TryReceive();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->id, e.id);

  // A transient event changes the state but is neither stored, published nor numbered.
  auto paused = Own(Event("turn_paused", Json({{"reason", "x"}}), "transient", 42));
  auto transient = h_->AppendCommittedEvent(ctx_, paused);
  ASSERT_TRUE(transient);
  EXPECT_EQ(transient->seq, 42u);
  EXPECT_EQ(h_->RuntimeProjection().turn_status, standard::kTurnPaused);
  EXPECT_EQ(h_->SeqCounter(), 3u);
  EXPECT_EQ(Log().size(), 3u);
  EXPECT_FALSE(queue->TryReceive());
  cancel();
}

TEST_F(HandleTest, RefusedStoreWriteUsesUpNoNumber) {
  foundation::invariant::Registry registry;
  ASSERT_TRUE(registry.Register(
      "test", "no_plan_mode",
      [](const base::Context&, const standard::EventEnvelope& e) -> base::Result<void> {
        if (e.type.String() == "plan_mode_changed") {
          return base::Error::New("plan mode is off limits");
        }
        return base::Ok();
      }));
  store_.manager->SetInvariants(&registry);
  auto refused = h_->AppendCommittedEvent(ctx_, Own(Event("plan_mode_changed")));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("plan mode is off limits"), std::string::npos);
  EXPECT_EQ(h_->SeqCounter(), 2u);
  auto next = h_->AppendCommittedEvent(ctx_, Own(Event("checkpoint_saved")));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 3u);
  store_.manager->SetInvariants(nullptr);
}

// An event the replay check would refuse, once stored, would make the session unopenable.
TEST_F(HandleTest, EventsTheCatalogueRefusesAreNeverStored) {
  struct Case {
    std::string name;
    standard::EventEnvelope event;
  };
  const std::vector<Case> cases = {
      {"unknown type", Own(Event("turn_exploded"))},
      {"null node", Own(Event("node_created", base::RawJson::Unchecked("null")))},
      {"array task", Own(Event("task_state_updated", Json(json::array())))},
      {"string steering", Own(Event("steering_queued", Json("x")))},
  };
  for (const auto& c : cases) {
    auto result = h_->AppendCommittedEvent(ctx_, c.event);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().Message().starts_with("event validation failed: "))
        << c.name << ": " << result.error().Message();
    std::vector<standard::EventEnvelope> batch = {c.event};
    EXPECT_FALSE(h_->WithWriteLock([&](const SessionHandle::WriteLock& held) {
      return h_->appendEvents(held, ctx_, batch);
    })) << c.name;
  }
  EXPECT_EQ(h_->SeqCounter(), 2u);
  EXPECT_EQ(Log().size(), 2u);
  // An unknown type sent as transient is only published, never stored.
  ASSERT_TRUE(h_->AppendEvent(ctx_, Own(Event("turn_exploded", {}, "transient"))));
  ASSERT_TRUE(store_.manager->ReopenWriter(h_->ID()));
}

TEST_F(HandleTest, EventsTheTreeWouldRefuseAreNeverStored) {
  auto root = TextNode("n1", "", "user_message", "user", "hi");
  ASSERT_TRUE(h_->AppendEvent(ctx_, Own(NodeEvent(root))));
  struct Case {
    std::string name;
    standard::EventEnvelope event;
    std::string error;
  };
  auto no_id = Own(Event("node_created", Json({{"type", "user_message"}})));
  auto named_elsewhere = Own(Event("node_created"));
  named_elsewhere.node_id = standard::NodeID("ghost");
  const std::vector<Case> cases = {
      {"orphan", Own(NodeEvent(TextNode("n2", "ghost", "user_message", "user", "x"))),
       "update conversation tree: standard.invalid_contract: parent node not found: ghost"},
      {"repeat", Own(NodeEvent(root)),
       "update conversation tree: standard.invalid_contract: duplicate node ID: n1"},
      {"no id", no_id, "conversation node id is required"},
      {"envelope id only", named_elsewhere, "conversation node id is required"},
      {"bad branch", Own(Event("branch_created", Json({{"id", 5}}))),
       "failed to unmarshal BranchCreated payload: "},
      {"bad move", Own(Event("branch_head_moved", Json({{"new_head", 5}}))),
       "failed to unmarshal BranchMoved payload: "},
  };
  for (const auto& c : cases) {
    auto result = h_->AppendCommittedEvent(ctx_, c.event);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().Message().starts_with(c.error))
        << c.name << ": " << result.error().Message();
  }
  EXPECT_EQ(h_->SeqCounter(), 3u);
  EXPECT_EQ(Log().size(), 3u);
  EXPECT_EQ(h_->State().nodes.size(), 1u);
  EXPECT_EQ(h_->ActiveBranch().head.String(), "n1") << "the refused node moved no head";

  // The session still opens.
  ASSERT_TRUE(store_.manager->ReopenWriter(h_->ID()));
  auto reopened = store_.manager->OpenSession(h_->ID());
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_EQ((*reopened)->State().nodes.size(), 1u);
}

TEST_F(HandleTest, ReplayIssuesOfAFoldedEvent) {
  // The replay path meets what appends refuse; its messages are the fold's own.
  SessionHandle fresh(standard::SessionID("ses_x"), nullptr, NewConversationTree(), NewEventBus(),
                      ArtifactStore(), false, base::Now());
  auto not_json = Event("node_created", base::RawJson::Unchecked("{oops"));
  auto apply = [&](const standard::EventEnvelope& e) {
    return fresh.WithWriteLock(
        [&](const SessionHandle::WriteLock& held) { return fresh.applyInternal(held, e); });
  };
  auto result = apply(not_json);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Message().starts_with("failed to unmarshal NodeCreated payload: "));
  auto empty = Event("node_created");
  result = apply(empty);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Message().starts_with("decode conversation node identity: "));
}

TEST_F(HandleTest, ClosedHandleRefusesAppendsButNotBranchOperations) {
  ASSERT_TRUE(h_->Close());
  auto appended = h_->AppendEvent(ctx_, Own(Event("checkpoint_saved")));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().Message(), "session writer is closed");
  auto renamed = h_->Rename(ctx_, "x");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().Message(), "session writer is closed");
  EXPECT_TRUE(h_->CreateBranch(ctx_, "alt", standard::NodeID()));
  EXPECT_EQ(h_->SeqCounter(), 3u);
}

TEST_F(HandleTest, BranchesSwitchesAndRewinds) {
  auto n1 = TextNode("n1", "", "user_message", "user", "one");
  auto n2 = TextNode("n2", "n1", "assistant_message", "assistant", "two");
  ASSERT_TRUE(h_->AppendEvent(ctx_, Own(NodeEvent(n1))));
  ASSERT_TRUE(h_->AppendEvent(ctx_, Own(NodeEvent(n2))));

  auto alt = h_->CreateBranch(ctx_, "alt", standard::NodeID());
  ASSERT_TRUE(alt) << alt.error().Message();
  EXPECT_TRUE(alt->id.String().starts_with("br_"));
  EXPECT_EQ(alt->head.String(), "n2");
  EXPECT_EQ(alt->created_from.String(), "n2");
  EXPECT_EQ(h_->ActiveBranch().id.String(), "main");

  uint64_t seq = h_->SeqCounter();
  auto dup = h_->CreateBranch(ctx_, "alt", standard::NodeID("n1"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "branch \"alt\" already exists");
  EXPECT_EQ(h_->SeqCounter(), seq);

  auto missing = h_->SwitchBranch(ctx_, standard::BranchID("br_nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "branch br_nope not found");
  ASSERT_TRUE(h_->SwitchBranch(ctx_, alt->id));
  ASSERT_TRUE(h_->SwitchBranch(ctx_, alt->id)) << "switching to the active branch still appends";
  EXPECT_EQ(h_->SeqCounter(), seq + 2);
  EXPECT_EQ(h_->ActiveBranch().id, alt->id);

  auto bad = h_->Rewind(ctx_, standard::NodeID("zzz"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "target node zzz not found in session");
  ASSERT_TRUE(h_->Rewind(ctx_, standard::NodeID("n1")));
  EXPECT_EQ(h_->BranchHead(alt->id)->String(), "n1");
  EXPECT_EQ(h_->BranchHead(standard::BranchID("main"))->String(), "n2");
  ASSERT_TRUE(h_->Rewind(ctx_, standard::NodeID()));
  EXPECT_TRUE(h_->BranchHead(alt->id)->Empty());
  auto log = Log();
  EXPECT_EQ(log.back().type.String(), "branch_head_moved");
  EXPECT_EQ(log.back().payload.Parse()->at("new_head"), "");

  // A node now starts a new root on the rewound branch; the other branch is untouched.
  auto n3 = TextNode("n3", "", "user_message", "user", "again");
  ASSERT_TRUE(h_->AppendEvent(ctx_, Own(NodeEvent(n3))));
  EXPECT_EQ(h_->BranchHead(alt->id)->String(), "n3");
  EXPECT_TRUE(h_->NodeExists(standard::NodeID("n2")));
  EXPECT_EQ(h_->TreeView().nodes.size(), 3u);
}

TEST_F(HandleTest, Rename) {
  auto empty = h_->Rename(ctx_, " \t ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "session name cannot be empty");
  ASSERT_TRUE(h_->Rename(ctx_, "  Release notes \n"));
  EXPECT_EQ(h_->Session().title, "Release notes");
  EXPECT_EQ(Log().back().payload.Parse()->at("title"), "Release notes");
}

// A cycle naming the model of the cycle before is not decoded again: the state's model must still
// follow every cycle and switch, as a fold of the log from the start has it.
TEST_F(HandleTest, CyclesFollowTheModelTheyName) {
  auto model = [](std::string_view id, std::string_view name) {
    return nlohmann::json{{"ref", {{"provider_id", "p"}, {"model_id", id}}},
                          {"display_name", name}};
  };
  auto cycle = [&](int n, const nlohmann::json& m) {
    auto e =
        Own(Event("cycle_started", Json({{"cycle_id", "c" + std::to_string(n)}, {"model", m}})));
    e.turn_id = standard::TurnID("turn-1");
    e.cycle_id = standard::CycleID("c" + std::to_string(n));
    return e;
  };
  struct Step {
    standard::EventEnvelope event;
    std::string want;  // display name of the state's model afterwards
  };
  std::vector<Step> steps;
  steps.push_back({cycle(1, model("a", "A")), "A"});
  steps.push_back({cycle(2, model("a", "A")), "A"});
  steps.push_back({Own(Event("model_switched", Json(model("b", "B")))), "B"});
  steps.push_back({cycle(3, model("a", "A")), "A"});
  steps.push_back({cycle(4, model("a", "A2")), "A2"});
  steps.push_back({cycle(5, model("", "nameless")), "A2"});
  steps.push_back({cycle(6, model("", "nameless")), "A2"});
  steps.push_back({cycle(7, model("a", "A")), "A"});
  for (size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(h_->AppendEvent(ctx_, steps[i].event)) << i;
    ASSERT_TRUE(h_->State().model) << i;
    EXPECT_EQ(h_->State().model->display_name, steps[i].want) << i;
  }
  EXPECT_EQ(h_->State().cycle_id.String(), "c7");
  ASSERT_TRUE(store_.manager->ReopenWriter(h_->ID()));
  auto reopened = store_.manager->OpenSession(h_->ID());
  ASSERT_TRUE(reopened) << reopened.error().Message();
  ASSERT_TRUE((*reopened)->State().model);
  EXPECT_EQ((*reopened)->State().model->display_name, "A");
}

// The handle hands the store the nodes it decoded: the rows must be those the store derives
// from the log by itself.
TEST_F(HandleTest, NodeRowsOfAppendsMatchTheLog) {
  auto root = TextNode("n1", "", "user", "user", "hello", "turn-1");
  auto child = TextNode("n2", "n1", "assistant", "assistant", "hi", "turn-1");
  child.cycle_id = standard::CycleID("cyc-1");
  auto other = TextNode("n3", "n2", "tool_result", "tool", "", "turn-2");
  ASSERT_TRUE(h_->AppendEvent(ctx_, Own(NodeEvent(root))));
  std::vector<standard::EventEnvelope> batch = {Own(NodeEvent(child)), Own(NodeEvent(other))};
  ASSERT_TRUE(h_->AppendCommittedEvents(ctx_, batch));
  auto rows = [&] {
    auto all = store_.db->DB().QueryAll(
        ctx_,
        "SELECT n.id, n.parent_id, n.turn_id, n.cycle_id, n.type, n.message_role, n.created_at, "
        "e.node_id FROM nodes n JOIN events e ON e.session_id = n.session_id AND e.node_id = n.id "
        "WHERE n.session_id = ? ORDER BY e.seq",
        {h_->ID()});
    EXPECT_TRUE(all);
    std::vector<std::vector<std::string>> out;
    for (const auto& row : all ? *all : std::vector<database::Row>{}) {
      out.emplace_back();
      for (size_t i = 0; i < row.Size(); ++i) out.back().push_back(row.Text(i));
    }
    return out;
  };
  auto appended = rows();
  ASSERT_EQ(appended.size(), 3u);
  EXPECT_EQ(appended[1], (std::vector<std::string>{"n2", "n1", "turn-1", "cyc-1", "assistant",
                                                   "assistant", appended[1][6], "n2"}));
  ASSERT_TRUE(store_.events->RebuildProjection(ctx_, h_->ID(), {}));
  EXPECT_EQ(rows(), appended);
}

TEST_F(HandleTest, AtomicBatches) {
  SessionHandle fresh(standard::SessionID("ses_batch"), store_.events, NewConversationTree(),
                      NewEventBus(), ArtifactStore(), false, base::Now());
  auto append = [&](std::vector<standard::EventEnvelope> events) {
    return fresh.WithWriteLock([&](const SessionHandle::WriteLock& held) {
      return fresh.appendEvents(held, ctx_, std::move(events));
    });
  };
  EXPECT_TRUE(append({}));
  auto created = Event("session_created", Json({{"id", "ses_batch"}}));
  created.session_id = fresh.ID();
  auto transient = Event("model_text_delta", {}, "transient");
  transient.session_id = fresh.ID();
  auto mixed = append({created, transient});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Message(),
            "transient event " + transient.id.String() + " cannot join an atomic command batch");
  EXPECT_FALSE(*store_.events->SessionExists(ctx_, fresh.ID()));
  EXPECT_EQ(fresh.SeqCounter(), 0u);
}

// A step's events in one commit: all are stored, folded and published in order, or none is.
TEST_F(HandleTest, BatchAppendIsAllOrNone) {
  auto [sub_ctx, cancel] = base::WithCancel(ctx_);
  auto queue = h_->EventBus()->Subscribe(sub_ctx, 2);
  auto started = Own(Event("checkpoint_saved"));
  auto root = Own(NodeEvent(TextNode("n1", "", "user_message", "user", "hi")));
  // Its parent is the batch's own first node.
  auto reply = Own(NodeEvent(TextNode("n2", "n1", "assistant_message", "assistant", "hello")));
  auto done = h_->AppendCommittedEvents(ctx_, {started, root, reply});
  ASSERT_TRUE(done) << done.error().Message();
  ASSERT_EQ(done->size(), 3u);
  EXPECT_EQ((*done)[0].seq, 3u);
  EXPECT_EQ((*done)[2].seq, 5u);
  EXPECT_EQ(h_->ActiveBranch().head.String(), "n2");
  // The bus keeps the newest pending event.
  auto published = queue->TryReceive();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->seq, 5u);

  foundation::invariant::Registry registry;
  ASSERT_TRUE(registry.Register(
      "test", "no_plan_mode",
      [](const base::Context&, const standard::EventEnvelope& e) -> base::Result<void> {
        if (e.type.String() == "plan_mode_changed") return base::Error::New("refused");
        return base::Ok();
      }));
  store_.manager->SetInvariants(&registry);
  struct Case {
    std::string name;
    std::vector<standard::EventEnvelope> batch;
  };
  const std::vector<Case> refused = {
      {"orphan after a good node",
       {Own(NodeEvent(TextNode("n3", "n2", "user_message", "user", "x"))),
        Own(NodeEvent(TextNode("n4", "ghost", "user_message", "user", "y")))}},
      {"node repeated in the batch",
       {Own(NodeEvent(TextNode("n3", "n2", "user_message", "user", "x"))),
        Own(NodeEvent(TextNode("n3", "n2", "user_message", "user", "x")))}},
      {"catalogue refuses the last", {Own(Event("checkpoint_saved")), Own(Event("turn_exploded"))}},
      {"store refuses the last",
       {Own(NodeEvent(TextNode("n3", "n2", "user_message", "user", "x"))),
        Own(Event("plan_mode_changed"))}},
      {"transient member", {Own(Event("checkpoint_saved")), Own(Event("x", {}, "transient"))}},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(h_->AppendCommittedEvents(ctx_, c.batch)) << c.name;
    EXPECT_EQ(h_->SeqCounter(), 5u) << c.name;
    EXPECT_EQ(Log().size(), 5u) << c.name;
    EXPECT_EQ(h_->State().nodes.size(), 2u) << c.name;
    EXPECT_EQ(h_->ActiveBranch().head.String(), "n2") << c.name;
    EXPECT_FALSE(queue->TryReceive()) << c.name;
  }
  store_.manager->SetInvariants(nullptr);

  ASSERT_TRUE(h_->Close());
  EXPECT_FALSE(h_->AppendCommittedEvents(ctx_, {Own(Event("checkpoint_saved"))}));
  ASSERT_TRUE(store_.manager->ReopenWriter(h_->ID()));
  auto reopened = store_.manager->OpenSession(h_->ID());
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_EQ((*reopened)->SeqCounter(), 5u);
  EXPECT_EQ((*reopened)->State().nodes.size(), 2u);
}

TEST_F(HandleTest, CheckpointsRoundTrip) {
  auto none = h_->LoadTurnCheckpoint(ctx_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->exists);
  standard::TurnCheckpoint cp;
  cp.turn_id = standard::TurnID("turn-3");
  cp.status = standard::kTurnPaused;
  cp.last_event_seq = 2;
  ASSERT_TRUE(h_->SaveTurnCheckpoint(ctx_, cp));
  auto loaded = h_->LoadTurnCheckpoint(ctx_);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->exists);
  EXPECT_EQ(loaded->checkpoint.turn_id.String(), "turn-3");
}

}  // namespace
}  // namespace oru::store::session

namespace oru::store::session {
namespace {

TEST_F(HandleTest, ConcurrentWritersAndReadersSeeOneOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  auto [sub_ctx, cancel] = base::WithCancel(ctx_);
  auto queue = h_->EventBus()->Subscribe(sub_ctx, 1);
  std::atomic<bool> done{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        json node = {{"id", fmt::format("n{}-{}", t, i)},
                     {"type", "user_message"},
                     {"parent", i == 0 ? "" : fmt::format("n{}-{}", t, i - 1)}};
        EXPECT_TRUE(h_->AppendEvent(ctx_, Own(Event("node_created", Json(node)))));
      }
    });
  }
  std::jthread reader([&] {
    uint64_t last_seen = 0;
    while (!done.load()) {
      auto p = h_->RuntimeProjection();
      EXPECT_GE(p.last_durable_seq, last_seen) << "the state never goes back";
      last_seen = p.last_durable_seq;
      (void)h_->TreeView();
      (void)h_->Tree()->VisiblePath(h_->ActiveBranch().head);
      if (auto e = queue->TryReceive()) {
        EXPECT_LE(e->seq, h_->RuntimeProjection().last_durable_seq)
            << "a subscriber never sees an event before the state has it";
      }
    }
  });
  threads.clear();
  done = true;
  reader.join();
  cancel();

  auto log = Log();
  ASSERT_EQ(log.size(), 2u + kThreads * kEach);
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].seq, i + 1);
  ASSERT_TRUE(store_.manager->ReopenWriter(h_->ID()));
  auto replayed = *store_.manager->OpenSession(h_->ID());
  EXPECT_EQ(replayed->State(), h_->State());
}

}  // namespace
}  // namespace oru::store::session

namespace oru::store::session {
namespace {

TEST_F(HandleTest, TreeOutlivesItsHandle) {
  auto n1 = TextNode("n1", "", "user_message", "user", "kept");
  ASSERT_TRUE(h_->AppendEvent(ctx_, Own(NodeEvent(n1))));
  auto tree = h_->Tree();
  standard::SessionID id = h_->ID();
  h_.reset();
  ASSERT_TRUE(store_.manager->ForgetSession(id));
  auto path = tree->VisiblePath(standard::NodeID("n1"));
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path[0].message->content[0].text->text, "kept");
}

}  // namespace
}  // namespace oru::store::session
