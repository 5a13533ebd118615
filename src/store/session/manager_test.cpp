#include "store/session/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "foundation/standard/structured_error.h"
#include "store/session/test_util.h"

namespace oru::store::session {
namespace {

namespace standard = foundation::standard;
using nlohmann::json;
using testing::Event;
using testing::Json;

class ManagerTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data_ = root_ + "/data";
    store_ = testing::OpenStore(data_);
    ASSERT_TRUE(store_.manager);
    m_ = store_.manager;
  }

  HandlePtr Create(std::string_view title = "",
                   const standard::SessionID& parent = standard::SessionID()) {
    auto h = m_->CreateSessionWithParent(ctx_, title, parent);
    EXPECT_TRUE(h) << h.error().Message();
    return h ? *h : nullptr;
  }

  // Leaves the session with a running turn, as a crashed process would.
  void StartTurn(const HandlePtr& h) {
    auto e = Event("turn_started", Json({{"original_request", "go"}}));
    e.session_id = h->ID();
    e.turn_id = standard::TurnID("turn-1");
    ASSERT_TRUE(h->AppendEvent(ctx_, e));
  }

  std::vector<standard::EventEnvelope> Log(const standard::SessionID& id) {
    std::vector<standard::EventEnvelope> out;
    EXPECT_TRUE(store_.events->VisitEventsAfter(ctx_, id, 0, [&](const standard::EventEnvelope& e) {
      out.push_back(e);
      return base::Ok();
    }));
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  std::string data_;
  testing::Store store_;
  std::shared_ptr<Manager> m_;
};

TEST_F(ManagerTest, Construction) {
  auto without = Manager::New(nullptr, data_, {});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().Message(), "session manager requires an event store");
  auto home = Manager::New(store_.events, "", {});
  ASSERT_TRUE(home);
  EXPECT_EQ((*home)->DataDir(), env_->OruHome().string());
  EXPECT_EQ(m_->LegacySessionsRoot(), data_ + "/sessions");
  EXPECT_NE(m_->DB(), nullptr);
}

TEST_F(ManagerTest, DelegationDepth) {
  auto top = Create("top");
  auto created = Log(top->ID())[0].payload.Parse();
  EXPECT_FALSE(created->contains("delegation_depth"));
  EXPECT_EQ(top->Session().delegation_depth, 0);
  auto child = Create("c", top->ID());
  auto grandchild = Create("g", child->ID());
  auto great = Create("gg", grandchild->ID());
  EXPECT_EQ(grandchild->Session().delegation_depth, 2);
  EXPECT_EQ(great->Session().delegation_depth, 3);
  EXPECT_EQ(Create("o", standard::SessionID("ses_unknown"))->Session().delegation_depth, 1);
  auto children = m_->ListChildren(ctx_, top->ID());
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ((*children)[0].id, child->ID());
}

TEST_F(ManagerTest, OpeningUnknownSessions) {
  for (bool writer : {true, false}) {
    auto h = writer ? m_->OpenSession(standard::SessionID("ses_nope"))
                    : m_->OpenSessionRead(standard::SessionID("ses_nope"));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Message(), "standard.invalid_contract: session ses_nope not found");
    EXPECT_TRUE(h.error().Is(standard::ErrInvalidContract()));
  }
  EXPECT_EQ(m_->OpenHandleCount(), 0);
}

TEST_F(ManagerTest, HandleCache) {
  auto writer = Create("w");
  auto read = m_->OpenSessionRead(writer->ID());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, writer) << "a reader gets the cached writer";

  // A fresh manager over the same folder: the reader is replaced when a writer is wanted.
  auto other = *Manager::New(store_.events, data_, {});
  auto reader = *other->OpenSessionRead(writer->ID());
  EXPECT_EQ(*other->OpenSessionRead(writer->ID()), reader);
  auto upgraded = other->OpenSession(writer->ID());
  ASSERT_TRUE(upgraded);
  EXPECT_NE(*upgraded, reader);
  EXPECT_EQ(*other->OpenSessionRead(writer->ID()), *upgraded);
  EXPECT_EQ(other->OpenHandleCount(), 1);
  EXPECT_EQ((*upgraded)->State(), writer->State());

  // A closed handle is replaced at the next open.
  ASSERT_TRUE((*upgraded)->Close());
  auto reopened = other->OpenSession(writer->ID());
  ASSERT_TRUE(reopened);
  EXPECT_NE(*reopened, *upgraded);
}

