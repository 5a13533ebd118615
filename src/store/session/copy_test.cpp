/*
 * Exercises copying one session's history into another: clones, aligned forks and imports of
 * exported events. Most cases append events to a source session, ask the manager for a copy, then
 * read that copy back through a second manager that rebuilds it by replay. Turn events matter to
 * the outcome, because a turn that was started and not completed changes which nodes are copied.
 * The last tests call the prefix selection directly on node lists, without a store.
 */
#include <gtest/gtest.h>

#include "foundation/invariant/registry.h"

#include "store/session/manager.h"
#include "store/session/test_util.h"

namespace oru::store::session {
namespace {

namespace standard = foundation::standard;
using nlohmann::json;
using testing::Event;
using testing::Json;
using testing::NodeEvent;
using testing::TextNode;

constexpr std::string_view kPlaceholder = "Fork started - processing in background";

// Each call id yields a tool named "tool_" plus the id, with empty JSON arguments and its position
// as index: {"c4", "c5"} gives tool_c4 at 0 and tool_c5 at 1. The fork test later expects its
// placeholder answers to repeat these names and indexes.
standard::Node Assistant(std::string_view id, std::string_view parent, std::string_view turn,
                         std::vector<std::string> calls) {
  auto n = TextNode(id, parent, "assistant_message", "assistant", "", turn);
  int index = 0;
  for (const auto& call : calls) {
    n.message->content.push_back(standard::NewToolCallContent(
        call, "tool_" + call, base::RawJson::Unchecked("{}"), index++));
  }
  return n;
}

// Takes the ids to answer instead of deriving them from the parent, so a test can leave a call
// unanswered or answer one made by an older message.
standard::Node Results(std::string_view id, std::string_view parent, std::string_view turn,
                       std::vector<std::string> answered) {
  auto n = TextNode(id, parent, "tool_result", "tool", "", turn);
  for (const auto& call : answered) {
    n.message->content.push_back(standard::NewToolResultContent(
        call, "tool_" + call, {standard::NewTextContent("ok")}, false, std::nullopt, 0));
  }
  return n;
}

std::vector<std::string> Ids(const std::vector<standard::Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id.String());
  return out;
}

// Members are destroyed in reverse order, so the source handle goes first, then this reference to
// the manager, then the store.
class CopyTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base setup has to run first, since root_ is used for the store path right after it.
    TempDirTest::SetUp();
    store_ = testing::OpenStore(root_ + "/data");
    // A fatal failure here keeps the test body from running, so tests can use m_ and src_ without
    // checking them.
    ASSERT_TRUE(store_.manager);
    m_ = store_.manager;
    // The blanks around the title are deliberate: the clone test expects them to be gone from the
    // title derived for the copy.
    src_ = *m_->CreateSession(ctx_, "  Notes  ");
  }

  // Stamps the source session's id on the event, so callers can build events without one.
  // ASSERT_TRUE returns from this helper only; the test body carries on after a failed append,
  // with the failure recorded.
  void Append(standard::EventEnvelope e) {
    e.session_id = src_->ID();
    auto r = src_->AppendEvent(ctx_, std::move(e));
    ASSERT_TRUE(r) << r.error().Message();
  }
  void Add(const standard::Node& node) { Append(NodeEvent(node)); }
  // Opens a turn that counts as running until EndTurn. Tests leave it open on purpose when they
  // need a copy made in the middle of a turn.
  void StartTurn(std::string_view turn) {
    auto e = Event("turn_started");
    e.turn_id = standard::TurnID(turn);
    Append(e);
  }
  void EndTurn() { Append(Event("turn_completed")); }

  // The copy as a reader sees it after a fresh replay.
  std::vector<standard::Node> CopiedPath(const HandlePtr& copy) {
    // This second manager shares just the event store and data directory with m_, so the path has
    // to come from stored events and not from what the first manager holds in memory. The path
    // ends at the head of "main", which means a copy with a wrong head fails here too.
    auto other = *Manager::New(store_.events, root_ + "/data", {});
    auto h = other->OpenSessionRead(copy->ID());
    EXPECT_TRUE(h) << h.error().Message();
    auto state = (*h)->State();
    return (*h)->Tree()->VisiblePath(state.branches.at(standard::BranchID("main")).head);
  }

  base::Context ctx_ = base::Context::Background();
  testing::Store store_;
  std::shared_ptr<Manager> m_;
  HandlePtr src_;
};

