#include "store/session/event_bus.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace oru::store::session {

namespace standard = foundation::standard;

struct EventBus::State {
  struct Subscriber {
    std::shared_ptr<EventQueue> queue;
    base::CancelRegistration registration;
  };

  mutable std::shared_mutex mu;
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  std::atomic<uint64_t> replaced{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> last_seq{0};

  void Remove(const EventQueue* queue) {
    // Released after the lock; a registration dropped from inside its own callback does not
    // wait for it.
    std::unique_ptr<Subscriber> removed;
    std::unique_lock lock(mu);
    auto it = std::find_if(subscribers.begin(), subscribers.end(),
                           [&](const auto& s) { return s->queue.get() == queue; });
    if (it == subscribers.end()) return;
    removed = std::move(*it);
    subscribers.erase(it);
    // Closed under the lock, after leaving the set, so no publisher can still reach it.
    removed->queue->Close();
    lock.unlock();
  }
};

EventBus::EventBus() : state_(std::make_shared<State>()) {}

EventBus::~EventBus() = default;

std::shared_ptr<EventQueue> EventBus::Subscribe(const base::Context& ctx, int /*size*/) {
  auto queue = std::make_shared<EventQueue>(1);
  if (ctx.Done()) {
    queue->Close();
    return queue;
  }
  auto subscriber = std::make_unique<State::Subscriber>();
  subscriber->queue = queue;
  State::Subscriber* raw = subscriber.get();
  {
    std::unique_lock lock(state_->mu);
    state_->subscribers.push_back(std::move(subscriber));
  }
  // The callback takes the lock itself; it may have run before the registration is stored.
  const EventQueue* key = queue.get();
  auto registration = ctx.OnCancel([state = state_, key] { state->Remove(key); });
  {
    std::unique_lock lock(state_->mu);
    auto it = std::find_if(state_->subscribers.begin(), state_->subscribers.end(),
                           [&](const auto& s) { return s.get() == raw; });
    if (it != state_->subscribers.end()) {
      (*it)->registration = std::move(registration);
      return queue;
    }
  }
  // Already removed by a context that was done: let the registration go outside the lock.
  return queue;
}

void EventBus::Publish(const standard::EventEnvelope& event) {
  uint64_t seen = state_->last_seq.load(std::memory_order_relaxed);
  while (event.seq > seen &&
         !state_->last_seq.compare_exchange_weak(seen, event.seq, std::memory_order_release)) {
  }
  std::shared_lock lock(state_->mu);
  for (const auto& subscriber : state_->subscribers) {
    EventQueue& queue = *subscriber->queue;
    standard::EventEnvelope copy = event;
    if (queue.TrySend(std::move(copy))) continue;
    if (queue.TryReceive()) state_->replaced.fetch_add(1, std::memory_order_relaxed);
    standard::EventEnvelope retry = event;
    if (!queue.TrySend(std::move(retry))) state_->dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

DurableDropStats EventBus::DropStats() const {
  std::shared_lock lock(state_->mu);
  return DurableDropStats{
      .Subscribers = static_cast<int>(state_->subscribers.size()),
      .Replaced = state_->replaced.load(),
      .Dropped = state_->dropped.load(),
  };
}

uint64_t EventBus::LastSeq() const { return state_->last_seq.load(std::memory_order_acquire); }

std::shared_ptr<EventBus> NewEventBus() { return std::make_shared<EventBus>(); }

}  // namespace oru::store::session