TEST_F(ManagerTest, IdleReadHandlesAreEvictedByTheNextOpen) {
  base::ManualClock clock(base::Now());
  auto other = *Manager::New(store_.events, data_, {});
  other->SetClock(&clock);
  auto a = Create("a");
  auto b = Create("b");
  auto reader = *other->OpenSessionRead(a->ID());
  auto writer = *other->OpenSession(b->ID());
  clock.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(other->OpenHandleCount(), 2) << "no timer: eviction waits for an open";
  auto c = Create("c");
  ASSERT_TRUE(other->OpenSessionRead(c->ID()));
  EXPECT_EQ(other->OpenHandleCount(), 2);
  EXPECT_EQ(*other->OpenSession(b->ID()), writer) << "writers are never evicted";
  EXPECT_NE(*other->OpenSessionRead(a->ID()), reader);

  // Touched within the time-out: kept.
  clock.Advance(std::chrono::minutes(4));
  ASSERT_TRUE(other->OpenSessionRead(c->ID()));
  clock.Advance(std::chrono::minutes(4));
  ASSERT_TRUE(other->OpenSession(b->ID()));
  EXPECT_EQ(other->OpenHandleCount(), 2) << "a's reader (idle 8 minutes) is gone, c's stays";
}

TEST_F(ManagerTest, ReadOfADeletedSessionEmptiesTheCache) {
  auto h = Create("gone");
  auto other = *Manager::New(store_.events, data_, {});
  ASSERT_TRUE(other->OpenSessionRead(h->ID()));
  ASSERT_TRUE(store_.repo->DeleteSession(ctx_, h->ID()));
  auto again = other->OpenSessionRead(h->ID());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("standard.invalid_contract"));
  EXPECT_EQ(other->OpenHandleCount(), 0);
}

TEST_F(ManagerTest, CrashRecoveryPausesADanglingTurnOnce) {
  auto h = Create("crash");
  StartTurn(h);
  standard::SessionID id = h->ID();

  // Readers never repair.
  auto reader_manager = *Manager::New(store_.events, data_, {});
  auto reader = reader_manager->OpenSessionRead(id);
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->RuntimeProjection().turn_status, standard::kTurnRunning);

  // A held lock, even by this process, means the turn is live.
  auto lock = m_->AcquireSessionLock(id);
  ASSERT_TRUE(lock && lock->acquired);
  auto locked_manager = *Manager::New(store_.events, data_, {});
  ASSERT_TRUE(locked_manager->OpenSession(id));
  EXPECT_EQ(Log(id).size(), 3u);
  lock->release();

  auto fresh = *Manager::New(store_.events, data_, {});
  auto opened = fresh->OpenSession(id);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto log = Log(id);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[3].id.String().starts_with("evt-recovered-"));
  EXPECT_EQ(log[3].type.String(), "turn_paused");
  EXPECT_EQ(log[3].turn_id.String(), "turn-1");
  EXPECT_EQ(log[3].payload.Bytes(), R"({"reason":"recovery"})");
  auto projection = (*opened)->RuntimeProjection();
  EXPECT_EQ(projection.turn_status, standard::kTurnPaused);
  EXPECT_EQ(projection.pause_reason, standard::kPauseRecovery);

  ASSERT_TRUE((*Manager::New(store_.events, data_, {}))->OpenSession(id));
  ASSERT_TRUE(fresh->ReopenWriter(id));
  EXPECT_EQ(Log(id).size(), 4u) << "a paused turn is not recovered again";
}

