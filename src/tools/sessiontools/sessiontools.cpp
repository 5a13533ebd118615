#include "tools/sessiontools/sessiontools.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "foundation/standard/commands.h"
#include "foundation/standard/structured_error.h"

namespace oru::tools::sessiontools {

namespace {
int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

base::Result<UnregisterFunc> Registry::Register(const sd::SessionID& session,
                                                std::shared_ptr<sd::Tool> tool) {
  if (session.Empty()) return base::Error::New("a session tool needs the session it belongs to");
  if (!tool) return base::Error::New("a session tool needs an implementation");
  std::string name = tool->Definition().name;
  if (name.empty()) return base::Error::New("a session tool needs a name");
  if (taken_ && taken_(name)) {
    return base::Errorf("tool {} is already part of this session's tools", base::Quote(name));
  }
  {
    std::lock_guard lock(state_->mu);
    auto& tools = state_->by_session[session];
    if (tools.contains(name)) {
      return base::Errorf("session {} already has a tool named {}", session.String(),
                          base::Quote(name));
    }
    tools[name] = std::move(tool);
  }
  auto done = std::make_shared<bool>(false);
  std::weak_ptr<State> weak = state_;
  return UnregisterFunc([weak, done, session, name] {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->mu);
    if (*done) return;
    *done = true;
    auto it = state->by_session.find(session);
    if (it == state->by_session.end()) return;
    it->second.erase(name);
    if (it->second.empty()) state->by_session.erase(it);
  });
}

std::vector<sd::ToolDefinition> Registry::Definitions(const sd::SessionID& session) const {
  std::vector<sd::ToolDefinition> out;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->by_session.find(session);
    if (it == state_->by_session.end()) return out;
    for (const auto& [name, tool] : it->second) out.push_back(tool->Definition());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::shared_ptr<sd::Tool> Registry::Resolve(const sd::SessionID& session,
                                            std::string_view name) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->by_session.find(session);
  if (it == state_->by_session.end()) return nullptr;
  auto t = it->second.find(name);
  return t == it->second.end() ? nullptr : t->second;
}

base::Result<std::string> AgentJobs::TrackAgent(const base::Context& ctx,
                                                const sd::SessionID& parent,
                                                const sd::SessionID& child,
                                                std::string_view command) {
  if (!manager_) return base::Error::New("the process manager is unavailable");
  sd::ProcessState state;
  state.id = fmt::format("a{}", UnixNanos());
  state.session_id = parent;
  state.command = std::string(command);
  state.agent_session = child;
  state.status = sd::kProcessStatusRunning;
  ORU_TRY(manager_->TrackAgent(ctx, state, command));
  return state.id;
}

void AgentJobs::FinishAgent(const base::Context& ctx, const sd::SessionID& child,
                            std::string_view note) {
  if (!manager_) return;
  if (auto job = manager_->AgentSession(child)) manager_->FinishAgent(ctx, *job, note);
}

base::Result<void> SubagentStopper::StopAgent(const base::Context& ctx,
                                              const sd::SessionID& child) {
  if (!commands_) return base::Error::New("the command controller is unavailable");
  sd::CommandEnvelope cmd;
  cmd.id = sd::CommandID(fmt::format("cmd-kill-agent-{}", UnixNanos()));
  cmd.session_id = child;
  cmd.type = sd::kCommandAbort;
  auto ack = ORU_TRY(commands_->Execute(ctx, cmd));
  if (!ack.accepted && ack.error) {
    if (ack.error->code == sd::kCodeCommandConflict) return base::Ok();
    return base::Error::New(ack.error->message);
  }
  return base::Ok();
}

}  // namespace oru::tools::sessiontools
