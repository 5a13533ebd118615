/*
 * Exercises the session repository against an opened database, by appending hand-made events and
 * then reading back both the repository's answers and the raw table rows. The fixture opens the
 * database and a repository over it for each test, and CreateSession writes the three opening
 * events that most scenarios build on. Tests share a running sequence counter with that helper, so
 * after it returns the next free number is 4. Refusal tests look at the tables as well as the
 * error, because an append must be whole or leave nothing behind. Some tests write rows by SQL, to
 * set up states that the append path would not produce or to tell which of two sources a read
 * used.
 */
#include "store/database/session_repository.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "foundation/standard/structured_error.h"
#include "store/database/test_util.h"

namespace oru::store::database {
namespace {

using testing::Bg;
using testing::Event;
namespace standard = foundation::standard;

// An empty parent leaves the key out, which makes the node a root. Nodes made with the default
// time share one creation instant, so where several exist their order has to come from something
// other than the time.
std::string NodeJSON(const std::string& id, const std::string& parent,
                     const std::string& created = "2024-05-01T10:00:00Z") {
  nlohmann::json j = {
      {"id", id},
      {"turn_id", "turn-1"},
      {"type", "user_message"},
      {"message", {{"id", "m"}, {"role", "user"}, {"content", nlohmann::json::array()}}},
      {"created_at", created}};
  if (!parent.empty()) j["parent"] = parent;
  return j.dump();
}

class SessionRepositoryTest : public testing::TempDirTest {
 protected:
  // An override replaces the base fixture's SetUp rather than adding to it, so the base has to be
  // called by hand, and before the database is opened. The repository keeps only a pointer to the
  // handle it is given here.
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = &OpenDB();
    repo_ = NewSessionRepository(*db_);
  }
  // A session with its opening events: created, branch main, switched to it.
  void CreateSession(const std::string& id, uint64_t* seq) {
    // Elements of a braced list are evaluated left to right, so a counter at 0 gives the numbers
    // 1, 2 and 3. The counter is left at the last number used, ready for the caller's next ++seq.
    std::vector<standard::EventEnvelope> events = {
        Event(id, ++*seq, "session_created",
              R"({"id":")" + id + R"(","title":"T","created_at":"2024-05-01T10:00:00Z"})"),
        Event(id, ++*seq, "branch_created",
              R"({"id":"main","name":"main","created_at":"2024-05-01T10:00:00Z"})"),
        Event(id, ++*seq, "branch_switched", R"({"branch_id":"main"})")};
    auto r = repo_->AppendEvents(Bg(), events);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // A table name cannot be a bound parameter, so it is joined into the text, while the session id
  // is bound. This works for tables with a session_id column; sessions itself is keyed by id and
  // needs its own query.
  int64_t Rows(const std::string& table, const std::string& session) {
    return Count(*db_, "SELECT count(*) FROM " + table + " WHERE session_id = ?", {session});
  }

  Database* db_ = nullptr;
  std::unique_ptr<SessionRepository> repo_;
};

TEST_F(SessionRepositoryTest, AppendsProjectAndRaiseTheLastSequenceNumber) {
  uint64_t seq = 0;
  CreateSession("ses_a", &seq);
  ASSERT_TRUE(repo_->AppendEvent(Bg(), Event("ses_a", ++seq, "node_created", NodeJSON("n1", ""))));
  ASSERT_TRUE(
      repo_->AppendEvent(Bg(), Event("ses_a", ++seq, "node_created", NodeJSON("n2", "n1"))));
  auto last = repo_->LastSeq(Bg(), standard::SessionID("ses_a"));
  ASSERT_TRUE(last);
  // Three opening events and two nodes make 5.
  EXPECT_EQ(*last, 5u);
  EXPECT_EQ(Rows("nodes", "ses_a"), 2);
  // The event row carries the node id taken from the payload, so events can be found by node
  // without decoding them.
  EXPECT_EQ(
      Count(*db_, "SELECT count(*) FROM events WHERE node_id = 'n2' AND session_id = 'ses_a'"), 1);
  // The two are branch_created, which gives the branch as "id", and branch_switched, which gives
  // it as "branch_id". The node events name no branch and stay out of the count.
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM events WHERE branch_id = 'main'"), 2);

  auto head = repo_->LoadSessionHead(Bg(), standard::SessionID("ses_a"));
  ASSERT_TRUE(head);
  ASSERT_TRUE(head->found);
  EXPECT_EQ(head->session.title, "T");
  EXPECT_EQ(head->branch.id.String(), "main");
  EXPECT_EQ(head->branch.head.String(), "n2");  // no stored head: the newest node
  EXPECT_EQ(head->last_seq, 5u);

  // The path is found from the head n2 through its parent n1, but comes back root first.
  auto path = repo_->LoadVisiblePath(Bg(), standard::SessionID("ses_a"), standard::NodeID("n2"));
  ASSERT_TRUE(path);
  ASSERT_EQ(path->size(), 2u);
  EXPECT_EQ((*path)[0].id.String(), "n1");
  EXPECT_EQ((*path)[1].id.String(), "n2");
  EXPECT_EQ((*path)[1].parent.String(), "n1");
  EXPECT_EQ((*path)[1].turn_id.String(), "turn-1");
  // Node rows leave the payload to their events; a row that carries its own (as rows written
  // before did) is read from itself.
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM nodes WHERE payload IS NOT NULL"), 0);
  // The planted payload differs from the stored event only in its creation time, 09:00 against
  // 10:00, so the time read back shows which of the two was used.
  ASSERT_TRUE(db_->Exec(Bg(), "UPDATE nodes SET payload = ? WHERE id = 'n1'",
                        {BlobRef{NodeJSON("n1", "", "2024-05-01T09:00:00Z")}}));
  path = repo_->LoadVisiblePath(Bg(), standard::SessionID("ses_a"), standard::NodeID("n2"));
  ASSERT_TRUE(path);
  ASSERT_EQ(path->size(), 2u);
  EXPECT_EQ(base::FormatRFC3339Nano((*path)[0].created_at), "2024-05-01T09:00:00Z");
  // A head counts as part of its own ancestry, so n2 is found from n2. An unknown node gives a
  // plain false and not an error.
  for (auto [node, want] :
       std::vector<std::pair<const char*, bool>>{{"n1", true}, {"n2", true}, {"x", false}}) {
    auto in = repo_->HeadInAncestry(Bg(), standard::SessionID("ses_a"), standard::NodeID(node),
                                    standard::NodeID("n2"));
    ASSERT_TRUE(in);
    EXPECT_EQ(*in, want) << node;
  }
}

// Each refused append must leave the three opening events and the last number 3 as they were,
// whichever step of the append refused it.
TEST_F(SessionRepositoryTest, RefusalsStoreNothing) {
  uint64_t seq = 0;
  CreateSession("ses_r", &seq);
  struct Case {
    std::vector<standard::EventEnvelope> events;
    std::string want;
  };
  standard::EventEnvelope transient = Event("ses_r", 4, "text_delta", "{}", "evt_t");
  transient.durability = standard::kEventDurabilityTransient;
  // The batch puts two good events ahead of the transient one, so storing them before the refusal
  // would show in the count. The others fail in turn on a node without an id, a branch name
  // already held by the opening branch, sequence number 3 used twice, a payload that is valid JSON
  // but an array, and sequence number 0, which counts as a missing identity field.
  std::vector<Case> cases = {
      {{Event("ses_r", 4, "session_renamed", R"({"title":"x"})"),
        Event("ses_r", 5, "session_renamed", R"({"title":"y"})"), transient},
       "database: refusing to persist transient event evt_t in batch"},
      {{Event("ses_r", 4, "node_created", R"({"type":"user_message"})", "evt_noid")},
       "database: node_created payload without node id (event evt_noid)"},
      {{Event("ses_r", 4, "branch_created", R"({"id":"br_2","name":"main"})")},
       "database: project branch row br_2: UNIQUE constraint failed: branches.session_id, "
       "branches.name"},
      {{Event("ses_r", 3, "session_renamed", R"({"title":"dup"})", "evt_dup")},
       "database: insert event evt_dup seq 3: UNIQUE constraint failed: events.session_id, "
       "events.seq"},
      {{Event("ses_r", 4, "session_renamed", "[1]", "evt_arr")},
       "database: decode session_renamed payload: payload is not a JSON object"},
      {{Event("ses_r", 0, "session_renamed", "{}", "evt_zero")},
       "database: event evt_zero missing identity fields"},
  };
  for (const auto& c : cases) {
    // One event goes through AppendEvent and several through AppendEvents, so both entry points
    // are held to the same rule.
    auto r = c.events.size() == 1 ? repo_->AppendEvent(Bg(), c.events[0])
                                  : repo_->AppendEvents(Bg(), c.events);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    // The count covers the whole table, so a row written under any other session would be noticed
    // too.
    EXPECT_EQ(Count(*db_, "SELECT count(*) FROM events"), 3) << c.want;
    EXPECT_EQ(*repo_->LastSeq(Bg(), standard::SessionID("ses_r")), 3u) << c.want;
  }
  // Sent alone, the same transient event gets the message without "in batch".
  auto single = repo_->AppendEvent(Bg(), transient);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().Message(), "database: refusing to persist transient event evt_t");
  // An empty list is a success, not an error.
  EXPECT_TRUE(repo_->AppendEvents(Bg(), {}));
}

TEST_F(SessionRepositoryTest, NodesTheConversationTreeWouldRefuseAreNotStored) {
  uint64_t seq = 0;
  CreateSession("ses_o", &seq);
  ASSERT_TRUE(
      repo_->AppendEvent(Bg(), Event("ses_o", ++seq, "node_created", NodeJSON("root", ""))));
  // A node whose parent the session lacks.
  auto orphan =
      repo_->AppendEvent(Bg(), Event("ses_o", 5, "node_created", NodeJSON("leaf", "ghost")));
  // The opening events took 1 to 3 and the root took 4, so 5 is a free number and the missing
  // parent is the only ground for refusal.
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().Is(standard::ErrInvalidContract()));
  EXPECT_NE(orphan.error().Message().find("parent node not found: ghost"), std::string::npos);
  // A copy whose first node points at a node of the session it was copied from.
  uint64_t copy_seq = 0;
  // The parent "root" does exist in the database, but in ses_o. Parents are looked up within the
  // event's own session, so it does not help ses_copy.
  std::vector<standard::EventEnvelope> copy = {
      Event("ses_copy", ++copy_seq, "session_created", R"({"id":"ses_copy"})"),
      Event("ses_copy", ++copy_seq, "node_created", NodeJSON("child", "root")),
      Event("ses_copy", ++copy_seq, "node_created", NodeJSON("grandchild", "child"))};
  auto r = repo_->AppendEvents(Bg(), copy);
  ASSERT_FALSE(r);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM events WHERE session_id = 'ses_copy'"), 0);
  // The session_created event ahead of the refused node was good by itself, yet its session row
  // must be undone along with it.
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM sessions WHERE id = 'ses_copy'"), 0);
  // The same copy with its first node as a root is whole, and its later nodes chain within it.
  copy[1] = Event("ses_copy", 2, "node_created", NodeJSON("child", ""));
  // The grandchild's parent is written earlier in this same batch, so the parent check has to see
  // rows of the transaction still open.
  ASSERT_TRUE(repo_->AppendEvents(Bg(), copy));
  EXPECT_EQ(Rows("nodes", "ses_copy"), 2);
}

