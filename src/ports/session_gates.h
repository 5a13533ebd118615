// Per-session gates with room for one holder each, so that a session's read-modify-append
// sequences of one kind never interleave.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/ids.h"

namespace oru::ports {

class SessionGates {
 public:
  // Releases the gate when destroyed.
  class Token {
   public:
    explicit Token(std::shared_ptr<base::Channel<int>> gate) : gate_(std::move(gate)) {}
    Token(Token&&) = default;
    Token& operator=(Token&&) = delete;
    ~Token() {
      if (gate_) gate_->TryReceive();
    }

   private:
    std::shared_ptr<base::Channel<int>> gate_;
  };

  // Waits while another holder has the session's gate; fails with the context's cause.
  base::Result<Token> Acquire(const base::Context& ctx,
                              const foundation::standard::SessionID& session);
  // A later Acquire creates a fresh gate.
  void Forget(const foundation::standard::SessionID& session);

 private:
  std::mutex mu_;
  std::map<foundation::standard::SessionID, std::shared_ptr<base::Channel<int>>> gates_;
};

// The reason the context ended: its cause, else its error.
base::Error CauseOf(const base::Context& ctx);

}  // namespace oru::ports
