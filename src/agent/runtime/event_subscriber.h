// The runtime's event service: one merged stream per subscriber of a session's durable events
// (replayed from a sequence number, then live) and its transient events. Durable events are
// never dropped; transient ones are when the reader falls behind, and each loss is counted.
#pragma once

#include <memory>
#include <mutex>

#include "agent/runtime/ports.h"
#include "base/clock.h"
#include "foundation/log/base_logger.h"
#include "foundation/standard/commands.h"

namespace oru::agent::runtime {

inline constexpr size_t kMergedQueueSize = 1024;

class helperThreads;

class RuntimeEventSubscriber : public st::EventSubscriber {
 public:
  RuntimeEventSubscriber(SessionPort* sessions, TransientEventBus* transient, base::Clock* clock,
                         foundation::log::BaseLogger logger);
  ~RuntimeEventSubscriber() override;
  // Lives until ctx ends or Close; the queue is then closed.
  base::Result<std::shared_ptr<base::Channel<st::EventEnvelope>>> Subscribe(
      const base::Context& ctx, const st::SessionID& session, uint64_t after_seq) override;
  // Ends every subscription and waits until their threads have let go of the sources, which
  // may then be closed; later subscriptions fail.
  void Close();

 private:
  SessionPort* sessions_;
  TransientEventBus* transient_;
  base::Clock* clock_;
  foundation::log::BaseLogger logger_;
  std::mutex mu_;
  // Ended by Close.
  std::pair<base::Context, base::Canceler> closing_ = base::WithCancel(base::Context::Background());
  std::unique_ptr<helperThreads> threads_;
};

}  // namespace oru::agent::runtime