TEST_F(SessionRepositoryTest, SequenceNumbersAsTheStoreGivesThem) {
  uint64_t seq = 0;
  CreateSession("ses_s", &seq);
  // Numbers may leave gaps: 7 follows 3 here, and the unused 5 can still be filled afterwards.
  ASSERT_TRUE(repo_->AppendEvent(Bg(), Event("ses_s", 7, "turn_completed", "{}")));
  ASSERT_TRUE(repo_->AppendEvent(Bg(), Event("ses_s", 5, "turn_completed", "{}")));
  // The last number is the largest stored one: a lower number appended later does not move it
  // back, so the next number given out is never one the log already holds.
  EXPECT_EQ(*repo_->LastSeq(Bg(), standard::SessionID("ses_s")), 7u);
  // A number already in the log is refused even though lower, unused ones are accepted.
  EXPECT_FALSE(repo_->AppendEvent(Bg(), Event("ses_s", 7, "turn_completed", "{}")));
  // The largest number stands in the middle of the batch. Taking the last element's number would
  // give 14, where the right answer is 19.
  ASSERT_TRUE(repo_->AppendEvents(
      Bg(), {Event("ses_s", 10, "turn_completed", "{}"), Event("ses_s", 19, "turn_completed", "{}"),
             Event("ses_s", 14, "turn_completed", "{}")}));
  EXPECT_EQ(*repo_->LastSeq(Bg(), standard::SessionID("ses_s")), 19u);
}

