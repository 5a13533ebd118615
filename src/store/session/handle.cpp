#include "store/session/handle.h"

#include <cassert>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/gofmt.h"
#include "foundation/log/base_logger.h"
#include "foundation/log/value.h"

namespace oru::store::session {

namespace standard = foundation::standard;
namespace lg = foundation::log;

std::string generateID(std::string_view prefix) { return std::string(prefix) + base::NewUUIDv4(); }

standard::EventEnvelope newDurableEvent(const standard::SessionID& session,
                                        standard::EventKind type, base::TimePoint at,
                                        base::RawJson payload) {
  standard::EventEnvelope event;
  event.version = standard::kEventEnvelopeVersion;
  event.id = standard::EventID(generateID("evt_"));
  event.session_id = session;
  event.type = standard::ToEventType(type);
  event.durability = standard::kEventDurabilityDurable;
  event.timestamp = at;
  event.payload = std::move(payload);
  return event;
}

namespace {

bool IsDurable(const standard::EventEnvelope& event) {
  return event.durability == standard::kEventDurabilityDurable;
}

// The envelope contract and the catalogue's rules: an event the replay check would refuse is
// never stored, or its session could not be opened again.
// A payload that passes is marked checked, so that the folds after may read it by shortcuts.
base::Result<void> validateForStore(standard::EventEnvelope& event) {
  // A failure is reported below, as every other fault of the event.
  if (!event.payload.Empty()) (void)event.payload.Check();
  if (auto valid = standard::ValidateEventToStore(event); !valid) {
    return base::Errorf("event validation failed: {}", valid.error());
  }
  return base::Ok();
}

}  // namespace

SessionHandle::SessionHandle(standard::SessionID id, std::shared_ptr<EventStore> store,
                             std::shared_ptr<ConversationTree> tree,
                             std::shared_ptr<session::EventBus> bus, ArtifactStore artifacts,
                             bool read_only, base::TimePoint last_used)
    : session_id_(std::move(id)),
      store_(std::move(store)),
      tree_(std::move(tree)),
      state_holder_(std::make_shared<standard::SessionState>()),
      state_(*state_holder_),
      event_bus_(std::move(bus)),
      artifacts_(std::move(artifacts)),
      read_only_(read_only),
      last_used_(last_used) {}

// Decides everything that could make the fold fail, so that an event is never stored when the
// state or the tree would refuse it: such a log could no longer be replayed.
base::Result<SessionHandle::PreparedFold> SessionHandle::prepareFold(
    const standard::SessionState& state, const ConversationTree& tree,
    const standard::EventEnvelope& event, const std::unordered_set<standard::NodeID>* pending,
    std::optional<base::Result<standard::Node>> decoded_node) {
  PreparedFold prepared;
  const auto kind = standard::EventKindOf(event);
  // Both decode strictly, with the reducer's own error.
  if (kind == standard::EventKind::kBranchCreated ||
      kind == standard::EventKind::kBranchHeadMoved) {
    return Reducer::Decode(event);
  }
  if (kind != standard::EventKind::kNodeCreated) return prepared;
  standard::Node node =
      ORU_TRY(decoded_node ? std::move(*decoded_node) : Reducer::DecodeNode(event.payload));
  standard::NodeID id = event.node_id;
  if (id.Empty()) {
    if (event.payload.Empty()) {
      return base::Errorf("decode conversation node identity: {}",
                          base::Error::New("unexpected end of JSON input"));
    }
    id = node.id;
  }
  if (!id.Empty() && id == node.id) {
    if (auto ok = pending ? tree.CheckAdd(node, *pending) : tree.CheckAdd(node); !ok) {
      return base::Errorf("update conversation tree: {}", ok.error());
    }
    prepared.node = std::move(node);
    return prepared;
  }
  // The envelope names another node than its payload: the tree would be handed that node,
  // which is already in it.
  if (auto it = state.nodes.find(id); !id.Empty() && it != state.nodes.end()) {
    if (auto ok = tree.CheckAdd(it->second); !ok) {
      return base::Errorf("update conversation tree: {}", ok.error());
    }
  }
  return base::Error::New("conversation node id is required");
}

void SessionHandle::commitFold(const std::shared_ptr<standard::SessionState>& state,
                               ConversationTree& tree, const standard::EventEnvelope& event,
                               PreparedFold prepared) {
  Reducer reducer;
  if (standard::IsEventKind(event, standard::EventKind::kNodeCreated)) {
    // Only nodes with a fresh id reach here, and a stored node is never replaced or removed,
    // so the tree may point at the state's own record.
    standard::NodeID id = prepared.node->id;
    reducer.ApplyNode(*state, event, std::move(*prepared.node));
    const standard::Node& stored = state->nodes.at(id);
    // prepareFold checked this node against the tree.
    ORU_MUST(tree.AddNode(std::shared_ptr<const standard::Node>(state, &stored)));
    return;
  }
  reducer.ApplyDecoded(*state, event, std::move(prepared));
}

void SessionHandle::noteSeq(const standard::EventEnvelope& event) {
  if (IsDurable(event) && event.seq > seq_gen_) seq_gen_ = event.seq;
}

base::Result<void> SessionHandle::applyInternal(const WriteLock& held,
                                                const standard::EventEnvelope& event) {
  assert(held.handle_ == this);
  return foldInternal(event, std::nullopt);
}

base::Result<void> SessionHandle::applyInternal(const WriteLock& held,
                                                const standard::EventEnvelope& event,
                                                base::Result<standard::Node> decoded_node) {
  assert(held.handle_ == this);
  return foldInternal(event, std::move(decoded_node));
}

base::Result<void> SessionHandle::foldInternal(
    const standard::EventEnvelope& event,
    std::optional<base::Result<standard::Node>> decoded_node) {
  noteSeq(event);
  auto prepared = ORU_TRY(prepareFold(state_, *tree_, event, nullptr, std::move(decoded_node)));
  commitPrepared(event, std::move(prepared));
  return base::Ok();
}

void SessionHandle::commitPrepared(const standard::EventEnvelope& event, PreparedFold prepared) {
  noteSeq(event);
  const auto kind = standard::EventKindOf(event);
  if (kind == standard::EventKind::kModelSwitched) cycle_model_bytes_.clear();
  // Every cycle names its model; decoding the same one again is most of what folding it costs.
  std::optional<base::JsonMember> cycle_model;
  if (kind == standard::EventKind::kCycleStarted && event.payload.KnownValid()) {
    cycle_model = base::FindTopLevelMember(event.payload.Bytes(), "model");
    prepared.model_as_before = cycle_model->found == base::JsonMember::Found::kYes &&
                               !cycle_model_bytes_.empty() &&
                               cycle_model->value == cycle_model_bytes_;
  } else if (kind == standard::EventKind::kCycleStarted) {
    cycle_model_bytes_.clear();
  }
  std::optional<standard::Usage> node_usage = prepared.node ? prepared.node->usage : std::nullopt;
  const size_t compactions = state_.compactions.size();
  commitFold(state_holder_, *tree_, event, std::move(prepared));
  if (cycle_model) {
    // Folding the same bytes again changes the model as this fold did, or not at all.
    if (cycle_model->found == base::JsonMember::Found::kYes) {
      cycle_model_bytes_.assign(cycle_model->value);
    } else {
      cycle_model_bytes_.clear();
    }
  }
  addUsage(node_usage, compactions);
  if (standard::IsEventKind(event, standard::EventKind::kCompactionCreated) &&
      !state_.compactions.empty()) {
    indexContextCut(state_.compactions.back());
  }
}

base::Result<standard::EventEnvelope> SessionHandle::AppendCommittedEvent(
    const base::Context& ctx, standard::EventEnvelope event) {
  std::unique_lock lock(mu_);
  if (closed_) return base::Error::New("session writer is closed");
  const bool durable = IsDurable(event);
  if (durable) event.seq = seq_gen_ + 1;
  ORU_TRY(validateForStore(event));
  auto prepared = ORU_TRY(prepareFold(state_, *tree_, event));
  if (durable) {
    const standard::Node* node = prepared.node ? &*prepared.node : nullptr;
    ORU_TRY(store_->AppendCheckedEventsFrom(
        ctx, 1, [&](size_t) -> base::Result<const standard::EventEnvelope*> { return &event; },
        [&](size_t) { return node; }));
  }
  commitPrepared(event, std::move(prepared));
  if (durable) event_bus_->Publish(event);
  return event;
}

base::Result<void> SessionHandle::AppendEvent(const base::Context& ctx,
                                              standard::EventEnvelope event) {
  ORU_TRY(AppendCommittedEvent(ctx, std::move(event)));
  return base::Ok();
}

base::Result<std::vector<standard::EventEnvelope>> SessionHandle::AppendCommittedEvents(
    const base::Context& ctx, std::vector<standard::EventEnvelope> events) {
  std::unique_lock lock(mu_);
  const WriteLock held(this);
  if (closed_) return base::Error::New("session writer is closed");
  ORU_TRY(appendBatch(held, ctx, events));
  return events;
}

base::Result<void> SessionHandle::appendEvents(const WriteLock& held, const base::Context& ctx,
                                               std::vector<standard::EventEnvelope> events) {
  return appendBatch(held, ctx, events);
}

base::Result<void> SessionHandle::appendBatch(const WriteLock& held, const base::Context& ctx,
                                              std::vector<standard::EventEnvelope>& events) {
  assert(held.handle_ == this);
  for (size_t i = 0; i < events.size(); ++i) {
    standard::EventEnvelope& event = events[i];
    if (!IsDurable(event)) {
      return base::Errorf("transient event {} cannot join an atomic command batch", event.id);
    }
    event.seq = seq_gen_ + 1 + i;
    ORU_TRY(validateForStore(event));
  }
  // Everything that could refuse an event is decided before anything is stored. Only the
  // tree's checks depend on the events before in the batch: the batch's nodes count as held.
  std::vector<PreparedFold> prepared;
  prepared.reserve(events.size());
  std::unordered_set<standard::NodeID> pending;
  for (const auto& event : events) {
    prepared.push_back(ORU_TRY(prepareFold(state_, *tree_, event, &pending)));
    if (prepared.back().node) pending.insert(prepared.back().node->id);
  }
  ORU_TRY(store_->AppendCheckedEventsFrom(
      ctx, events.size(),
      [&](size_t i) -> base::Result<const standard::EventEnvelope*> { return &events[i]; },
      [&](size_t i) -> const standard::Node* {
        return prepared[i].node ? &*prepared[i].node : nullptr;
      }));
  for (size_t i = 0; i < events.size(); ++i) {
    commitPrepared(events[i], std::move(prepared[i]));
    event_bus_->Publish(events[i]);
  }
  return base::Ok();
}

base::Result<void> SessionHandle::appendStream(
    const WriteLock& held, const base::Context& ctx, size_t count,
    const std::function<standard::EventEnvelope(size_t)>& event_at,
    const std::function<const standard::Node*(size_t)>& node_at,
    const standard::SessionID& copy_source) {
  assert(held.handle_ == this);
  std::vector<PreparedFold> prepared;
  // What the folds read afterwards: a node event's payload is already decoded, so it is
  // dropped once written.
  std::vector<standard::EventEnvelope> folded;
  std::unordered_set<standard::NodeID> pending;
  standard::EventEnvelope current;
  bool current_is_node = false;
  auto keep_current = [&] {
    folded.push_back(std::move(current));
    if (current_is_node) folded.back().payload = base::RawJson();
  };
  auto made = [&](size_t i) -> base::Result<const standard::EventEnvelope*> {
    if (i == 0) {  // the first call, or the store's retry
      prepared.clear();
      folded.clear();
      pending.clear();
    } else {
      keep_current();
    }
    current = event_at(i);
    if (!IsDurable(current)) {
      return base::Errorf("transient event {} cannot join an atomic command batch", current.id);
    }
    current.seq = seq_gen_ + 1 + i;
    ORU_TRY(validateForStore(current));
    const standard::Node* node = node_at(i);
    current_is_node = node != nullptr;
    std::optional<base::Result<standard::Node>> decoded;
    if (node) decoded = base::Result<standard::Node>(*node);
    prepared.push_back(ORU_TRY(prepareFold(state_, *tree_, current, &pending, std::move(decoded))));
    if (prepared.back().node) pending.insert(prepared.back().node->id);
    return &current;
  };
  if (copy_source.Empty()) {
    ORU_TRY(store_->AppendEventsFrom(ctx, count, made));
  } else {
    auto copied = [&](size_t i) -> const standard::NodeID* {
      const standard::Node* node = node_at(i);
      return node ? &node->id : nullptr;
    };
    ORU_TRY(store_->AppendCopiedEventsFrom(ctx, count, made, copy_source, copied));
  }
  if (count > 0) keep_current();
  for (size_t i = 0; i < folded.size(); ++i) commitPrepared(folded[i], std::move(prepared[i]));
  return base::Ok();
}

base::Result<void> SessionHandle::appendOwnLocked(const WriteLock& held, const base::Context& ctx,
                                                  standard::EventEnvelope& event) {
  assert(held.handle_ == this);
  event.seq = seq_gen_ + 1;
  auto prepared = ORU_TRY(prepareFold(state_, *tree_, event));
  ORU_TRY(store_->AppendEvent(ctx, event));
  commitPrepared(event, std::move(prepared));
  event_bus_->Publish(event);
  return base::Ok();
}

standard::Session SessionHandle::Session() const {
  std::shared_lock lock(mu_);
  return state_.session;
}

standard::SessionState SessionHandle::State() const {
  std::shared_lock lock(mu_);
  return cloneState(true);
}

standard::BranchRef SessionHandle::ActiveBranch() const {
  std::shared_lock lock(mu_);
  auto it = state_.branches.find(state_.active_branch);
  return it == state_.branches.end() ? standard::BranchRef{} : it->second;
}

bool SessionHandle::NodeExists(const standard::NodeID& id) const {
  std::shared_lock lock(mu_);
  return state_.nodes.contains(id);
}

std::optional<standard::NodeID> SessionHandle::BranchHead(const standard::BranchID& id) const {
  std::shared_lock lock(mu_);
  auto it = state_.branches.find(id);
  if (it == state_.branches.end()) return std::nullopt;
  return it->second.head;
}

standard::SessionTreeView SessionHandle::TreeView() const {
  std::shared_lock lock(mu_);
  return BuildTreeView(state_.session.id, state_.nodes, state_.branches);
}

uint64_t SessionHandle::SeqCounter() const {
  std::shared_lock lock(mu_);
  return seq_gen_;
}

bool SessionHandle::Closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

base::Result<std::vector<standard::EventEnvelope>> SessionHandle::EventsAfter(
    uint64_t seq, std::vector<standard::EventEnvelope>* read_before_error) const {
  std::vector<standard::EventEnvelope> events;
  auto visited =
      store_->VisitEventsAfter(base::Context::Background(), session_id_, seq,
                               [&](const standard::EventEnvelope& event) -> base::Result<void> {
                                 events.push_back(event);
                                 return base::Ok();
                               });
  if (!visited) {
    if (read_before_error) *read_before_error = std::move(events);
    return visited.error();
  }
  return events;
}

base::Result<void> SessionHandle::VisitEventsAfter(const base::Context& ctx, uint64_t seq,
                                                   const EventVisitor& visit) const {
  return store_->VisitEventsAfter(ctx, session_id_, seq, visit);
}

base::Result<standard::BranchRef> SessionHandle::CreateBranch(const base::Context& ctx,
                                                              std::string_view name,
                                                              const standard::NodeID& from) {
  std::unique_lock lock(mu_);
  const WriteLock held(this);
  for (const auto& [id, branch] : state_.branches) {
    if (branch.name == name) return base::Errorf("branch {} already exists", base::Quote(name));
  }
  standard::BranchRef branch;
  branch.id = standard::BranchID(generateID("br_"));
  branch.name = std::string(name);
  standard::NodeID start = from;
  if (start.Empty()) {
    auto it = state_.branches.find(state_.active_branch);
    if (it != state_.branches.end()) start = it->second.head;
  }
  branch.head = start;
  branch.created_from = start;
  branch.created_at = base::Now();
  nlohmann::json payload = branch;
  auto event = newDurableEvent(session_id_, standard::EventKind::kBranchCreated, branch.created_at,
                               base::RawJson::FromJson(payload));
  ORU_TRY(appendOwnLocked(held, ctx, event));
  lg::Default().Debug(
      "fork", lg::String("component", "session"), lg::String("session_id", session_id_.String()),
      lg::String("branch_id", branch.id.String()), lg::String("from_node", start.String()));
  return branch;
}

base::Result<void> SessionHandle::SwitchBranch(const base::Context& ctx,
                                               const standard::BranchID& id) {
  std::unique_lock lock(mu_);
  const WriteLock held(this);
  if (!state_.branches.contains(id)) return base::Errorf("branch {} not found", id);
  nlohmann::json payload = {{"branch_id", id.String()}};
  auto event = newDurableEvent(session_id_, standard::EventKind::kBranchSwitched, base::Now(),
                               base::RawJson::FromJson(payload));
  ORU_TRY(appendOwnLocked(held, ctx, event));
  lg::Default().Debug("branch moved", lg::String("component", "session"),
                      lg::String("session_id", session_id_.String()),
                      lg::String("branch_id", id.String()));
  return base::Ok();
}

base::Result<void> SessionHandle::Rewind(const base::Context& ctx, const standard::NodeID& node) {
  std::unique_lock lock(mu_);
  const WriteLock held(this);
  if (!node.Empty() && !state_.nodes.contains(node)) {
    return base::Errorf("target node {} not found in session", node);
  }
  standard::BranchID branch = state_.active_branch;
  nlohmann::json payload = {{"branch_id", branch.String()}, {"new_head", node.String()}};
  auto event = newDurableEvent(session_id_, standard::EventKind::kBranchHeadMoved, base::Now(),
                               base::RawJson::FromJson(payload));
  ORU_TRY(appendOwnLocked(held, ctx, event));
  lg::Default().Debug("branch moved", lg::String("component", "session"),
                      lg::String("session_id", session_id_.String()),
                      lg::String("branch_id", branch.String()),
                      lg::String("target_node", node.String()));
  return base::Ok();
}

base::Result<void> SessionHandle::Rename(const base::Context& ctx, std::string_view name) {
  std::string title(base::ascii::TrimSpace(name));
  if (title.empty()) return base::Error::New("session name cannot be empty");
  standard::Session header = Session();
  nlohmann::json payload = {{"title", title}};
  auto event = newDurableEvent(header.id, standard::EventKind::kSessionRenamed, base::Now(),
                               base::RawJson::FromJson(payload));
  return AppendEvent(ctx, std::move(event));
}

base::Result<void> SessionHandle::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  use_lock_.reset();
  return base::Ok();
}

base::Result<CheckpointLoad> SessionHandle::LoadTurnCheckpoint(const base::Context& ctx) const {
  auto loaded = store_->LoadCheckpoint(ctx, session_id_);
  lg::Default().Debug("checkpoint loaded", lg::String("component", "session"),
                      lg::String("session_id", session_id_.String()),
                      lg::String("turn_id", loaded ? loaded->checkpoint.turn_id.String() : ""),
                      lg::Bool("exists", loaded && loaded->exists));
  return loaded;
}

base::Result<void> SessionHandle::SaveTurnCheckpoint(
    const base::Context& ctx, const standard::TurnCheckpoint& checkpoint) const {
  ORU_TRY(store_->SaveCheckpoint(ctx, session_id_, checkpoint));
  lg::Default().Debug("checkpoint saved", lg::String("component", "session"),
                      lg::String("session_id", session_id_.String()),
                      lg::String("turn_id", checkpoint.turn_id.String()),
                      lg::String("status", checkpoint.status.String()));
  return base::Ok();
}

}  // namespace oru::store::session
