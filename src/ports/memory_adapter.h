// Long-term memory for the runtime and the memory tools. Memory is partitioned by project: each
// call resolves the calling session's partition, falling back to the service's own project.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/runtime/ports.h"
#include "ports/memory_service.h"
#include "tools/context.h"

namespace oru::ports {

namespace st = foundation::standard;

// The project a session belongs to, and whether it is known.
using MemoryPartition = std::function<std::pair<std::string, bool>(const st::SessionID&)>;

// The reading side, serving the runtime through its three interfaces and other callers through the
// plain methods below them. Apart from OnTurnCompleted, its public calls resolve the session's
// project anew, so a changed answer from the partition takes effect on the next call.
class MemoryAdapter : public agent::runtime::MemorySummarySource,
                      public agent::runtime::MemoryRecallSource,
                      public agent::runtime::MemoryTurnObserver {
 public:
  // partition may be empty: every call then works on the default project.
  static base::Result<std::shared_ptr<MemoryAdapter>> New(std::shared_ptr<MemoryService> svc,
                                                          MemoryPartition partition);

  // The owner profile ahead of the digest.
  std::pair<std::string, bool> MemorySummary(const base::Context& ctx, const st::SessionID& session,
                                             std::string_view query) override;
  // Hits without any text are dropped after the service has applied limit, so fewer than limit may
  // come back while more matches exist.
  base::Result<std::vector<agent::runtime::MemoryRecall>> RankedRecall(const base::Context& ctx,
                                                                       const st::SessionID& session,
                                                                       std::string_view query,
                                                                       int limit) override;
  // Passes the session on without resolving a project; the service only queues it, so the caller
  // is not held up.
  void OnTurnCompleted(const st::SessionID& session) override;

  // Returns the service's hits unfiltered, unlike RankedRecall, and records them as used by the
  // session.
  base::Result<std::vector<MemorySearchResult>> Search(const base::Context& ctx,
                                                       const st::SessionID& session,
                                                       std::string_view query, int limit);
  // Empty when the project has nothing under id; a failed lookup is an error instead. Only a hit
  // is recorded as used.
  base::Result<std::optional<MemorySearchResult>> Read(const base::Context& ctx,
                                                       const st::SessionID& session,
                                                       std::string_view id);
  // There is no error channel here: nullopt is the only sign that no handbook came back.
  std::optional<std::string> ReadHandbook(const base::Context& ctx, const st::SessionID& session);
  // Looking at history does not count as use, so nothing is noted for the session, here or in
  // SectionHistory.
  base::Result<std::optional<MemoryHistory>> History(const base::Context& ctx,
                                                     const st::SessionID& session,
                                                     std::string_view id);
  base::Result<std::vector<MemoryHistory>> SectionHistory(const base::Context& ctx,
                                                          const st::SessionID& session,
                                                          std::string_view section);
  base::Result<std::vector<MemoryPerson>> People(const base::Context& ctx,
                                                 const st::SessionID& session, int limit);
  // The return type is qualified because inside the class the plain name means this method. The
  // service answers a failure with an empty map, so callers cannot tell that from a project with
  // no notes.
  ports::KnowledgeMap KnowledgeMap(const base::Context& ctx, const st::SessionID& session,
                                   int limit);

 private:
  // Private so that New, which refuses a null service, is the way to get an instance.
  MemoryAdapter(std::shared_ptr<MemoryService> svc, MemoryPartition partition)
      : svc_(std::move(svc)), partition_(std::move(partition)) {}
  // The project id to hand to the service for this session. It is returned by value, so callers
  // can keep it across several service calls.
  std::string forSession(const st::SessionID& session) const;

  // Not null once New has succeeded. Shared ownership keeps the service alive as long as the
  // adapter, and lets a write adapter use the same one.
  std::shared_ptr<MemoryService> svc_;
  // May be empty, so it must be tested before it is called; projectFor does that.
  MemoryPartition partition_;
};

// The writing side for the memory tools. It resolves projects by the same rule as MemoryAdapter,
// so with the same service and partition a session's notes land in the project its reads look in.
class MemoryWriteAdapter : public tools::MemoryWriter {
 public:
  // Fails on a null service; an empty partition is accepted and sends writes to the default
  // project.
  static base::Result<std::shared_ptr<MemoryWriteAdapter>> New(std::shared_ptr<MemoryService> svc,
                                                               MemoryPartition partition);

  // Stores the note under the session's project; the result tells whether it was updated and
  // whether it is readable.
  base::Result<tools::MemoryNoteResult> Remember(const base::Context& ctx,
                                                 const st::SessionID& session,
                                                 const tools::MemoryNote& note) override;
  // No matching note is a success with removed false, so check the flag and not just the result.
  base::Result<tools::ForgetResult> Forget(const base::Context& ctx, const st::SessionID& session,
                                           std::string_view reference) override;
  // For this and the two claim calls below, success does not prove a belief was found: claim_id is
  // empty when there was none to act on, and change is "unchanged" when one was found but stayed
  // as it was.
  base::Result<tools::MemoryClaimResult> ConfirmClaim(const base::Context& ctx,
                                                      const st::SessionID& session,
                                                      std::string_view claim_id) override;
  base::Result<tools::MemoryClaimResult> CorrectClaim(const base::Context& ctx,
                                                      const st::SessionID& session,
                                                      std::string_view claim_id,
                                                      std::string_view statement) override;
  base::Result<tools::MemoryClaimResult> ForgetClaim(const base::Context& ctx,
                                                     const st::SessionID& session,
                                                     std::string_view claim_id) override;
  // The person that stays, other folded into name.
  base::Result<tools::MemoryPersonResult> MergePeople(const base::Context& ctx,
                                                      const st::SessionID& session,
                                                      std::string_view name,
                                                      std::string_view other) override;
  // A name nobody has is an error here, and merged is false on success.
  base::Result<tools::MemoryPersonResult> SetPersonKind(const base::Context& ctx,
                                                        const st::SessionID& session,
                                                        std::string_view person,
                                                        std::string_view kind) override;

 private:
  MemoryWriteAdapter(std::shared_ptr<MemoryService> svc, MemoryPartition partition)
      : svc_(std::move(svc)), partition_(std::move(partition)) {}
  std::string forSession(const st::SessionID& session) const;

  std::shared_ptr<MemoryService> svc_;
  // Kept separately from the reader's copy, so both adapters must be built with the same function
  // to agree on a session's project.
  MemoryPartition partition_;
};

// The digest without its "v1" version line, trimmed.
std::string StripSummaryHeader(std::string_view summary);

}  // namespace oru::ports
