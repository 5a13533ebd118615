/*
 * Lets code that works with the EventStore interface run on a database SessionRepository. Each
 * call goes straight to the repository with the caller's context and arguments, and its result
 * comes back as the repository gave it, apart from two loads whose result structs are rebuilt in
 * the store's own types. The adapter keeps no state besides a reference to the repository, so
 * ordering, transactions and errors are the repository's business. The class is local to this
 * unit, and callers get it through NewRepositoryStore.
 */
#include "store/database/session_repository.h"

#include <utility>

#include "store/session/store.h"

namespace oru::store::session {

namespace standard = foundation::standard;

namespace {

// The two holder bases stand beside EventStore, not under it, so code that has only an EventStore
// pointer can reach them with a dynamic_cast. Dropping a base would still leave the store usable
// but make that cast give null.
class RepositoryStore final : public EventStore, public dbHolder, public invariantsHolder {
 public:
  // Borrows the repository: it must outlive the adapter.
  explicit RepositoryStore(database::SessionRepository& repo) : repo_(repo) {}

  base::Result<void> AppendEvent(const base::Context& ctx,
                                 const standard::EventEnvelope& event) override {
    return repo_.AppendEvent(ctx, event);
  }
  base::Result<void> AppendEvents(const base::Context& ctx,
                                  const std::vector<standard::EventEnvelope>& events) override {
    return repo_.AppendEvents(ctx, events);
  }
  // The events are not gathered here: count and the event_at callback are handed on, so the
  // repository decides when each event is asked for.
  base::Result<void> AppendEventsFrom(const base::Context& ctx, size_t count,
                                      const EventAt& event_at) override {
    return repo_.AppendEventsFrom(ctx, count, event_at);
  }
  base::Result<void> AppendCheckedEventsFrom(const base::Context& ctx, size_t count,
                                             const EventAt& event_at,
                                             const NodeAt& node_at) override {
    return repo_.AppendCheckedEventsFrom(ctx, count, event_at, node_at);
  }
  // A fixed answer that belongs with the AppendCopiedEventsFrom override below, which hands the
  // copying of nodes to the repository. Change the two together.
  bool CopiesNodeEvents() const override { return true; }
  base::Result<void> AppendCopiedEventsFrom(const base::Context& ctx, size_t count,
                                            const EventAt& event_at,
                                            const standard::SessionID& source,
                                            const CopiedNodeAt& copied_node) override {
    return repo_.AppendCopiedEventsFrom(ctx, count, event_at, source, copied_node);
  }
  base::Result<bool> HeadInAncestry(const base::Context& ctx, const standard::SessionID& id,
                                    const standard::NodeID& node,
                                    const standard::NodeID& head) override {
    return repo_.HeadInAncestry(ctx, id, node, head);
  }
  base::Result<bool> ImportLegacySession(const base::Context& ctx, const standard::Session& session,
                                         const std::vector<standard::EventEnvelope>& events,
                                         const std::optional<standard::TurnCheckpoint>& checkpoint,
                                         std::string_view source_path,
                                         const foundation::log::BaseLogger& logger) override {
    return repo_.ImportLegacySession(ctx, session, events, checkpoint, source_path, logger);
  }
  base::Result<uint64_t> LastSeq(const base::Context& ctx, const standard::SessionID& id) override {
    return repo_.LastSeq(ctx, id);
  }
  base::Result<std::vector<standard::Session>> ListChildren(
      const base::Context& ctx, const standard::SessionID& parent) override {
    // The repository takes the parent as text, so the typed id is unwrapped here.
    return repo_.ListChildren(ctx, parent.String());
  }
  base::Result<std::vector<standard::Session>> ListSessions(const base::Context& ctx) override {
    return repo_.ListSessions(ctx);
  }
  base::Result<std::vector<standard::Session>> ListSessionsLimit(const base::Context& ctx,
                                                                 int64_t limit) override {
    return repo_.ListSessionsLimit(ctx, limit);
  }
  base::Result<CheckpointLoad> LoadCheckpoint(const base::Context& ctx,
                                              const standard::SessionID& id) override {
    // An error leaves the method at this line. A missing checkpoint is a different outcome: it is
    // reported through found, in a successful result.
    auto loaded = ORU_TRY(repo_.LoadCheckpoint(ctx, id));
    // The members are given by position, so their order must match CheckpointLoad. The checkpoint
    // is moved out of the local result, which is not used afterwards.
    return CheckpointLoad{std::move(loaded.checkpoint), loaded.found};
  }
  base::Result<std::vector<standard::EventEnvelope>> LoadEvents(
      const base::Context& ctx, const standard::SessionID& id) override {
    return repo_.LoadEvents(ctx, id);
  }
  base::Result<SessionHead> LoadSessionHead(const base::Context& ctx,
                                            const standard::SessionID& id) override {
    auto head = ORU_TRY(repo_.LoadSessionHead(ctx, id));
    // Filled by position like CheckpointLoad above: session, branch, last_seq, found. A reordering
    // of SessionHead's members has to be repeated here.
    return SessionHead{std::move(head.session), std::move(head.branch), head.last_seq, head.found};
  }
  base::Result<std::vector<standard::Node>> LoadVisiblePath(const base::Context& ctx,
                                                            const standard::SessionID& id,
                                                            const standard::NodeID& node) override {
    return repo_.LoadVisiblePath(ctx, id, node);
  }
  base::Result<void> RebuildProjection(const base::Context& ctx, const standard::SessionID& id,
                                       const foundation::log::BaseLogger& logger) override {
    return repo_.RebuildProjection(ctx, id, logger);
  }
  base::Result<void> SaveCheckpoint(const base::Context& ctx, const standard::SessionID& id,
                                    const standard::TurnCheckpoint& checkpoint) override {
    return repo_.SaveCheckpoint(ctx, id, checkpoint);
  }
  base::Result<bool> SessionExists(const base::Context& ctx,
                                   const standard::SessionID& id) override {
    return repo_.SessionExists(ctx, id);
  }
  // The visitor is passed through as it is, so whatever it returns is handled by the repository's
  // loop and not by this adapter.
  base::Result<void> VisitEventsAfter(const base::Context& ctx, const standard::SessionID& id,
                                      uint64_t after, const EventVisitor& visit) override {
    return repo_.VisitEventsAfter(ctx, id, after, visit);
  }
  base::Result<void> TakeEventsAfter(const base::Context& ctx, const standard::SessionID& id,
                                     uint64_t after, const OwnedEventVisitor& visit) override {
    return repo_.TakeEventsAfter(ctx, id, after, visit);
  }
  base::Result<void> VisitEventsAfterByType(const base::Context& ctx, const standard::SessionID& id,
                                            uint64_t after,
                                            const std::vector<standard::EventType>& types,
                                            const EventVisitor& visit) override {
    return repo_.VisitEventsAfterByType(ctx, id, after, types, visit);
  }

  // Never null, as it is the address of what the repository returns by reference. The caller does
  // not own the handle and must not delete it.
  database::Handle* DB() override { return &repo_.DB(); }
  // The registry is set on the repository itself, so it also applies to other users of the same
  // repository, not just to calls made through this adapter.
  void SetInvariants(const foundation::invariant::Registry* registry) override {
    repo_.SetInvariants(registry);
  }

 private:
  database::SessionRepository& repo_;
};

}  // namespace

// The store owns only itself: destroying it leaves the repository open. Calling this twice with
// one repository gives two adapters that share it, including its invariants.
std::unique_ptr<EventStore> NewRepositoryStore(database::SessionRepository& repository) {
  return std::make_unique<RepositoryStore>(repository);
}

}  // namespace oru::store::session