// Appends close together leave the session row alone; the last number is read from the log,
// and a process moves the row once a second at most.
TEST_F(SessionRepositoryTest, AppendsMoveTheSessionRowOnlyNowAndThen) {
  uint64_t seq = 0;
  CreateSession("ses_t", &seq);
  // The trigger adds a row for every update of a sessions row. It is installed after
  // CreateSession, so the updates made by the opening events are not counted.
  ASSERT_TRUE(db_->Exec(Bg(), "CREATE TABLE touches (n INTEGER)"));
  ASSERT_TRUE(db_->Exec(Bg(),
                        "CREATE TRIGGER count_touches AFTER UPDATE ON sessions BEGIN INSERT INTO "
                        "touches VALUES (1); END"));
  const standard::SessionID id("ses_t");
  // These appends follow CreateSession's closely enough to fall within the one-second interval, so
  // none of them is due to move the row.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(repo_->AppendEvent(Bg(), Event("ses_t", ++seq, "turn_completed", "{}")));
  }
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM touches"), 0);
  // The log now ends at 8. The row was not updated during the loop, so both reads must have taken
  // the number from the events.
  EXPECT_EQ(*repo_->LastSeq(Bg(), id), seq);
  EXPECT_EQ(repo_->LoadSessionHead(Bg(), id)->last_seq, seq);

  // A process that has not moved the row lately moves it on its first append, whatever time
  // the row holds; one that moved it within the second leaves it.
  for (const char* stamp : {"2020-01-01 00:00:00+00:00", "2999-01-01 00:00:00+00:00"}) {
    ASSERT_TRUE(db_->Exec(Bg(), "UPDATE sessions SET updated_at = ? WHERE id = 'ses_t'", {stamp}));
    const base::TimePoint before = base::Now();
    // A new repository starts with an empty record of moved rows, so it stands in for a process
    // that has not touched this session yet.
    auto other = NewSessionRepository(*db_);
    ASSERT_TRUE(other->AppendEvents(Bg(), {Event("ses_t", ++seq, "turn_completed", "{}")}));
    // In the first round the row moves to 9 and the append of 10 leaves it there; in the second it
    // moves to 11 and stays so after 12.
    const uint64_t moved_at = seq;
    ASSERT_TRUE(other->AppendEvent(Bg(), Event("ses_t", ++seq, "turn_completed", "{}")));
    auto row =
        db_->QueryRow(Bg(), "SELECT updated_at, last_event_seq FROM sessions WHERE id = ?", {id});
    // The outer value tells whether the query worked and the inner one whether it found a row.
    // Both must hold before the columns are read through the double dereference.
    ASSERT_TRUE(row && *row);
    // The lower bound catches a row left at 2020 and the upper bound one left at 2999, so the time
    // must have been written by the append just made.
    EXPECT_GE((**row).Time(0), before) << stamp;
    EXPECT_LE((**row).Time(0), base::Now()) << stamp;
    EXPECT_EQ((**row).Uint(1), moved_at) << stamp;
  }
}