TEST_F(CopyTest, CloneTitlesAndTargets) {
  StartTurn("turn-1");
  Add(TextNode("u1", "", "user_message", "user", "hello", "turn-1"));
  Add(TextNode("a1", "u1", "assistant_message", "assistant", "hi", "turn-1"));
  EndTurn();
  StartTurn("turn-2");
  Add(TextNode("u2", "a1", "user_message", "user", "more", "turn-2"));

  // A title made only of blanks counts as none, so the copy's title is derived from the source: "
  // Notes  " becomes "Notes (copy)". The origin node is the last node copied, a1, not the source's
  // head u2.
  auto clone = m_->CloneSession(ctx_, src_->ID(), standard::NodeID(), " \t");
  ASSERT_TRUE(clone) << clone.error().Message();
  EXPECT_EQ((*clone)->Session().title, "Notes (copy)");
  EXPECT_EQ(Ids(CopiedPath(*clone)), (std::vector<std::string>{"u1", "a1"}))
      << "without a target the running turn is left out";
  auto origin = (*clone)->Session().origin;
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->session_id, src_->ID());
  EXPECT_EQ(origin->node_id.String(), "a1");

  // An explicit target overrides the rule about running turns: u2 belongs to the open turn-2 and
  // is still copied. A title that is not blank is kept exactly, surrounding spaces included.
  auto targeted = m_->CloneSession(ctx_, src_->ID(), standard::NodeID("u2"), " Mine ");
  ASSERT_TRUE(targeted);
  EXPECT_EQ((*targeted)->Session().title, " Mine ");
  EXPECT_EQ(Ids(CopiedPath(*targeted)), (std::vector<std::string>{"u1", "a1", "u2"}));

  auto missing = m_->CloneSession(ctx_, src_->ID(), standard::NodeID("ghost"), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "target node ghost is not in session " + src_->ID().String());
  // Two events from creating the session, three from turn-1's start and nodes u1 and a1 with its
  // start counted, one for its end, then the start of turn-2 and u2 make 8. An event written to
  // the source by any of the three clone calls would raise the number.
  EXPECT_EQ(src_->SeqCounter(), 8u) << "the source is not changed";
}

// A clone carries each node of the path whole (calls, results, usage), in order, and reads
// back after a replay as it was built.
TEST_F(CopyTest, CloneCopiesEveryNodeOfThePathWholeAndInOrder) {
  StartTurn("turn-1");
  Add(TextNode("u1", "", "user_message", "user", "hello", "turn-1"));
  auto a1 = Assistant("a1", "u1", "turn-1", {"c1", "c2"});
  a1.usage = standard::Usage{.input_tokens = 12, .output_tokens = 3};
  // Reasoning goes in front of the two tool calls, so a copy that reorders or drops content parts
  // no longer equals its source.
  a1.message->content.insert(
      a1.message->content.begin(),
      standard::NewReasoningContent("why", base::RawJson::Unchecked(R"({"s":1})")));
  Add(a1);
  Add(Results("r1", "a1", "turn-1", {"c1", "c2"}));
  Add(TextNode("x1", "r1", "assistant_message", "assistant", "rewound away", "turn-1"));
  // Moves the head back to r1, so x1 stays in the source's log but off the visible path, and a2
  // becomes a second child of r1.
  ASSERT_TRUE(src_->Rewind(ctx_, standard::NodeID("r1")));
  Add(TextNode("a2", "r1", "assistant_message", "assistant", std::string(20000, 'o'), "turn-1"));
  EndTurn();
  Append(Event("model_switched", Json({{"ref", {{"provider_id", "p"}, {"model_id", "m"}}}})));

  auto clone = m_->CloneSession(ctx_, src_->ID(), standard::NodeID(), "");
  ASSERT_TRUE(clone) << clone.error().Message();
  std::vector<standard::Node> source = src_->Tree()->VisiblePath(standard::NodeID("a2"));
  ASSERT_EQ(Ids(source), (std::vector<std::string>{"u1", "a1", "r1", "a2"}));
  // The same path is compared twice: here on the handle the clone returned, then on a replayed
  // copy. A difference between the state built while copying and the stored events would fail one
  // of the two.
  std::vector<standard::Node> live = (*clone)->Tree()->VisiblePath(standard::NodeID("a2"));
  EXPECT_EQ(live, source);
  EXPECT_EQ(CopiedPath(*clone), source);
  EXPECT_EQ((*clone)->State().nodes.size(), 4u) << "the rewound node is not copied";

  std::vector<std::string> types;
  ASSERT_TRUE(store_.events->VisitEventsAfter(ctx_, (*clone)->ID(), 0, [&](const auto& e) {
    types.push_back(e.type.String());
    // The type is pushed before this check, so the size equals the event's position counted from
    // 1. The copy therefore has its own sequence 1 to 8 without gaps and does not reuse the
    // source's numbers.
    EXPECT_EQ(e.seq, types.size());
    return base::Ok();
  }));
  EXPECT_EQ(types, (std::vector<std::string>{"session_created", "branch_created", "session_copied",
                                             "node_created", "node_created", "node_created",
                                             "node_created", "model_switched"}));
  // The node events carry their source's payloads byte for byte, and the copy is searchable.
  auto node_payloads = [&](const standard::SessionID& id) {
    std::map<std::string, std::string> out;
    // EXPECT is used because ASSERT macros return without a value, which a lambda returning a map
    // does not allow.
    EXPECT_TRUE(store_.events->VisitEventsAfter(ctx_, id, 0, [&](const auto& e) {
      if (e.type.String() == "node_created") {
        out[Reducer::DecodeNode(e.payload)->id.String()] = std::string(e.payload.Bytes());
      }
      return base::Ok();
    }));
    return out;
  };
  auto copied = node_payloads((*clone)->ID());
  auto original = node_payloads(src_->ID());
  // The source log still holds the rewound node's event, which the copy must lack, so it is
  // removed before the maps are compared.
  original.erase("x1");
  EXPECT_EQ(copied, original);
  auto hits = store_.repo->SearchSession(ctx_, "hello", (*clone)->ID(), 10);
  ASSERT_TRUE(hits) << hits.error().Message();
  EXPECT_EQ(hits->size(), 1u);
}

