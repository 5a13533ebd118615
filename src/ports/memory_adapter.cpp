/*
 * Puts the runtime's memory ports and the memory tools in front of one MemoryService, with reading
 * in one adapter and writing in the other. A request turns its session into a project id through
 * projectFor, passes that id to the service and reshapes the answer where the caller's type
 * differs. Recall, search and read also report their hits back through NoteClaimsUsed once the
 * lookup has succeeded. Between calls the adapters hold nothing but the shared service and the
 * partition function, and service errors travel to the caller through ORU_TRY.
 */
#include "ports/memory_adapter.h"

#include "base/gofmt.h"
#include "base/utf8.h"

namespace oru::ports {

namespace {

namespace rt = agent::runtime;

// Both New functions return this for a null service; who tells them apart, as in "memory adapter:
// memory service is nil".
base::Error NoService(std::string_view who) {
  return base::Errorf("{}: memory service is nil", who);
}

// The partition's project when it knows the session, else the service's own.
std::string projectFor(const MemoryService& svc, const MemoryPartition& partition,
                       const st::SessionID& session) {
  // The partition is tested first because calling an empty std::function throws
  // std::bad_function_call. An empty session skips the lookup altogether.
  if (partition && !session.Empty()) {
    // Both conditions must hold: a known session with an empty project, {"", true}, falls through
    // to the default just as an unknown one does.
    if (auto [project, found] = partition(session); found && !project.empty()) return project;
  }
  return svc.ProjectID();
}

// Shared by the three claim verdicts. A belief the service did not find is no error here: it comes
// with an empty id, which the caller sees as an empty claim_id.
tools::MemoryClaimResult claimResult(const MemoryClaimChange& c) {
  return {.claim_id = c.claim.id,
          .status = c.claim.status,
          .statement = c.claim.statement,
          .change = c.change};
}

// merged is passed in because MemoryPerson does not carry it: MergePeople forwards the service's
// flag, SetPersonKind gives false.
tools::MemoryPersonResult personResult(const MemoryPerson& p, bool merged) {
  return {.id = p.id, .name = p.name, .kind = p.kind, .tier = p.tier, .merged = merged};
}

}  // namespace

// Only a first line that trims to exactly "v1" counts as the header. " v1 \n  body  \n" is trimmed
// to "v1 \n  body", its first line matches and "body" is left; "v2\nbody" keeps both lines.
std::string StripSummaryHeader(std::string_view summary) {
  const std::string_view text = base::utf8::TrimSpace(summary);
  const size_t nl = text.find('\n');
  const std::string_view first = text.substr(0, nl);
  if (base::utf8::TrimSpace(first) != "v1") return std::string(text);
  // Reached when the header is all there is, as with "v1\n", which the trim cut to "v1". Without
  // this exit nl + 1 would wrap from npos to 0 and return the header itself.
  if (nl == std::string_view::npos) return "";
  return std::string(base::utf8::TrimSpace(text.substr(nl + 1)));
}

base::Result<std::shared_ptr<MemoryAdapter>> MemoryAdapter::New(std::shared_ptr<MemoryService> svc,
                                                                MemoryPartition partition) {
  // The other methods dereference svc_ without a check, so a null service has to be refused here.
  if (!svc) return NoService("memory adapter");
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<MemoryAdapter>(new MemoryAdapter(std::move(svc), std::move(partition)));
}

std::string MemoryAdapter::forSession(const st::SessionID& session) const {
  return projectFor(*svc_, partition_, session);
}

std::pair<std::string, bool> MemoryAdapter::MemorySummary(const base::Context& ctx,
                                                          const st::SessionID& session,
                                                          std::string_view query) {
  const std::string project = forSession(session);
  // Only the default project's digest is fetched with the query, which lets the service withhold
  // it as unrelated. Another project's digest is fetched without regard to the query.
  auto [summary, found] = project == svc_->ProjectID() ? svc_->SummaryFor(ctx, query)
                                                       : svc_->SummaryForPartition(ctx, project);
  std::string profile = svc_->OwnerProfileFor(ctx, project);
  // With no profile the digest goes out exactly as the service gave it, "v1" line and found flag
  // included.
  if (profile.empty()) return {std::move(summary), found};
  const std::string stripped = StripSummaryHeader(summary);
  // From here on the profile alone makes the answer found, even where the service had no digest.
  // The header is dropped because it would otherwise land in the middle: "Owner: Ada" and
  // "v1\n\nproject digest\n" join as "Owner: Ada\n\nproject digest".
  if (stripped.empty()) return {std::move(profile), true};
  return {profile + "\n\n" + stripped, true};
}

base::Result<std::vector<rt::MemoryRecall>> MemoryAdapter::RankedRecall(
    const base::Context& ctx, const st::SessionID& session, std::string_view query, int limit) {
  const std::string project = forSession(session);
  auto results = ORU_TRY(svc_->RankedRecallFor(ctx, project, query, limit));
  // Runs on the full result list, before blank hits are dropped below, and is not reached when the
  // recall failed.
  svc_->NoteClaimsUsed(ctx, session, project, results);
  std::vector<rt::MemoryRecall> out;
  for (const auto& r : results) {
    // The summary is preferred and the raw memory stands in when it is blank. The view points into
    // r, so it is copied into a string on the way out.
    std::string_view text = base::utf8::TrimSpace(r.summary);
    if (text.empty()) text = base::utf8::TrimSpace(r.raw_memory);
    // A hit with neither text is left out, so the caller can get fewer entries than the service
    // returned; the order of the rest is kept.
    if (text.empty()) continue;
    out.push_back({.id = r.source_id, .text = std::string(text)});
  }
  return out;
}

void MemoryAdapter::OnTurnCompleted(const st::SessionID& session) {
  svc_->OnTurnCompleted(session);
}

base::Result<std::vector<MemorySearchResult>> MemoryAdapter::Search(const base::Context& ctx,
                                                                    const st::SessionID& session,
                                                                    std::string_view query,
                                                                    int limit) {
  const std::string project = forSession(session);
  auto results = ORU_TRY(svc_->SearchFor(ctx, project, query, limit));
  // Noted only after a successful search; an error has already returned on the line above.
  svc_->NoteClaimsUsed(ctx, session, project, results);
  return results;
}

base::Result<std::optional<MemorySearchResult>> MemoryAdapter::Read(const base::Context& ctx,
                                                                    const st::SessionID& session,
                                                                    std::string_view id) {
  const std::string project = forSession(session);
  auto result = ORU_TRY(svc_->ReadFor(ctx, project, id));
  // An id that matches nothing is a success with an empty optional, and then there is no use to
  // record. A hit is wrapped in a one-element list because the service takes a vector.
  if (result) svc_->NoteClaimsUsed(ctx, session, project, {*result});
  return result;
}

std::optional<std::string> MemoryAdapter::ReadHandbook(const base::Context& ctx,
                                                       const st::SessionID& session) {
  return svc_->HandbookForPartition(ctx, forSession(session));
}

base::Result<std::optional<MemoryHistory>> MemoryAdapter::History(const base::Context& ctx,
                                                                  const st::SessionID& session,
                                                                  std::string_view id) {
  return svc_->HistoryFor(ctx, forSession(session), id);
}

base::Result<std::vector<MemoryHistory>> MemoryAdapter::SectionHistory(const base::Context& ctx,
                                                                       const st::SessionID& session,
                                                                       std::string_view section) {
  return svc_->SectionHistoryFor(ctx, forSession(session), section);
}

base::Result<std::vector<MemoryPerson>> MemoryAdapter::People(const base::Context& ctx,
                                                              const st::SessionID& session,
                                                              int limit) {
  return svc_->PeopleFor(ctx, forSession(session), limit);
}

KnowledgeMap MemoryAdapter::KnowledgeMap(const base::Context& ctx, const st::SessionID& session,
                                         int limit) {
  return svc_->KnowledgeMapOf(ctx, forSession(session), limit);
}

base::Result<std::shared_ptr<MemoryWriteAdapter>> MemoryWriteAdapter::New(
    std::shared_ptr<MemoryService> svc, MemoryPartition partition) {
  if (!svc) return NoService("memory write adapter");
  return std::shared_ptr<MemoryWriteAdapter>(
      new MemoryWriteAdapter(std::move(svc), std::move(partition)));
}

std::string MemoryWriteAdapter::forSession(const st::SessionID& session) const {
  return projectFor(*svc_, partition_, session);
}

base::Result<tools::MemoryNoteResult> MemoryWriteAdapter::Remember(const base::Context& ctx,
                                                                   const st::SessionID& session,
                                                                   const tools::MemoryNote& note) {
  // The project comes from the session, not from the note, so the text of a note cannot choose
  // where it is stored.
  auto r = ORU_TRY(svc_->Remember(ctx, RememberInput{.slug = note.slug,
                                                     .text = note.text,
                                                     .cwd = note.cwd,
                                                     .git_branch = note.git_branch,
                                                     .project_id = forSession(session)}));
  return tools::MemoryNoteResult{
      .source_id = r.source_id, .updated = r.updated, .readable = r.readable};
}

base::Result<tools::ForgetResult> MemoryWriteAdapter::Forget(const base::Context& ctx,
                                                             const st::SessionID& session,
                                                             std::string_view reference) {
  // The text field carries the source id the service resolved, not the note's content. When no
  // note matched it is empty, and the call still succeeds.
  auto r = ORU_TRY(svc_->ForgetFor(ctx, forSession(session), reference));
  return tools::ForgetResult{.text = r.source_id, .removed = r.deleted};
}

base::Result<tools::MemoryClaimResult> MemoryWriteAdapter::ConfirmClaim(
    const base::Context& ctx, const st::SessionID& session, std::string_view claim_id) {
  return claimResult(ORU_TRY(svc_->ConfirmClaim(ctx, forSession(session), claim_id)));
}

base::Result<tools::MemoryClaimResult> MemoryWriteAdapter::CorrectClaim(
    const base::Context& ctx, const st::SessionID& session, std::string_view claim_id,
    std::string_view statement) {
  return claimResult(ORU_TRY(svc_->CorrectClaim(ctx, forSession(session), claim_id, statement)));
}

base::Result<tools::MemoryClaimResult> MemoryWriteAdapter::ForgetClaim(const base::Context& ctx,
                                                                       const st::SessionID& session,
                                                                       std::string_view claim_id) {
  return claimResult(ORU_TRY(svc_->ForgetClaim(ctx, forSession(session), claim_id)));
}

base::Result<tools::MemoryPersonResult> MemoryWriteAdapter::MergePeople(
    const base::Context& ctx, const st::SessionID& session, std::string_view name,
    std::string_view other) {
  // The scope is fixed to "project", so callers of this tool cannot ask for a merge in another
  // scope. A merge that did not happen is reported by merged being false, not as an error.
  auto [person, merged] =
      ORU_TRY(svc_->MergePeopleByName(ctx, forSession(session), "project", name, other));
  return personResult(person, merged);
}

base::Result<tools::MemoryPersonResult> MemoryWriteAdapter::SetPersonKind(
    const base::Context& ctx, const st::SessionID& session, std::string_view person,
    std::string_view kind) {
  auto [p, found] = ORU_TRY(svc_->SetPersonKindFor(ctx, forSession(session), person, kind));
  // Unlike the claim calls, a missing person becomes an error. The name is quoted so that
  // quotation marks inside it stay readable in the message.
  if (!found) return base::Errorf("person {} not found", base::Quote(person));
  return personResult(p, false);
}

}  // namespace oru::ports
