// The session-search tool over the database's full-text session search.
#pragma once

#include <memory>

#include "store/database/session_repository.h"
#include "tools/session/search/searcher.h"

namespace oru::ports {

// Keeps no state but the repository pointer, which may be null; searches then return an error
// instead of hits.
class SessionSearchAdapter : public tools::session::search::Searcher {
 public:
  explicit SessionSearchAdapter(std::shared_ptr<store::database::SessionRepository> repository)
      : repository_(std::move(repository)) {}

  // The repository takes exclude as a plain string, so the id is converted on the way.
  base::Result<std::vector<tools::session::search::Hit>> SearchSessions(
      const base::Context& ctx, std::string_view query, std::string_view workspace,
      const foundation::standard::SessionID& exclude, int limit) override;
  base::Result<std::vector<tools::session::search::Hit>> SearchSession(
      const base::Context& ctx, std::string_view query,
      const foundation::standard::SessionID& session, int limit) override;

 private:
  // Shared ownership keeps the repository alive for as long as the adapter.
  std::shared_ptr<store::database::SessionRepository> repository_;
};

}  // namespace oru::ports
