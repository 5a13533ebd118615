/*
 * Answers the runtime's requests about a session, mostly by opening a handle from the store's
 * manager, calling it and turning the result into the runtime's types. Appends pass through
 * durableEnvelope, which stamps an id and a time before the handle commits the event. Subagents
 * condenses the projections of a session's children into sorted rows. SubscribeDurable joins the
 * stored events and the live bus into one ordered queue, fed by a thread of its own. Store errors
 * mostly return early through ORU_TRY.
 */
#include "ports/session_adapter.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "store/session/handle.h"

namespace oru::ports {

namespace {

// One count for the whole process, shared by all sessions and adapters. It keeps two event ids
// apart even when the clock gives both the same nanosecond, and being atomic it needs no lock.
std::atomic<uint64_t> eventCounter{0};

int64_t Nanos(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Puts a request on one line by joining its words with single spaces, then limits it to 120 runes.
// For example, "  fix\n the   bug " becomes "fix the bug".
std::string TaskLine(std::string_view request) {
  std::string joined;
  size_t i = 0;
  while (i < request.size()) {
    while (i < request.size() && std::isspace(static_cast<unsigned char>(request[i]))) ++i;
    size_t start = i;
    while (i < request.size() && !std::isspace(static_cast<unsigned char>(request[i]))) ++i;
    // Trailing whitespace leaves start at the end of the request with no word after it; the check
    // keeps that from adding a stray space.
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(request.substr(start, i - start));
    }
  }
  // The limit counts runes, not bytes, so text in multi-byte scripts gets the same room. Exactly
  // 120 runes come back whole; 121 are cut to 120 and gain the ellipsis.
  if (base::RuneCount(joined) <= 120) return joined;
  std::string cut;
  size_t pos = 0;
  // Copying whole runes by their decoded width keeps a multi-byte character from being split. The
  // loop needs no check for the end of the text because the count above found more than 120 runes.
  for (int n = 0; n < 120; ++n) {
    size_t width = 0;
    base::DecodeRune(joined, pos, &width);
    cut.append(joined, pos, width);
    pos += width;
  }
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  // A cut that falls just after a word would leave a space before the ellipsis, so the space goes
  // first.
  return cut + "…";
}

// Picks the most readable name there is: the display name, else "provider/model", else the bare
// model id. No model at all gives an empty string.
std::string ModelName(const std::optional<st::Model>& m) {
  if (!m) return "";
  if (!m->display_name.empty()) return m->display_name;
  if (!m->ref.provider_id.Empty())
    return m->ref.provider_id.String() + "/" + m->ref.model_id.String();
  return m->ref.model_id.String();
}

}  // namespace

std::string SubagentCurrentTool(
    const std::map<st::ToolExecutionID, st::ToolExecutionReceipt>& pending) {
  // Points into the caller's map, so the name is copied out before the function returns.
  const st::ToolExecutionReceipt* best = nullptr;
  for (const auto& [id, r] : pending) {
    if (!best || r.started_at < best->started_at) best = &r;  // map order breaks ties by id
  }
  return best ? best->tool_name : "";
}

SessionAdapter::SessionAdapter(std::shared_ptr<store::session::Manager> manager)
    : manager_(std::move(manager)) {}

// Opens the handle that the appends, branch changes and checkpoint methods work on. A failure to
// open reaches their callers unchanged.
base::Result<store::session::HandlePtr> SessionAdapter::getHandle(const base::Context& ctx,
                                                                  const st::SessionID& session) {
  return manager_->OpenSessionContext(ctx, session);
}

base::Result<store::session::HandlePtr> SessionAdapter::getReadHandle(
    const base::Context& ctx, const st::SessionID& session) {
  return manager_->OpenSessionReadContext(ctx, session);
}

namespace {

// Wraps an event for the store, taking its strings by move. The sequence number is not set here;
// callers find it in the envelope that the handle returns after the commit.
st::EventEnvelope durableEnvelope(const st::SessionID& session, rt::DurableEvent event) {
  int64_t now = Nanos(base::Now());
  // fetch_add returns the value before the addition, so the added one makes the first id of a
  // process end in _1. Concurrent callers each get a different number.
  uint64_t n = eventCounter.fetch_add(1) + 1;
  st::EventEnvelope e;
  e.version = 1;
  e.id = st::EventID(fmt::format("evt_{}_{}", now, n));
  e.session_id = session;
  e.turn_id = std::move(event.turn);
  e.cycle_id = std::move(event.cycle);
  e.request_id = std::move(event.request);
  e.type = std::move(event.type);
  e.durability = st::kEventDurabilityDurable;
  e.timestamp = base::Now();
  // An empty payload leaves the field at its default instead of storing empty text as JSON. Other
  // text goes in through Unchecked, so it must already be well-formed JSON.
  if (!event.payload.empty()) e.payload = base::RawJson::Unchecked(std::move(event.payload));
  return e;
}

}  // namespace

base::Result<st::EventEnvelope> SessionAdapter::AppendDurable(
    const base::Context& ctx, const st::SessionID& session, const st::TurnID& turn,
    const st::CycleID& cycle, const st::RequestID& request, const st::EventType& type,
    std::string payload) {
  auto handle = ORU_TRY(getHandle(ctx, session));
  return handle->AppendCommittedEvent(
      ctx, durableEnvelope(session, {turn, cycle, request, type, std::move(payload)}));
}

base::Result<std::vector<st::EventEnvelope>> SessionAdapter::AppendDurableBatch(
    const base::Context& ctx, const st::SessionID& session, std::vector<rt::DurableEvent> events) {
  auto handle = ORU_TRY(getHandle(ctx, session));
  std::vector<st::EventEnvelope> envelopes;
  envelopes.reserve(events.size());
  for (auto& event : events) envelopes.push_back(durableEnvelope(session, std::move(event)));
  // The whole batch goes to the handle in one call, which is what lets the store accept or refuse
  // it as a unit. Appending in a loop would leave the earlier events behind when a later one is
  // refused.
  return handle->AppendCommittedEvents(ctx, std::move(envelopes));
}

base::Result<uint64_t> SessionAdapter::LastDurableSeq(const base::Context& ctx,
                                                      const st::SessionID& session) {
  // Goes straight to the manager, so this method opens no handle.
  return manager_->LastSeq(ctx, session);
}

base::Result<st::RuntimeProjection> SessionAdapter::Projection(const base::Context& ctx,
                                                               const st::SessionID& session) {
  auto handle = ORU_TRY(getReadHandle(ctx, session));
  return handle->RuntimeProjection();
}

base::Result<st::SessionTreeView> SessionAdapter::SessionTree(const base::Context& ctx,
                                                              const st::SessionID& session) {
  auto handle = ORU_TRY(getReadHandle(ctx, session));
  return handle->TreeView();
}

// Builds one row per child session from its current projection, newest activity first. A child
// that cannot be opened stays in the list with an error, so one bad child does not hide the
// others.
base::Result<std::vector<st::SubagentView>> SessionAdapter::Subagents(
    const base::Context& ctx, const st::SessionID& session) {
  auto children = ORU_TRY(manager_->ListChildren(ctx, session));
  // The view carries its time only as text, so the time point travels beside it for the sort
  // below.
  std::vector<std::pair<st::SubagentView, base::TimePoint>> rows;
  for (const auto& child : children) {
    st::SubagentView v;
    // A child with no update time counts as active at its creation, which keeps it from sorting to
    // the bottom with a zero time.
    base::TimePoint activity =
        child.updated_at == base::ZeroTime() ? child.created_at : child.updated_at;
    v.session_id = child.id;
    v.title = child.title;
    v.updated_at = base::FormatRFC3339Nano(activity);
    // The result is checked by hand because ORU_TRY would end the whole listing at the first child
    // that fails to open.
    auto handle = getReadHandle(ctx, child.id);
    if (!handle || !*handle) {
      v.status = st::SubagentStatus("unreadable");
      // Two cases meet here: opening failed and has a message, or it succeeded with a null handle
      // and gets the fixed text.
      v.error = handle ? "session is unavailable" : handle.error().Message();
      rows.emplace_back(std::move(v), activity);
      continue;
    }
    st::RuntimeProjection p = (*handle)->RuntimeProjection();
    v.status = st::SubagentStatusFor(p.turn_status.String());
    v.turn_id = p.turn_id;
    v.task = TaskLine(p.original_request);
    v.current_tool = SubagentCurrentTool(p.tool_executions.pending);
    v.model = ModelName(p.model);
    for (const auto& t : p.todos) {
      // Statuses other than these three count in neither number. A list of one completed, one
      // pending and one with another status shows 1 done of 2.
      const std::string& s = t.status.String();
      if (s == "completed") v.todos_done++;
      if (s == "pending" || s == "in_progress" || s == "completed") v.todos_total++;
    }
    v.changed_files = static_cast<int64_t>(p.changed_files.size());
    for (const auto& [id, proc] : p.processes) {
      // A job counts as running from the moment it is queued until it has finished terminating.
      const std::string& s = proc.status.String();
      if (s == "queued" || s == "running" || s == "starting" || s == "terminating")
        v.jobs_running++;
    }
    if (p.cumulative_usage) {
      const auto& u = *p.cumulative_usage;
      // Cache traffic is part of the total: 1000 input, 200 output, 5000 cache read and 300 cache
      // write give 6500.
      v.tokens_used = u.input_tokens + u.output_tokens + u.cache_read + u.cache_write;
    }
    if (p.turn_started_at != base::ZeroTime())
      v.started_at = base::FormatRFC3339Nano(p.turn_started_at);
    rows.emplace_back(std::move(v), activity);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // Both comparisons are reversed: later activity comes first, and among equal times the larger
    // session id does. The id makes the order repeatable from call to call.
    if (a.second != b.second) return a.second > b.second;
    return a.first.session_id > b.first.session_id;
  });
  std::vector<st::SubagentView> out;
  for (auto& [v, t] : rows) out.push_back(std::move(v));
  return out;
}

