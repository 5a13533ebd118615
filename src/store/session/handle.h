// One open session in memory: its folded state, conversation tree and context cuts, and the
// single path by which its events are numbered, checked, stored, folded and published, in that
// order, under the handle's write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/session.h"
#include "store/session/artifacts.h"
#include "store/session/event_bus.h"
#include "store/session/reducer.h"
#include "store/session/store.h"
#include "store/session/tree.h"

namespace oru::store::session {

class Manager;

// The nodes a branch shows the model and a copy of the state carrying the compaction to apply.
// The nodes are the handle's own records, which never change once folded; owner keeps them
// alive for as long as the context is held, even past the handle.
struct ModelContext {
  std::shared_ptr<const void> owner;
  std::vector<const foundation::standard::Node*> nodes;
  foundation::standard::SessionState state;
};

// A title and, when renaming failed, why.
struct NameResult {
  std::string title;
  std::optional<base::Error> error;
};

class SessionHandle {
 public:
  SessionHandle(foundation::standard::SessionID id, std::shared_ptr<EventStore> store,
                std::shared_ptr<ConversationTree> tree, std::shared_ptr<session::EventBus> bus,
                ArtifactStore artifacts, bool read_only, base::TimePoint last_used);
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;

  // Appends. A durable event gets the next sequence number whatever it carries; an event the
  // state or tree could not take is refused before it is stored.
  base::Result<foundation::standard::EventEnvelope> AppendCommittedEvent(
      const base::Context& ctx, foundation::standard::EventEnvelope event);
  base::Result<void> AppendEvent(const base::Context& ctx,
                                 foundation::standard::EventEnvelope event);
  // Durable events appended in one transaction, numbered in order: all are stored, folded and
  // published, or none is. Returns them with their numbers.
  base::Result<std::vector<foundation::standard::EventEnvelope>> AppendCommittedEvents(
      const base::Context& ctx, std::vector<foundation::standard::EventEnvelope> events);

  // Reads, from memory.
  foundation::standard::Session Session() const;
  foundation::standard::SessionState State() const;
  std::shared_ptr<ConversationTree> Tree() const { return tree_; }
  const ArtifactStore& Artifacts() const { return artifacts_; }
  std::shared_ptr<session::EventBus> EventBus() const { return event_bus_; }
  foundation::standard::BranchRef ActiveBranch() const;
  bool NodeExists(const foundation::standard::NodeID& id) const;
  // The head of the branch (empty for a rewound root), or nothing when no such branch exists.
  std::optional<foundation::standard::NodeID> BranchHead(
      const foundation::standard::BranchID& id) const;
  foundation::standard::SessionTreeView TreeView() const;
  // The live view with a usage total; shares nothing with the handle.
  foundation::standard::RuntimeProjection RuntimeProjection() const;
  base::Result<ModelContext> ContextSnapshot(const foundation::standard::BranchID& branch) const;

  // Reads, from the store. On error, *read_before_error (when given) holds what was read.
  base::Result<std::vector<foundation::standard::EventEnvelope>> EventsAfter(
      uint64_t seq,
      std::vector<foundation::standard::EventEnvelope>* read_before_error = nullptr) const;
  base::Result<void> VisitEventsAfter(const base::Context& ctx, uint64_t seq,
                                      const EventVisitor& visit) const;

  // Changes.
  base::Result<foundation::standard::BranchRef> CreateBranch(
      const base::Context& ctx, std::string_view name, const foundation::standard::NodeID& from);
  base::Result<void> SwitchBranch(const base::Context& ctx,
                                  const foundation::standard::BranchID& id);
  base::Result<void> Rewind(const base::Context& ctx, const foundation::standard::NodeID& node);
  base::Result<void> Rename(const base::Context& ctx, std::string_view name);
  // Replaces a placeholder title by the opening words of the first user text.
  NameResult AutoName(const base::Context& ctx);
  base::Result<void> Close();

  base::Result<CheckpointLoad> LoadTurnCheckpoint(const base::Context& ctx) const;
  base::Result<void> SaveTurnCheckpoint(
      const base::Context& ctx, const foundation::standard::TurnCheckpoint& checkpoint) const;

  const foundation::standard::SessionID& ID() const { return session_id_; }
  uint64_t SeqCounter() const;
  bool Closed() const;

  // Proof that the caller holds this handle's write lock; only the handle makes one, inside
  // WithWriteLock, so the methods that need the lock cannot be reached without it.
  class WriteLock {
   public:
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

   private:
    friend class SessionHandle;
    explicit WriteLock(const SessionHandle* handle) : handle_(handle) {}
    const SessionHandle* handle_;
  };
  // fn(const WriteLock&) under the write lock; returns what fn returns.
  template <typename Fn>
  decltype(auto) WithWriteLock(Fn&& fn) {
    std::unique_lock lock(mu_);
    const WriteLock held(this);
    return std::forward<Fn>(fn)(held);
  }

