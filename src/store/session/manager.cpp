#include "store/session/manager.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/channel.h"
#include "base/gofmt.h"
#include "foundation/log/value.h"
#include "foundation/orupath/orupath.h"
#include "foundation/standard/structured_error.h"
#include "store/session/catalogue.h"

namespace oru::store::session {

namespace standard = foundation::standard;
namespace lg = foundation::log;

namespace {

base::Error NotFound(const standard::SessionID& id) {
  return base::Errorf("{}: session {} not found", standard::ErrInvalidContract(), id);
}

template <typename T>
base::RawJson JsonPayload(const T& value) {
  nlohmann::json j = value;
  return base::RawJson::FromJson(j);
}

}  // namespace

Manager::Manager(std::shared_ptr<EventStore> store, std::string data_dir, lg::BaseLogger logger)
    : store_(std::move(store)),
      data_dir_(std::move(data_dir)),
      logger_(std::move(logger)),
      clock_(&base::RealClock()) {}

base::Result<std::shared_ptr<Manager>> Manager::New(std::shared_ptr<EventStore> store,
                                                    std::string data_dir, lg::BaseLogger logger) {
  if (!store) return base::Error::New("session manager requires an event store");
  if (logger.Empty()) logger = lg::Default();
  if (data_dir.empty()) data_dir = foundation::orupath::getPaths().OruHome;
  return std::shared_ptr<Manager>(
      new Manager(std::move(store), std::move(data_dir), std::move(logger)));
}

// ---- Creation --------------------------------------------------------------------------------

base::Result<HandlePtr> Manager::CreateSession(const base::Context& ctx, std::string_view title) {
  return createSession(ctx, title, standard::SessionID());
}

base::Result<HandlePtr> Manager::CreateSessionWithParent(const base::Context& ctx,
                                                         std::string_view title,
                                                         const standard::SessionID& parent) {
  return createSession(ctx, title, parent);
}

base::Result<HandlePtr> Manager::createSession(const base::Context& ctx, std::string_view title,
                                               const standard::SessionID& parent) {
  std::unique_lock lock(mu_);
  const TableLock table(*this, lock);
  base::TimePoint now = Now();
  standard::SessionID id(generateID("ses_"));
  auto handle = std::make_shared<SessionHandle>(
      id, store_, NewConversationTree(), durableBusLocked(table, id), artifactsFor(id), false, now);
  handle->use_lock_ = ORU_TRY(useLock(ctx, id));
  standard::Session header;
  header.id = id;
  header.title = std::string(title);
  header.parent_session = parent.String();
  header.delegation_depth = childDepthOf(ctx, parent);
  header.created_at = now;
  standard::BranchRef main;
  main.id = standard::BranchID(standard::kMainBranch);
  main.name = std::string(standard::kMainBranch);
  main.created_at = now;
  std::vector<standard::EventEnvelope> events;
  events.push_back(
      newDurableEvent(id, standard::EventKind::kSessionCreated, now, JsonPayload(header)));
  events.push_back(
      newDurableEvent(id, standard::EventKind::kBranchCreated, now, JsonPayload(main)));
  ORU_TRY(handle->WithWriteLock([&](const SessionHandle::WriteLock& held) {
    return handle->appendEvents(held, ctx, std::move(events));
  }));
  open_handles_[id] = handle;
  return handle;
}

int64_t Manager::childDepthOf(const base::Context& ctx, const standard::SessionID& parent) {
  if (parent.Empty()) return 0;
  auto head = store_->LoadSessionHead(ctx, parent);
  if (!head || !head->found) return 1;
  return head->session.delegation_depth + 1;
}

ArtifactStore Manager::artifactsFor(const standard::SessionID& id) const {
  auto store = NewArtifactStore(foundation::orupath::SessionArtifactsDir(data_dir_, id.String()));
  if (!store) return ArtifactStore();
  return *store;
}

ArtifactStore Manager::ArtifactsForSession(const standard::SessionID& id) const {
  return artifactsFor(id);
}

Manager::TableLock::TableLock([[maybe_unused]] const Manager& m,
                              [[maybe_unused]] const std::unique_lock<std::shared_mutex>& lock) {
  assert(lock.owns_lock() && lock.mutex() == &m.mu_);
}

std::shared_ptr<EventBus> Manager::durableBusLocked(const TableLock&,
                                                    const standard::SessionID& id) {
  auto& bus = durable_buses_[id];
  if (!bus) bus = NewEventBus();
  return bus;
}

// ---- Opening ---------------------------------------------------------------------------------

base::Result<HandlePtr> Manager::OpenSession(const standard::SessionID& id) {
  return openSession(base::Context::Background(), id, true);
}

base::Result<HandlePtr> Manager::OpenSessionContext(const base::Context& ctx,
                                                    const standard::SessionID& id) {
  return openSession(ctx, id, true);
}

base::Result<HandlePtr> Manager::OpenSessionRead(const standard::SessionID& id) {
  return openSession(base::Context::Background(), id, false);
}

base::Result<HandlePtr> Manager::OpenSessionReadContext(const base::Context& ctx,
                                                        const standard::SessionID& id) {
  return openSession(ctx, id, false);
}

base::Result<HandlePtr> Manager::openSession(const base::Context& ctx,
                                             const standard::SessionID& id, bool writer) {
  if (!writer) return openReadSession(ctx, id);
  std::unique_lock lock(mu_);
  return openSessionLocked(TableLock(*this, lock), ctx, id, writer);
}

base::Result<HandlePtr> Manager::openSessionLocked(const TableLock& held, const base::Context& ctx,
                                                   const standard::SessionID& id, bool writer) {
  evictIdleReadHandles(held);
  base::TimePoint now = Now();
  if (auto it = open_handles_.find(id); it != open_handles_.end()) {
    HandlePtr cached = it->second;
    bool closed, read_only;
    {
      std::shared_lock hl(cached->mu_);
      closed = cached->closed_;
      read_only = cached->read_only_;
    }
    if (closed || (writer && read_only)) {
      open_handles_.erase(it);
    } else {
      std::unique_lock hl(cached->mu_);
      cached->last_used_ = now;
      return cached;
    }
  }
  HandlePtr handle = ORU_TRY(newSessionHandleLocked(held, ctx, id, writer));
  handle->last_used_ = now;
  ORU_TRY(replayInto(ctx, *handle));
  if (writer) ORU_TRY(recoverDangling(ctx, *handle));
  open_handles_[id] = handle;
  logger_.Debug("session opened", lg::String("component", "session"),
                lg::String("session_id", id.String()), lg::Bool("read_only", !writer));
  return handle;
}

base::Result<HandlePtr> Manager::openReadSession(const base::Context& ctx,
                                                 const standard::SessionID& id) {
  std::unique_lock lock(mu_);
  evictIdleReadHandles(TableLock(*this, lock));
  if (auto it = open_handles_.find(id); it != open_handles_.end()) {
    HandlePtr cached = it->second;
    if (!cached->Closed()) {
      bool exists = ORU_TRY(store_->SessionExists(ctx, id));
      if (!exists) {
        open_handles_.erase(it);
        return NotFound(id);
      }
      lock.unlock();
      std::unique_lock hl(cached->mu_);
      cached->last_used_ = Now();
      return cached;
    }
    open_handles_.erase(it);
  }
  lock.unlock();
  HandlePtr handle = ORU_TRY(newSessionHandle(ctx, id, false));
  ORU_TRY(replayInto(ctx, *handle));
  lock.lock();
  if (auto it = open_handles_.find(id); it != open_handles_.end() && !it->second->Closed()) {
    return it->second;
  }
  open_handles_[id] = handle;
  logger_.Debug("session opened", lg::String("component", "session"),
                lg::String("session_id", id.String()), lg::Bool("read_only", true));
  return handle;
}

// The use lock comes before the existence check: a session that maintenance deletes meanwhile
// is then found missing rather than opened as it goes.
base::Result<HandlePtr> Manager::newSessionHandle(const base::Context& ctx,
                                                  const standard::SessionID& id, bool writer) {
  auto use = ORU_TRY(useLock(ctx, id));
  bool exists = ORU_TRY(store_->SessionExists(ctx, id));
  if (!exists) return NotFound(id);
  std::shared_ptr<EventBus> bus;
  {
    std::unique_lock lock(mu_);
    bus = durableBusLocked(TableLock(*this, lock), id);
  }
  HandlePtr handle = buildSessionHandle(id, writer, std::move(bus));
  handle->use_lock_ = std::move(use);
  return handle;
}

base::Result<HandlePtr> Manager::newSessionHandleLocked(const TableLock& held,
                                                        const base::Context& ctx,
                                                        const standard::SessionID& id,
                                                        bool writer) {
  auto use = ORU_TRY(useLock(ctx, id));
  bool exists = ORU_TRY(store_->SessionExists(ctx, id));
  if (!exists) return NotFound(id);
  HandlePtr handle = buildSessionHandle(id, writer, durableBusLocked(held, id));
  handle->use_lock_ = std::move(use);
  return handle;
}

base::Result<std::unique_ptr<foundation::fsstore::FileLock>> Manager::useLock(
    const base::Context& ctx, const standard::SessionID& id) const {
  auto lock = acquireUseLock(ctx, data_dir_, id.String());
  if (lock) return lock;
  if (ctx.Done()) return base::Errorf("lock session {}: {}", id, lock.error());
  logger_.Warn("session use lock unavailable", lg::String("component", "session"),
               lg::String("session_id", id.String()), lg::String("error", lock.error().Message()));
  return std::unique_ptr<foundation::fsstore::FileLock>();
}

HandlePtr Manager::buildSessionHandle(const standard::SessionID& id, bool writer,
                                      std::shared_ptr<EventBus> bus) {
  return std::make_shared<SessionHandle>(id, store_, NewConversationTree(), std::move(bus),
                                         artifactsFor(id), !writer, Now());
}

void Manager::evictIdleReadHandles(const TableLock&) {
  base::Duration ttl =
      read_handle_idle_ttl_ > base::Duration::zero() ? read_handle_idle_ttl_ : readHandleTTL;
  base::TimePoint cutoff = Now() - ttl;
  std::erase_if(open_handles_, [&](const auto& entry) {
    std::shared_lock hl(entry.second->mu_);
    return entry.second->read_only_ && entry.second->last_used_ < cutoff;
  });
}

namespace {

// One event read from the log; its node decoded ahead when it carries one.
struct ReplayItem {
  standard::EventEnvelope event;
  std::optional<base::Result<standard::Node>> node;
};

constexpr size_t kReplayBatch = 128;

// Stops the store's walk once a later stage has failed; that stage's error is reported instead.
const base::Error& ErrFoldFailed() {
  static const base::Error err = base::Error::Sentinel("fold failed");
  return err;
}

}  // namespace

// Three threads share a replay, so a long log costs about the largest share rather than the
// sum: the caller's reads the log (the database and the copies of the rows), a second checks
// the order and decodes the node payloads, a third folds into the state and tree.
base::Result<void> Manager::replayInto(const base::Context& ctx, SessionHandle& handle) {
  auto start = std::chrono::steady_clock::now();
  logger_.Debug("session replay started", lg::String("component", "session"),
                lg::String("session_id", handle.session_id_.String()));
  int64_t count = 0;
  base::Channel<std::vector<ReplayItem>> read(8);
  base::Channel<std::vector<ReplayItem>> decoded(8);
  std::optional<base::Error> check_error;
  std::optional<base::Error> fold_error;
  std::atomic<bool> failed{false};
  std::jthread folder([&] {
    handle.WithWriteLock([&](const SessionHandle::WriteLock& held) {
      while (auto batch = decoded.Receive()) {
        for (auto& item : *batch) {
          if (failed.load(std::memory_order_relaxed)) break;
          auto applied = item.node ? handle.applyInternal(held, item.event, std::move(*item.node))
                                   : handle.applyInternal(held, item.event);
          if (!applied) {
            fold_error = base::Errorf("failed to apply event during replay: {}", applied.error());
            failed.store(true, std::memory_order_release);
          }
        }
      }
    });
  });
  std::jthread decoder([&] {
    replaySequenceValidator validator;
    while (auto batch = read.Receive()) {
      if (failed.load(std::memory_order_relaxed)) continue;  // drained so the reader never waits
      for (size_t i = 0; i < batch->size(); ++i) {
        ReplayItem& item = (*batch)[i];
        if (auto valid = validator.Validate(item.event); !valid) {
          check_error = valid.error();
          failed.store(true, std::memory_order_release);
          batch->resize(i);  // the events before it are still folded
          break;
        }
        if (standard::IsEventKind(item.event, standard::EventKind::kNodeCreated)) {
          item.node = Reducer::DecodeNode(item.event.payload);
        }
      }
      decoded.Send(std::move(*batch));
    }
    decoded.Close();
  });
  std::vector<ReplayItem> batch;
  batch.reserve(kReplayBatch);
  auto visited = store_->TakeEventsAfter(
      ctx, handle.session_id_, 0, [&](standard::EventEnvelope&& event) -> base::Result<void> {
        if (failed.load(std::memory_order_acquire)) return ErrFoldFailed();
        batch.push_back(ReplayItem{std::move(event), std::nullopt});
        if (batch.size() == kReplayBatch) {
          read.Send(std::move(batch));
          batch = {};
          batch.reserve(kReplayBatch);
        }
        ++count;
        return base::Ok();
      });
  if (visited && !batch.empty()) read.Send(std::move(batch));
  read.Close();
  decoder.join();
  folder.join();
  if (fold_error) return base::Errorf("failed to replay events: {}", *fold_error);
  if (check_error) return base::Errorf("failed to replay events: {}", *check_error);
  if (!visited) return base::Errorf("failed to replay events: {}", visited.error());
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  logger_.Debug("session replay completed", lg::String("component", "session"),
                lg::String("session_id", handle.session_id_.String()),
                lg::Int64("event_count", count), lg::Int64("duration_ms", elapsed.count()));
  return base::Ok();
}

base::Result<void> Manager::recoverDangling(const base::Context& ctx, SessionHandle& handle) {
  standard::TurnID turn;
  {
    std::shared_lock hl(handle.mu_);
    if (handle.state_.turn_status != standard::kTurnRunning || handle.state_.turn_id.Empty()) {
      return base::Ok();
    }
    turn = handle.state_.turn_id;
  }
  // A held writer lock means the turn is live in some process.
  if (isSessionLocked(data_dir_, handle.session_id_.String())) return base::Ok();
  logger_.Info("crash recovery started", lg::String("component", "session"),
               lg::String("session_id", handle.session_id_.String()),
               lg::String("turn_id", turn.String()));
  base::TimePoint now = base::Now();
  standard::EventEnvelope event;
  event.version = standard::kEventEnvelopeVersion;
  event.id = standard::EventID(fmt::format("evt-recovered-{}", now.time_since_epoch().count()));
  event.session_id = handle.session_id_;
  event.turn_id = turn;
  event.type = standard::ToEventType(standard::EventKind::kTurnPaused);
  event.durability = standard::kEventDurabilityDurable;
  event.timestamp = now;
  event.payload = base::RawJson::Unchecked(R"({"reason":"recovery"})");
  if (auto appended = handle.AppendCommittedEvent(ctx, std::move(event)); !appended) {
    return base::Errorf("reconcile dangling turn: {}", appended.error());
  }
  logger_.Info("crash recovery completed", lg::String("component", "session"),
               lg::String("session_id", handle.session_id_.String()),
               lg::String("turn_id", turn.String()), lg::String("pause_reason", "recovery"));
  return base::Ok();
}

base::Result<void> Manager::ReopenWriter(const standard::SessionID& id) {
  return ReopenWriterContext(base::Context::Background(), id);
}

base::Result<void> Manager::ReopenWriterContext(const base::Context& ctx,
                                                const standard::SessionID& id) {
  {
    std::unique_lock lock(mu_);
    open_handles_.erase(id);
  }
  HandlePtr handle = ORU_TRY(newSessionHandle(ctx, id, true));
  ORU_TRY(replayInto(ctx, *handle));
  ORU_TRY(recoverDangling(ctx, *handle));
  std::unique_lock lock(mu_);
  open_handles_[id] = handle;
  return base::Ok();
}

base::Result<void> Manager::RefreshWriterContext(const base::Context& ctx,
                                                 const standard::SessionID& id) {
  HandlePtr cached;
  {
    std::unique_lock lock(mu_);
    if (auto it = open_handles_.find(id); it != open_handles_.end()) cached = it->second;
  }
  if (cached) {
    bool usable;
    {
      std::shared_lock hl(cached->mu_);
      usable = !cached->closed_ && !cached->read_only_;
    }
    // The counter is read before the store: an append in between makes them differ.
    uint64_t held = cached->SeqCounter();
    auto stored = store_->LastSeq(ctx, id);
    if (usable && stored && *stored == held) return recoverDangling(ctx, *cached);
  }
  return ReopenWriterContext(ctx, id);
}

base::Result<void> Manager::ForgetSession(const standard::SessionID& id) {
  HandlePtr handle;
  {
    std::unique_lock lock(mu_);
    if (auto it = open_handles_.find(id); it != open_handles_.end()) {
      handle = it->second;
      open_handles_.erase(it);
    }
    durable_buses_.erase(id);
  }
  if (handle) ORU_TRY(handle->Close());
  return base::Ok();
}

base::Result<void> Manager::CloseAll() {
  std::unique_lock lock(mu_);
  // Every handle is closed even when one fails; the first failure is reported.
  base::Result<void> first = base::Ok();
  for (auto& [id, handle] : open_handles_) {
    if (auto closed = handle->Close(); !closed && first) first = std::move(closed);
  }
  open_handles_.clear();
  return first;
}

int Manager::OpenHandleCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(open_handles_.size());
}

