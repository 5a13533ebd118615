#include "agent/runtime/event_bus.h"

#include <algorithm>
#include <set>

namespace oru::agent::runtime {

bool IsMustDeliver(const st::EventType& type) {
  static const std::set<std::string> kTypes = {
      "turn_failed",       "turn_aborted",          "turn_completed",          "approval_requested",
      "approval_resolved", "tool_execution_failed", "tool_execution_uncertain"};
  return kTypes.contains(type.String());
}

using SubscriberList = std::vector<std::shared_ptr<EventBus::busSubscriber>>;

struct EventBus::busStream {
  std::atomic<std::shared_ptr<const SubscriberList>> subscribers{
      std::make_shared<const SubscriberList>()};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> mustDeliverDropped{0};
};

struct EventBus::busSubscriber {
  std::shared_ptr<busStream> stream;
  EventQueue ch;
  std::function<uint64_t()> durable_seq;
  std::mutex mu;
  bool closed = false;
  base::CancelRegistration watch;
};

EventBus::EventBus(base::Clock* clock) : clock_(clock ? clock : &base::RealClock()) {}
EventBus::~EventBus() {
  std::lock_guard lk(life_->mu);
  life_->alive = false;
}

void EventBus::Publish(const st::EventEnvelope& event) {
  std::shared_ptr<busStream> stream;
  {
    std::shared_lock lk(mu_);
    auto it = streams_.find(event.session_id);
    if (it == streams_.end()) return;
    stream = it->second;
  }
  auto subs = stream->subscribers.load();
  for (const auto& sub : *subs) deliver(*sub, event);
}

void EventBus::deliver(busSubscriber& sub, const st::EventEnvelope& event) {
  std::lock_guard lk(sub.mu);
  if (sub.closed) return;
  uint64_t seq = event.seq;
  if (sub.durable_seq && event.durability != st::kEventDurabilityDurable) seq = sub.durable_seq();
  auto copy = [&] {
    st::EventEnvelope c = event;
    c.seq = seq;
    return c;
  };
  if (sub.ch->TrySend(copy())) return;
  if (IsMustDeliver(event.type)) {
    auto [wait, cancel] = base::WithCancel(base::Context::Background());
    auto timer = clock_->AfterFunc(kMustDeliverWait, [c = cancel] { c(); });
    auto sent = sub.ch->Send(wait, copy());
    timer->Stop();
    if (!sent) sub.stream->mustDeliverDropped.fetch_add(1);
    return;
  }
  // Only this delivery adds to the queue, so there is room once the oldest event is out.
  (void)sub.ch->TryReceive();
  (void)sub.ch->TrySend(copy());
  sub.stream->dropped.fetch_add(1);
}

std::pair<EventQueue, std::function<void()>> EventBus::Subscribe(
    const base::Context& ctx, const st::SessionID& session, int size,
    std::function<uint64_t()> durable_seq) {
  auto sub = std::make_shared<busSubscriber>();
  sub->durable_seq = std::move(durable_seq);
  sub->ch = std::make_shared<base::Channel<st::EventEnvelope>>(size >= 1 ? static_cast<size_t>(size)
                                                                         : kBusQueueSize);
  {
    std::unique_lock lk(mu_);
    auto& stream = streams_[session];
    if (!stream) stream = std::make_shared<busStream>();
    sub->stream = stream;
    auto list = std::make_shared<SubscriberList>(*stream->subscribers.load());
    list->push_back(sub);
    stream->subscribers.store(std::move(list));
  }
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<busSubscriber> weak = sub;
  auto removal = [this, life = life_, once, weak, session] {
    std::lock_guard alive(life->mu);
    if (!life->alive) return;
    std::call_once(*once, [&] {
      if (auto s = weak.lock()) remove(s);
    });
  };
  EventQueue queue = sub->ch;
  auto reg = ctx.OnCancel(removal);
  {
    std::lock_guard lk(sub->mu);
    sub->watch = std::move(reg);
  }
  return {queue, removal};
}

void EventBus::remove(const std::shared_ptr<busSubscriber>& sub) {
  {
    std::unique_lock lk(mu_);
    auto& stream = sub->stream;
    auto list = std::make_shared<SubscriberList>(*stream->subscribers.load());
    std::erase(*list, sub);
    bool empty = list->empty();
    stream->subscribers.store(std::move(list));
    if (empty) {
      for (auto it = streams_.begin(); it != streams_.end(); ++it) {
        if (it->second == stream) {
          streams_.erase(it);
          break;
        }
      }
    }
  }
  std::lock_guard lk(sub->mu);
  if (!sub->closed) {
    sub->closed = true;
    sub->ch->Close();
  }
}

std::vector<DropStats> EventBus::GetDropStats() {
  std::vector<DropStats> out;
  std::shared_lock lk(mu_);
  for (const auto& [id, s] : streams_) {
    out.push_back({id, static_cast<int>(s->subscribers.load()->size()), s->dropped.load(),
                   s->mustDeliverDropped.load()});
  }
  return out;  // the map is ordered by session id
}

std::optional<DropStats> EventBus::DropStatsFor(const st::SessionID& session) {
  std::shared_lock lk(mu_);
  auto it = streams_.find(session);
  if (it == streams_.end()) return std::nullopt;
  const auto& s = it->second;
  return DropStats{session, static_cast<int>(s->subscribers.load()->size()), s->dropped.load(),
                   s->mustDeliverDropped.load()};
}

void EventBus::RecordMergeLoss(const st::SessionID& session, bool must_deliver) {
  std::shared_lock lk(mu_);
  auto it = streams_.find(session);
  if (it == streams_.end()) return;
  (must_deliver ? it->second->mustDeliverDropped : it->second->dropped).fetch_add(1);
}

namespace {

class transientBusPort : public TransientEventBus,
                         public TransientLossRecorder,
                         public MarkedTransientBus {
 public:
  explicit transientBusPort(EventBus* bus) : bus_(bus) {}
  void Publish(const st::EventEnvelope& event) override { bus_->Publish(event); }
  std::pair<EventQueue, std::function<void()>> Subscribe(const st::SessionID& session) override {
    return SubscribeMarked(session, nullptr);
  }
  std::pair<EventQueue, std::function<void()>> SubscribeMarked(
      const st::SessionID& session, std::function<uint64_t()> durable_seq) override {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto [queue, stop] = bus_->Subscribe(ctx, session, 0, std::move(durable_seq));
    return {queue, [stop, cancel] {
              stop();
              cancel();
            }};
  }
  std::vector<DropStats> GetDropStats() override { return bus_->GetDropStats(); }
  void RecordMergeLoss(const st::SessionID& session, bool must_deliver) override {
    bus_->RecordMergeLoss(session, must_deliver);
  }

 private:
  EventBus* bus_;
};

}  // namespace

std::shared_ptr<TransientEventBus> EventBus::AsTransientBus() {
  return std::make_shared<transientBusPort>(this);
}

}  // namespace oru::agent::runtime
