// The write side of the session repository: appends with their projection and checks, and the
// rebuild of a session's projection from its log.
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json.h"
#include "foundation/standard/structured_error.h"
#include "store/database/busy.h"
#include "store/database/database.h"
#include "store/database/internal/session_rows.h"
#include "store/database/session_repository.h"

namespace oru::store::database {

namespace log = foundation::log;
using standard::EventEnvelope;

namespace {

// AppendEvent and appendFrom pass the same three limits to WithBusyRetry, so single and batched
// appends treat a busy database alike.
constexpr int64_t kAppendAttempts = 4;
constexpr base::Duration kAppendBaseDelay = std::chrono::milliseconds(50);
constexpr base::Duration kAppendMaxDelay = std::chrono::seconds(2);

// Any other durability, an empty one included, counts as transient, and the append paths refuse
// it.
bool IsDurable(const EventEnvelope& e) { return e.durability == standard::kEventDurabilityDurable; }

// Gives a decoder's exception the same "decode ... payload" form that PayloadObject and
// StringMember use, so a bad payload reads alike wherever it is found.
base::Error DecodeError(std::string_view what, const std::exception& e) {
  return base::Errorf("database: decode {} payload: {}", what, base::Error::New(e.what()));
}

// The payload as an object, or a decode error naming what.
base::Result<const nlohmann::json*> PayloadObject(internal::EventPayload& payload,
                                                  std::string_view what) {
  const nlohmann::json* j = payload.Json();
  // Json() returns null both for an empty payload and for text that does not parse, so the two
  // cases share this message.
  if (j == nullptr) {
    return base::Errorf("database: decode {} payload: {}", what,
                        base::Error::New("unexpected end of JSON input"));
  }
  // A literal null passes: StringMember then yields empty strings and DecodeAs a default value. An
  // array such as [1], a number or a string is refused.
  if (!j->is_object() && !j->is_null()) {
    return base::Errorf("database: decode {} payload: {}", what,
                        base::Error::New("payload is not a JSON object"));
  }
  return j;
}

// A string member of a decoded payload: empty when absent or null, an error for another type.
base::Result<std::string> StringMember(const nlohmann::json& j, const char* key,
                                       std::string_view what) {
  // After PayloadObject only null can get here without being an object, and it is read as an
  // object with no members.
  if (!j.is_object()) return std::string();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Errorf("database: decode {} payload: {}", what,
                        base::Errorf("member {} is not a string", key));
  }
  return it->get<std::string>();
}

// The JSON library reports a wrong type or a missing member by throwing. Catching it here turns it
// into an error result, so no exception passes through the transaction callback. T needs a default
// value, which is also what a null payload returns.
template <typename T>
base::Result<T> DecodeAs(const nlohmann::json& j, std::string_view what) {
  try {
    T value{};
    if (!j.is_null()) j.get_to(value);
    return value;
  } catch (const std::exception& e) {
    return DecodeError(what, e);
  }
}

// The last step of the fallback for creation times: applyProjection takes the payload's time, else
// the event's timestamp, and only when both are zero the current time.
base::TimePoint OrNow(base::TimePoint t) { return base::IsZeroTime(t) ? nowUTC() : t; }

}  // namespace

