// The query service: a session's state, tree, subagents and artifacts.
#include "agent/runtime/runtime.h"

namespace oru::agent::runtime {

namespace {
base::Error NoSessions() {
  return PermanentError("session.not_found", "sessions port is not configured");
}
}  // namespace

base::Result<st::RuntimeProjection> QueryController::Projection(const base::Context& ctx,
                                                                const st::SessionID& session) {
  SessionPort* sessions = runtime_->Sessions();
  if (!sessions) return NoSessions();
  auto proj = ORU_TRY(sessions->Projection(ctx, session));
  if (!proj.model && runtime_->Ports().models) {
    if (auto model = runtime_->Ports().models->DefaultModel(ctx)) proj.model = std::move(*model);
  }
  return proj;
}

base::Result<st::SessionTreeView> QueryController::SessionTree(const base::Context& ctx,
                                                               const st::SessionID& session) {
  SessionPort* sessions = runtime_->Sessions();
  if (!sessions) return NoSessions();
  return sessions->SessionTree(ctx, session);
}

base::Result<std::vector<st::SubagentView>> QueryController::Subagents(
    const base::Context& ctx, const st::SessionID& session) {
  SessionPort* sessions = runtime_->Sessions();
  if (!sessions) return NoSessions();
  return sessions->Subagents(ctx, session);
}

base::Result<std::string> QueryController::Artifact(const base::Context& ctx,
                                                    const st::ArtifactID& id, int64_t offset,
                                                    int64_t limit) {
  auto& store = runtime_->Ports().artifacts;
  if (!store) {
    return PermanentError(st::kCodeInvalidContract, "artifacts store is not configured");
  }
  return store->ReadArtifact(ctx, id, offset, limit);
}

}  // namespace oru::agent::runtime
