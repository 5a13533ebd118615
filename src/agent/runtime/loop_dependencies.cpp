// The loop services: steering at safe points and the conversation nodes of a turn.
#include <nlohmann/json.hpp>

#include "agent/runtime/loop.h"
#include "agent/runtime/runtime.h"
#include "foundation/log/logger.h"

namespace oru::agent::runtime {

namespace log = foundation::log;

SteeringMode loopServices::steeringMode() const {
  SteeringMode m = runtime_->ConfigSnapshot().steering_mode;
  return IsAllMode(m) ? SteeringMode(kSteeringAll) : SteeringMode(kSteeringOneAtATime);
}

SteeringMode loopServices::followUpMode() const {
  SteeringMode m = runtime_->ConfigSnapshot().follow_up_mode;
  return IsAllMode(m) ? SteeringMode(kSteeringAll) : SteeringMode(kSteeringOneAtATime);
}

base::Result<void> loopServices::processSteeringSafePoint(const base::Context& ctx,
                                                          turnState& ts) {
  SessionPort* sessions = runtime_->Sessions();
  if (!sessions) return base::Ok();
  auto proj = ORU_TRY(sessions->Projection(ctx, ts.snapshot.session_id));
  std::vector<st::CommandEnvelope> take = proj.pending_steering;
  if (!IsAllMode(steeringMode()) && take.size() > 1) take.resize(1);
  for (const auto& cmd : take) {
    st::Message msg;
    msg.id = st::MessageID("msg-steer-" + cmd.id.String());
    msg.role = st::kRoleUser;
    msg.content = userMessageContents(cmd);
    msg.created_at = runtime_->Clock().Now();
    ORU_TRY(appendMessageNodeIfMissingWithOrigin(ctx, ts.snapshot, msg, st::kNodeUserMessage,
                                                 std::nullopt));
    ORU_TRY(sessions->AppendDurable(ctx, ts.snapshot.session_id, ts.snapshot.turn_id, {}, {},
                                    st::ToEventType(st::EventKind::kSteeringInjected),
                                    commandJSON(cmd)));
    runtime_->Logger().Debug("steering injected",
                             log::String("session_id", ts.snapshot.session_id.String()),
                             log::String("turn_id", ts.snapshot.turn_id.String()),
                             log::String("command_id", cmd.id.String()));
  }
  return base::Ok();
}

base::Result<bool> loopServices::nodeExists(const base::Context& ctx,
                                            const st::SessionID& session,
                                            const st::NodeID& node) {
  SessionPort* sessions = runtime_->Sessions();
  if (!sessions) return false;
  if (auto* hot = dynamic_cast<SessionHotPathLookup*>(sessions)) {
    return hot->NodeExists(ctx, session, node);
  }
  auto tree = ORU_TRY(sessions->SessionTree(ctx, session));
  for (const auto& n : tree.nodes) {
    if (n.id == node) return true;
  }
  return false;
}

base::Result<void> loopServices::appendMessageNodeIfMissingWithOrigin(
    const base::Context& ctx, const st::TurnSnapshot& snap, const st::Message& msg,
    const st::NodeType& type, const std::optional<st::NodeOrigin>& origin) {
  if (!runtime_->Sessions()) return base::Ok();
  st::NodeID id("node-" + msg.id.String());
  if (ORU_TRY(nodeExists(ctx, snap.session_id, id))) return base::Ok();
  nodeRequest req{snap, msg, {}, std::nullopt, origin};
  return appendConversationNode(ctx, {}, {}, type, req);
}

base::Result<void> loopServices::appendMessageNodeIfMissing(const base::Context& ctx,
                                                            const st::TurnSnapshot& snap,
                                                            const st::Message& msg,
                                                            const st::NodeType& type) {
  return appendMessageNodeIfMissingWithOrigin(ctx, snap, msg, type, std::nullopt);
}

base::Result<void> loopServices::appendAssistantNode(const base::Context& ctx,
                                                     const st::TurnSnapshot& snap,
                                                     const st::CycleID& cycle,
                                                     const st::RequestID& request,
                                                     const st::AssistantMessage& msg) {
  nodeRequest req{snap, static_cast<const st::Message&>(msg), msg.stop_reason, msg.usage,
                  std::nullopt};
  return appendConversationNode(ctx, cycle, request, st::kNodeAssistantMessage, req);
}

base::Result<void> loopServices::appendMessageNode(const base::Context& ctx,
                                                   const st::TurnSnapshot& snap,
                                                   const st::Message& msg,
                                                   const st::NodeType& type) {
  nodeRequest req{snap, msg, {}, std::nullopt, std::nullopt};
  return appendConversationNode(ctx, {}, {}, type, req);
}

base::Result<void> loopServices::appendConversationNode(const base::Context& ctx,
                                                        const st::CycleID& cycle,
                                                        const st::RequestID& request,
                                                        const st::NodeType& type,
                                                        const nodeRequest& req) {
  SessionPort* sessions = runtime_->Sessions();
  if (!sessions) return base::Ok();
  const st::SessionID& session = req.snapshot.session_id;
  st::NodeID parent;
  if (auto* hot = dynamic_cast<SessionHotPathLookup*>(sessions)) {
    parent = ORU_TRY(hot->BranchHead(ctx, session, req.snapshot.branch_id));
  } else {
    auto tree = ORU_TRY(sessions->SessionTree(ctx, session));
    for (const auto& b : tree.branches) {
      if (b.id == req.snapshot.branch_id) parent = b.head;
    }
  }
  st::Node node;
  node.id = st::NodeID("node-" + req.message.id.String());
  node.parent = parent;
  node.turn_id = req.snapshot.turn_id;
  node.cycle_id = cycle;
  node.type = type;
  node.message = req.message;
  node.stop_reason = req.stop_reason;
  node.usage = req.usage;
  node.origin = req.origin;
  node.created_at = req.message.created_at;
  std::string payload;
  try {
    payload = nlohmann::json(node).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Errorf("encode conversation node: {}", e.what());
  }
  ORU_TRY(sessions->AppendDurable(ctx, session, req.snapshot.turn_id, cycle, request,
                                  st::ToEventType(st::EventKind::kNodeCreated),
                                  std::move(payload)));
  return base::Ok();
}

std::optional<std::string> loopServices::takeCompactionRequest() {
  std::lock_guard lk(compactMu_);
  return std::exchange(compactRequested_, std::nullopt);
}

void loopServices::requestCompaction(std::string instructions) {
  std::lock_guard lk(compactMu_);
  compactRequested_ = std::move(instructions);
}

void loopServices::reportWorkspaceChanges(const base::Context&, turnState&) {}

}  // namespace oru::agent::runtime