base::Result<std::function<uint64_t()>> SessionAdapter::DurableSeqReader(
    const base::Context& ctx, const st::SessionID& session) {
  auto handle = ORU_TRY(getReadHandle(ctx, session));
  // The function captures the bus and not the handle, so each later call reads the number without
  // opening the session again.
  return std::function<uint64_t()>([bus = handle->EventBus()] { return bus->LastSeq(); });
}

// Delivers the events after the cursor in seq order, using the bus as a signal and a fast path and
// the store as the full record. A slow reader may make the bus skip events; the gap in seq reveals
// that, and the store fills it.
base::Result<rt::EventQueue> SessionAdapter::SubscribeDurable(const base::Context& ctx,
                                                              const st::EventCursor& cursor) {
  auto handle = ORU_TRY(getReadHandle(ctx, cursor.session_id));
  // Subscribing comes before the first store read. In the other order, an event committed between
  // the two would be in neither until a later event exposed the gap.
  auto bus = handle->EventBus()->Subscribe(ctx, 1);
  auto out = std::make_shared<base::Channel<st::EventEnvelope>>(100);
  // The thread is detached and owns what it uses: its copies keep the handle, bus subscription and
  // queue alive after this method returns. Here last is the highest seq already sent.
  std::thread([ctx, handle, bus, out, last = cursor.after_seq]() mutable {
    // A waiting send registers with the context; most sends find room and skip that.
    auto send = [&](st::EventEnvelope e) -> base::Result<void> {
      if (out->TrySend(std::move(e))) return base::Ok();
      return out->Send(ctx, std::move(e));
    };
    // Reads the store from last on, sending each event once.
    auto catch_up = [&]() -> bool {
      auto r = handle->VisitEventsAfter(ctx, last,
                                        [&](const st::EventEnvelope& e) -> base::Result<void> {
                                          if (e.seq <= last) return base::Ok();
                                          ORU_TRY(send(e));
                                          // Advances only after the send succeeded, so last never
                                          // claims an event that the queue did not take.
                                          last = e.seq;
                                          return base::Ok();
                                        });
      return r.has_value();
    };
    if (catch_up()) {
      for (;;) {
        auto e = bus->Receive(ctx);
        if (!e) break;
        // The catch-up may already have sent what still waits on the bus. If it reached 12 and the
        // bus then yields 11, that event is dropped here.
        if (e->seq <= last) continue;
        if (e->seq == last + 1) {
          // The event is moved into the queue on the next line, so its seq is read beforehand.
          const uint64_t seq = e->seq;
          if (!send(std::move(*e))) break;
          last = seq;
          continue;
        }
        // Some events were skipped. With last at 12 and 15 arriving, the store read sends 13, 14
        // and 15, so the bus copy of 15 is not sent itself.
        if (!catch_up()) break;
      }
    }
    // Whoever waits for the close may go on to close the store.
    bus.reset();
    handle.reset();
    // Each way out of the loop leads here, so the reader sees the queue end whether the context,
    // the bus or a store read stopped the thread.
    out->Close();
  }).detach();
  return out;
}