// A copy's node events take their payloads and node rows over from the source session; a copy
// that names a missing node, or leaves a parent behind, stores nothing.
TEST_F(SessionRepositoryTest, CopiedNodeEventsTakeTheSourceRowsOver) {
  uint64_t seq = 0;
  CreateSession("ses_src", &seq);
  ASSERT_TRUE(
      repo_->AppendEvent(Bg(), Event("ses_src", ++seq, "node_created", NodeJSON("n1", ""))));
  ASSERT_TRUE(
      repo_->AppendEvent(Bg(), Event("ses_src", ++seq, "node_created", NodeJSON("n2", "n1"))));
  // Builds a copy whose event 0 creates the session and whose event i takes over node ids[i - 1],
  // with the payload left empty as the copying append expects. Both vectors are complete before
  // the call, so the pointers handed out by the callbacks stay valid while it runs.
  auto copy = [&](const std::string& to, const std::vector<std::string>& nodes) {
    uint64_t n = 0;
    std::vector<standard::EventEnvelope> events = {
        Event(to, ++n, "session_created", R"({"id":")" + to + R"(","title":"copy"})")};
    std::vector<standard::NodeID> ids;
    for (const auto& node : nodes) {
      events.push_back(Event(to, ++n, "node_created", ""));
      ids.emplace_back(node);
    }
    return repo_->AppendCopiedEventsFrom(
        Bg(), events.size(),
        [&](size_t i) -> base::Result<const standard::EventEnvelope*> { return &events[i]; },
        standard::SessionID("ses_src"),
        [&](size_t i) -> const standard::NodeID* { return i == 0 ? nullptr : &ids[i - 1]; });
  };
  // n2 exists in the source, but its parent n1 is not part of the copy, so the copied node would
  // have no parent in its new session.
  auto orphan = copy("ses_o", {"n2"});
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().Message().find("parent node not found: n1"), std::string::npos)
      << orphan.error().Message();
  // n1 is copied without trouble before the ghost fails, so this also shows that a late failure
  // takes back the nodes and the session written before it.
  auto missing = copy("ses_m", {"n1", "ghost"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrRecordNotFound())) << missing.error().Message();
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM events WHERE session_id IN ('ses_o', 'ses_m')"), 0);

  auto done = copy("ses_c", {"n1", "n2"});
  ASSERT_TRUE(done) << done.error().Message();
  // Payloads are compared whole, and each of the two nodes must find its match. The sequence
  // numbers are left out on purpose: n1 is event 4 in the source and event 2 in the copy.
  EXPECT_EQ(Count(*db_,
                  "SELECT count(*) FROM events c JOIN events s ON s.session_id = 'ses_src' AND "
                  "s.node_id = c.node_id AND s.payload = c.payload WHERE c.session_id = 'ses_c'"),
            2);
  // In SQL a comparison of NULL with NULL is not true, so the root n1 is counted only because its
  // absent parent is stored as a value and not as NULL.
  EXPECT_EQ(Count(*db_,
                  "SELECT count(*) FROM nodes c JOIN nodes s ON s.session_id = 'ses_src' AND "
                  "s.id = c.id AND s.parent_id = c.parent_id AND s.turn_id = c.turn_id AND "
                  "s.created_at = c.created_at WHERE c.session_id = 'ses_c'"),
            2);
  auto path = repo_->LoadVisiblePath(Bg(), standard::SessionID("ses_c"), standard::NodeID("n2"));
  ASSERT_TRUE(path);
  EXPECT_EQ(path->size(), 2u);
}

TEST_F(SessionRepositoryTest, EventsOfASessionWithoutARowAreRefused) {
  uint64_t seq = 0;
  CreateSession("ses_d", &seq);
  ASSERT_TRUE(repo_->DeleteSession(Bg(), standard::SessionID("ses_d")));
  // The cases are a single event and a batch for a deleted session, and an event for a session
  // that never had a row. None of them contains a session_created event, which would have made the
  // row.
  const std::vector<std::vector<standard::EventEnvelope>> cases = {
      {Event("ses_d", 4, "session_renamed", R"({"title":"late"})")},
      {Event("ses_d", 4, "turn_completed", "{}"), Event("ses_d", 5, "turn_completed", "{}")},
      {Event("ses_never", 1, "session_renamed", R"({"title":"z"})")}};
  for (const auto& events : cases) {
    auto r = events.size() == 1 ? repo_->AppendEvent(Bg(), events[0])
                                : repo_->AppendEvents(Bg(), events);
    ASSERT_FALSE(r) << events[0].session_id.String();
    EXPECT_TRUE(r.error().Is(ErrSessionNotFound())) << r.error().Message();
    // The wording comes from the step that ends the append by checking the session row, after the
    // events were inserted. The empty tables below therefore depend on the rollback.
    EXPECT_EQ(r.error().Message(), "database: bump last_event_seq for session " +
                                       events[0].session_id.String() +
                                       ": database: session not found");
  }
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM events"), 0);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM sessions"), 0);
}

