// The front door of the session store: creates sessions, opens them for writing (replaying the
// log and pausing a turn a crashed process left running) or reading (through a cache of
// handles), answers summary questions from the store, copies sessions, imports old ones, and
// holds the per-session writer lock files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/invariant/registry.h"
#include "foundation/log/base_logger.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/model.h"
#include "foundation/standard/session.h"
#include "store/database/retention.h"
#include "store/session/artifacts.h"
#include "store/session/event_bus.h"
#include "store/session/handle.h"
#include "store/session/lock_files.h"
#include "store/session/store.h"

namespace oru::store::session {

using HandlePtr = std::shared_ptr<SessionHandle>;

// How long an idle read-only handle stays cached when no other value is set.
inline constexpr base::Duration readHandleTTL = std::chrono::minutes(5);

struct ForkSpec {
  foundation::standard::NodeID Target;  // earliest node kept; empty keeps the whole branch
  std::string Placeholder;              // text answering the tool calls still in flight
  bool Legacy = false;                  // cut at the current turn's start, no placeholder
};

// One old session folder that could not be imported.
struct LegacyMigrationIssue {
  std::string SessionID;
  std::string SourcePath;
  std::string Status;  // "invalid", "duplicate_event_id" or "failed"
  std::string Reason;
  std::string Message;

  bool operator==(const LegacyMigrationIssue&) const = default;
};

struct LegacyImportReport {
  int imported = 0;
  int skipped = 0;
  std::vector<LegacyMigrationIssue> issues;
  std::optional<base::Error> error;  // only when the folder walk failed as a whole
};

class Manager final : public database::SessionUseChecker {
 public:
  // A missing store fails; an empty data folder means the home folder; an empty logger the
  // process's default logger.
  static base::Result<std::shared_ptr<Manager>> New(std::shared_ptr<EventStore> store,
                                                    std::string data_dir,
                                                    foundation::log::BaseLogger logger);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Result<HandlePtr> CreateSession(const base::Context& ctx, std::string_view title);
  base::Result<HandlePtr> CreateSessionWithParent(const base::Context& ctx, std::string_view title,
                                                  const foundation::standard::SessionID& parent);
  base::Result<HandlePtr> OpenSession(const foundation::standard::SessionID& id);
  base::Result<HandlePtr> OpenSessionContext(const base::Context& ctx,
                                             const foundation::standard::SessionID& id);
  // May return the cached writer.
  base::Result<HandlePtr> OpenSessionRead(const foundation::standard::SessionID& id);
  base::Result<HandlePtr> OpenSessionReadContext(const base::Context& ctx,
                                                 const foundation::standard::SessionID& id);
  // Builds a fresh writer from the log in place of whatever is cached.
  base::Result<void> ReopenWriter(const foundation::standard::SessionID& id);
  base::Result<void> ReopenWriterContext(const base::Context& ctx,
                                         const foundation::standard::SessionID& id);
  // ReopenWriterContext, skipped when the cached writer already holds every stored event: a
  // turn start then costs one sequence lookup instead of a replay of the whole log.
  base::Result<void> RefreshWriterContext(const base::Context& ctx,
                                          const foundation::standard::SessionID& id);
  base::Result<void> ForgetSession(const foundation::standard::SessionID& id);
  base::Result<void> CloseAll();
  int OpenHandleCount() const;

  // Writer lock files.
  base::Result<FileLockAttempt> AcquireSessionLock(const foundation::standard::SessionID& id) const;
  bool IsSessionLocked(const foundation::standard::SessionID& id) const;
  // Whether the session has a handle open in this process or its writer lock is held by anyone;
  // maintenance must leave such a session alone.
  bool SessionInUse(std::string_view session_id) override;
  // Holds the session's use lock exclusively: no handle anywhere opens it until the claim ends.
  std::unique_ptr<database::SessionClaim> ClaimSession(std::string_view session_id) override;