namespace internal {

// node may be null. payloadNodeID and applyProjection ask DecodedNode() first and turn to the JSON
// only when it gives nothing.
EventPayload::EventPayload(const standard::EventEnvelope& event, const standard::Node* node)
    : event_(event), node_(node) {}
// Defined here because destroying value_ needs nlohmann::json as a complete type.
EventPayload::~EventPayload() = default;

// Parses on the first call and keeps the outcome, so the branch id lookup and the projection of
// one event share a single parse. The result is null for an empty or unparsable payload. The
// pointer belongs to this object and must not outlive it. There is no lock, so one instance is for
// one thread at a time.
const nlohmann::json* EventPayload::Json() {
  if (!parsed_) {
    // Set before the attempt, so a payload that is empty or fails to parse is not tried again.
    parsed_ = true;
    if (!event_.payload.Empty()) {
      auto v = base::ParseJson(event_.payload.Bytes());
      if (v) value_ = std::make_unique<nlohmann::json>(std::move(*v));
    }
  }
  return value_.get();
}

namespace {

// The lenient counterpart of StringMember: a missing member, a wrong type or a bad payload all
// give "". It only fills a column of the event row; applyProjection reads the same payload
// strictly afterwards and returns the error that fails the append.
std::string MemberString(EventPayload& payload, const char* key) {
  const nlohmann::json* j = payload.Json();
  if (j == nullptr || !j->is_object()) return "";
  auto it = j->find(key);
  if (it == j->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// The result becomes events.node_id, which flushCopies and copyNodeRows join on to find a node's
// event. Other kinds give "", which keeps their rows out of the sparse node index.
std::string payloadNodeID(EventPayload& payload) {
  if (!standard::IsEventKind(payload.Event(), standard::EventKind::kNodeCreated)) return "";
  if (const standard::Node* node = payload.DecodedNode()) return node->id.String();
  return MemberString(payload, "id");
}

// The branch is named by "id" in a branch_created payload, where it is the object itself, and by
// "branch_id" in the two kinds that refer to an existing branch. The result fills
// events.branch_id.
std::string payloadBranchID(EventPayload& payload) {
  const auto kind = standard::EventKindOf(payload.Event());
  if (kind == standard::EventKind::kBranchCreated) return MemberString(payload, "id");
  if (kind == standard::EventKind::kBranchSwitched ||
      kind == standard::EventKind::kBranchHeadMoved) {
    return MemberString(payload, "branch_id");
  }
  return "";
}

// Reports the first broken rule only. The id is tested before the session and the number because
// their messages name the event by it. Sequence numbers start at 1, so 0 means that none was
// assigned.
base::Result<void> checkDurableIdentity(const base::Context&, const EventEnvelope& e) {
  if (!IsDurable(e)) {
    return base::Errorf("durability is {}, want {}", base::Quote(e.durability.String()),
                        base::Quote("durable"));
  }
  if (e.id.Empty()) return base::Error::New("event id is empty");
  if (e.session_id.Empty()) return base::Errorf("event {} has no session id", e.id);
  if (e.seq == 0) return base::Errorf("event {} has seq 0", e.id);
  return base::Ok();
}

// Carries one event into sessions, branches and nodes; a kind not handled below changes nothing
// and succeeds. Appends call it after storing the event, RebuildProjection calls it for each
// stored event in order, so a new case must work from the event and the rows before it. The
// inserts are plain: projecting the same creation twice fails on the key, which is why a rebuild
// deletes first. refuse_orphans turns on the parent check for nodes.
base::Result<void> applyProjection(Handle& tx, const base::Context& ctx, const EventEnvelope& e,
                                   EventPayload& payload, bool refuse_orphans) {
  const auto kind = standard::EventKindOf(e);
  if (kind == standard::EventKind::kSessionCreated) {
    auto j = PayloadObject(payload, "session_created");
    if (!j) return j.error();
    auto s = DecodeAs<standard::Session>(**j, "session_created");
    if (!s) return s.error();
    // The payload's id wins, and the envelope's session id stands in when the payload has none.
    std::string id = s->id.Empty() ? e.session_id.String() : s->id.String();
    base::TimePoint created = base::IsZeroTime(s->created_at) ? e.timestamp : s->created_at;
    std::string origin_session = s->origin ? s->origin->session_id.String() : "";
    std::string origin_node = s->origin ? s->origin->node_id.String() : "";
    // The branch, the workspace and the sequence number start empty or 0. A branch_switched event
    // sets the first, session_copied may fill the second, and touchSession, or the end of a
    // rebuild, sets the number.
    auto r = tx.Exec(ctx,
                     "INSERT INTO sessions (id, title, parent_session, delegation_depth, "
                     "origin_session_id, origin_node_id, active_branch_id, workspace_id, "
                     "last_event_seq, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, '', 0, 0, "
                     "?, ?)",
                     {id, s->title, s->parent_session, s->delegation_depth, origin_session,
                      origin_node, OrNow(created), nowUTC()});
    if (!r) return base::Errorf("database: project session row {}: {}", id, r.error());
    return base::Ok();
  }
  if (kind == standard::EventKind::kSessionRenamed) {
    auto j = PayloadObject(payload, "session_renamed");
    if (!j) return j.error();
    auto title = StringMember(**j, "title", "session_renamed");
    if (!title) return title.error();
    // An update that matches no row is no error here. During an append, touchSession finds the
    // missing session row at the end and fails the transaction.
    auto r = tx.Exec(ctx, "UPDATE sessions SET title = ?, updated_at = ? WHERE id = ?",
                     {*title, nowUTC(), e.session_id});
    if (!r) return base::Errorf("database: project rename: {}", r.error());
    return base::Ok();
  }
  if (kind == standard::EventKind::kSessionCopied) {
    auto j = PayloadObject(payload, "session_copied");
    if (!j) return j.error();
    auto origin_session = StringMember(**j, "origin_session_id", "session_copied");
    if (!origin_session) return origin_session.error();
    auto origin_node = StringMember(**j, "origin_node_id", "session_copied");
    if (!origin_node) return origin_node.error();
    // A workspace is inherited only while the copy has none. With 5 at the origin, a copy at 0
    // becomes 5 and a copy at 3 keeps 3. If the origin has no row, COALESCE turns the missing
    // value into 0, which the NOT NULL column needs.
    if (!origin_session->empty()) {
      auto r = tx.Exec(ctx,
                       "UPDATE sessions SET workspace_id = COALESCE((SELECT workspace_id FROM "
                       "sessions WHERE id = ?), 0) WHERE id = ? AND workspace_id = 0",
                       {*origin_session, e.session_id});
      if (!r) return base::Errorf("database: inherit workspace from origin: {}", r.error());
    }
    auto r =
        tx.Exec(ctx,
                "UPDATE sessions SET origin_session_id = ?, origin_node_id = ?, updated_at = ? "
                "WHERE id = ?",
                {*origin_session, *origin_node, nowUTC(), e.session_id});
    if (!r) return base::Errorf("database: project origin: {}", r.error());
    return base::Ok();
  }
  if (kind == standard::EventKind::kBranchCreated) {
    auto j = PayloadObject(payload, "branch_created");
    if (!j) return j.error();
    auto b = DecodeAs<standard::BranchRef>(**j, "branch_created");
    if (!b) return b.error();
    // The same fallback as for a session: the payload's time, then the event's, then the current
    // one through OrNow.
    base::TimePoint created = base::IsZeroTime(b->created_at) ? e.timestamp : b->created_at;
    auto r =
        tx.Exec(ctx,
                "INSERT INTO branches (session_id, id, name, head_node_id, created_from, "
                "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {e.session_id, b->id, b->name, b->head, b->created_from, OrNow(created), nowUTC()});
    if (!r) return base::Errorf("database: project branch row {}: {}", b->id, r.error());
    return base::Ok();
  }
  if (kind == standard::EventKind::kBranchSwitched) {
    auto j = PayloadObject(payload, "branch_switched");
    if (!j) return j.error();
    auto branch = StringMember(**j, "branch_id", "branch_switched");
    if (!branch) return branch.error();
    auto r = tx.Exec(ctx, "UPDATE sessions SET active_branch_id = ?, updated_at = ? WHERE id = ?",
                     {*branch, nowUTC(), e.session_id});
    if (!r) return base::Errorf("database: project branch switch: {}", r.error());
    return base::Ok();
  }
  if (kind == standard::EventKind::kBranchHeadMoved) {
    auto j = PayloadObject(payload, "branch_moved");
    if (!j) return j.error();
    auto branch = StringMember(**j, "branch_id", "branch_moved");
    if (!branch) return branch.error();
    // An absent or null new_head comes back as an empty string, which leaves the branch without a
    // head node.
    auto head = StringMember(**j, "new_head", "branch_moved");
    if (!head) return head.error();
    auto r =
        tx.Exec(ctx,
                "UPDATE branches SET head_node_id = ?, updated_at = ? WHERE session_id = ? AND "
                "id = ?",
                {*head, nowUTC(), e.session_id, *branch});
    if (!r) return base::Errorf("database: project branch move: {}", r.error());
    return base::Ok();
  }
  if (kind == standard::EventKind::kNodeCreated) {
    const standard::Node* n = payload.DecodedNode();
    // Declared outside the branch below because n may point into it until the insert at the end;
    // inside, it would be gone by then.
    std::optional<standard::Node> decoded;
    if (n == nullptr) {
      auto j = PayloadObject(payload, "node_created");
      if (!j) return j.error();
      auto d = DecodeAs<standard::Node>(**j, "node_created");
      if (!d) return d.error();
      decoded = std::move(*d);
      n = &*decoded;
    }
    // A node without an id could be found by neither its key nor events.node_id. The event row is
    // already inserted at this point, so the error must reach the transaction to take it back.
    if (n->id.Empty()) {
      return base::Errorf("database: node_created payload without node id (event {})", e.id);
    }
    // A root node has no parent and skips the check. The query runs on the same transaction, so it
    // sees nodes stored earlier in the batch: a parent n1 followed by its child n2 passes, the
    // reverse order does not.
    if (refuse_orphans && !n->parent.Empty()) {
      // Storing a node whose parent the session lacks would leave a log that the session's
      // conversation tree refuses on every later open.
      auto parent = tx.QueryRow(ctx, "SELECT 1 FROM nodes WHERE session_id = ? AND id = ?",
                                {e.session_id, n->parent});
      if (!parent)
        return base::Errorf("database: read parent of node {}: {}", n->id, parent.error());
      // The result has two layers: the outer one fails when the query fails, the inner one is
      // empty when no row matched.
      if (!*parent) {
        return base::Errorf("database: refusing node {} of event {}: {}: parent node not found: {}",
                            n->id, e.id, standard::ErrInvalidContract(), n->parent);
      }
    }
    // A node without a message gets an empty role rather than NULL.
    std::string role = n->message ? n->message->role.String() : "";
    base::TimePoint created = base::IsZeroTime(n->created_at) ? e.timestamp : n->created_at;
    // The payload is read from the event: a copy here wrote every node's pages twice.
    auto r = tx.Exec(
        ctx,
        "INSERT INTO nodes (session_id, id, parent_id, turn_id, cycle_id, type, "
        "message_role, payload, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?)",
        {e.session_id, n->id, n->parent, n->turn_id, n->cycle_id, n->type, role, OrNow(created)});
    if (!r) return base::Errorf("database: project node row {}: {}", n->id, r.error());
    return base::Ok();
  }
  return base::Ok();
}

}  // namespace internal

namespace {

// Both branches of TouchSession return this, so a missing session gives the same error whether the
// row was to be moved or only checked.
base::Error SessionRowMissing(const standard::SessionID& id) {
  return base::Errorf("database: bump last_event_seq for session {}: {}", id,
                      ErrSessionNotFound());
}

// Inserts the event row; its rowid keys the event's search row.
base::Result<int64_t> InsertEventRow(Handle& tx, const base::Context& ctx, const EventEnvelope& e,
                                     const std::string& node_id, const std::string& branch_id) {
  // The times are formatted here so that the statement's arguments only view them.
  const std::string at = FormatTime(e.timestamp);
  // created_at is the time of storing, while timestamp is the event's own time, so the two differ
  // for an event stored later than it happened.
  const std::string created = FormatTime(nowUTC());
  auto r =
      tx.Exec(ctx,
              "INSERT INTO events (id, session_id, seq, turn_id, branch_id, node_id, cycle_id, "
              "request_id, type, durability, payload, timestamp, created_at) VALUES (?, ?, ?, "
              "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {e.id, e.session_id, e.seq, e.turn_id, branch_id, node_id, e.cycle_id, e.request_id,
               e.type, e.durability, BlobRef{e.payload.Bytes()}, at, created});
  if (!r) return base::Errorf("database: insert event {} seq {}: {}", e.id, e.seq, r.error());
  // The rowid of the new event, which appendInTx hands on to noteSessionSearch. It has to be taken
  // from this result, before another insert on the connection.
  return r->last_insert_id;
}

// Appends move the session row at most this often: its readers (listings by recency, retention)
// need no finer time, and a row written on every append costs each commit its pages. The last
// sequence number is read from the log itself.
constexpr base::Duration kSessionTouchInterval = std::chrono::seconds(1);

// Moves the session row, or only checks that it is there: a deleted session must not take
// events that nothing would ever read or delete.
base::Result<void> TouchSession(Handle& tx, const base::Context& ctx, const standard::SessionID& id,
                                uint64_t seq, bool move) {
  // The path of most appends in a busy session: one read by key and no write to the row.
  if (!move) {
    auto row = tx.QueryRow(ctx, "SELECT 1 FROM sessions WHERE id = ?", {id});
    if (!row) return base::Errorf("database: read session row {}: {}", id, row.error());
    if (!*row) return SessionRowMissing(id);
    return base::Ok();
  }
  // MAX keeps the number from going back: with 40 stored, an append of 38 leaves 40 and only
  // renews updated_at.
  auto r = tx.Exec(ctx,
                   "UPDATE sessions SET last_event_seq = MAX(last_event_seq, ?), updated_at = ? "
                   "WHERE id = ?",
                   {seq, nowUTC(), id});
  if (!r) return base::Errorf("database: bump last_event_seq for session {}: {}", id, r.error());
  // An UPDATE that matches nothing succeeds in SQL, so a missing session shows only in the row
  // count.
  if (r->rows_affected == 0) return SessionRowMissing(id);
  return base::Ok();
}

// Runs each statement in turn; the first failure is reported as what failed.
base::Result<void> ExecEach(Handle& tx, const base::Context& ctx,
                            std::initializer_list<const char*> statements, std::string_view what) {
  for (const char* sql : statements) {
    if (auto r = tx.Exec(ctx, sql); !r) return base::Errorf("database: {}: {}", what, r.error());
  }
  return base::Ok();
}

// A temporary table belongs to its connection and outlasts the transaction, so a later batch may
// find it there: hence IF NOT EXISTS, and the DELETE that makes each batch start empty. ord is
// never given on insert; as the integer key it then counts up, which keeps the order of staging.
base::Result<void> startCopies(Handle& tx, const base::Context& ctx) {
  return ExecEach(tx, ctx,
                  {"CREATE TEMP TABLE IF NOT EXISTS copy_staging (ord INTEGER PRIMARY KEY, id "
                   "TEXT, session_id TEXT, seq INTEGER, turn_id TEXT, cycle_id TEXT, request_id "
                   "TEXT, type TEXT, durability TEXT, timestamp TEXT, created_at TEXT, node TEXT)",
                   "DELETE FROM temp.copy_staging"},
                  "prepare copied events");
}

// Writes the staged copied events with their sources' payloads, in one statement, and marks
// them for search.
base::Result<void> flushCopies(Handle& tx, const base::Context& ctx,
                               const standard::SessionID& source, int64_t* staged) {
  // With nothing staged there is no statement to run, so appendFrom can call this without a check
  // after its last event.
  if (*staged == 0) return base::Ok();
  // Joins each staged row to the source's event for the same node and takes the payload from
  // there, so it never passes through this process. The condition on s.node_id lets SQLite use the
  // sparse node index. ORDER BY c.ord inserts the rows in the order they were staged.
  auto r = tx.Exec(ctx,
                   "INSERT INTO events (id, session_id, seq, turn_id, branch_id, node_id, "
                   "cycle_id, request_id, type, durability, payload, timestamp, created_at) "
                   "SELECT c.id, c.session_id, c.seq, c.turn_id, '', s.node_id, c.cycle_id, "
                   "c.request_id, c.type, c.durability, s.payload, c.timestamp, c.created_at FROM "
                   "temp.copy_staging c JOIN events s ON s.session_id = ? AND s.node_id = c.node "
                   "AND s.node_id <> '' ORDER BY c.ord",
                   {source});
  if (!r) return base::Errorf("database: insert copied events: {}", r.error());
  // Each staged row must meet exactly one source event. With 3 staged and 2 inserted, one node is
  // missing from the source; more than 3 would mean that a node matched twice. Either way the
  // error ends the transaction.
  if (r->rows_affected != *staged) {
    return base::Errorf("database: copy nodes of session {}: {} of {} found: {}", source,
                        r->rows_affected, *staged, ErrRecordNotFound());
  }
  // These rows bypass noteSessionSearch, so their session is marked here, from its lowest staged
  // number. OR IGNORE keeps a mark that exists: one from 10 stays when the copies start at 15. The
  // staging table is emptied last, because the mark is computed from it, and the count goes back
  // to 0 with it.
  ORU_TRY(ExecEach(tx, ctx,
                   {"INSERT OR IGNORE INTO session_search_backlog (session_id, from_seq) SELECT "
                    "session_id, MIN(seq) FROM temp.copy_staging GROUP BY session_id",
                    "DELETE FROM temp.copy_staging"},
                   "mark copied events for search"));
  *staged = 0;
  return base::Ok();
}

// The node rows of the copied node events of session to, taken over from source in one
// statement; then none of the session's nodes may name a parent it lacks.
base::Result<void> copyNodeRows(Handle& tx, const base::Context& ctx, const standard::SessionID& to,
                                const standard::SessionID& source, int64_t copies) {
  // The events of the copies must be stored before this runs, as the statement starts from them.
  // Each node row is taken from the source under the new session's id, without decoding a payload.
  // NOT EXISTS passes over nodes that already have a row, such as those projected by appendInTx in
  // the same batch.
  auto rows = tx.Exec(ctx,
                      "INSERT INTO nodes (session_id, id, parent_id, turn_id, cycle_id, type, "
                      "message_role, payload, created_at) SELECT e.session_id, n.id, n.parent_id, "
                      "n.turn_id, n.cycle_id, n.type, n.message_role, NULL, n.created_at FROM "
                      "events e JOIN nodes n ON n.session_id = ? AND n.id = e.node_id WHERE "
                      "e.session_id = ? AND e.node_id <> '' AND NOT EXISTS (SELECT 1 FROM nodes x "
                      "WHERE x.session_id = e.session_id AND x.id = e.node_id)",
                      {source, to});
  if (!rows)
    return base::Errorf("database: copy node rows of session {}: {}", source, rows.error());
  // copies counts the copied events of the batch on both paths of appendCopyInTx. Fewer rows mean
  // that the source lacks a node row, or that the session already had one under that id.
  if (rows->rows_affected != copies) {
    return base::Errorf("database: copy node rows of session {}: {} of {} nodes found: {}", source,
                        rows->rows_affected, copies, ErrRecordNotFound());
  }
  // As for any node: a parent the copy lacks would leave a log its tree refuses.
  auto orphan = tx.QueryRow(ctx,
                            "SELECT c.id, c.parent_id FROM nodes c WHERE c.session_id = ? AND "
                            "COALESCE(c.parent_id, '') <> '' AND NOT EXISTS (SELECT 1 FROM nodes p "
                            "WHERE p.session_id = c.session_id AND p.id = c.parent_id) LIMIT 1",
                            {to});
  if (!orphan) return base::Errorf("database: read parents of copied nodes: {}", orphan.error());
  // The test runs over the whole session once the rows are in, so the order among the copies does
  // not matter. The first orphan found is enough to refuse the batch.
  if (*orphan) {
    return base::Errorf("database: refusing node {}: {}: parent node not found: {}",
                        (**orphan).Text(0), standard::ErrInvalidContract(), (**orphan).Text(1));
  }
  return base::Ok();
}

}  // namespace

// Two gates in order: the event must fit the catalogue, then pass the checks registered in
// registry_. appendInTx goes straight to the second for events whose caller vouches for the first.
base::Result<void> SessionRepository::checkForStore(const base::Context& ctx,
                                                    const EventEnvelope& e) {
  if (auto r = standard::ValidateEventCatalogue(e); !r) {
    return base::Errorf("database: refusing event {}: {}", e.id, r.error());
  }
  return foundation::invariant::Observe(registry_.load(), ctx, e);
}

// The order is fixed: the checks come first so that a refused event writes nothing, the event row
// next because the search mark needs its rowid, then the projection. All of it runs on tx, so a
// failure in a later step takes the event row back with the transaction. checked skips only the
// catalogue; registered invariants still see the event.
base::Result<void> SessionRepository::appendInTx(Handle& tx, const base::Context& ctx,
                                                 const EventEnvelope& e, bool checked,
                                                 const standard::Node* node) {
  if (checked) {
    ORU_TRY(foundation::invariant::Observe(registry_.load(), ctx, e));
  } else {
    ORU_TRY(checkForStore(ctx, e));
  }
  // One object for the two id lookups and the projection, so the payload is parsed at most once.
  internal::EventPayload payload(e, node);
  auto rowid = InsertEventRow(tx, ctx, e, internal::payloadNodeID(payload),
                              internal::payloadBranchID(payload));
  if (!rowid) return rowid.error();
  // A node the caller decoded was checked against the session's tree, which holds its parent.
  if (auto r = internal::applyProjection(tx, ctx, e, payload, node == nullptr); !r) {
    return r.error();
  }
  return internal::noteSessionSearch(tx, ctx, e, *rowid, &turn_folders_);
}

namespace internal {

// True for a session not moved through this object yet, or once the interval has passed: with one
// second, a row moved at 10.0 is not due at 10.4 and is due at 11.0. The lock covers the lookup
// only, so two concurrent appends may both find the row due and both write it.
bool SessionTouches::Due(const std::string& session, Clock::time_point now,
                         Clock::duration interval) {
  std::lock_guard lk(mu_);
  auto it = moved_.find(session);
  return it == moved_.end() || now - it->second >= interval;
}

// To be called only after the commit. Noting a move that was rolled back would keep the next
// appends from writing the row for the whole interval.
void SessionTouches::Moved(const std::string& session, Clock::time_point at) {
  std::lock_guard lk(mu_);
  moved_.insert_or_assign(session, at);
}

}  // namespace internal

// Decides whether the row is due, then moves or checks it inside the transaction. The time is
// handed back through moved instead of being noted in touches_, because the commit can still fail.
base::Result<void> SessionRepository::touchSession(
    Handle& tx, const base::Context& ctx, const standard::SessionID& id, uint64_t seq,
    std::optional<internal::SessionTouches::Clock::time_point>* moved) {
  const auto now = internal::SessionTouches::Clock::now();
  // Retries share the caller's variable, so a time left by a failed attempt is cleared first.
  moved->reset();
  const bool move = touches_.Due(id.String(), now, kSessionTouchInterval);
  ORU_TRY(TouchSession(tx, ctx, id, seq, move));
  if (move) *moved = now;
  return base::Ok();
}

void SessionRepository::afterAppend(const EventEnvelope& last) {
  // A finished turn has its search rows written soon after, off the appends of the turn and off
  // the acknowledgement of its last one. A failure, or an end of the process first, leaves them
  // waiting: the next search writes them before it reads.
  const auto kind = standard::EventKindOf(last);
  if (kind == standard::EventKind::kTurnCompleted || kind == standard::EventKind::kTurnFailed ||
      kind == standard::EventKind::kTurnAborted) {
    // The job may run after the append has returned and last is gone, so the session id is
    // captured as a string of its own.
    db_->RunSoon([session = last.session_id.String()](Handle& db) {
      (void)internal::indexPendingSlices(db, base::Context::Background(), session);
    });
  }
}

// One event in one transaction. The refusals come before the transaction is opened, so a transient
// or incomplete event costs no database work.
base::Result<void> SessionRepository::AppendEvent(const base::Context& ctx,
                                                  const EventEnvelope& e) {
  if (!IsDurable(e)) return base::Errorf("database: refusing to persist transient event {}", e.id);
  if (e.session_id.Empty() || e.id.Empty() || e.seq == 0) {
    return base::Errorf("database: event {} missing identity fields", e.id);
  }
  std::optional<internal::SessionTouches::Clock::time_point> moved;
  // The retry wraps the whole transaction, so each attempt writes the event, its projection and
  // its search mark from the start. The retry itself runs under the background context, while each
  // transaction gets the caller's ctx.
  auto r = WithBusyRetry(base::Context::Background(), kAppendAttempts, kAppendBaseDelay,
                         kAppendMaxDelay, [&]() -> base::Result<void> {
                           return db_->Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
                             ORU_TRY(appendInTx(tx, ctx, e));
                             return touchSession(tx, ctx, e.session_id, e.seq, &moved);
                           });
                         });
  // Only a committed move is noted, and only a committed event may start the indexing.
  if (r && moved) touches_.Moved(e.session_id.String(), *moved);
  if (r) afterAppend(e);
  return r;
}

// The pointers handed out refer to the caller's vector, which outlives the call, so no event is
// copied. The batch is stored as a whole or not at all.
base::Result<void> SessionRepository::AppendEvents(const base::Context& ctx,
                                                   const std::vector<EventEnvelope>& events) {
  return AppendEventsFrom(ctx, events.size(), [&](size_t i) -> base::Result<const EventEnvelope*> {
    return &events[i];
  });
}

// Stores a node event whose payload lies in the source session, found there by node id; that is
// why other kinds are refused. With a registry the payload is read and the event inserted at once;
// without one the event is only staged for flushCopies. Neither path writes the node row:
// copyNodeRows does that for the whole batch.
base::Result<void> SessionRepository::appendCopyInTx(Handle& tx, const base::Context& ctx,
                                                     const EventEnvelope& e,
                                                     const standard::SessionID& source,
                                                     const standard::NodeID& node,
                                                     int64_t* staged) {
  if (!standard::IsEventKind(e, standard::EventKind::kNodeCreated)) {
    return base::Errorf("database: refusing copied event {} of type {}", e.id, e.type);
  }
  if (registry_.load() != nullptr) {
    // The invariant checks see the event as stored, payload included.
    auto from = tx.QueryRow(
        ctx, "SELECT payload FROM events WHERE session_id = ? AND node_id = ? AND node_id <> ''",
        {source, node});
    if (!from) {
      return base::Errorf("database: read node {} of session {}: {}", node, source, from.error());
    }
    if (!*from) {
      return base::Errorf("database: copy node {} of session {}: {}", node, source,
                          ErrRecordNotFound());
    }
    // The source's payload is put into a copy of the envelope, so the caller's event stays as it
    // was. Its text comes from a stored event, hence Unchecked instead of another parse. This path
    // leaves staged at 0, and the later flush has nothing to do.
    EventEnvelope full = e;
    full.payload = base::RawJson::Unchecked((**from).Text(0));
    ORU_TRY(foundation::invariant::Observe(registry_.load(), ctx, full));
    const int64_t rowid = ORU_TRY(InsertEventRow(tx, ctx, full, node.String(), ""));
    return internal::noteSessionSearch(tx, ctx, full, rowid);
  }
  // The payload passed the checks when the source stored it: it is not read here at all, and
  // the staged events are written together (flushCopies).
  auto r = tx.Exec(ctx,
                   "INSERT INTO temp.copy_staging (id, session_id, seq, turn_id, cycle_id, "
                   "request_id, type, durability, timestamp, created_at, node) VALUES (?, ?, ?, ?, "
                   "?, ?, ?, ?, ?, ?, ?)",
                   {e.id, e.session_id, e.seq, e.turn_id, e.cycle_id, e.request_id, e.type,
                    e.durability, e.timestamp, nowUTC(), node});
  if (!r) return base::Errorf("database: stage copied event {}: {}", e.id, r.error());
  // flushCopies compares this count with the rows it inserts, so it must go up exactly once per
  // staged event.
  ++*staged;
  return base::Ok();
}

// event_at is called with 0 up to count - 1, and again from 0 when a busy transaction is retried,
// so it must be able to give the same events twice. A returned pointer has to stay valid only
// until the next call. An error from it ends the whole batch.
base::Result<void> SessionRepository::AppendEventsFrom(
    const base::Context& ctx, size_t count,
    const std::function<base::Result<const EventEnvelope*>(size_t)>& event_at) {
  return appendFrom(ctx, count, event_at, nullptr, nullptr);
}

// copied_node gives the source's node id for an event to be copied, or null for an ordinary one,
// whose envelope must then carry its own payload. A copied event needs none: it is taken from
// source.
base::Result<void> SessionRepository::AppendCopiedEventsFrom(
    const base::Context& ctx, size_t count,
    const std::function<base::Result<const EventEnvelope*>(size_t)>& event_at,
    const standard::SessionID& source,
    const std::function<const standard::NodeID*(size_t)>& copied_node) {
  return appendFrom(ctx, count, event_at, &source, &copied_node);
}

// For events already validated against the catalogue, which is not checked again. Where node_at
// gives a node, its parent is not looked up either; where it gives null, the payload is decoded
// and the parent check applies.
base::Result<void> SessionRepository::AppendCheckedEventsFrom(
    const base::Context& ctx, size_t count,
    const std::function<base::Result<const EventEnvelope*>(size_t)>& event_at,
    const NodeAt& node_at) {
  return appendFrom(ctx, count, event_at, nullptr, nullptr, &node_at);
}

// The common body of the batch appends: one transaction for the whole batch, retried as a unit.
// The touch goes to the session of the last event alone, so a batch has to belong to one session.
// source and copied_node are given together or not at all.
base::Result<void> SessionRepository::appendFrom(
    const base::Context& ctx, size_t count,
    const std::function<base::Result<const EventEnvelope*>(size_t)>& event_at,
    const standard::SessionID* source,
    const std::function<const standard::NodeID*(size_t)>* copied_node,
    const NodeAt* checked_node) {
  // Besides saving a transaction, this makes sure that last is filled whenever the code below
  // reads it.
  if (count == 0) return base::Ok();
  std::optional<EventEnvelope> last;
  std::optional<internal::SessionTouches::Clock::time_point> moved;
  auto r = WithBusyRetry(
      base::Context::Background(), kAppendAttempts, kAppendBaseDelay, kAppendMaxDelay,
      [&]() -> base::Result<void> {
        return db_->Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
          // The counters live inside the transaction callback so that a retry starts again from 0.
          uint64_t max_seq = 0;
          int64_t copies = 0;
          int64_t staged = 0;
          if (source != nullptr) ORU_TRY(startCopies(tx, ctx));
          for (size_t i = 0; i < count; ++i) {
            auto made = event_at(i);
            if (!made) return made.error();
            const EventEnvelope& e = **made;
            if (!IsDurable(e)) {
              return base::Errorf("database: refusing to persist transient event {} in batch",
                                  e.id);
            }
            if (e.session_id.Empty() || e.id.Empty() || e.seq == 0) {
              return base::Errorf("database: event {} missing identity fields", e.id);
            }
            const standard::NodeID* copied = copied_node ? (*copied_node)(i) : nullptr;
            if (copied != nullptr) {
              ORU_TRY(appendCopyInTx(tx, ctx, e, *source, *copied, &staged));
              ++copies;
            } else {
              // Rows go in in the order of their numbers.
              if (staged > 0) ORU_TRY(flushCopies(tx, ctx, *source, &staged));
              ORU_TRY(appendInTx(tx, ctx, e, checked_node != nullptr,
                                 checked_node ? (*checked_node)(i) : nullptr));
            }
            // The highest number and not the last one, so the touch does not depend on the batch
            // being in ascending order.
            max_seq = std::max(max_seq, e.seq);
            if (i + 1 == count) {
              // What the touch and afterAppend read; the payload is not copied.
              last.emplace();
              last->session_id = e.session_id;
              last->type = e.type;
            }
          }
          // Copies at the end of the batch are still staged here. They have to be written before
          // copyNodeRows, which finds the nodes to copy through their event rows.
          if (copies > 0) {
            ORU_TRY(flushCopies(tx, ctx, *source, &staged));
            ORU_TRY(copyNodeRows(tx, ctx, last->session_id, *source, copies));
          }
          // Done last, so a batch that opens with session_created finds the row it has just made.
          // If the session is missing, the error takes back the whole batch.
          return touchSession(tx, ctx, last->session_id, max_seq, &moved);
        });
      });
  if (r && moved) touches_.Moved(last->session_id.String(), *moved);
  if (r) afterAppend(*last);
  return r;
}