// A refresh keeps the cached writer while storage holds nothing newer, and replays once
// another writer has stored events.
TEST_F(ManagerTest, RefreshReplaysOnlyWhenStorageMovedOn) {
  auto h = Create("refresh");
  StartTurn(h);
  // Held as a turn start holds it, so no writer takes the running turn for a crashed one.
  auto lock = m_->AcquireSessionLock(h->ID());
  ASSERT_TRUE(lock && lock->acquired);
  auto cached = *m_->OpenSession(h->ID());
  ASSERT_TRUE(m_->RefreshWriterContext(ctx_, h->ID()));
  EXPECT_EQ(*m_->OpenSession(h->ID()), cached) << "nothing new: the same handle";

  auto other = *Manager::New(store_.events, data_, {});
  ASSERT_TRUE((*other->OpenSession(h->ID()))->Rename(ctx_, "from elsewhere"));
  ASSERT_TRUE(m_->RefreshWriterContext(ctx_, h->ID()));
  auto fresh = *m_->OpenSession(h->ID());
  EXPECT_NE(fresh, cached);
  EXPECT_EQ(fresh->SeqCounter(), (*other->OpenSession(h->ID()))->SeqCounter());
  EXPECT_EQ(fresh->RuntimeProjection().turn_status, standard::kTurnRunning);
  lock->release();

  // With the writer lock free, a running turn found on refresh is recovered as on open.
  ASSERT_TRUE(m_->RefreshWriterContext(ctx_, h->ID()));
  EXPECT_EQ((*m_->OpenSession(h->ID()))->RuntimeProjection().turn_status, standard::kTurnPaused);
}

// Opening replays the log into the same state, tree and projection that the live appends
// built, whatever parts of the payloads the replay reads or skips.
TEST_F(ManagerTest, ReplayedSessionEqualsTheLiveOne) {
  auto h = Create("live");
  auto append = [&](standard::EventEnvelope e) {
    e.session_id = h->ID();
    auto r = h->AppendEvent(ctx_, std::move(e));
    ASSERT_TRUE(r) << r.error().Message();
  };
  StartTurn(h);
  append(testing::NodeEvent(testing::TextNode("u1", "", "user_message", "user", "go")));
  json model = {{"ref", {{"provider_id", "p"}, {"model_id", "m"}}}};
  auto cycle = Event("cycle_started", Json({{"model", model}}));
  cycle.turn_id = standard::TurnID("turn-1");
  cycle.cycle_id = standard::CycleID("c1");
  append(cycle);
  json reply = {{"id", "m1"},
                {"role", "assistant"},
                {"content", json::array({{{"type", "text"}, {"text", {{"text", "hi"}}}}})},
                {"usage", {{"input_tokens", 40}, {"output_tokens", 2}}}};
  append(Event("assistant_message_committed", Json(reply)));
  auto a1 = testing::TextNode("a1", "u1", "assistant_message", "assistant", "hi");
  a1.message->content.push_back(
      standard::NewToolCallContent("call", "read", base::RawJson::Unchecked(R"({"p":"x"})"), 0));
  a1.usage = standard::Usage{.input_tokens = 40, .output_tokens = 2};
  append(testing::NodeEvent(a1));
  append(Event("tool_execution_started", Json({{"execution_id", "x1"}, {"tool_name", "read"}})));
  append(Event("tool_result_committed",
               Json({{"content", json::array({{{"type", "text"},
                                               {"text", {{"text", std::string(9000, 'o')}}}}})},
                     {"is_error", false},
                     {"metadata", {{"skill_id", "s1"}, {"content_hash", "h"}}}})));
  append(Event("tool_execution_completed", Json({{"execution_id", "x1"}})));
  auto r1 = testing::TextNode("r1", "a1", "tool_result", "tool", "");
  r1.message->content.push_back(standard::NewToolResultContent(
      "call", "read", {standard::NewTextContent(std::string(9000, 'o'))}, false, std::nullopt, 0));
  append(testing::NodeEvent(r1));
  append(Event("todo_updated", Json(json::array({{{"content", "a"}, {"status", "pending"}}}))));
  ASSERT_TRUE(h->CreateBranch(ctx_, "side", standard::NodeID("a1")));
  append(Event("turn_completed"));

  auto other = *Manager::New(store_.events, data_, {});
  auto replayed = other->OpenSessionRead(h->ID());
  ASSERT_TRUE(replayed) << replayed.error().Message();
  standard::SessionState live = h->State();
  EXPECT_EQ((*replayed)->State(), live);
  ASSERT_TRUE(live.usage);
  EXPECT_EQ(live.usage->input_tokens, 40);
  EXPECT_EQ(live.loaded_skills.size(), 1u);
  EXPECT_EQ((*replayed)->TreeView(), h->TreeView());
  EXPECT_EQ((*replayed)->RuntimeProjection(), h->RuntimeProjection());
  EXPECT_EQ((*replayed)->Tree()->VisiblePath(standard::NodeID("r1")),
            h->Tree()->VisiblePath(standard::NodeID("r1")));
}