TEST_F(SessionRepositoryTest, BranchMovesAndCopiedWorkspaces) {
  uint64_t seq = 0;
  CreateSession("ses_b", &seq);
  ASSERT_TRUE(repo_->AppendEvent(Bg(), Event("ses_b", ++seq, "node_created", NodeJSON("n1", ""))));
  // This gives the branch a stored head. From here on a newer node does not change the head;
  // without a stored one, the newest node would be taken.
  ASSERT_TRUE(repo_->AppendEvent(
      Bg(), Event("ses_b", ++seq, "branch_head_moved", R"({"branch_id":"main","new_head":"n1"})")));
  ASSERT_TRUE(
      repo_->AppendEvent(Bg(), Event("ses_b", ++seq, "node_created", NodeJSON("n2", "n1"))));
  auto head = repo_->LoadSessionHead(Bg(), standard::SessionID("ses_b"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->branch.head.String(), "n1");

  // origin_ws is the workspace of the source session, own_ws that of the copy before the event,
  // and want_ws what the copy should have afterwards. Zero means no workspace.
  struct Case {
    std::string payload;
    int64_t origin_ws, own_ws, want_ws;
    std::string want_origin;
  };
  // Without an origin session there is nothing to take a workspace from, so 0 stays 0. With one, a
  // copy at 0 takes over 4, while a copy that already has 2 keeps it.
  const std::vector<Case> cases = {
      {R"({"origin_node_id":"n"})", 4, 0, 0, ""},
      {R"({"origin_session_id":"ses_src","origin_node_id":"n"})", 4, 0, 4, "ses_src"},
      {R"({"origin_session_id":"ses_src","origin_node_id":"n"})", 4, 2, 2, "ses_src"}};
  int i = 0;
  for (const auto& c : cases) {
    std::string id = "ses_c" + std::to_string(i++);
    // The source row is there already from the second round on, so it is replaced with this case's
    // workspace. The copy gets a new id each round and can use a plain insert.
    ASSERT_TRUE(
        db_->Exec(Bg(), "INSERT OR REPLACE INTO sessions (id, workspace_id) VALUES ('ses_src', ?)",
                  {c.origin_ws}));
    ASSERT_TRUE(
        db_->Exec(Bg(), "INSERT INTO sessions (id, workspace_id) VALUES (?, ?)", {id, c.own_ws}));
    // The sessions row was inserted directly, so the append finds it although the log has no
    // session_created event.
    ASSERT_TRUE(repo_->AppendEvent(Bg(), Event(id, 1, "session_copied", c.payload)));
    auto row = db_->QueryRow(
        Bg(), "SELECT workspace_id, origin_session_id FROM sessions WHERE id = ?", {id});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((**row).Int(0), c.want_ws) << c.payload;
    EXPECT_EQ((**row).Text(1), c.want_origin);
  }
}

TEST_F(SessionRepositoryTest, ZeroCreationTimesFallBackToTheEventTime) {
  // The payload has no created_at, which leaves the event's own timestamp as the only time to
  // store.
  auto e = Event("ses_t", 1, "session_created", R"({"id":"ses_t"})");
  e.timestamp = *base::ParseRFC3339("2024-05-01T11:00:00+02:00");
  ASSERT_TRUE(repo_->AppendEvent(Bg(), e));
  auto n = Event("ses_t", 2, "node_created", R"({"id":"n","type":"user_message"})");
  n.timestamp = e.timestamp;
  ASSERT_TRUE(repo_->AppendEvent(Bg(), n));
  auto row = db_->QueryRow(
      Bg(),
      "SELECT s.created_at, n.created_at FROM sessions s JOIN nodes n ON n.session_id = s.id");
  ASSERT_TRUE(row && *row);
  // 11:00 at +02:00 is 09:00 in UTC. Times are stored in UTC, so that their text sorts in the
  // order of the instants.
  EXPECT_EQ((**row).Text(0), "2024-05-01 09:00:00+00:00");
  EXPECT_EQ((**row).Text(1), "2024-05-01 09:00:00+00:00");
}

TEST_F(SessionRepositoryTest, RegisteredChecksRunInsideTheAppend) {
  foundation::invariant::Registry registry;
  ASSERT_TRUE(RegisterInvariants(&registry));
  ASSERT_TRUE(registry.Register(
      "test", "no_secret",
      [](const base::Context&, const standard::EventEnvelope& e) -> base::Result<void> {
        if (e.payload.Bytes().find("secret") != std::string::npos)
          return base::Error::New("secret leaked");
        return base::Ok();
      }));
  uint64_t seq = 0;
  CreateSession("ses_i", &seq);
  // Installed only now, so the opening events ran without checks. The repository keeps the bare
  // pointer, so the registry must live for as long as appends are made.
  repo_->SetInvariants(&registry);
  auto r = repo_->AppendEvent(Bg(), Event("ses_i", 4, "session_renamed", R"({"title":"secret"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invariant violated by \"test\": no_secret: secret leaked");
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM events"), 3);
  // The refused event left number 4 free, and the same number is accepted once the payload passes.
  EXPECT_TRUE(repo_->AppendEvent(Bg(), Event("ses_i", 4, "session_renamed", R"({"title":"ok"})")));

  auto bad = standard::EventEnvelope{};
  bad.durability = standard::kEventDurabilityTransient;
  // The check is called directly because AppendEvent refuses a transient event with a message of
  // its own. Durability is what gets reported, though nothing else in the envelope was filled in.
  auto check = internal::checkDurableIdentity(Bg(), bad);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Message(), "durability is \"transient\", want \"durable\"");
}

// A stored event the session store's replay refuses would make its session unopenable.
TEST_F(SessionRepositoryTest, RefusesEventsTheCatalogueRefuses) {
  uint64_t seq = 0;
  CreateSession("ses_r", &seq);
  // The first has a type the catalogue does not know. The other two have known types with payloads
  // that parse as JSON but are not objects. They can share one number because none of them is ever
  // stored.
  const std::vector<standard::EventEnvelope> refused = {
      Event("ses_r", seq + 1, "turn_exploded", "{}"),
      Event("ses_r", seq + 1, "node_created", "null"),
      Event("ses_r", seq + 1, "branch_created", "[]"),
  };
  for (const auto& e : refused) {
    auto one = repo_->AppendEvent(Bg(), e);
    ASSERT_FALSE(one) << e.type.String();
    EXPECT_TRUE(one.error().Is(standard::ErrInvalidContract())) << one.error().Message();
    EXPECT_FALSE(repo_->AppendEvents(Bg(), {Event("ses_r", seq + 1, "turn_started", "{}"), e}));
    auto legacy_session = standard::Session{};
    legacy_session.id = standard::SessionID("ses_legacy");
    auto le = e;
    le.session_id = legacy_session.id;
    le.seq = 1;
    // This expects an error, not a successful result holding false. A record of the import left
    // behind by an earlier round would give the latter, so each refused import must leave none.
    EXPECT_FALSE(repo_->ImportLegacySession(Bg(), legacy_session, {le}, std::nullopt, "/x", {}));
  }
  EXPECT_EQ(*repo_->LastSeq(Bg(), standard::SessionID("ses_r")), seq);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM events WHERE session_id = 'ses_r'"),
            static_cast<int64_t>(seq));
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM events WHERE session_id = 'ses_legacy'"), 0);
}

