// Announces a session's durable events to live subscribers without ever holding up the
// publisher: each subscriber has room for one pending event, and a newer event replaces an
// older one not yet taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "foundation/standard/envelope.h"

namespace oru::store::session {

using EventQueue = base::Channel<foundation::standard::EventEnvelope>;

struct DurableDropStats {
  int Subscribers = 0;
  uint64_t Replaced = 0;  // pending events pushed out by newer ones
  uint64_t Dropped = 0;   // events that found no room even then

  bool operator==(const DurableDropStats&) const = default;
};

class EventBus {
 public:
  EventBus();
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // A queue holding at most one event (size is not used), removed and closed when ctx ends.
  std::shared_ptr<EventQueue> Subscribe(const base::Context& ctx, int size);
  // Offers the event to every queue; never waits for a reader.
  void Publish(const foundation::standard::EventEnvelope& event);
  DurableDropStats DropStats() const;
  // The highest seq published so far, read without a lock.
  uint64_t LastSeq() const;

  struct State;

 private:
  // Shared with the subscriptions' cancel callbacks, so a queue is still closed when its
  // context ends after the bus itself is gone.
  std::shared_ptr<State> state_;
};

std::shared_ptr<EventBus> NewEventBus();

}  // namespace oru::store::session