base::Result<rt::SessionLock> SessionAdapter::AcquireSessionLock(const st::SessionID& session) {
  auto got = ORU_TRY(manager_->AcquireSessionLock(session));
  rt::SessionLock lock;
  lock.taken = got.acquired;
  if (got.release) {
    // The callable moves into shared storage so that the lambda around it can be copied, and all
    // copies run the same one. Its result is dropped, because the runtime's release returns
    // nothing.
    auto release = std::make_shared<decltype(got.release)>(std::move(got.release));
    lock.release = [release] { (void)(*release)(); };
  }
  return lock;
}

bool SessionAdapter::IsSessionLocked(const st::SessionID& session) {
  return manager_->IsSessionLocked(session);
}

base::Result<void> SessionAdapter::RefreshSession(const base::Context& ctx,
                                                  const st::SessionID& session) {
  return manager_->RefreshWriterContext(ctx, session);
}

base::Result<st::SessionID> SessionAdapter::CloneSession(const base::Context& ctx,
                                                         const st::SessionID& session,
                                                         std::string_view title) {
  // The empty node means no fork point is given; ForkSession makes the same call with one.
  auto copy = ORU_TRY(manager_->CloneSession(ctx, session, {}, title));
  return copy->ID();
}

base::Result<st::SessionID> SessionAdapter::ForkSession(const base::Context& ctx,
                                                        const st::SessionID& session,
                                                        std::string_view title,
                                                        const st::NodeID& from) {
  // An empty node stands for the head of the active branch. It is resolved here, so the manager
  // receives the node that was current at this moment.
  st::NodeID node = from;
  if (node.Empty()) {
    auto handle = ORU_TRY(getHandle(ctx, session));
    node = handle->ActiveBranch().head;
  }
  auto copy = ORU_TRY(manager_->CloneSession(ctx, session, node, title));
  return copy->ID();
}