TEST_F(ManagerTest, ReplayRefusesABrokenLog) {
  auto h = Create("broken");
  // A gap written behind the handle's back.
  auto e = Event("checkpoint_saved", {}, "durable", 4);
  e.session_id = h->ID();
  ASSERT_TRUE(store_.events->AppendEvent(ctx_, e));
  auto other = *Manager::New(store_.events, data_, {});
  for (bool writer : {true, false}) {
    auto opened = writer ? other->OpenSession(h->ID()) : other->OpenSessionRead(h->ID());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(),
              "failed to replay events: replay validation: sequence gap 2 -> 4 on event " +
                  e.id.String() + " (checkpoint_saved)");
  }
  EXPECT_EQ(other->OpenHandleCount(), 0);
}

TEST_F(ManagerTest, ForgetAndCloseAll) {
  auto h = Create("f");
  auto [sub_ctx, cancel] = base::WithCancel(ctx_);
  auto queue = h->EventBus()->Subscribe(sub_ctx, 1);
  ASSERT_TRUE(m_->ForgetSession(h->ID()));
  EXPECT_TRUE(h->Closed());
  EXPECT_EQ(m_->OpenHandleCount(), 0);
  auto reopened = *m_->OpenSession(h->ID());
  EXPECT_NE(reopened->EventBus(), h->EventBus()) << "a forgotten session gets a new bus";
  EXPECT_TRUE(m_->ForgetSession(standard::SessionID("ses_never_opened")));

  // Handles of one session share one bus, so subscribers outlive a replaced handle.
  auto shared_queue = reopened->EventBus()->Subscribe(sub_ctx, 1);
  ASSERT_TRUE(m_->ReopenWriter(h->ID()));
  auto replaced = *m_->OpenSession(h->ID());
  EXPECT_NE(replaced, reopened);
  ASSERT_TRUE(replaced->Rename(ctx_, "renamed"));
  EXPECT_TRUE(shared_queue->TryReceive());
  EXPECT_FALSE(queue->TryReceive());

  ASSERT_TRUE(m_->CloseAll());
  EXPECT_EQ(m_->OpenHandleCount(), 0);
  EXPECT_TRUE(replaced->Closed());
  cancel();
}

TEST_F(ManagerTest, DeleteArtifacts) {
  auto h = Create("art");
  ASSERT_TRUE(h->Artifacts().PutArtifact(ctx_, "x", "text/plain", "data"));
  std::string dir = data_ + "/artifacts/" + h->ID().String();
  ASSERT_TRUE(std::filesystem::exists(dir));
  ASSERT_TRUE(m_->DeleteArtifacts(h->ID()));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(m_->DeleteArtifacts(h->ID())) << "a missing folder is no error";
  EXPECT_TRUE(m_->DeleteArtifacts(standard::SessionID()));

  for (std::string bad : {"..", "a/b", "NUL", "nul.txt", "c:x", "/abs"}) {
    auto result = m_->DeleteArtifacts(standard::SessionID(bad));
    ASSERT_FALSE(result) << bad;
    EXPECT_TRUE(result.error().Message().starts_with("invalid session id ")) << bad;
  }
  auto dot = m_->DeleteArtifacts(standard::SessionID("."));
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error().Message(), "session artifacts path \"" + data_ + "/artifacts\" escapes \"" +
                                       data_ + "/artifacts\"");
  EXPECT_TRUE(std::filesystem::exists(data_ + "/artifacts"));
}

