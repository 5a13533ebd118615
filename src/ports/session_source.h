// What long-term memory reads of a session: where the session stands (branch, head, log length,
// project and folder) and the conversation rendered as one text, whole or from a node on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/session.h"
#include "store/database/workspace_repository.h"
#include "store/session/manager.h"

namespace oru::ports {

namespace st = foundation::standard;

struct Source {
  st::SessionID session_id;
  st::BranchID branch_id;
  st::NodeID head_node;
  uint64_t watermark = 0;  // the session's last event seq when the source was taken
  st::ProjectID project_id;
  std::string cwd;

  bool operator==(const Source&) const = default;
};

class SessionSourceProvider {
 public:
  // project and cwd are the launch workspace's, used when a session tells nothing better;
  // workspaces may be null.
  SessionSourceProvider(std::shared_ptr<store::session::Manager> mgr, st::ProjectID project,
                        std::string cwd, store::database::WorkspaceRepository* workspaces);

  // Nothing for a session that does not exist or has no head.
  base::Result<std::optional<Source>> CurrentSource(const base::Context& ctx,
                                                    const st::SessionID& session);
  base::Result<std::pair<st::ProjectID, std::string>> SourceScope(const base::Context& ctx,
                                                                  const st::SessionID& session);
  // Whether node is the session's head or one of its ancestors.
  base::Result<bool> HeadInAncestry(const base::Context& ctx, const st::SessionID& session,
                                    const st::NodeID& node);
  base::Result<std::vector<st::Session>> ListRecentSessions(const base::Context& ctx, int limit);
  // The conversation from the root to the source's head.
  base::Result<std::string> Rollout(const base::Context& ctx, const Source& source);
  // What follows after (with a little prior context), and true; the whole conversation and false
  // when after is no longer on the path.
  base::Result<std::pair<std::string, bool>> RolloutAfter(const base::Context& ctx,
                                                          const st::NodeID& after,
                                                          const Source& source);

 private:
  struct loaded {
    std::string title;
    std::vector<st::Node> nodes;
  };
  base::Result<loaded> loadNodes(const base::Context& ctx, const Source& source);
  base::Result<std::string> render(const base::Context& ctx, const Source& source,
                                   const std::string& title, const std::vector<st::Node>& nodes,
                                   const std::vector<st::Node>& prior);

  std::shared_ptr<store::session::Manager> mgr_;
  st::ProjectID project_id_;
  std::string cwd_;
  store::database::WorkspaceRepository* workspaces_;
};

}  // namespace oru::ports
