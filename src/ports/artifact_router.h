// Artifacts for the runtime and the tools: each session's own store, and reading an artifact
// whose session is not known. Writes always go through a session's store.
#pragma once

#include <memory>

#include "agent/runtime/ports.h"
#include "store/session/artifacts.h"
#include "store/session/manager.h"
#include "tools/context.h"

namespace oru::ports {

namespace st = foundation::standard;

// One session's artifact folder behind the shared artifact interface.
class SessionArtifacts : public st::ArtifactStore {
 public:
  explicit SessionArtifacts(store::session::ArtifactStore store) : store_(std::move(store)) {}
  base::Result<st::ArtifactRef> PutArtifact(const base::Context& ctx, std::string_view name,
                                            std::string_view media_type,
                                            std::string_view bytes) override;
  base::Result<std::string> ReadArtifact(const base::Context& ctx, const st::ArtifactID& id,
                                         int64_t offset, int64_t limit) override;

 private:
  store::session::ArtifactStore store_;
};

class ArtifactRouter : public st::ArtifactStore,
                       public agent::runtime::SessionArtifactResolver,
                       public tools::SessionArtifactResolver {
 public:
  static base::Result<std::shared_ptr<ArtifactRouter>> New(
      std::shared_ptr<store::session::Manager> manager);

  // Never an error: the store is created on demand.
  base::Result<std::shared_ptr<st::ArtifactStore>> ArtifactsForSession(
      const base::Context& ctx, const st::SessionID& session) override;
  // Always refused: an artifact belongs to a session.
  base::Result<st::ArtifactRef> PutArtifact(const base::Context& ctx, std::string_view name,
                                            std::string_view media_type,
                                            std::string_view bytes) override;
  // The first session, in listing order, that holds the artifact.
  base::Result<std::string> ReadArtifact(const base::Context& ctx, const st::ArtifactID& id,
                                         int64_t offset, int64_t limit) override;

 private:
  explicit ArtifactRouter(std::shared_ptr<store::session::Manager> m) : manager_(std::move(m)) {}
  std::shared_ptr<store::session::Manager> manager_;
};

}  // namespace oru::ports
