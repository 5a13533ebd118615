// The session event log over the database: durable events appended with their projection,
// search rows and checks in one transaction; reads of logs, heads, paths and lists; turn
// checkpoints; deletion; the one-time import of legacy sessions; and full-text session search.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "foundation/invariant/registry.h"
#include "foundation/log/base_logger.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/session.h"
#include "store/database/sqlite.h"

namespace oru::store::database {

namespace standard = foundation::standard;

// "database: session not found"
const base::Error& ErrSessionNotFound();

// One hit of a session search.
struct SessionSearchHit {
  std::string SessionID;
  std::string Title;  // the session's title, empty when it has none
  uint64_t Seq = 0;
  std::string Kind;  // the event type
  base::TimePoint Timestamp = base::ZeroTime();
  std::string Snippet;  // the match stands between "[" and "]"

  bool operator==(const SessionSearchHit&) const = default;
};
void to_json(nlohmann::json& j, const SessionSearchHit& v);

// What LoadSessionHead reads from the projection.
struct SessionHead {
  standard::Session session;
  standard::BranchRef branch;  // the active branch
  uint64_t last_seq = 0;
  bool found = false;
};

struct CheckpointLoad {
  standard::TurnCheckpoint checkpoint;
  bool found = false;
};

using EventVisitor = std::function<base::Result<void>(const standard::EventEnvelope&)>;
// A visitor that may keep the events it is given.
using OwnedEventVisitor = std::function<base::Result<void>(standard::EventEnvelope&&)>;

namespace internal {

// What the last turn of each session recorded of its folder, in this process: a turn started
// in the same folder as the last one, with the session's rows as that turn left them, records
// nothing again.
class TurnFolders {
 public:
  struct Seen {
    std::string working_directory;  // as the turn gave it
    int64_t workspace_id = 0;       // the session's
    std::string workspace_path;     // of that workspace
    std::string workspace;          // recorded for the session's search rows
    bool recorded = false;          // a workspace row at that path exists
    bool operator==(const Seen&) const = default;
  };
  std::optional<Seen> Get(const std::string& session);
  void Put(const std::string& session, Seen seen);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;
};

// When this process last moved each session's row, on the steady clock.
class SessionTouches {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether the row was moved at least interval before now, or never.
  bool Due(const std::string& session, Clock::time_point now, Clock::duration interval);
  void Moved(const std::string& session, Clock::time_point at);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> moved_;
};

}  // namespace internal

class SessionRepository {
 public:
  explicit SessionRepository(Handle& db) : db_(&db) {}
  SessionRepository(const SessionRepository&) = delete;
  SessionRepository& operator=(const SessionRepository&) = delete;

  // Installs the registry whose checks every append runs; null runs none.
  void SetInvariants(const foundation::invariant::Registry* registry) { registry_.store(registry); }
  Handle& DB() { return *db_; }

  // Write side.
  base::Result<void> AppendEvent(const base::Context& ctx, const standard::EventEnvelope& event);
  // All of the list or nothing; an empty list touches nothing.
  base::Result<void> AppendEvents(const base::Context& ctx,
                                  const std::vector<standard::EventEnvelope>& events);
  // Events made one at a time by event_at(0..count-1) (each valid until the next call),
  // written as they come in one transaction; event_at may be asked again from 0 when a busy
  // database makes it retry.
  base::Result<void> AppendEventsFrom(
      const base::Context& ctx, size_t count,
      const std::function<base::Result<const standard::EventEnvelope*>(size_t)>& event_at);
  // The same, for a copy of another session: an event for which copied_node(i) names a node of
  // session source is a "node_created" event whose payload (left empty in the envelope) and
  // node row are taken over from that node's, byte for byte.
  base::Result<void> AppendCopiedEventsFrom(
      const base::Context& ctx, size_t count,
      const std::function<base::Result<const standard::EventEnvelope*>(size_t)>& event_at,
      const standard::SessionID& source,
      const std::function<const standard::NodeID*(size_t)>& copied_node);
  // As AppendEventsFrom, for events that passed standard::ValidateEventToStore already, whose
  // "node_created" payloads the caller has decoded too: node_at(i) is event i's node, or null.
  // Neither is read from the payload again, and such a node's parent, which the caller found
  // stored (or earlier in the batch), is not looked up again.
  using NodeAt = std::function<const standard::Node*(size_t)>;
  base::Result<void> AppendCheckedEventsFrom(
      const base::Context& ctx, size_t count,
      const std::function<base::Result<const standard::EventEnvelope*>(size_t)>& event_at,
      const NodeAt& node_at);
  // Derives the session's projection rows again from its stored log. An empty logger logs
  // nothing.
  base::Result<void> RebuildProjection(const base::Context& ctx, const standard::SessionID& id,
                                       const foundation::log::BaseLogger& logger = {});

