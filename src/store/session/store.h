// What the session store needs of persistence: the event log with its projections, session
// reads and checkpoints. The session repository of the database is the implementation
// (NewRepositoryStore); tests may supply others.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/invariant/registry.h"
#include "foundation/log/base_logger.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/session.h"
#include "store/database/sqlite.h"

namespace oru::store::database {
class SessionRepository;
}  // namespace oru::store::database

namespace oru::store::session {

using EventVisitor =
    std::function<base::Result<void>(const foundation::standard::EventEnvelope& event)>;
// A visitor that may keep the events it is given.
using OwnedEventVisitor =
    std::function<base::Result<void>(foundation::standard::EventEnvelope&& event)>;

struct SessionHead {
  foundation::standard::Session session;
  foundation::standard::BranchRef branch;  // the active branch
  uint64_t last_seq = 0;
  bool found = false;
};

struct CheckpointLoad {
  foundation::standard::TurnCheckpoint checkpoint;
  bool exists = false;
};

class EventStore {
 public:
  virtual ~EventStore() = default;

  // One durable event under its sequence number; nothing stored on error.
  virtual base::Result<void> AppendEvent(const base::Context& ctx,
                                         const foundation::standard::EventEnvelope& event) = 0;
  // The whole list in one transaction, or nothing.
  virtual base::Result<void> AppendEvents(
      const base::Context& ctx, const std::vector<foundation::standard::EventEnvelope>& events) = 0;
  // Events made one at a time by event_at(0..count-1) and written as they come, in one
  // transaction: all or nothing. Each event stays valid until the next call; event_at may be
  // asked again from 0 when the transaction is retried, and its error ends the append unstored.
  // By default, the list is made first.
  using EventAt = std::function<base::Result<const foundation::standard::EventEnvelope*>(size_t)>;
  virtual base::Result<void> AppendEventsFrom(const base::Context& ctx, size_t count,
                                              const EventAt& event_at) {
    std::vector<foundation::standard::EventEnvelope> events;
    events.reserve(count);
    for (size_t i = 0; i < count; ++i) events.push_back(*ORU_TRY(event_at(i)));
    return AppendEvents(ctx, events);
  }
  // As AppendEventsFrom, for events that passed standard::ValidateEventToStore already, with
  // node_at(i) the node that event i's "node_created" payload decodes to (null otherwise), so
  // the store need not read the payloads again, and whose parent the caller found in the
  // session's stored nodes or among the batch's earlier ones. By default, they are read as by
  // AppendEvent (one event) or AppendEventsFrom.
  using NodeAt = std::function<const foundation::standard::Node*(size_t)>;
  virtual base::Result<void> AppendCheckedEventsFrom(const base::Context& ctx, size_t count,
                                                     const EventAt& event_at, const NodeAt&) {
    if (count == 1) return AppendEvent(ctx, *ORU_TRY(event_at(0)));
    return AppendEventsFrom(ctx, count, event_at);
  }
  // Whether AppendCopiedEventsFrom is available.
  virtual bool CopiesNodeEvents() const { return false; }
  // As AppendEventsFrom, for a copy of session source: an event for which copied_node(i) names a
  // node of source is a "node_created" event whose payload (left empty in the envelope) is that
  // node's, taken over by the store without passing through the caller.
  using CopiedNodeAt = std::function<const foundation::standard::NodeID*(size_t)>;
  virtual base::Result<void> AppendCopiedEventsFrom(const base::Context&, size_t, const EventAt&,
                                                    const foundation::standard::SessionID&,
                                                    const CopiedNodeAt&) {
    return base::Error::New("session store cannot copy events");
  }
  virtual base::Result<bool> HeadInAncestry(const base::Context& ctx,
                                            const foundation::standard::SessionID& id,
                                            const foundation::standard::NodeID& node,
                                            const foundation::standard::NodeID& head) = 0;
  virtual base::Result<bool> ImportLegacySession(
      const base::Context& ctx, const foundation::standard::Session& session,
      const std::vector<foundation::standard::EventEnvelope>& events,
      const std::optional<foundation::standard::TurnCheckpoint>& checkpoint,
      std::string_view source_path, const foundation::log::BaseLogger& logger) = 0;
  virtual base::Result<uint64_t> LastSeq(const base::Context& ctx,
                                         const foundation::standard::SessionID& id) = 0;
  virtual base::Result<std::vector<foundation::standard::Session>> ListChildren(
      const base::Context& ctx, const foundation::standard::SessionID& parent) = 0;
  virtual base::Result<std::vector<foundation::standard::Session>> ListSessions(
      const base::Context& ctx) = 0;
  virtual base::Result<std::vector<foundation::standard::Session>> ListSessionsLimit(
      const base::Context& ctx, int64_t limit) = 0;
  virtual base::Result<CheckpointLoad> LoadCheckpoint(
      const base::Context& ctx, const foundation::standard::SessionID& id) = 0;
  virtual base::Result<std::vector<foundation::standard::EventEnvelope>> LoadEvents(
      const base::Context& ctx, const foundation::standard::SessionID& id) = 0;
  virtual base::Result<SessionHead> LoadSessionHead(const base::Context& ctx,
                                                    const foundation::standard::SessionID& id) = 0;
  virtual base::Result<std::vector<foundation::standard::Node>> LoadVisiblePath(
      const base::Context& ctx, const foundation::standard::SessionID& id,
      const foundation::standard::NodeID& node) = 0;
  virtual base::Result<void> RebuildProjection(const base::Context& ctx,
                                               const foundation::standard::SessionID& id,
                                               const foundation::log::BaseLogger& logger) = 0;
  virtual base::Result<void> SaveCheckpoint(
      const base::Context& ctx, const foundation::standard::SessionID& id,
      const foundation::standard::TurnCheckpoint& checkpoint) = 0;
  virtual base::Result<bool> SessionExists(const base::Context& ctx,
                                           const foundation::standard::SessionID& id) = 0;
  // Visits the stored events numbered above after, in order; a visitor error stops the walk
  // and is returned unchanged.
  virtual base::Result<void> VisitEventsAfter(const base::Context& ctx,
                                              const foundation::standard::SessionID& id,
                                              uint64_t after, const EventVisitor& visit) = 0;
  // The same, handing each event over; by default a copy of each.
  virtual base::Result<void> TakeEventsAfter(const base::Context& ctx,
                                             const foundation::standard::SessionID& id,
                                             uint64_t after, const OwnedEventVisitor& visit) {
    return VisitEventsAfter(ctx, id, after, [&](const foundation::standard::EventEnvelope& e) {
      return visit(foundation::standard::EventEnvelope(e));
    });
  }
  virtual base::Result<void> VisitEventsAfterByType(
      const base::Context& ctx, const foundation::standard::SessionID& id, uint64_t after,
      const std::vector<foundation::standard::EventType>& types, const EventVisitor& visit) = 0;
};

// Optional ability of a store: the database handle behind it.
class dbHolder {
 public:
  virtual ~dbHolder() = default;
  virtual database::Handle* DB() = 0;
};

// Optional ability of a store: the event checks every append runs.
class invariantsHolder {
 public:
  virtual ~invariantsHolder() = default;
  virtual void SetInvariants(const foundation::invariant::Registry* registry) = 0;
};

// The event store over the database's session repository, which must outlive it.
std::unique_ptr<EventStore> NewRepositoryStore(database::SessionRepository& repository);

}  // namespace oru::store::session
