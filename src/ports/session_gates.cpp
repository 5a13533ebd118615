/*
 * Grants one holder at a time per session by using a channel of capacity one as a lock: Acquire
 * fills the only slot and the token's destructor empties it.
 */
#include "ports/session_gates.h"

namespace oru::ports {

base::Error CauseOf(const base::Context& ctx) {
  if (auto c = ctx.Cause()) return *c;
  if (auto e = ctx.Err()) return *e;
  return base::Error::New("context ended");
}

base::Result<SessionGates::Token> SessionGates::Acquire(
    const base::Context& ctx, const foundation::standard::SessionID& session) {
  std::shared_ptr<base::Channel<int>> gate;
  {
    // Covers only the map lookup, since the send below may block and would stall other sessions.
    std::lock_guard lk(mu_);
    auto& slot = gates_[session];
    if (!slot) slot = std::make_shared<base::Channel<int>>(1);
    gate = slot;
  }
  if (!gate->Send(ctx, 0)) return std::unexpected(CauseOf(ctx));
  return Token(std::move(gate));
}

void SessionGates::Forget(const foundation::standard::SessionID& session) {
  std::lock_guard lk(mu_);
  gates_.erase(session);
}

}  // namespace oru::ports