  // Folders and store.
  ArtifactStore ArtifactsForSession(const foundation::standard::SessionID& id) const;
  base::Result<void> DeleteArtifacts(const foundation::standard::SessionID& id) const;
  const std::string& DataDir() const { return data_dir_; }
  std::string LegacySessionsRoot() const;
  database::Handle* DB() const;
  void SetInvariants(const foundation::invariant::Registry* registry);

  // Reads passed to the store.
  base::Result<std::vector<foundation::standard::Session>> ListSessions(const base::Context& ctx);
  base::Result<std::vector<foundation::standard::Session>> ListSessionsLimit(
      const base::Context& ctx, int64_t limit);
  base::Result<std::vector<foundation::standard::Session>> ListChildren(
      const base::Context& ctx, const foundation::standard::SessionID& parent);
  base::Result<bool> SessionExists(const base::Context& ctx,
                                   const foundation::standard::SessionID& id);
  base::Result<SessionHead> LoadSessionHead(const base::Context& ctx,
                                            const foundation::standard::SessionID& id);
  base::Result<std::vector<foundation::standard::Node>> LoadVisiblePath(
      const base::Context& ctx, const foundation::standard::SessionID& id,
      const foundation::standard::NodeID& node);
  base::Result<bool> HeadInAncestry(const base::Context& ctx,
                                    const foundation::standard::SessionID& id,
                                    const foundation::standard::NodeID& node,
                                    const foundation::standard::NodeID& head);
  base::Result<void> VisitEventsAfterByType(
      const base::Context& ctx, const foundation::standard::SessionID& id, uint64_t after,
      const std::vector<foundation::standard::EventType>& types, const EventVisitor& visit);
  base::Result<void> RebuildProjection(const base::Context& ctx,
                                       const foundation::standard::SessionID& id);
  base::Result<uint64_t> LastSeq(const base::Context& ctx,
                                 const foundation::standard::SessionID& id);

  // Copies.
  base::Result<HandlePtr> CloneSession(const base::Context& ctx,
                                       const foundation::standard::SessionID& source,
                                       const foundation::standard::NodeID& target,
                                       std::string_view title);
  base::Result<HandlePtr> CloneSessionWithParent(const base::Context& ctx,
                                                 const foundation::standard::SessionID& source,
                                                 const foundation::standard::NodeID& target,
                                                 std::string_view title,
                                                 const foundation::standard::SessionID& parent);
  base::Result<HandlePtr> ForkAligned(const base::Context& ctx,
                                      const foundation::standard::SessionID& source,
                                      std::string_view title,
                                      const foundation::standard::SessionID& parent,
                                      const ForkSpec& spec);
  base::Result<HandlePtr> ImportEvents(
      const base::Context& ctx, std::string_view title,
      const std::vector<foundation::standard::EventEnvelope>& events);

  // Imports every old per-folder session under LegacySessionsRoot once.
  LegacyImportReport ImportLegacySessions(const base::Context& ctx);

  // Tests: the clock of handle idle times, and the idle time-out of read handles.
  void SetClock(base::Clock* clock) { clock_ = clock; }
  void SetReadHandleIdleTTL(base::Duration ttl) { read_handle_idle_ttl_ = ttl; }

 private:
  Manager(std::shared_ptr<EventStore> store, std::string data_dir,
          foundation::log::BaseLogger logger);

  // Proof that the caller holds the manager's lock exclusively, for the ...Locked methods.
  class TableLock {
   public:
    TableLock(const Manager& m, const std::unique_lock<std::shared_mutex>& lock);
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
  };

