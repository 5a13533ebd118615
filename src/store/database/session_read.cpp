// The read side of the session repository, turn checkpoints, deletion of a session and the
// import of legacy sessions.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "store/database/database.h"
#include "store/database/internal/session_rows.h"
#include "store/database/session_repository.h"

namespace oru::store::database {

namespace log = foundation::log;
using standard::EventEnvelope;

namespace {

// Both the LIMIT of each page query in visitEventsAfter and the measure of a full page there: a
// page with fewer rows ends the walk, so the two uses have to stay the same number.
constexpr int64_t kVisitPageSize = 500;

// The sessions a query of kSessionColumns lists, read from each row as it comes.
base::Result<std::vector<standard::Session>> QuerySessions(Handle& db, const base::Context& ctx,
                                                           std::string_view sql,
                                                           ArgList args = {}) {
  std::vector<standard::Session> out;
  auto r = db.Query(ctx, sql, args, [&](const Row& row) -> base::Result<void> {
    out.push_back(internal::SessionFromRow(row));
    return base::Ok();
  });
  // The error goes back without context; the listing methods that call this add which list failed.
  if (!r) return r.error();
  return out;
}

// A branch row; any failure, a missing row included, is an empty branch.
standard::BranchRef branchRow(Handle& db, const base::Context& ctx, const standard::SessionID& id,
                              std::string_view branch) {
  auto row = db.QueryRow(ctx,
                         "SELECT id, name, head_node_id, created_from, created_at FROM branches "
                         "WHERE session_id = ? AND id = ? LIMIT 1",
                         {id, branch});
  // Two layers are tested: the outer result fails when the query does, the inner optional is empty
  // when no row matched. The QueryRow calls below follow the same pattern, but mostly report the
  // first case as an error.
  if (!row || !*row) return {};
  const Row& r = **row;
  return standard::BranchRef{standard::BranchID(r.Text(0)), r.Text(1), standard::NodeID(r.Text(2)),
                             standard::NodeID(r.Text(3)), r.Time(4)};
}

// The newest node of the session; failures count as none.
std::optional<std::string> latestNodeID(Handle& db, const base::Context& ctx,
                                        const standard::SessionID& id) {
  // Nodes can share a created_at, so rowid breaks the tie and the answer stays the same from call
  // to call.
  auto row = db.QueryRow(ctx,
                         "SELECT id FROM nodes WHERE session_id = ? ORDER BY created_at DESC, "
                         "rowid DESC LIMIT 1",
                         {id});
  if (!row || !*row) return std::nullopt;
  std::string node = (**row).Text(0);
  if (node.empty()) return std::nullopt;
  return node;
}

// The session's last sequence number: the row's is only moved now and then by appends.
constexpr const char* kLastSeq =
    "MAX(s.last_event_seq, COALESCE((SELECT MAX(seq) FROM events WHERE session_id = s.id), 0))";

// Starts at one node and follows parent_id upwards, so for a chain A <- B <- C started at C it
// yields C, B and A. UNION rather than UNION ALL drops rows already found, which makes the
// recursion end even if the parents form a loop. It binds session, start node, session, in that
// order, and ends in a space so that a SELECT can be appended.
constexpr const char* kAncestry =
    "WITH RECURSIVE ancestry(id, parent_id) AS (SELECT id, parent_id FROM nodes "
    "WHERE session_id = ? AND id = ? UNION SELECT n.id, n.parent_id FROM nodes n JOIN "
    "ancestry a ON n.id = a.parent_id WHERE n.session_id = ?) ";

// A node's payload: rows written before nodes stopped carrying a copy of their event's payload
// have their own.
constexpr const char* kNodePayloads =
    "SELECT a.id, COALESCE(n.payload, (SELECT e.payload FROM events e WHERE e.session_id = "
    "n.session_id AND e.node_id = n.id AND e.node_id <> '')) FROM ancestry a JOIN nodes n ON "
    "n.session_id = ? AND n.id = a.id";

}  // namespace

// The error is built on first use and the same object is handed out from then on. DeleteSession
// returns it without added context, unlike its other errors.
const base::Error& ErrSessionNotFound() {
  static const base::Error err = base::Error::Sentinel("database: session not found");
  return err;
}

// Reads the whole log of the session into memory in seq order. A session without events, or one
// that does not exist, gives an empty list and no error. The visiting methods below hold only one
// page at a time.
base::Result<std::vector<EventEnvelope>> SessionRepository::LoadEvents(
    const base::Context& ctx, const standard::SessionID& id) {
  std::vector<EventEnvelope> out;
  auto r = db_->Query(ctx,
                      std::string("SELECT ") + internal::kEventColumns +
                          " FROM events WHERE session_id = ? ORDER BY seq ASC",
                      {id}, [&](const Row& row) -> base::Result<void> {
                        out.push_back(internal::EventFromRow(row));
                        return base::Ok();
                      });
  if (!r) return base::Errorf("database: load events for {}: {}", id, r.error());
  return out;
}

// Walks the log in pages, using the last seq seen as the cursor instead of an OFFSET. With after =
// 0 and events 1 to 1200, the pages end at 500, 1000 and 1200, and the third, with 200 rows, ends
// the walk. Seq has to be unique within a session: if two events shared one across a page
// boundary, the second would be passed over. Each page is read completely before the visitor sees
// its first event, so no query of this walk is open while the visitor runs.
base::Result<void> SessionRepository::visitEventsAfter(
    const base::Context& ctx, const standard::SessionID& id, uint64_t after,
    const std::vector<standard::EventType>& types, const OwnedEventVisitor& visit) {
  uint64_t start = after;
  std::string sql = std::string("SELECT ") + internal::kEventColumns +
                    " FROM events WHERE session_id = ? AND seq > ?";
  // An empty list means no filter here, not "no types"; VisitEventsAfterByType handles that case
  // before calling.
  if (!types.empty()) sql += " AND type IN " + Placeholders(types.size());
  sql += " ORDER BY seq ASC LIMIT ?";
  std::vector<EventEnvelope> page;
  for (;;) {
    // Checked before each page as well as before each event, so a cancelled walk starts no further
    // query.
    if (ctx.Done()) return ctx.Err().value_or(base::ErrCanceled());
    // The values must follow the order of the placeholders in the SQL: session, cursor, the types,
    // then the limit. They are rebuilt for each page because the cursor has moved.
    Args args{id, start};
    for (const auto& t : types) args.emplace_back(t);
    args.emplace_back(kVisitPageSize);
    // The row callback only appends, and the events of the previous page have been moved from, so
    // the page must be emptied before it is filled again.
    page.clear();
    // Takes the handle as a parameter so that the same read can run inside Scan or directly on the
    // connection. The choice below looks at after, not at the moving cursor, so a walk begun at 0
    // uses Scan for all its pages.
    auto read_page = [&](Handle& h) {
      return h.Query(ctx, sql, args, [&](const Row& row) -> base::Result<void> {
        page.push_back(internal::EventFromRow(row));
        return base::Ok();
      });
    };
    // The whole log read through the mapped file would keep it resident in this process; a
    // short tail read is better served by the connection as it is.
    auto read = after == 0 ? db_->Scan(ctx, read_page) : read_page(*db_);
    if (!read) {
      return base::Errorf("database: stream events after {} for {}: {}", start, id, read.error());
    }
    // Reached when nothing follows the cursor, including the case where the previous page was
    // exactly full: 1000 events take two full pages and then this empty one.
    if (page.empty()) return base::Ok();
    // Taken before the loop below, which moves the events out of the page and may leave them
    // hollow.
    start = page.back().seq;
    for (EventEnvelope& e : page) {
      if (ctx.Done()) return ctx.Err().value_or(base::ErrCanceled());
      // An error from the visitor stops the walk at once and is returned unchanged, so a caller
      // can recognise its own error and use it to stop early.
      if (auto v = visit(std::move(e)); !v) return v.error();
    }
    // A short page means the log had no more matching rows when it was read, which saves a last
    // query that would come back empty.
    if (static_cast<int64_t>(page.size()) < kVisitPageSize) return base::Ok();
  }
}

// The visitor is given the event as a named value, not as one to take over; TakeEventsAfter is the
// variant for callers that want to keep the event without copying it.
base::Result<void> SessionRepository::VisitEventsAfter(const base::Context& ctx,
                                                       const standard::SessionID& id,
                                                       uint64_t after, const EventVisitor& visit) {
  return visitEventsAfter(ctx, id, after, {}, [&](EventEnvelope&& e) { return visit(e); });
}

// Passes the visitor straight through, so it receives each event as an rvalue and may move its
// contents out. The walk does not look at an event again after handing it over.
base::Result<void> SessionRepository::TakeEventsAfter(const base::Context& ctx,
                                                      const standard::SessionID& id, uint64_t after,
                                                      const OwnedEventVisitor& visit) {
  return visitEventsAfter(ctx, id, after, {}, visit);
}

base::Result<void> SessionRepository::VisitEventsAfterByType(
    const base::Context& ctx, const standard::SessionID& id, uint64_t after,
    const std::vector<standard::EventType>& types, const EventVisitor& visit) {
  // Without this return the empty list would reach visitEventsAfter as "no filter" and every event
  // would be visited instead of none.
  if (types.empty()) return base::Ok();
  return visitEventsAfter(ctx, id, after, types, [&](EventEnvelope&& e) { return visit(e); });
}

// Takes the larger of the number on the session row and the highest seq among its events: with 40
// on the row and events up to 47 the result is 47. A session without events falls back to the
// row's number, and an unknown session gives 0, which cannot be told apart from one with nothing
// appended.
base::Result<uint64_t> SessionRepository::LastSeq(const base::Context& ctx,
                                                  const standard::SessionID& id) {
  auto row = db_->QueryRow(
      ctx, std::string("SELECT ") + kLastSeq + " FROM sessions AS s WHERE s.id = ?", {id});
  if (!row) return base::Errorf("database: last seq for {}: {}", id, row.error());
  if (!*row) return uint64_t{0};
  return (**row).Uint(0);
}

base::Result<bool> SessionRepository::SessionExists(const base::Context& ctx,
                                                    const standard::SessionID& id) {
  auto row = db_->QueryRow(ctx, "SELECT count(*) FROM sessions WHERE id = ?", {id});
  if (!row) return base::Errorf("database: session exists {}: {}", id, row.error());
  return *row && (**row).Int(0) > 0;
}

// Loads the session with its active branch in one query, then fills gaps in steps: no active
// branch id leads to the row of the main branch, and no head node leads to the newest node of the
// session. Failures in these fallback lookups are not reported; they leave the branch or its head
// empty. An unknown session is not an error but a result whose found flag is left at its default.
// The LEFT JOIN keeps the session row even when the active branch has no row.
base::Result<SessionHead> SessionRepository::LoadSessionHead(const base::Context& ctx,
                                                             const standard::SessionID& id) {
  const std::string sql =
      std::string(
          "SELECT s.id, s.title, s.parent_session, s.delegation_depth, s.origin_session_id, "
          "s.origin_node_id, s.created_at, s.updated_at, s.active_branch_id, ") +
      kLastSeq +
      ", b.name AS branch_name, b.head_node_id, b.created_at AS branch_created_at FROM sessions "
      "AS s LEFT JOIN branches AS b ON b.session_id = s.id AND b.id = s.active_branch_id WHERE "
      "s.id = ? LIMIT 1";
  auto row = db_->QueryRow(ctx, sql, {id});
  if (!row) return base::Errorf("database: load session head {}: {}", id, row.error());
  if (!*row) return SessionHead{};
  const Row& r = **row;
  SessionHead head;
  head.found = true;
  head.session = internal::SessionFromRow(r);
  // Columns 8 to 12 are read by position, after the session's own eight columns (0 to 7). A column
  // added to the SELECT before them shifts all these indexes.
  std::string active = r.Text(8);
  head.last_seq = r.Uint(9);
  head.branch.id = standard::BranchID(active);
  head.branch.name = r.Text(10);
  head.branch.head = standard::NodeID(r.Text(11));
  head.branch.created_at = r.Time(12);
  // Replaces the whole branch, not just the id. If the main branch has no row either, the branch
  // comes back empty and the next step decides what to make of it.
  if (active.empty()) head.branch = branchRow(*db_, ctx, id, standard::kMainBranch);
  if (head.branch.head.Empty()) {
    if (auto latest = latestNodeID(*db_, ctx, id)) {
      head.branch.head = standard::NodeID(*latest);
      // Without an id there is no stored branch to complete, so a main branch is made up in memory
      // around the newest node; nothing is written. With an id, the branch keeps its name and only
      // its head is filled in.
      if (head.branch.id.Empty()) {
        // Clears anything copied from the row above. This also clears the head set two lines
        // earlier, which is why it is set again below.
        head.branch = standard::BranchRef{};
        head.branch.id = standard::BranchID(standard::kMainBranch);
        head.branch.name = std::string(standard::kMainBranch);
        head.branch.head = standard::NodeID(*latest);
      }
    }
  }
  return head;
}

// Returns the nodes from the root down to head. The query gives them in no promised order, so they
// are first gathered by id and then linked by walking parents: for A <- B <- C with head C the
// walk collects C, B, A and the final reverse makes it A, B, C. An empty head gives an empty path.
base::Result<std::vector<standard::Node>> SessionRepository::LoadVisiblePath(
    const base::Context& ctx, const standard::SessionID& id, const standard::NodeID& head) {
  std::vector<standard::Node> path;
  if (head.Empty()) return path;
  // The first three values belong to kAncestry (session, start node, session), the last to
  // kNodePayloads.
  auto rows = db_->QueryAll(ctx, std::string(kAncestry) + kNodePayloads, {id, head, id, id});
  if (!rows) return base::Errorf("database: load visible path for {}: {}", id, rows.error());
  std::map<std::string, standard::Node> nodes;
  for (const Row& r : *rows) {
    // Unparsable text comes back as an error result, but JSON of the wrong shape makes get throw;
    // both end the load with an error naming the node, so one bad payload fails the whole path.
    try {
      auto j = base::ParseJson(r.Text(1));
      if (!j) return base::Errorf("database: decode projected node {}: {}", r.Text(0), j.error());
      standard::Node n = j->get<standard::Node>();
      // Keyed by the id inside the payload, and the walk below follows the parent inside the
      // payload too; the id and parent_id columns only decide which rows are fetched.
      nodes[n.id.String()] = std::move(n);
    } catch (const std::exception& e) {
      return base::Errorf("database: decode projected node {}: {}", r.Text(0),
                          base::Error::New(e.what()));
    }
  }
  std::set<std::string> visited;
  std::string cur = head.String();
  // The visited set ends the walk if the decoded parents form a loop, which the UNION in the query
  // does not rule out for this second walk.
  while (!cur.empty() && !visited.contains(cur)) {
    visited.insert(cur);
    auto it = nodes.find(cur);
    // A parent that was not fetched ends the path quietly, so the result may begin below the true
    // root; if head itself is not found, the path is empty.
    if (it == nodes.end()) break;
    path.push_back(it->second);
    cur = it->second.parent.String();
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// Walks up from head and looks for node on the way, so the order of the arguments matters: for A
// <- B <- C, node A with head C is true and node C with head A is false. A node counts as being in
// its own ancestry if it exists in the session. An empty id on either side is false without a
// query.
base::Result<bool> SessionRepository::HeadInAncestry(const base::Context& ctx,
                                                     const standard::SessionID& id,
                                                     const standard::NodeID& node,
                                                     const standard::NodeID& head) {
  if (node.Empty() || head.Empty()) return false;
  auto row = db_->QueryRow(
      ctx,
      "WITH RECURSIVE ancestry(id, parent_id) AS (SELECT id, parent_id FROM nodes WHERE "
      "session_id = ? AND id = ? UNION SELECT n.id, n.parent_id FROM nodes n JOIN ancestry a ON "
      "n.id = a.parent_id WHERE n.session_id = ?) SELECT COUNT(*) FROM ancestry WHERE id = ?",
      {id, head, id, node});
  if (!row) return base::Errorf("database: check ancestry for {}: {}", id, row.error());
  return *row && (**row).Int(0) > 0;
}

base::Result<std::vector<standard::Session>> SessionRepository::ListSessions(
    const base::Context& ctx) {
  auto sessions = QuerySessions(*db_, ctx,
                                std::string("SELECT ") + internal::kSessionColumns +
                                    " FROM sessions ORDER BY created_at DESC");
  if (!sessions) return base::Errorf("database: list sessions: {}", sessions.error());
  return sessions;
}

base::Result<std::vector<standard::Session>> SessionRepository::ListChildren(
    const base::Context& ctx, std::string_view parent) {
  // The query would otherwise match the sessions whose parent_session is stored as an empty
  // string. Children are listed oldest first, while the two general listings give the newest
  // first.
  if (parent.empty()) return std::vector<standard::Session>{};
  auto sessions =
      QuerySessions(*db_, ctx,
                    std::string("SELECT ") + internal::kSessionColumns +
                        " FROM sessions WHERE parent_session = ? ORDER BY created_at ASC",
                    {parent});
  if (!sessions) return base::Errorf("database: list children of {}: {}", parent, sessions.error());
  return sessions;
}

base::Result<std::vector<standard::Session>> SessionRepository::ListSessionsLimit(
    const base::Context& ctx, int64_t limit) {
  // SQLite reads a negative LIMIT as no limit at all, so -1 would list every session if it reached
  // the query.
  if (limit < 1) return std::vector<standard::Session>{};
  auto sessions = QuerySessions(*db_, ctx,
                                std::string("SELECT ") + internal::kSessionColumns +
                                    " FROM sessions ORDER BY created_at DESC LIMIT ?",
                                {limit});
  if (!sessions) {
    return base::Errorf("database: list sessions with limit {}: {}", limit, sessions.error());
  }
  return sessions;
}

// Only a failed query is reported as an error. A missing checkpoint and an unreadable one both
// give an empty CheckpointLoad, so callers have to look at found before using the contents.
base::Result<CheckpointLoad> SessionRepository::LoadCheckpoint(const base::Context& ctx,
                                                               const standard::SessionID& id) {
  auto row = db_->QueryRow(
      ctx, "SELECT payload FROM session_checkpoints WHERE session_id = ? LIMIT 1", {id});
  if (!row) return base::Errorf("database: load checkpoint {}: {}", id, row.error());
  if (!*row) return CheckpointLoad{};
  try {
    auto j = base::ParseJson((**row).Text(0));
    if (j) {
      // Local to this block, so a checkpoint that throws halfway through decoding is dropped and
      // never returned partly filled. Found is set only once decoding has finished.
      CheckpointLoad out;
      j->get_to(out.checkpoint);
      out.found = true;
      return out;
    }
  } catch (const std::exception&) {
  }
  // An unreadable checkpoint counts as none and is not read again.
  (void)db_->Exec(ctx, "DELETE FROM session_checkpoints WHERE session_id = ?", {id});
  return CheckpointLoad{};
}

// Replaces the session's checkpoint by deleting the old row and inserting a new one in a single
// transaction. The JSON is produced before the transaction opens, so a checkpoint that cannot be
// serialised leaves the stored one untouched.
base::Result<void> SessionRepository::SaveCheckpoint(const base::Context& ctx,
                                                     const standard::SessionID& id,
                                                     const standard::TurnCheckpoint& checkpoint) {
  std::string payload;
  try {
    payload = base::WriteJson(nlohmann::json(checkpoint));
  } catch (const std::exception& e) {
    return base::Errorf("database: marshal checkpoint {}: {}", id, base::Error::New(e.what()));
  }
  return db_->Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
    if (auto d = tx.Exec(ctx, "DELETE FROM session_checkpoints WHERE session_id = ?", {id}); !d) {
      return base::Errorf("database: save checkpoint {}: {}", id, d.error());
    }
    auto r = tx.Exec(ctx,
                     "INSERT INTO session_checkpoints (session_id, turn_id, payload, updated_at) "
                     "VALUES (?, ?, ?, ?)",
                     {id, checkpoint.turn_id, BlobRef{payload}, nowUTC()});
    if (!r) return base::Errorf("database: save checkpoint {}: {}", id, r.error());
    return base::Ok();
  });
}

// Removes the session row and its rows in the tables listed below, all in one transaction with the
// check that the session exists. The legacy_imports record is not among them: it stays behind, and
// ImportLegacySession then declines to bring the deleted session back.
base::Result<void> SessionRepository::DeleteSession(const base::Context& ctx,
                                                    const standard::SessionID& id) {
  if (id.Empty()) return base::Error::New("database: session id is required");
  return db_->Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
    auto count = tx.QueryRow(ctx, "SELECT count(*) FROM sessions WHERE id = ?", {id});
    if (!count) return base::Errorf("database: read session {}: {}", id, count.error());
    if (!*count || (**count).Int(0) == 0) return ErrSessionNotFound();
    // Each table here must have a session_id column, since one statement form serves them all. A
    // new table holding rows per session has to be added, or its rows outlive the session.
    std::vector<std::string> tables = {"events",           "nodes",
                                       "branches",         "session_checkpoints",
                                       "session_search",   "session_search_backlog",
                                       "session_workspace"};
    // These tables are not present in every database, and a DELETE on a missing table is an error
    // that would end the whole deletion, so each is looked up first.
    for (const char* legacy : {"workspace_sessions", "workspace_sessions_legacy"}) {
      auto exists = ObjectExists(tx, ctx, "table", legacy);
      if (!exists) return exists.error();
      if (*exists) tables.emplace_back(legacy);
    }
    for (const std::string& table : tables) {
      // A table name cannot be bound as a parameter, hence the concatenation; the names come only
      // from the fixed lists above.
      auto d = tx.Exec(ctx, "DELETE FROM " + table + " WHERE session_id = ?", {id});
      if (!d) return base::Errorf("database: delete {} of session {}: {}", table, id, d.error());
    }
    auto d = tx.Exec(ctx, "DELETE FROM sessions WHERE id = ?", {id});
    if (!d) return base::Errorf("database: delete session {}: {}", id, d.error());
    return base::Ok();
  });
}