  // Read side.
  base::Result<std::vector<standard::EventEnvelope>> LoadEvents(const base::Context& ctx,
                                                                const standard::SessionID& id);
  // Visits the events numbered above after, in order, in pages of 500; a read from the start
  // goes through Handle::Scan.
  base::Result<void> VisitEventsAfter(const base::Context& ctx, const standard::SessionID& id,
                                      uint64_t after, const EventVisitor& visit);
  // The same, handing each event over.
  base::Result<void> TakeEventsAfter(const base::Context& ctx, const standard::SessionID& id,
                                     uint64_t after, const OwnedEventVisitor& visit);
  base::Result<void> VisitEventsAfterByType(const base::Context& ctx, const standard::SessionID& id,
                                            uint64_t after,
                                            const std::vector<standard::EventType>& types,
                                            const EventVisitor& visit);
  base::Result<uint64_t> LastSeq(const base::Context& ctx, const standard::SessionID& id);
  base::Result<bool> SessionExists(const base::Context& ctx, const standard::SessionID& id);
  base::Result<SessionHead> LoadSessionHead(const base::Context& ctx,
                                            const standard::SessionID& id);
  // The stored nodes from the root down to head.
  base::Result<std::vector<standard::Node>> LoadVisiblePath(const base::Context& ctx,
                                                            const standard::SessionID& id,
                                                            const standard::NodeID& head);
  base::Result<bool> HeadInAncestry(const base::Context& ctx, const standard::SessionID& id,
                                    const standard::NodeID& node, const standard::NodeID& head);
  base::Result<std::vector<standard::Session>> ListSessions(const base::Context& ctx);
  base::Result<std::vector<standard::Session>> ListChildren(const base::Context& ctx,
                                                            std::string_view parent);
  base::Result<std::vector<standard::Session>> ListSessionsLimit(const base::Context& ctx,
                                                                 int64_t limit);
  base::Result<CheckpointLoad> LoadCheckpoint(const base::Context& ctx,
                                              const standard::SessionID& id);
  base::Result<void> SaveCheckpoint(const base::Context& ctx, const standard::SessionID& id,
                                    const standard::TurnCheckpoint& checkpoint);
  base::Result<void> DeleteSession(const base::Context& ctx, const standard::SessionID& id);
  // True when written now; false, with nothing written, when the session or a record of its
  // import exists already.
  base::Result<bool> ImportLegacySession(const base::Context& ctx, const standard::Session& session,
                                         const std::vector<standard::EventEnvelope>& events,
                                         const std::optional<standard::TurnCheckpoint>& checkpoint,
                                         std::string_view source_path,
                                         const foundation::log::BaseLogger& logger = {});

  // Search.
  base::Result<std::vector<SessionSearchHit>> SearchSessions(const base::Context& ctx,
                                                             std::string_view query,
                                                             std::string_view workspace,
                                                             std::string_view exclude_session,
                                                             int64_t limit);
  base::Result<std::vector<SessionSearchHit>> SearchSession(const base::Context& ctx,
                                                            std::string_view query,
                                                            const standard::SessionID& id,
                                                            int64_t limit);
  base::Result<std::map<uint64_t, standard::NodeID>> NodeIDsForEvents(
      const base::Context& ctx, const standard::SessionID& id, const std::vector<uint64_t>& seqs);
  base::Result<void> RebuildSessionSearch(const base::Context& ctx);
  // Writes the search rows of the events that wait for them: appends only mark their events,
  // and searches, the end of a turn and this call catch up.
  base::Result<void> IndexPendingSearch(const base::Context& ctx);

