/*
 * Forwards session searches to the repository and converts its rows to the tool's hit type. Both
 * searches check for a null repository first, then pass the result through one converter, so
 * errors and fields are treated alike.
 */
#include "ports/session_search.h"

namespace oru::ports {

namespace {

namespace search = tools::session::search;

// Takes the result by value so that its strings can be moved out. An error is passed on as it is,
// and zero rows give an empty vector.
base::Result<std::vector<search::Hit>> sessionSearchHits(
    base::Result<std::vector<store::database::SessionSearchHit>> found) {
  if (!found) return found.error();
  std::vector<search::Hit> out;
  out.reserve(found->size());
  for (auto& h : *found) {
    out.push_back({.SessionID = std::move(h.SessionID),
                   .Title = std::move(h.Title),
                   .Seq = h.Seq,
                   .Kind = std::move(h.Kind),
                   .Timestamp = h.Timestamp,
                   .Snippet = std::move(h.Snippet)});
  }
  return out;
}

base::Error noRepository() { return base::Error::New("session search is unavailable"); }

}  // namespace

base::Result<std::vector<search::Hit>> SessionSearchAdapter::SearchSessions(
    const base::Context& ctx, std::string_view query, std::string_view workspace,
    const foundation::standard::SessionID& exclude, int limit) {
  // Reports an error, so a missing repository is not mistaken for no matches.
  if (!repository_) return noRepository();
  return sessionSearchHits(
      repository_->SearchSessions(ctx, query, workspace, exclude.String(), limit));
}

base::Result<std::vector<search::Hit>> SessionSearchAdapter::SearchSession(
    const base::Context& ctx, std::string_view query,
    const foundation::standard::SessionID& session, int limit) {
  if (!repository_) return noRepository();
  return sessionSearchHits(repository_->SearchSession(ctx, query, session, limit));
}

}  // namespace oru::ports
