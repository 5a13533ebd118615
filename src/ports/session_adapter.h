// The runtime's view of the session store: one object that offers the session port and its
// optional interfaces (writer lock, refresh, copies, branch control, cheap lookups, turn
// checkpoints) over the store's manager.
#pragma once

#include <memory>

#include "agent/runtime/ports.h"
#include "ports/session_gates.h"
#include "store/session/manager.h"
#include "tools/context.h"

namespace oru::ports {

namespace st = foundation::standard;
namespace rt = agent::runtime;

// Holds no session data of its own: calls go to the manager or to a handle it opens, so adapters
// over one manager see the same stored sessions. The gates and the armed flags do belong to the
// adapter object. Callers that must be serialised against each other, or must see the same armed
// flag, therefore have to share one adapter.
class SessionAdapter : public rt::SessionPort,
                       public rt::SessionBatchPort,
                       public rt::DurableSeqSource,
                       public rt::SessionLockPort,
                       public rt::SessionRefreshPort,
                       public rt::SessionClonePort,
                       public rt::SessionControlPort,
                       public rt::SessionHotPathLookup,
                       public rt::CheckpointStore,
                       public rt::GoalWriter,
                       public rt::GoalActivation,
                       public rt::TaskStateWriter,
                       public tools::GoalPort,
                       public tools::TodoBoard,
                       public tools::DeliverablesWriter {
 public:
  explicit SessionAdapter(std::shared_ptr<store::session::Manager> manager);

  // Commits one event and returns it as stored, including its seq. The turn, cycle and request may
  // be empty, as they are for goal changes; the payload is JSON text or empty.
  base::Result<st::EventEnvelope> AppendDurable(const base::Context& ctx,
                                                const st::SessionID& session,
                                                const st::TurnID& turn, const st::CycleID& cycle,
                                                const st::RequestID& request,
                                                const st::EventType& type,
                                                std::string payload) override;
  // Commits the events together: if the store refuses one, none is kept and no seq is used up. On
  // success the envelopes come back in the order given, with consecutive seqs.
  base::Result<std::vector<st::EventEnvelope>> AppendDurableBatch(
      const base::Context& ctx, const st::SessionID& session,
      std::vector<rt::DurableEvent> events) override;
  base::Result<uint64_t> LastDurableSeq(const base::Context& ctx,
                                        const st::SessionID& session) override;
  base::Result<st::RuntimeProjection> Projection(const base::Context& ctx,
                                                 const st::SessionID& session) override;
  base::Result<st::SessionTreeView> SessionTree(const base::Context& ctx,
                                                const st::SessionID& session) override;
  // Fails only when the children cannot be listed; a child that cannot be read becomes a row with
  // the status "unreadable".
  base::Result<std::vector<st::SubagentView>> Subagents(const base::Context& ctx,
                                                        const st::SessionID& session) override;
  // The cursor is exclusive: after_seq 5 delivers 6 first. The queue closes once the context is
  // cancelled or the store can no longer be read, so cancel the context when done, or the feeding
  // thread lives on.
  base::Result<rt::EventQueue> SubscribeDurable(const base::Context& ctx,
                                                const st::EventCursor& cursor) override;
  // The last seq the session's durable bus announced, which every writer of it in this process
  // shares.
  base::Result<std::function<uint64_t()>> DurableSeqReader(const base::Context& ctx,
                                                           const st::SessionID& session) override;

  // Check taken even when the call succeeds, since not getting the lock is not reported as an
  // error here. The release function may be unset, so test it before calling it.
  base::Result<rt::SessionLock> AcquireSessionLock(const st::SessionID& session) override;
  bool IsSessionLocked(const st::SessionID& session) override;
  base::Result<void> RefreshSession(const base::Context& ctx,
                                    const st::SessionID& session) override;
  base::Result<st::SessionID> CloneSession(const base::Context& ctx, const st::SessionID& session,
                                           std::string_view title) override;
  // Copies the session up to a chosen node and returns the id of the copy. An empty node means the
  // head of the active branch.
  base::Result<st::SessionID> ForkSession(const base::Context& ctx, const st::SessionID& session,
                                          std::string_view title, const st::NodeID& from) override;
  // Unlike ForkSession, this stays within the same session and passes an empty node on as it is.
  base::Result<st::BranchRef> CreateBranch(const base::Context& ctx, const st::SessionID& session,
                                           std::string_view name, const st::NodeID& from) override;
  base::Result<void> Rewind(const base::Context& ctx, const st::SessionID& session,
                            const st::NodeID& node) override;
  base::Result<void> SwitchBranch(const base::Context& ctx, const st::SessionID& session,
                                  const st::BranchID& branch) override;
  base::Result<st::NodeID> BranchHead(const base::Context& ctx, const st::SessionID& session,
                                      const st::BranchID& branch) override;
  base::Result<bool> NodeExists(const base::Context& ctx, const st::SessionID& session,
                                const st::NodeID& node) override;
  // An empty optional means there is no checkpoint, or that it belongs to another turn; an error
  // means the store could not be read. Pass an empty turn to take whichever checkpoint is stored.
  base::Result<std::optional<st::TurnCheckpoint>> Load(const base::Context& ctx,
                                                       const st::SessionID& session,
                                                       const st::TurnID& turn) override;
  base::Result<void> Save(const base::Context& ctx, const st::SessionID& session,
                          const st::TurnCheckpoint& checkpoint) override;

  // A session's goal, task state, to-do list and deliverables: each change one durable event.
  // Goal mutations and to-do updates of a session are serialised, each kind by its own gate.
  base::Result<std::optional<st::Goal>> MutateGoal(const base::Context& ctx,
                                                   const st::SessionID& session,
                                                   const st::GoalMutation& mutation) override;
  // Read from the projection, so it shows stored changes and takes no gate. An empty optional
  // means that the session has no goal.
  base::Result<std::optional<st::Goal>> CurrentGoal(const base::Context& ctx,
                                                    const st::SessionID& session) override;
  // In memory only: after a restart no goal is armed until created or resumed again.
  bool GoalArmed(const st::SessionID& session) override;
  // Stores nothing when the update leaves the state as it was. No gate is taken here, unlike for
  // goals and to-dos.
  base::Result<void> UpdateTaskState(const base::Context& ctx, const st::SessionID& session,
                                     const st::TurnID& turn,
                                     const st::TaskStateUpdate& update) override;
  base::Result<std::vector<st::TodoItem>> ListTodos(const base::Context& ctx,
                                                    const st::SessionID& session) override;
  // Replaces the whole list, so items left out are gone; an empty list clears the board.
  base::Result<void> ReplaceTodos(const base::Context& ctx, const st::SessionID& session,
                                  const st::TurnID& turn,
                                  const std::vector<st::TodoItem>& items) override;
  // Changes the first item with the id and returns the full list as stored. An unknown id is an
  // error and stores nothing.
  base::Result<std::vector<st::TodoItem>> UpdateTodoStatus(const base::Context& ctx,
                                                           const st::SessionID& session,
                                                           const st::TurnID& turn,
                                                           std::string_view item_id,
                                                           const st::TodoStatus& status) override;
  // Each call stores the complete list given, and an empty one is stored too.
  base::Result<void> PresentDeliverables(const base::Context& ctx, const st::SessionID& session,
                                         const st::TurnID& turn,
                                         const std::vector<st::Deliverable>& items) override;
  // Drops the session's gates and armed flag once its subagent is released.
  void ForgetGates(const st::SessionID& session);

  // Handles for the other adapters.
  base::Result<store::session::HandlePtr> getHandle(const base::Context& ctx,
                                                    const st::SessionID& session);
  // Used by the lookups and subscriptions, which append nothing.
  base::Result<store::session::HandlePtr> getReadHandle(const base::Context& ctx,
                                                        const st::SessionID& session);
  const std::shared_ptr<store::session::Manager>& manager() const { return manager_; }

 private:
  // Takes no gate itself: both callers already hold the session's to-do gate when they get here.
  base::Result<void> storeTodos(const base::Context& ctx, const st::SessionID& session,
                                const st::TurnID& turn, const std::vector<st::TodoItem>& items);

  // Shared, so the store's manager lives at least as long as the adapter.
  std::shared_ptr<store::session::Manager> manager_;
  // Held from reading the list until the new one is stored, because each to-do event carries the
  // whole list.
  SessionGates todoGates_;
  // Separate from the to-do gates, so a goal change does not wait for a to-do update of the same
  // session.
  SessionGates goalGates_;
  // Guards goalArmed_ alone and is held just for the map access, never across a store call.
  std::mutex armedMu_;
  // A session without an entry counts as not armed, the same as one stored as false.
  std::map<st::SessionID, bool> goalArmed_;
};

// The tool of the pending execution that started first (ties: the smaller id); empty for none.
std::string SubagentCurrentTool(
    const std::map<st::ToolExecutionID, st::ToolExecutionReceipt>& pending);

}  // namespace oru::ports