 private:
  // checked: the event passed the catalogue check; node, when set, is its decoded node.
  base::Result<void> appendInTx(Handle& tx, const base::Context& ctx,
                                const standard::EventEnvelope& event, bool checked = false,
                                const standard::Node* node = nullptr);
  // Ends an append's transaction: checks that the session row is there and moves it when this
  // process has not lately. Sets moved when it did.
  base::Result<void> touchSession(Handle& tx, const base::Context& ctx,
                                  const standard::SessionID& id, uint64_t seq,
                                  std::optional<internal::SessionTouches::Clock::time_point>* moved);
  base::Result<void> appendCopyInTx(Handle& tx, const base::Context& ctx,
                                    const standard::EventEnvelope& event,
                                    const standard::SessionID& source, const standard::NodeID& node,
                                    int64_t* staged);
  base::Result<void> checkForStore(const base::Context& ctx, const standard::EventEnvelope& event);
  base::Result<void> appendFrom(
      const base::Context& ctx, size_t count,
      const std::function<base::Result<const standard::EventEnvelope*>(size_t)>& event_at,
      const standard::SessionID* source,
      const std::function<const standard::NodeID*(size_t)>* copied_node,
      const NodeAt* checked_node = nullptr);
  // What follows a committed append (the last event of it).
  void afterAppend(const standard::EventEnvelope& last);
  // The events of one session (every session when empty) waiting for search rows.
  base::Result<void> indexPending(const base::Context& ctx, const std::string& session);
  base::Result<void> visitEventsAfter(const base::Context& ctx, const standard::SessionID& id,
                                      uint64_t after, const std::vector<standard::EventType>& types,
                                      const OwnedEventVisitor& visit);
  base::Result<std::vector<SessionSearchHit>> searchEvents(
      const base::Context& ctx, const std::string& expression, const std::string& workspace,
      const std::string& exclude, int64_t limit, const std::string& only_session);

  Handle* db_;
  std::atomic<const foundation::invariant::Registry*> registry_{nullptr};
  internal::TurnFolders turn_folders_;
  internal::SessionTouches touches_;
};

std::unique_ptr<SessionRepository> NewSessionRepository(Handle& db);

// Registers "store.database"/"durable_identity" (checkDurableIdentity).
base::Result<void> RegisterInvariants(foundation::invariant::Registry* registry);

namespace internal {

base::Result<void> checkDurableIdentity(const base::Context& ctx,
                                        const standard::EventEnvelope& event);

// A payload decoded at most once per append.
class EventPayload {
 public:
  // Out of line: the json type is complete only in the source file.
  // node: the payload of a "node_created" event already decoded, or null.
  explicit EventPayload(const standard::EventEnvelope& event,
                        const standard::Node* node = nullptr);
  ~EventPayload();
  // The payload as a JSON value, or null when it is empty or does not parse.
  const nlohmann::json* Json();
  const standard::EventEnvelope& Event() const { return event_; }
  const standard::Node* DecodedNode() const { return node_; }

 private:
  const standard::EventEnvelope& event_;
  const standard::Node* node_;
  bool parsed_ = false;
  std::unique_ptr<nlohmann::json> value_;
};

// The node a "node_created" event names; empty for other types.
std::string payloadNodeID(EventPayload& payload);
// The branch the three branch events name; empty for other types.
std::string payloadBranchID(EventPayload& payload);

// Applies one event to sessions, branches and nodes. With refuse_orphans a node whose parent is
// not stored in the session is refused, as the session's conversation tree would refuse it.
base::Result<void> applyProjection(Handle& tx, const base::Context& ctx,
                                   const standard::EventEnvelope& event, EventPayload& payload,
                                   bool refuse_orphans);

// Indexes one stored event now; its search row is keyed by the event row's rowid.
base::Result<void> indexSessionSearch(Handle& tx, const base::Context& ctx,
                                      const standard::EventEnvelope& event, EventPayload& payload,
                                      int64_t event_rowid);
// What an append does for search: records a turn's folder, and marks the session as having
// events to index from this one on, unless it has such a mark already.
// folders may be null.
base::Result<void> noteSessionSearch(Handle& tx, const base::Context& ctx,
                                     const standard::EventEnvelope& event, int64_t event_rowid,
                                     TurnFolders* folders = nullptr);
// Indexes up to limit (0: all) of the events marked sessions hold from their marks on, of one
// session or (empty) of all, moving or clearing the marks; returns how many events it read.
base::Result<size_t> indexPendingSearch(Handle& tx, const base::Context& ctx,
                                        const std::string& session, size_t limit);
// All of that backlog, in transactions of a slice each.
base::Result<void> indexPendingSlices(Handle& db, const base::Context& ctx,
                                      const std::string& session);
std::string searchableText(EventPayload& payload);
std::string boundSearchText(std::string_view text);
std::string fts5Query(std::string_view query);
std::string fts5Word(std::string_view word);
std::string boundSnippet(std::string_view snippet);

}  // namespace internal

}  // namespace oru::store::database