// Returns true only if this call did the import. A session that already exists, or that
// legacy_imports records as done, gives false without an error, so the call can be repeated. All
// writes share one transaction, and the import record is written last, so an import that fails
// partway can be tried again.
base::Result<bool> SessionRepository::ImportLegacySession(
    const base::Context& ctx, const standard::Session& session,
    const std::vector<EventEnvelope>& events,
    const std::optional<standard::TurnCheckpoint>& checkpoint, std::string_view source_path,
    const log::BaseLogger& logger) {
  if (session.id.Empty()) return base::Error::New("database: legacy import without session id");
  bool imported = false;
  auto r = db_->Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
    auto exists = tx.QueryRow(ctx, "SELECT count(*) FROM sessions WHERE id = ?", {session.id});
    if (!exists) return exists.error();
    if (*exists && (**exists).Int(0) > 0) return base::Ok();
    auto done =
        tx.QueryRow(ctx, "SELECT count(*) FROM legacy_imports WHERE session_id = ?", {session.id});
    if (!done) return done.error();
    if (*done && (**done).Int(0) > 0) return base::Ok();

    uint64_t max_seq = 0;
    for (const EventEnvelope& e : events) {
      // Only durable events are stored, and the skipped ones do not count towards max_seq either.
      if (e.durability != standard::kEventDurabilityDurable) continue;
      // A single durable event that fails validation refuses the whole import, not just that
      // event.
      if (auto r = standard::ValidateEventCatalogue(e); !r) {
        return base::Errorf("database: refusing event {}: {}", e.id, r.error());
      }
      internal::EventPayload payload(e);
      auto ins = tx.Exec(ctx,
                         "INSERT INTO events (id, session_id, seq, turn_id, branch_id, node_id, "
                         "cycle_id, request_id, type, durability, payload, timestamp, created_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         {e.id, e.session_id, e.seq, e.turn_id, internal::payloadBranchID(payload),
                          internal::payloadNodeID(payload), e.cycle_id, e.request_id, e.type,
                          e.durability, BlobRef{e.payload.Bytes()}, e.timestamp, nowUTC()});
      if (!ins)
        return base::Errorf("database: insert event {} seq {}: {}", e.id, e.seq, ins.error());
      if (auto p = internal::applyProjection(tx, ctx, e, payload, false); !p) return p.error();
      // As an append would: without a backlog mark no search ever indexes these events.
      if (auto s = internal::noteSessionSearch(tx, ctx, e, ins->last_insert_id); !s) {
        return s.error();
      }
      max_seq = std::max(max_seq, e.seq);
    }
    // Asked again because projecting the events may have created the session row since the first
    // check; inserting without looking could then add it twice.
    auto again = tx.QueryRow(ctx, "SELECT count(*) FROM sessions WHERE id = ?", {session.id});
    if (!again) return again.error();
    if (!*again || (**again).Int(0) == 0) {
      base::TimePoint created =
          base::IsZeroTime(session.created_at) ? nowUTC() : session.created_at;
      std::string origin_session = session.origin ? session.origin->session_id.String() : "";
      std::string origin_node = session.origin ? session.origin->node_id.String() : "";
      // The active branch is left empty, which LoadSessionHead resolves to the main branch. The
      // sequence number starts at 0 and is set by the update that follows.
      auto ins =
          tx.Exec(ctx,
                  "INSERT INTO sessions (id, title, parent_session, delegation_depth, "
                  "origin_session_id, origin_node_id, active_branch_id, workspace_id, "
                  "last_event_seq, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, '', 0, "
                  "0, ?, ?)",
                  {session.id, session.title, session.parent_session, session.delegation_depth,
                   origin_session, origin_node, created, nowUTC()});
      if (!ins) return ins.error();
    }
    // Runs whether the row came from the projection or from the insert above. For durable events 1
    // and 2 and a non-durable 5 it stores 2; with no durable events it stores 0.
    auto bump = tx.Exec(ctx, "UPDATE sessions SET last_event_seq = ?, updated_at = ? WHERE id = ?",
                        {max_seq, nowUTC(), session.id});
    if (!bump) return bump.error();
    if (checkpoint) {
      std::string payload;
      try {
        payload = base::WriteJson(nlohmann::json(*checkpoint));
      } catch (const std::exception& e) {
        return base::Error::New(e.what());
      }
      auto ins = tx.Exec(ctx,
                         "INSERT INTO session_checkpoints (session_id, turn_id, payload, "
                         "updated_at) VALUES (?, ?, ?, ?)",
                         {session.id, checkpoint->turn_id, BlobRef{payload}, nowUTC()});
      if (!ins) return ins.error();
    }
    // This record is what the second check at the top looks for. Its event_count is the length of
    // the list passed in, skipped events included.
    auto rec = tx.Exec(ctx,
                       "INSERT INTO legacy_imports (session_id, source_path, event_count, "
                       "imported_at) VALUES (?, ?, ?, ?)",
                       {session.id, source_path, static_cast<int64_t>(events.size()), nowUTC()});
    if (!rec) return rec.error();
    // Set after the last write, so the early successful returns above leave it false.
    imported = true;
    return base::Ok();
  });
  if (!r) return base::Errorf("database: import legacy session {}: {}", session.id, r.error());
  // Logged only after the transaction has returned successfully, so a failed import leaves no
  // message claiming success.
  if (imported && !logger.Empty()) {
    logger.Info("legacy_session_imported", log::String("session_id", session.id.String()),
                log::Int("events", static_cast<int64_t>(events.size())),
                log::String("source", std::string(source_path)));
  }
  return imported;
}

}  // namespace oru::store::database
