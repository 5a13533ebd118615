#include "ports/artifact_router.h"

namespace oru::ports {

base::Result<st::ArtifactRef> SessionArtifacts::PutArtifact(const base::Context& ctx,
                                                            std::string_view name,
                                                            std::string_view media_type,
                                                            std::string_view bytes) {
  return store_.PutArtifact(ctx, name, media_type, bytes);
}

base::Result<std::string> SessionArtifacts::ReadArtifact(const base::Context& ctx,
                                                         const st::ArtifactID& id, int64_t offset,
                                                         int64_t limit) {
  return store_.ReadArtifact(ctx, id.String(), offset, limit);
}

base::Result<std::shared_ptr<ArtifactRouter>> ArtifactRouter::New(
    std::shared_ptr<store::session::Manager> manager) {
  if (!manager) return std::unexpected(base::Errorf("artifact router: session manager is nil"));
  return std::shared_ptr<ArtifactRouter>(new ArtifactRouter(std::move(manager)));
}

base::Result<std::shared_ptr<st::ArtifactStore>> ArtifactRouter::ArtifactsForSession(
    const base::Context&, const st::SessionID& session) {
  return std::make_shared<SessionArtifacts>(manager_->ArtifactsForSession(session));
}

base::Result<st::ArtifactRef> ArtifactRouter::PutArtifact(const base::Context&, std::string_view,
                                                          std::string_view, std::string_view) {
  return std::unexpected(base::Error::New("session ID is required to write an artifact"));
}

base::Result<std::string> ArtifactRouter::ReadArtifact(const base::Context& ctx,
                                                       const st::ArtifactID& id, int64_t offset,
                                                       int64_t limit) {
  auto sessions = ORU_TRY(manager_->ListSessions(ctx));
  for (const auto& s : sessions) {
    if (auto bytes =
            manager_->ArtifactsForSession(s.id).ReadArtifact(ctx, id.String(), offset, limit)) {
      return bytes;
    }
  }
  return std::unexpected(base::Errorf("artifact not found: {}", id.String()));
}

}  // namespace oru::ports