TEST_F(ManagerTest, ReadsPassedToTheStore) {
  auto a = Create("a");
  auto b = Create("b");
  auto none = m_->ListSessionsLimit(ctx_, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(m_->ListSessionsLimit(ctx_, 1)->size(), 1u);
  EXPECT_EQ(m_->ListSessions(ctx_)->size(), 2u);
  EXPECT_EQ(*m_->LastSeq(ctx_, a->ID()), 2u);
  EXPECT_TRUE(*m_->SessionExists(ctx_, b->ID()));
  auto head = m_->LoadSessionHead(ctx_, a->ID());
  ASSERT_TRUE(head && head->found);
  EXPECT_EQ(head->session.title, "a");
  std::vector<std::string> types;
  ASSERT_TRUE(m_->VisitEventsAfterByType(ctx_, a->ID(), 0, {standard::EventType("branch_created")},
                                         [&](const standard::EventEnvelope& e) {
                                           types.push_back(e.type.String());
                                           return base::Ok();
                                         }));
  EXPECT_EQ(types, std::vector<std::string>{"branch_created"});
  EXPECT_TRUE(m_->RebuildProjection(ctx_, a->ID()));
}

TEST_F(ManagerTest, SessionInUseForRetention) {
  auto h = Create("busy");
  database::SessionUseChecker& checker = *m_;
  EXPECT_TRUE(checker.SessionInUse(h->ID().String())) << "open in this process";
  auto other = *Manager::New(store_.events, data_, {});
  EXPECT_TRUE(other->SessionInUse(h->ID().String())) << "open through another manager";
  ASSERT_TRUE(m_->ForgetSession(h->ID()));
  EXPECT_FALSE(other->SessionInUse(h->ID().String())) << "closed";
  auto lock = m_->AcquireSessionLock(h->ID());
  ASSERT_TRUE(lock && lock->acquired);
  EXPECT_TRUE(other->SessionInUse(h->ID().String())) << "its writer lock is held";
  EXPECT_TRUE(other->IsSessionLocked(h->ID()));
  lock->release();
  EXPECT_FALSE(other->SessionInUse(h->ID().String()));
}

}  // namespace
}  // namespace oru::store::session

namespace oru::store::session {
namespace {

// A log that passed every check when it was written but that this build cannot fold: replay
// stops at the event, and nothing is cached.
class ExtraEventsStore : public testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::vector<standard::EventEnvelope> extra;
  std::optional<base::Error> fail_after_stored;

  base::Result<void> VisitEventsAfter(const base::Context& ctx, const standard::SessionID& id,
                                      uint64_t after, const EventVisitor& visit) override {
    uint64_t last = 0;
    ORU_TRY(inner_->VisitEventsAfter(ctx, id, after, [&](const standard::EventEnvelope& e) {
      last = e.seq;
      return visit(e);
    }));
    if (fail_after_stored) return *fail_after_stored;
    for (auto e : extra) {
      e.seq = ++last;
      ORU_TRY(visit(e));
    }
    return base::Ok();
  }
};

TEST_F(ManagerTest, ReplayStopsAtAnEventItCannotFold) {
  auto h = Create("long");
  for (int i = 0; i < 300; ++i) {  // more than one batch of the reading side
    auto e = Event("checkpoint_saved");
    e.session_id = h->ID();
    ASSERT_TRUE(h->AppendEvent(ctx_, e));
  }
  auto store = std::make_shared<ExtraEventsStore>(store_.events);
  auto orphan = testing::NodeEvent(testing::TextNode("n9", "ghost", "user_message", "user", "x"));
  orphan.session_id = h->ID();
  orphan.id = standard::EventID("evt_orphan");
  store->extra = {orphan, Event("turn_started")};
  auto other = *Manager::New(store, data_, {});
  auto opened = other->OpenSession(h->ID());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(),
            "failed to replay events: failed to apply event during replay: update conversation "
            "tree: standard.invalid_contract: parent node not found: ghost");
  EXPECT_EQ(other->OpenHandleCount(), 0);

  store->extra.clear();
  store->fail_after_stored = base::Error::New("database: disk on fire");
  auto failed = other->OpenSessionRead(h->ID());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to replay events: database: disk on fire");
  store->fail_after_stored.reset();
  auto fine = other->OpenSessionRead(h->ID());
  ASSERT_TRUE(fine) << fine.error().Message();
  EXPECT_EQ((*fine)->SeqCounter(), 302u);
}

}  // namespace
}  // namespace oru::store::session

namespace oru::store::session {
namespace {

TEST_F(ManagerTest, RacingReadersShareOneHandle) {
  auto h = Create("race");
  auto other = *Manager::New(store_.events, data_, {});
  std::vector<HandlePtr> got(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = *other->OpenSessionRead(h->ID()); });
    }
  }
  for (const auto& handle : got) EXPECT_EQ(handle, got[0]);
  EXPECT_EQ(other->OpenHandleCount(), 1);
}

}  // namespace
}  // namespace oru::store::session