// ---- Lock files and folders ------------------------------------------------------------------

base::Result<FileLockAttempt> Manager::AcquireSessionLock(const standard::SessionID& id) const {
  return acquireFileLock(data_dir_, id.String());
}

bool Manager::IsSessionLocked(const standard::SessionID& id) const {
  return isSessionLocked(data_dir_, id.String());
}

namespace {

class UseLockClaim final : public database::SessionClaim {
 public:
  explicit UseLockClaim(std::unique_ptr<foundation::fsstore::FileLock> lock)
      : lock_(std::move(lock)) {}

 private:
  std::unique_ptr<foundation::fsstore::FileLock> lock_;
};

}  // namespace

// Open handles hold the use lock, so one look at the lock file covers this process and every
// other; the manager's own lock is not taken, since an opener may wait on a claim under it.
bool Manager::SessionInUse(std::string_view session_id) { return !ClaimSession(session_id); }

std::unique_ptr<database::SessionClaim> Manager::ClaimSession(std::string_view session_id) {
  auto claim = claimUnusedSession(data_dir_, session_id);
  if (!claim) return nullptr;
  return std::make_unique<UseLockClaim>(std::move(claim));
}

base::Result<void> Manager::DeleteArtifacts(const standard::SessionID& id) const {
  if (id.Empty()) return base::Ok();
  if (!LocalPathElement(id.String())) {
    return base::Errorf("invalid session id {}", base::Quote(id.String()));
  }
  std::string root = foundation::orupath::ArtifactsDirIn(data_dir_);
  std::string dir = foundation::orupath::SessionArtifactsDir(data_dir_, id.String());
  std::filesystem::path rel = std::filesystem::path(dir).lexically_relative(root);
  std::string rel_text = rel.string();
  if (rel_text.empty() || rel_text == "." || !LocalPathElement(rel_text)) {
    return base::Errorf("session artifacts path {} escapes {}", base::Quote(dir),
                        base::Quote(root));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::Errorf("remove {}: {}", dir, ec.message());
  return base::Ok();
}

std::string Manager::LegacySessionsRoot() const {
  return foundation::orupath::SessionsDirIn(data_dir_);
}

database::Handle* Manager::DB() const {
  if (auto* holder = dynamic_cast<dbHolder*>(store_.get())) return holder->DB();
  return nullptr;
}

void Manager::SetInvariants(const foundation::invariant::Registry* registry) {
  if (auto* holder = dynamic_cast<invariantsHolder*>(store_.get())) holder->SetInvariants(registry);
}

// ---- Reads passed to the store ---------------------------------------------------------------

base::Result<std::vector<standard::Session>> Manager::ListSessions(const base::Context& ctx) {
  return store_->ListSessions(ctx);
}

base::Result<std::vector<standard::Session>> Manager::ListSessionsLimit(const base::Context& ctx,
                                                                        int64_t limit) {
  if (limit < 1) return std::vector<standard::Session>{};
  return store_->ListSessionsLimit(ctx, limit);
}

base::Result<std::vector<standard::Session>> Manager::ListChildren(
    const base::Context& ctx, const standard::SessionID& parent) {
  return store_->ListChildren(ctx, parent);
}

base::Result<bool> Manager::SessionExists(const base::Context& ctx, const standard::SessionID& id) {
  return store_->SessionExists(ctx, id);
}

base::Result<SessionHead> Manager::LoadSessionHead(const base::Context& ctx,
                                                   const standard::SessionID& id) {
  return store_->LoadSessionHead(ctx, id);
}

base::Result<std::vector<standard::Node>> Manager::LoadVisiblePath(const base::Context& ctx,
                                                                   const standard::SessionID& id,
                                                                   const standard::NodeID& node) {
  return store_->LoadVisiblePath(ctx, id, node);
}

base::Result<bool> Manager::HeadInAncestry(const base::Context& ctx, const standard::SessionID& id,
                                           const standard::NodeID& node,
                                           const standard::NodeID& head) {
  return store_->HeadInAncestry(ctx, id, node, head);
}

base::Result<void> Manager::VisitEventsAfterByType(const base::Context& ctx,
                                                   const standard::SessionID& id, uint64_t after,
                                                   const std::vector<standard::EventType>& types,
                                                   const EventVisitor& visit) {
  return store_->VisitEventsAfterByType(ctx, id, after, types, visit);
}

base::Result<void> Manager::RebuildProjection(const base::Context& ctx,
                                              const standard::SessionID& id) {
  return store_->RebuildProjection(ctx, id, logger_);
}

base::Result<uint64_t> Manager::LastSeq(const base::Context& ctx, const standard::SessionID& id) {
  return store_->LastSeq(ctx, id);
}

}  // namespace oru::store::session