// The copy's events are written as they are made, still in one transaction: a refusal half way
// leaves no session and no event behind.
TEST_F(CopyTest, CloneRefusedHalfWayStoresNothing) {
  StartTurn("turn-1");
  Add(TextNode("u1", "", "user_message", "user", "hello", "turn-1"));
  Add(TextNode("a1", "u1", "assistant_message", "assistant", "hi", "turn-1"));
  Add(TextNode("u2", "a1", "user_message", "user", "more", "turn-1"));
  EndTurn();
  foundation::invariant::Registry registry;
  ASSERT_TRUE(registry.Register(
      "test", "no_second_reply",
      [&](const base::Context&, const standard::EventEnvelope& e) -> base::Result<void> {
        // Matches only the copy's event for u2, so u1 and a1 have already been accepted when the
        // refusal comes. The opening quote before id keeps keys that merely end in "id" from
        // matching.
        if (e.session_id != src_->ID() && e.type.String() == "node_created" &&
            e.payload.Bytes().find("\"id\":\"u2\"") != std::string::npos) {
          return base::Error::New("refused");
        }
        return base::Ok();
      }));
  m_->SetInvariants(&registry);
  const size_t before = store_.events->ListSessions(ctx_)->size();
  auto clone = m_->CloneSession(ctx_, src_->ID(), standard::NodeID(), "copy");
  // The registry is a local that the manager holds by pointer, so it is detached before the first
  // ASSERT that could leave the test early. The second clone also needs the check gone to succeed.
  m_->SetInvariants(nullptr);
  ASSERT_FALSE(clone);
  EXPECT_NE(clone.error().Message().find("refused"), std::string::npos) << clone.error().Message();
  EXPECT_EQ(store_.events->ListSessions(ctx_)->size(), before);
  auto again = m_->CloneSession(ctx_, src_->ID(), standard::NodeID(), "copy");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Ids(CopiedPath(*again)), (std::vector<std::string>{"u1", "a1", "u2"}));
}

