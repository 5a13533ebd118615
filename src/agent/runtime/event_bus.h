// The transient event bus: events published but not stored (deltas, progress, notices), per
// session to bounded subscriber queues. A full queue loses its oldest event for an ordinary
// one; the must-deliver types wait up to 50 ms for room and are then counted as lost.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "agent/runtime/ports.h"
#include "base/clock.h"

namespace oru::agent::runtime {

inline constexpr size_t kBusQueueSize = 1024;
inline constexpr auto kMustDeliverWait = std::chrono::milliseconds(50);

// "turn_failed", "turn_aborted", "turn_completed", "approval_requested", "approval_resolved",
// "tool_execution_failed", "tool_execution_uncertain".
bool IsMustDeliver(const st::EventType& type);

class EventBus {
 public:
  explicit EventBus(base::Clock* clock = nullptr);
  ~EventBus();

  void Publish(const st::EventEnvelope& event);
  // Ends when ctx ends or cancel is called; then the queue is closed. With durable_seq, each
  // transient event is queued with seq set to what it gives at that moment.
  std::pair<EventQueue, std::function<void()>> Subscribe(
      const base::Context& ctx, const st::SessionID& session, int size = 0,
      std::function<uint64_t()> durable_seq = nullptr);
  std::vector<DropStats> GetDropStats();
  std::optional<DropStats> DropStatsFor(const st::SessionID& session);
  void RecordMergeLoss(const st::SessionID& session, bool must_deliver);
  // The bus as the runtime's port.
  std::shared_ptr<TransientEventBus> AsTransientBus();

  struct busStream;
  struct busSubscriber;

 private:
  void remove(const std::shared_ptr<busSubscriber>& sub);
  void deliver(busSubscriber& sub, const st::EventEnvelope& event);

  base::Clock* clock_;
  std::shared_mutex mu_;
  std::map<st::SessionID, std::shared_ptr<busStream>> streams_;
  // Whether the bus still exists; a subscription's removal can come after it is gone.
  struct busLife {
    std::mutex mu;
    bool alive = true;
  };
  std::shared_ptr<busLife> life_ = std::make_shared<busLife>();
};

}  // namespace oru::agent::runtime