TEST_F(SessionRepositoryTest, VisitsPageThroughTheLog) {
  std::vector<standard::EventEnvelope> events;
  events.push_back(Event("ses_v", 1, "session_created", R"({"id":"ses_v"})"));
  // Odd numbers become turn_started and even ones turn_completed. With pages of 500 events, the
  // 1000 events fill two pages exactly, so the visit has to carry on past a full page and also end
  // cleanly on one.
  for (uint64_t s = 2; s <= 1000; ++s)
    events.push_back(Event("ses_v", s, s % 2 ? "turn_started" : "turn_completed", "{}"));
  ASSERT_TRUE(repo_->AppendEvents(Bg(), events));
  std::vector<uint64_t> seen;
  auto r = repo_->VisitEventsAfter(Bg(), standard::SessionID("ses_v"), 0,
                                   [&](const standard::EventEnvelope& e) -> base::Result<void> {
                                     seen.push_back(e.seq);
                                     EXPECT_EQ(e.version, 1);
                                     return base::Ok();
                                   });
  ASSERT_TRUE(r);
  ASSERT_EQ(seen.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  size_t odd = 0;
  ASSERT_TRUE(repo_->VisitEventsAfterByType(
      Bg(), standard::SessionID("ses_v"), 500, {standard::EventType("turn_started")},
      [&](const standard::EventEnvelope& e) -> base::Result<void> {
        EXPECT_GT(e.seq, 500u);
        ++odd;
        return base::Ok();
      }));
  // The odd numbers from 501 to 999 are 250. Event 500 itself is left out, as the starting point
  // is exclusive.
  EXPECT_EQ(odd, 250u);
  size_t none = 0;
  ASSERT_TRUE(
      repo_->VisitEventsAfterByType(Bg(), standard::SessionID("ses_v"), 0, {},
                                    [&](const standard::EventEnvelope&) -> base::Result<void> {
                                      ++none;
                                      return base::Ok();
                                    }));
  // An empty list of types selects nothing; it does not mean every type.
  EXPECT_EQ(none, 0u);
  int calls = 0;
  auto stop = repo_->VisitEventsAfter(Bg(), standard::SessionID("ses_v"), 0,
                                      [&](const standard::EventEnvelope&) -> base::Result<void> {
                                        // An error from the visitor ends the visit at once and
                                        // reaches the caller unchanged, so the fourth event is
                                        // never offered.
                                        if (++calls == 3) return base::Error::New("visitor stops");
                                        return base::Ok();
                                      });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Message(), "visitor stops");
  EXPECT_EQ(calls, 3);
  auto loaded = repo_->LoadEvents(Bg(), standard::SessionID("ses_v"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 1000u);
  EXPECT_EQ(loaded->back().payload.Bytes(), "{}");
}

TEST_F(SessionRepositoryTest, UnknownSessionsReadAsAbsent) {
  standard::SessionID unknown("ses_unknown");
  // Reading an unknown session succeeds with an empty answer, which is why these results are
  // dereferenced without a check. Deleting one is an error instead.
  EXPECT_EQ(*repo_->LastSeq(Bg(), unknown), 0u);
  EXPECT_FALSE(*repo_->SessionExists(Bg(), unknown));
  EXPECT_FALSE(repo_->LoadSessionHead(Bg(), unknown)->found);
  EXPECT_TRUE(repo_->LoadVisiblePath(Bg(), unknown, standard::NodeID(""))->empty());
  EXPECT_TRUE(repo_->LoadVisiblePath(Bg(), unknown, standard::NodeID("nope"))->empty());
  EXPECT_TRUE(repo_->ListChildren(Bg(), "")->empty());
  EXPECT_TRUE(repo_->ListSessionsLimit(Bg(), 0)->empty());
  EXPECT_FALSE(repo_->LoadCheckpoint(Bg(), unknown)->found);
  auto del = repo_->DeleteSession(Bg(), unknown);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error(), ErrSessionNotFound());
  // An empty id gets a message of its own, apart from the one for a session that does not exist.
  EXPECT_EQ(repo_->DeleteSession(Bg(), standard::SessionID("")).error().Message(),
            "database: session id is required");
}