  // Folds one event (durable or transient) into this handle's state and tree.
  base::Result<void> applyInternal(const WriteLock& held,
                                   const foundation::standard::EventEnvelope& event);
  // The same with the node of a "node_created" event already decoded by Reducer::DecodeNode
  // (a replay decodes ahead on another thread).
  base::Result<void> applyInternal(const WriteLock& held,
                                   const foundation::standard::EventEnvelope& event,
                                   base::Result<foundation::standard::Node> decoded_node);
  // Numbers, checks, stores (one transaction), folds and publishes a batch of durable events.
  base::Result<void> appendEvents(const WriteLock& held, const base::Context& ctx,
                                  std::vector<foundation::standard::EventEnvelope> events);
  // Appends count events to a session nobody sees yet, each made by event_at as the store
  // writes it, in one transaction: all or none, nothing published. node_at(i) is the node of a
  // "node_created" event (or null), folded as given rather than decoded from its payload. With
  // copy_source, such an event comes without payload: the store takes it over from the event of
  // the same node in that session.
  base::Result<void> appendStream(
      const WriteLock& held, const base::Context& ctx, size_t count,
      const std::function<foundation::standard::EventEnvelope(size_t)>& event_at,
      const std::function<const foundation::standard::Node*(size_t)>& node_at,
      const foundation::standard::SessionID& copy_source = {});
  foundation::standard::SessionState cloneState(bool include_tree) const;
  void indexContextCut(const foundation::standard::Compaction& compaction);

  // What a clone or fork reads of its source, copied under the read lock without the node
  // table.
  struct CopySource {
    foundation::standard::Session session;
    foundation::standard::NodeID head;  // of the active branch; empty when it has none
    foundation::standard::TurnID turn_id;
    std::optional<foundation::standard::Model> model;
    std::vector<foundation::standard::Compaction> compactions;  // only when asked for
  };
  CopySource copySource(bool with_compactions) const;

 private:
  friend class Manager;

  struct contextCut {
    foundation::standard::Compaction compaction;
    std::vector<const foundation::standard::Node*> kept;  // records of state_
  };

  // What folding an event needs decided before anything is stored or changed: its strict
  // payload, decoded once and handed on to the fold.
  using PreparedFold = Reducer::Prepared;
  static base::Result<PreparedFold> prepareFold(
      const foundation::standard::SessionState& state, const ConversationTree& tree,
      const foundation::standard::EventEnvelope& event,
      const std::unordered_set<foundation::standard::NodeID>* pending = nullptr,
      std::optional<base::Result<foundation::standard::Node>> decoded_node = std::nullopt);
  // The tree shares the node records of the state it is given, keeping that state alive.
  static void commitFold(const std::shared_ptr<foundation::standard::SessionState>& state,
                         ConversationTree& tree, const foundation::standard::EventEnvelope& event,
                         PreparedFold prepared);
  void noteSeq(const foundation::standard::EventEnvelope& event);
  // Folds a prepared event into this handle; cannot fail.
  void commitPrepared(const foundation::standard::EventEnvelope& event, PreparedFold prepared);
  base::Result<void> foldInternal(
      const foundation::standard::EventEnvelope& event,
      std::optional<base::Result<foundation::standard::Node>> decoded_node);
  // appendEvents on the caller's vector, which ends up holding the numbered events.
  base::Result<void> appendBatch(const WriteLock& held, const base::Context& ctx,
                                 std::vector<foundation::standard::EventEnvelope>& events);
  // Stores, folds and publishes one event built by the handle, numbered next.
  base::Result<void> appendOwnLocked(const WriteLock& held, const base::Context& ctx,
                                     foundation::standard::EventEnvelope& event);
  // Adds a folded node's usage and those of the compactions past compactions_before to the
  // running total, so that a projection need not walk every node.
  void addUsage(const std::optional<foundation::standard::Usage>& node_usage,
                size_t compactions_before);

  mutable std::shared_mutex mu_;
  const foundation::standard::SessionID session_id_;
  const std::shared_ptr<EventStore> store_;
  const std::shared_ptr<ConversationTree> tree_;
  // Held by pointer so that the tree can share the node records instead of copying them.
  const std::shared_ptr<foundation::standard::SessionState> state_holder_;
  foundation::standard::SessionState& state_;
  Reducer reducer_;
  std::shared_ptr<session::EventBus> event_bus_;
  ArtifactStore artifacts_;
  uint64_t seq_gen_ = 0;
  // Usage of every node and compaction folded so far; absent until one carries a usage.
  std::optional<foundation::standard::Usage> usage_total_;
  // The "model" member of the last cycle folded, as written, while no other event has changed
  // the state's model since: the next cycle naming the same bytes leaves the model as it is.
  std::string cycle_model_bytes_;
  bool closed_ = false;
  std::unordered_map<foundation::standard::NodeID, contextCut> context_cuts_;
  // The last context walked, from its cut (or the root) to head: a later head that descends
  // from it walks only the nodes since. Nodes are never removed, so only a new cut ends it.
  struct contextPath {
    foundation::standard::NodeID head;
    const contextCut* cut = nullptr;  // an entry of context_cuts_
    std::vector<const foundation::standard::Node*> nodes;
  };
  mutable std::mutex context_path_mu_;
  mutable contextPath context_path_;
  bool read_only_ = false;
  base::TimePoint last_used_;
  // The shared use lock of the session's lock file, held until Close or destruction, so that
  // maintenance in any process leaves the session alone while it is open.
  std::unique_ptr<foundation::fsstore::FileLock> use_lock_;
};

// A prefix followed by a fresh random version-4 UUID.
std::string generateID(std::string_view prefix);
// A durable event of the store's own making, with a fresh "evt_" id and no number yet.
foundation::standard::EventEnvelope newDurableEvent(const foundation::standard::SessionID& session,
                                                    foundation::standard::EventKind type,
                                                    base::TimePoint at, base::RawJson payload);

}  // namespace oru::store::session