TEST_F(CopyTest, CloneOfARunningFirstTurnHasNoNodes) {
  ASSERT_TRUE(src_->Rename(ctx_, "x"));
  StartTurn("turn-1");
  Add(TextNode("u1", "", "user_message", "user", "hello", "turn-1"));
  // With no title on either side there is nothing to add "(copy)" to, so a fixed title is used.
  auto untitled = *m_->CreateSession(ctx_, "");
  auto empty_clone = m_->CloneSession(ctx_, untitled->ID(), standard::NodeID(), "");
  ASSERT_TRUE(empty_clone);
  EXPECT_EQ((*empty_clone)->Session().title, "Cloned session");

  auto clone = m_->CloneSession(ctx_, src_->ID(), standard::NodeID(), "");
  ASSERT_TRUE(clone);
  EXPECT_TRUE((*clone)->State().nodes.empty());
  auto log = (*clone)->EventsAfter(0);
  // The three events are the session's creation, its branch and session_copied. The origin node id
  // is empty because no node was copied, yet the clone itself succeeds.
  ASSERT_EQ(log->size(), 3u);
  // Both sides are dumped from parsed JSON, whose object keys are sorted, so the stored key order
  // does not affect the comparison.
  EXPECT_EQ((*log)[2].payload.Parse()->dump(),
            json({{"origin_node_id", ""}, {"origin_session_id", src_->ID().String()}}).dump());
}

TEST_F(CopyTest, AlignedForkAnswersCallsInFlight) {
  StartTurn("turn-1");
  Add(TextNode("u1", "", "user_message", "user", "start", "turn-1"));
  Add(Assistant("a1", "u1", "turn-1", {"c1"}));
  Add(Results("r1", "a1", "turn-1", {"c1"}));
  EndTurn();
  StartTurn("turn-2");
  Add(TextNode("u2", "r1", "user_message", "user", "next", "turn-2"));
  Add(Assistant("a2", "u2", "turn-2", {"c2", "c3"}));  // c3 never answered
  Add(Results("r2", "a2", "turn-2", {"c2", "c1"}));    // c1 answers an older message
  Add(Assistant("a3", "r2", "turn-2", {"c4", "c5"}));  // in flight at the fork
  auto model = Event("model_switched", Json({{"ref", {{"provider_id", "p"}, {"model_id", "m"}}}}));
  Append(model);
  // Reaches through a1, which the fork keeps, so this compaction is carried over. The next one
  // names a node that is not in the session and is left out.
  Append(Event("compaction_created", Json({{"id", "cmp_1"},
                                           {"session_id", src_->ID().String()},
                                           {"branch_id", "main"},
                                           {"through", "a1"}})));
  Append(Event("compaction_created", Json({{"id", "cmp_2"}, {"through", "nowhere"}})));

  auto fork = m_->ForkAligned(ctx_, src_->ID(), "", standard::SessionID(),
                              ForkSpec{.Placeholder = std::string(kPlaceholder)});
  ASSERT_TRUE(fork) << fork.error().Message();
  EXPECT_EQ((*fork)->Session().title, "Fork");
  auto path = CopiedPath(*fork);
  ASSERT_EQ(path.size(), 6u);
  auto ids = Ids(path);
  // The last id is generated for the placeholder and cannot be predicted, so it is removed here
  // and checked by its prefix below.
  ids.pop_back();
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "a1", "r1", "u2", "a3"}))
      << "a2 is dropped for its unanswered call c3, and r2 with it: its answer to c2 would "
         "have no call, and its answer to the older call c1 repeats r1";
  EXPECT_TRUE(path[0].parent.Empty());
  // Dropping a2 and r2 leaves a gap that must be closed: a3 had r2 as its parent and now hangs
  // from u2.
  for (size_t i = 1; i < path.size(); ++i) EXPECT_EQ(path[i].parent, path[i - 1].id);
  const standard::Node& placeholder = path.back();
  EXPECT_TRUE(placeholder.id.String().starts_with("node_"));
  EXPECT_EQ(placeholder.type, standard::kNodeToolResult);
  EXPECT_TRUE(placeholder.message->id.String().starts_with("msg_"));
  // One answer for each of a3's open calls, c4 and c5, in call order. Every call in the copy thus
  // has a result although the source is still waiting for them.
  ASSERT_EQ(placeholder.message->content.size(), 2u);
  const auto& first = *placeholder.message->content[0].tool_result;
  EXPECT_EQ(first.tool_call_id, "c4");
  EXPECT_EQ(first.name, "tool_c4");
  EXPECT_EQ(first.content[0].text->text, kPlaceholder);
  EXPECT_EQ(placeholder.message->content[1].tool_result->call_index, 1);

  auto state = (*fork)->State();
  ASSERT_EQ(state.compactions.size(), 1u);
  EXPECT_EQ(state.compactions[0].id.String(), "cmp_1");
  // The source event carried the old session id and "main". Both are blanked in the copy, so it
  // does not point back at the source.
  EXPECT_TRUE(state.compactions[0].session_id.Empty());
  EXPECT_TRUE(state.compactions[0].branch_id.Empty());
  ASSERT_TRUE(state.model);
  // The origin is the last node that exists in the source, a3, and not the placeholder, which
  // exists only in the fork.
  EXPECT_EQ((*fork)->Session().origin->node_id.String(), "a3");

  // A legacy fork stops before the running turn and adds no placeholder.
  auto legacy =
      m_->ForkAligned(ctx_, src_->ID(), "L", standard::SessionID(), ForkSpec{.Legacy = true});
  ASSERT_TRUE(legacy);
  EXPECT_EQ(Ids(CopiedPath(*legacy)), (std::vector<std::string>{"u1", "a1", "r1"}));
}