base::Result<st::BranchRef> SessionAdapter::CreateBranch(const base::Context& ctx,
                                                         const st::SessionID& session,
                                                         std::string_view name,
                                                         const st::NodeID& from) {
  auto handle = ORU_TRY(getHandle(ctx, session));
  return handle->CreateBranch(ctx, name, from);
}

base::Result<void> SessionAdapter::Rewind(const base::Context& ctx, const st::SessionID& session,
                                          const st::NodeID& node) {
  auto handle = ORU_TRY(getHandle(ctx, session));
  return handle->Rewind(ctx, node);
}

base::Result<void> SessionAdapter::SwitchBranch(const base::Context& ctx,
                                                const st::SessionID& session,
                                                const st::BranchID& branch) {
  auto handle = ORU_TRY(getHandle(ctx, session));
  return handle->SwitchBranch(ctx, branch);
}

base::Result<st::NodeID> SessionAdapter::BranchHead(const base::Context& ctx,
                                                    const st::SessionID& session,
                                                    const st::BranchID& branch) {
  auto handle = ORU_TRY(getReadHandle(ctx, session));
  auto head = handle->BranchHead(branch);
  // An unknown branch is an error that names it, not an empty node id, so callers cannot take it
  // for a branch without a head.
  if (!head) return base::Error::New(fmt::format("branch {} not found", branch.String()));
  return *head;
}

base::Result<bool> SessionAdapter::NodeExists(const base::Context& ctx,
                                              const st::SessionID& session,
                                              const st::NodeID& node) {
  auto handle = ORU_TRY(getReadHandle(ctx, session));
  return handle->NodeExists(node);
}

base::Result<std::optional<st::TurnCheckpoint>> SessionAdapter::Load(const base::Context& ctx,
                                                                     const st::SessionID& session,
                                                                     const st::TurnID& turn) {
  auto handle = ORU_TRY(getHandle(ctx, session));
  auto got = ORU_TRY(handle->LoadTurnCheckpoint(ctx));
  if (!got.exists) return std::optional<st::TurnCheckpoint>();
  // The handle is asked for the session's checkpoint without naming a turn, so the match is made
  // here. An empty turn accepts whichever is stored; a different turn gives an empty result, just
  // as no checkpoint does.
  if (!turn.Empty() && got.checkpoint.turn_id != turn) return std::optional<st::TurnCheckpoint>();
  return std::optional<st::TurnCheckpoint>(std::move(got.checkpoint));
}

base::Result<void> SessionAdapter::Save(const base::Context& ctx, const st::SessionID& session,
                                        const st::TurnCheckpoint& checkpoint) {
  auto handle = ORU_TRY(getHandle(ctx, session));
  return handle->SaveTurnCheckpoint(ctx, checkpoint);
}

}  // namespace oru::ports