TEST_F(SessionRepositoryTest, HeadOfASessionWithoutBranchesOrNodes) {
  ASSERT_TRUE(repo_->AppendEvent(Bg(), Event("ses_h", 1, "session_created", R"({"id":"ses_h"})")));
  auto head = repo_->LoadSessionHead(Bg(), standard::SessionID("ses_h"));
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->found);
  // The session is found, but with neither branches nor nodes its branch is left at the default
  // value.
  EXPECT_EQ(head->branch, standard::BranchRef{});
  // Two nodes with one creation time: the later row wins.
  ASSERT_TRUE(repo_->AppendEvent(Bg(), Event("ses_h", 2, "node_created", NodeJSON("a", ""))));
  ASSERT_TRUE(repo_->AppendEvent(Bg(), Event("ses_h", 3, "node_created", NodeJSON("b", ""))));
  head = repo_->LoadSessionHead(Bg(), standard::SessionID("ses_h"));
  // No branch event was ever appended. Once nodes exist, the head is still reported under the name
  // "main".
  EXPECT_EQ(head->branch.id.String(), "main");
  EXPECT_EQ(head->branch.head.String(), "b");
}

TEST_F(SessionRepositoryTest, ListsSessionsNewestFirstWhateverZoneTheyCameIn) {
  // The later instant written in a zone east of UTC would sort first as raw text.
  ASSERT_TRUE(repo_->AppendEvent(
      Bg(), Event("ses_early", 1, "session_created",
                  R"({"id":"ses_early","created_at":"2024-05-01T10:30:00+05:00"})")));
  ASSERT_TRUE(repo_->AppendEvent(
      Bg(),
      Event(
          "ses_late", 1, "session_created",
          R"({"id":"ses_late","created_at":"2024-05-01T06:00:00Z","parent_session":"ses_early"})")));
  auto list = repo_->ListSessions(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // 10:30 at +05:00 is 05:30 in UTC, half an hour before the other session's 06:00. Comparing the
  // texts as given would put 10:30 first.
  EXPECT_EQ((*list)[0].id.String(), "ses_late");
  auto children = repo_->ListChildren(Bg(), "ses_early");
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ((*children)[0].parent_session, "ses_early");
  EXPECT_EQ(repo_->ListSessionsLimit(Bg(), 1)->size(), 1u);
}

TEST_F(SessionRepositoryTest, CheckpointsReplaceAndUnreadableOnesVanish) {
  standard::SessionID id("ses_cp");
  standard::TurnCheckpoint cp;
  cp.turn_id = standard::TurnID("turn-1");
  cp.last_event_seq = 4;
  // No session_created event was appended for this id, so a checkpoint can be saved without a
  // sessions row.
  ASSERT_TRUE(repo_->SaveCheckpoint(Bg(), id, cp));
  cp.turn_id = standard::TurnID("turn-2");
  ASSERT_TRUE(repo_->SaveCheckpoint(Bg(), id, cp));
  EXPECT_EQ(Rows("session_checkpoints", "ses_cp"), 1);
  auto loaded = repo_->LoadCheckpoint(Bg(), id);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->found);
  EXPECT_EQ(loaded->checkpoint.turn_id.String(), "turn-2");
  // A checkpoint that cannot be decoded reads as absent, not as an error, and the read itself
  // removes the row.
  ASSERT_TRUE(db_->Exec(Bg(), "UPDATE session_checkpoints SET payload = 'not json'"));
  EXPECT_FALSE(repo_->LoadCheckpoint(Bg(), id)->found);
  EXPECT_EQ(Rows("session_checkpoints", "ses_cp"), 0);
}