TEST_F(CopyTest, ForkRefusals) {
  auto empty = m_->ForkAligned(ctx_, src_->ID(), "", standard::SessionID(), ForkSpec{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(),
            "session " + src_->ID().String() + " has no branch head to fork");

  StartTurn("turn-1");
  Add(TextNode("u1", "", "user_message", "user", "start", "turn-1"));
  // Here a head exists, but the only node belongs to the running turn, which a legacy fork leaves
  // out. That empty result gets a different message from a session without a head.
  auto nothing =
      m_->ForkAligned(ctx_, src_->ID(), "", standard::SessionID(), ForkSpec{.Legacy = true});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Message(),
            "session " + src_->ID().String() + " has no history to fork yet");
  auto ghost = m_->ForkAligned(ctx_, src_->ID(), "", standard::SessionID(),
                               ForkSpec{.Target = standard::NodeID("ghost")});
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().Message(), "target node ghost is not in session " + src_->ID().String());
}

// Forks of the last turns only: the first kept node's parent stays behind, so it becomes the root,
// whether or not a tool call is in flight.
TEST_F(CopyTest, ForkOfALaterWindowIsReRooted) {
  StartTurn("turn-1");
  Add(TextNode("u1", "", "user_message", "user", "start", "turn-1"));
  Add(TextNode("a1", "u1", "assistant_message", "assistant", "ok", "turn-1"));
  EndTurn();
  StartTurn("turn-2");
  Add(TextNode("u2", "a1", "user_message", "user", "more", "turn-2"));
  Add(TextNode("a2", "u2", "assistant_message", "assistant", "done", "turn-2"));
  EndTurn();
  for (bool legacy : {false, true}) {
    // For a fork the target is the first node kept, whereas for a clone it is the last: u2 gives
    // {u2, a2} here, while cloning up to u2 would give {u1, a1, u2}.
    auto fork = m_->ForkAligned(ctx_, src_->ID(), "", standard::SessionID(),
                                ForkSpec{.Target = standard::NodeID("u2"), .Legacy = legacy});
    ASSERT_TRUE(fork) << legacy << ": " << fork.error().Message();
    auto path = CopiedPath(*fork);
    EXPECT_EQ(Ids(path), (std::vector<std::string>{"u2", "a2"})) << legacy;
    EXPECT_TRUE(path[0].parent.Empty()) << legacy;
    EXPECT_EQ(path[1].parent.String(), "u2") << legacy;
  }
}