// Throws away the session's projected rows and replays its log in one transaction, so a failure
// leaves the old rows in place. The events themselves are only read.
base::Result<void> SessionRepository::RebuildProjection(const base::Context& ctx,
                                                        const standard::SessionID& id,
                                                        const log::BaseLogger& logger) {
  auto r = db_->Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
    // applyProjection uses plain inserts, which would collide with rows left from before.
    for (const char* sql :
         {"DELETE FROM branches WHERE session_id = ?", "DELETE FROM nodes WHERE session_id = ?",
          "DELETE FROM sessions WHERE id = ?"}) {
      if (auto d = tx.Exec(ctx, sql, {id}); !d) return d.error();
    }
    uint64_t max_seq = 0;
    // Ascending order is needed because later events update rows that earlier ones insert: a
    // rename before its session_created would match no row. The replay writes to other tables than
    // events, so it does not disturb the rows being read.
    auto q = tx.Query(ctx,
                      std::string("SELECT ") + internal::kEventColumns +
                          " FROM events WHERE session_id = ? ORDER BY seq ASC",
                      {id}, [&](const Row& row) -> base::Result<void> {
                        EventEnvelope e = internal::EventFromRow(row);
                        internal::EventPayload payload(e);
                        // The parent check is off: these events are in the log already, and one
                        // node without its parent must not stop the rebuild.
                        if (auto p = internal::applyProjection(tx, ctx, e, payload, false); !p) {
                          return p.error();
                        }
                        max_seq = std::max(max_seq, e.seq);
                        return base::Ok();
                      });
    if (!q) return q.error();
    // The replay leaves the number at the 0 that session_created inserts, so the highest one seen
    // is set here. updated_at becomes the time of the rebuild.
    auto u = tx.Exec(ctx, "UPDATE sessions SET last_event_seq = ?, updated_at = ? WHERE id = ?",
                     {max_seq, nowUTC(), id});
    if (!u) return u.error();
    return base::Ok();
  });
  if (!r) return base::Errorf("database: rebuild projection {}: {}", id, r.error());
  // Logged only once the transaction has succeeded; an empty logger is left out.
  if (!logger.Empty()) logger.Info("projection_rebuilt", log::String("session_id", id.String()));
  return base::Ok();
}

std::unique_ptr<SessionRepository> NewSessionRepository(Handle& db) {
  return std::make_unique<SessionRepository>(db);
}

// Adds the identity check to the registry under this package's name. It runs for an event when a
// repository observes it through its registry_, and tests again, for each event, what the append
// paths refuse on their own.
base::Result<void> RegisterInvariants(foundation::invariant::Registry* registry) {
  return foundation::invariant::Register(registry, "store.database", "durable_identity",
                                         internal::checkDurableIdentity);
}

}  // namespace oru::store::database