  base::Result<HandlePtr> createSession(const base::Context& ctx, std::string_view title,
                                        const foundation::standard::SessionID& parent);
  base::Result<HandlePtr> openSession(const base::Context& ctx,
                                      const foundation::standard::SessionID& id, bool writer);
  base::Result<HandlePtr> openSessionLocked(const TableLock& held, const base::Context& ctx,
                                            const foundation::standard::SessionID& id, bool writer);
  base::Result<HandlePtr> openReadSession(const base::Context& ctx,
                                          const foundation::standard::SessionID& id);
  void evictIdleReadHandles(const TableLock& held);
  base::Result<HandlePtr> newSessionHandle(const base::Context& ctx,
                                           const foundation::standard::SessionID& id, bool writer);
  base::Result<HandlePtr> newSessionHandleLocked(const TableLock& held, const base::Context& ctx,
                                                 const foundation::standard::SessionID& id,
                                                 bool writer);
  HandlePtr buildSessionHandle(const foundation::standard::SessionID& id, bool writer,
                               std::shared_ptr<EventBus> bus);
  // The use lock a new handle holds; waits while maintenance deletes the session. Only the
  // context ending fails: a lock file that cannot be used is logged and done without.
  base::Result<std::unique_ptr<foundation::fsstore::FileLock>> useLock(
      const base::Context& ctx, const foundation::standard::SessionID& id) const;
  base::Result<void> replayInto(const base::Context& ctx, SessionHandle& handle);
  base::Result<void> recoverDangling(const base::Context& ctx, SessionHandle& handle);
  int64_t childDepthOf(const base::Context& ctx, const foundation::standard::SessionID& parent);
  ArtifactStore artifactsFor(const foundation::standard::SessionID& id) const;
  std::shared_ptr<EventBus> durableBusLocked(const TableLock& held,
                                             const foundation::standard::SessionID& id);

  base::Result<HandlePtr> cloneSession(const base::Context& ctx,
                                       const foundation::standard::SessionID& source,
                                       const foundation::standard::NodeID& target,
                                       std::string_view title,
                                       const foundation::standard::SessionID& parent);
  base::Result<HandlePtr> createSessionAtomic(
      const base::Context& ctx, std::string_view title,
      const foundation::standard::SessionID& parent,
      const foundation::standard::SessionID& origin_session,
      const foundation::standard::NodeID& origin_node,
      const std::vector<foundation::standard::Node>& nodes,
      const std::vector<foundation::standard::Compaction>& compactions,
      const std::optional<foundation::standard::Model>& model, bool nodes_unchanged = false);
  base::Result<bool> legacyImported(const base::Context& ctx, const std::string& dir);
  base::Result<bool> importLegacySessionDir(const base::Context& ctx, const std::string& dir,
                                            const std::string& log_path);

  base::TimePoint Now() const { return clock_->Now(); }

  mutable std::shared_mutex mu_;
  const std::shared_ptr<EventStore> store_;
  const std::string data_dir_;
  const foundation::log::BaseLogger logger_;
  std::unordered_map<foundation::standard::SessionID, HandlePtr> open_handles_;
  std::unordered_map<foundation::standard::SessionID, std::shared_ptr<EventBus>> durable_buses_;
  base::Duration read_handle_idle_ttl_{0};
  base::Clock* clock_;
};

// Manager::New under the name the rest of the program knows it by.
inline base::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<EventStore> store,
                                                         std::string data_dir,
                                                         foundation::log::BaseLogger logger) {
  return Manager::New(std::move(store), std::move(data_dir), std::move(logger));
}

// Copy helpers of clone and fork.
std::pair<std::vector<foundation::standard::Node>, foundation::standard::NodeID> alignedForkPrefix(
    const std::vector<foundation::standard::Node>& nodes, const foundation::standard::TurnID& turn);
std::vector<foundation::standard::Node> completedTurnPrefix(
    const std::vector<foundation::standard::Node>& nodes, const foundation::standard::TurnID& turn);
std::optional<foundation::standard::Node> placeholderNode(std::string_view text,
                                                          const foundation::standard::Node& last);

// Legacy log reading.
// "corrupt legacy event log"
const base::Error& ErrCorruptLegacyLog();
// On error, *decoded (when given) holds the envelopes read before the failing line.
base::Result<std::vector<foundation::standard::EventEnvelope>> DecodeLegacyEventsLog(
    std::string_view bytes, std::vector<foundation::standard::EventEnvelope>* decoded = nullptr);
base::Result<std::optional<foundation::standard::TurnCheckpoint>> loadLegacyCheckpoint(
    const std::string& path);
std::pair<std::string, std::string> classifyLegacyError(const base::Error& err);

}  // namespace oru::store::session