TEST_F(CopyTest, ImportEvents) {
  // Exported events of a session whose active branch lost its head: all nodes are copied by
  // creation time, each after its parent even when the clock says otherwise.
  auto base_time = base::Now();
  auto at = [&](int s) { return base_time + std::chrono::seconds(s); };
  auto n1 = TextNode("n1", "", "user_message", "user", "one");
  n1.created_at = at(5);
  auto n2 = TextNode("n2", "n1", "assistant_message", "assistant", "two");
  // Sorted by time the nodes are n2 (1 s), n3 (3 s), n1 (5 s). Reaching n2 pulls its parent n1 in
  // ahead of it, and n3 follows, giving n1, n2, n3. Postponing n2 until its parent's own time
  // would give n3, n1, n2 instead.
  n2.created_at = at(1);
  auto n3 = TextNode("n3", "", "user_message", "user", "three");
  n3.created_at = at(3);
  std::vector<standard::EventEnvelope> events = {
      Event("session_created", Json({{"id", "ses_old"}, {"title", "Old"}})),
      Event("branch_created", Json({{"id", "main"}, {"name", "main"}})),
      NodeEvent(n1),
      NodeEvent(n2),
      NodeEvent(n3),
      Event("branch_head_moved", Json({{"branch_id", "main"}, {"new_head", ""}})),
  };
  // With an empty title argument the name comes from the imported session_created event; the
  // import without events below has none and gets the fixed title.
  auto imported = m_->ImportEvents(ctx_, "", events);
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ((*imported)->Session().title, "Old");
  auto log = *(*imported)->EventsAfter(0);
  std::vector<std::string> order;
  for (const auto& e : log) {
    if (e.type.String() == "node_created") order.push_back(e.payload.Parse()->at("id"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"n1", "n2", "n3"}))
      << "n2 is the earliest, but its parent n1 must come first";
  EXPECT_EQ(log[2].type.String(), "session_copied");
  EXPECT_EQ(log[2].payload.Parse()->at("origin_session_id"), "ses_old");

  auto bare = m_->ImportEvents(ctx_, "", {});
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->Session().title, "Imported session");
  EXPECT_EQ((*bare)->EventsAfter(0)->size(), 3u) << "session_copied is written even empty";

  // The two failures come from different steps: a well-formed node with an unknown parent fails
  // when the tree is rebuilt, while malformed JSON fails earlier, as its event is reduced.
  auto orphan =
      m_->ImportEvents(ctx_, "T", {NodeEvent(TextNode("x", "ghost", "user_message", "user", "x"))});
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().Message().starts_with("rebuild imported tree: "));
  auto broken =
      m_->ImportEvents(ctx_, "T", {Event("node_created", base::RawJson::Unchecked("{x"))});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("reduce imported event "));
}

TEST(ForkPrefixTest, PrefixesWithoutACutPoint) {
  std::vector<standard::Node> nodes = {
      TextNode("u1", "", "user_message", "user", "a", "t1"),
      TextNode("a1", "u1", "assistant_message", "assistant", "b", "t1"),
      TextNode("u2", "a1", "user_message", "user", "c", "t2")};
  // An empty turn id means no turn is running, so the whole list is kept. Naming t2 as running
  // drops u2, because that turn has no open tool call to cut at.
  auto [all, last] = alignedForkPrefix(nodes, standard::TurnID());
  EXPECT_EQ(Ids(all), (std::vector<std::string>{"u1", "a1", "u2"}));
  EXPECT_EQ(last.String(), "u2");
  auto [done, done_last] = alignedForkPrefix(nodes, standard::TurnID("t2"));
  EXPECT_EQ(Ids(done), (std::vector<std::string>{"u1", "a1"}));
  EXPECT_EQ(done_last.String(), "a1");
  EXPECT_EQ(done[1].parent.String(), "u1") << "nodes are copied as they are";
  // a1 makes no tool calls, so there is nothing to answer and no placeholder is produced.
  EXPECT_FALSE(placeholderNode("x", nodes[1]));
}

TEST(ForkPrefixTest, AnswersOfADroppedCallerGoWithIt) {
  // a1 calls two tools but only c1 is answered before the cut at a2: a1 is dropped, and so
  // must be c1's answer, or the copy would hold a result without its call.
  auto a1 = TextNode("a1", "u1", "assistant_message", "assistant", "", "t1");
  a1.message->content = {standard::NewToolCallContent("c1", "ls", base::RawJson(), 0),
                         standard::NewToolCallContent("c2", "ls", base::RawJson(), 1)};
  auto r1 = TextNode("r1", "a1", "tool_result", "tool", "", "t1");
  r1.message->content = {standard::NewToolResultContent(
      "c1", "ls", {standard::NewTextContent("ok")}, false, std::nullopt, 0)};
  auto a2 = TextNode("a2", "r1", "assistant_message", "assistant", "", "t1");
  a2.message->content = {standard::NewToolCallContent("c3", "ls", base::RawJson(), 0)};
  std::vector<standard::Node> nodes = {TextNode("u1", "", "user_message", "user", "go", "t1"), a1,
                                       r1, a2};
  // Although t1 is the running turn, its nodes are not all left out: a2's open call c3 provides a
  // cut point, and a2 is kept as the last node. With a1 and r1 gone, a2 is attached to u1.
  auto [kept, last] = alignedForkPrefix(nodes, standard::TurnID("t1"));
  EXPECT_EQ(Ids(kept), (std::vector<std::string>{"u1", "a2"}));
  EXPECT_EQ(last.String(), "a2");
  EXPECT_EQ(kept[1].parent.String(), "u1");
}

}  // namespace
}  // namespace oru::store::session