TEST_F(SessionRepositoryTest, DeleteRemovesEverythingOfTheSession) {
  uint64_t seq = 0;
  CreateSession("ses_d", &seq);
  ASSERT_TRUE(repo_->AppendEvent(
      Bg(), Event("ses_d", ++seq, "user_message_committed",
                  R"({"message":{"content":[{"type":"text","text":{"text":"hello"}}]}})")));
  // The append leaves one mark for the whole session, set at the first event still to be indexed,
  // and does not write the search text yet. Deletion has to clear that mark as well as the search
  // rows.
  EXPECT_EQ(Rows("session_search_backlog", "ses_d"), 1);
  ASSERT_TRUE(repo_->SaveCheckpoint(Bg(), standard::SessionID("ses_d"), {}));
  ASSERT_TRUE(repo_->DeleteSession(Bg(), standard::SessionID("ses_d")));
  for (const char* t : {"events", "nodes", "branches", "session_checkpoints", "session_search",
                        "session_search_backlog"}) {
    EXPECT_EQ(Rows(t, "ses_d"), 0) << t;
  }
  EXPECT_FALSE(*repo_->SessionExists(Bg(), standard::SessionID("ses_d")));
  EXPECT_EQ(repo_->DeleteSession(Bg(), standard::SessionID("ses_d")).error(), ErrSessionNotFound());
}

TEST_F(SessionRepositoryTest, RebuildDerivesTheProjectionAgain) {
  uint64_t seq = 0;
  CreateSession("ses_p", &seq);
  ASSERT_TRUE(repo_->AppendEvent(Bg(), Event("ses_p", ++seq, "node_created", NodeJSON("n1", ""))));
  // The projection is damaged by hand while the log stays intact, so whatever is right after the
  // rebuild must have come from the events.
  ASSERT_TRUE(db_->Exec(Bg(), "DELETE FROM nodes"));
  ASSERT_TRUE(db_->Exec(Bg(), "UPDATE sessions SET title = 'changed', workspace_id = 3"));
  ASSERT_TRUE(repo_->RebuildProjection(Bg(), standard::SessionID("ses_p"), Logger()));
  EXPECT_EQ(Rows("nodes", "ses_p"), 1);
  auto row = db_->QueryRow(Bg(), "SELECT title, workspace_id, last_event_seq FROM sessions");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).Text(0), "T");
  // The log never names a workspace, so the planted 3 gives way to 0: the row is derived anew and
  // not patched.
  EXPECT_EQ((**row).Int(1), 0);
  EXPECT_EQ((**row).Int(2), 4);
  EXPECT_TRUE(capture_->Find("projection_rebuilt"));
  // A log without session_created leaves no sessions row; an unknown id changes nothing.
  ASSERT_TRUE(db_->Exec(Bg(), "DELETE FROM events WHERE type = 'session_created'"));
  ASSERT_TRUE(repo_->RebuildProjection(Bg(), standard::SessionID("ses_p")));
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM sessions"), 0);
  EXPECT_TRUE(repo_->RebuildProjection(Bg(), standard::SessionID("ses_unknown")));
}

TEST_F(SessionRepositoryTest, LegacyImportHappensOnce) {
  standard::Session s;
  s.id = standard::SessionID("ses_old");
  s.title = "old";
  auto transient = Event("ses_old", 0, "text_delta", "{}", "evt_x");
  transient.durability = standard::kEventDurabilityTransient;
  // None of these events creates the session, so its row has to come from the Session value passed
  // in. The transient event is skipped instead of failing the import, and the node with a missing
  // parent is let in, unlike in an ordinary append.
  std::vector<standard::EventEnvelope> events = {
      Event("ses_old", 1, "session_renamed", R"({"title":"t"})"), transient,
      Event("ses_old", 2, "node_created", NodeJSON("n", "missing"))};
  standard::TurnCheckpoint cp;
  cp.turn_id = standard::TurnID("turn-9");
  auto imported = repo_->ImportLegacySession(Bg(), s, events, cp, "/legacy/ses_old", Logger());
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_TRUE(*imported);
  EXPECT_EQ(Rows("events", "ses_old"), 2);
  // The import record counts the events it was given, 3 with the transient one, while the log
  // holds the 2 that were stored.
  EXPECT_EQ(Count(*db_, "SELECT event_count FROM legacy_imports WHERE session_id = 'ses_old'"), 3);
  EXPECT_EQ(*repo_->LastSeq(Bg(), s.id), 2u);
  EXPECT_TRUE(repo_->LoadCheckpoint(Bg(), s.id)->found);
  EXPECT_TRUE(capture_->Find("legacy_session_imported"));
  // The record of the import outlives the session, so a session the user deleted does not come
  // back when the same legacy source is offered again. The second call succeeds with false.
  ASSERT_TRUE(repo_->DeleteSession(Bg(), s.id));
  auto again = repo_->ImportLegacySession(Bg(), s, events, std::nullopt, "/legacy/ses_old");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(Rows("events", "ses_old"), 0);
}

}  // namespace
}  // namespace oru::store::database
