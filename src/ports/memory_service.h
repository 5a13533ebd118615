// The long-term memory service as the runtime ports and the control plane reach it. Memory is
// partitioned by project; an empty project id means the service's own (its ProjectID).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/ids.h"

namespace oru::ports {

// One recall hit: a piece of evidence or a belief ("claim:" + its id).
struct MemorySearchResult {
  std::string source_id;
  std::string session_id;
  std::string project_id;
  std::string summary;
  std::string raw_memory;
  std::string slug;
  std::string subject;
  std::string details;
  std::string search_keys;
  std::string files;
  std::string experiences_json;
  double query_fusion = 0;
  base::TimePoint generated_at = base::ZeroTime();
  int64_t usage_count = 0;
  std::string claim_id;
  std::string claim_status;
  double claim_confidence = 0;
  std::string claim_statement;
  std::string claim_context;
  std::string claim_tier;
  bool claim_hidden = false;
  double score = 0;

  bool operator==(const MemorySearchResult&) const = default;
};

// Where one stage-1 record came from and what became of it.
struct MemoryHistory {
  std::string source_id, project_id, session_id, branch_id, head_node_id, origin;
  std::string subject, summary, raw_memory, details, files, search_keys;
  base::TimePoint generated_at = base::ZeroTime();
  std::optional<base::TimePoint> selected_at;
  uint64_t selected_watermark = 0;
  std::vector<std::string> sections;
  std::string status;

  bool operator==(const MemoryHistory&) const = default;
};

struct MemoryPersonLink {
  std::string person_id;
  std::string name;
  std::string relationship;

  bool operator==(const MemoryPersonLink&) const = default;
};

struct MemoryPerson {
  std::string id;
  std::string name;
  std::string relationship;
  std::string kind;   // "person", "pet" or "unknown"
  std::string scope;  // "project", "global" or "personal"
  double confidence = 0;
  int mentions = 0;
  std::vector<std::string> claim_ids;
  std::vector<std::string> aliases;
  std::vector<MemoryPersonLink> links;
  int score = 0;
  std::string tier;  // "known", "shadow" or "faint"
  std::vector<std::string> reasons;
  bool owner_edited = false;

  bool operator==(const MemoryPerson&) const = default;
};

struct MemoryMapTheme {
  std::string id;
  std::string label;
  std::vector<std::string> nodes;
  std::string parent_id;

  bool operator==(const MemoryMapTheme&) const = default;
};

struct MemoryMapLink {
  std::string a, b;
  double w = 0;

  bool operator==(const MemoryMapLink&) const = default;
};

struct KnowledgeMap {
  int notes = 0;
  std::vector<MemoryMapTheme> themes;
  std::vector<MemoryMapLink> links;

  bool operator==(const KnowledgeMap&) const = default;
};

// A belief as the owner's verdicts return it.
struct MemoryClaim {
  std::string id;  // empty when the operation found no belief to act on
  std::string status;
  std::string statement;
};

struct MemoryClaimChange {
  MemoryClaim claim;
  std::string change;  // "unchanged" when the belief was found and nothing changed
};

struct RememberInput {
  std::string slug;
  std::string text;
  std::string cwd;
  std::string git_branch;
  std::string project_id;
};

struct RememberResult {
  std::string source_id;
  bool updated = false;
  bool readable = false;
};

struct MemoryForgetResult {
  std::string source_id;  // resolved; empty when no note matched
  bool deleted = false;
};

class MemoryService {
 public:
  virtual ~MemoryService() = default;

  // The default partition.
  virtual std::string ProjectID() const = 0;

  // The default project's digest; a relevance judge may withhold it for an unrelated query.
  virtual std::pair<std::string, bool> SummaryFor(const base::Context& ctx,
                                                  std::string_view query) = 0;
  virtual std::pair<std::string, bool> SummaryForPartition(const base::Context& ctx,
                                                           std::string_view project) = 0;
  // Empty when the owner has no beliefs worth a profile.
  virtual std::string OwnerProfileFor(const base::Context& ctx, std::string_view project) = 0;

  virtual base::Result<std::vector<MemorySearchResult>> RankedRecallFor(const base::Context& ctx,
                                                                        std::string_view project,
                                                                        std::string_view query,
                                                                        int limit) = 0;
  virtual base::Result<std::vector<MemorySearchResult>> SearchFor(const base::Context& ctx,
                                                                  std::string_view project,
                                                                  std::string_view query,
                                                                  int limit) = 0;
  // Records which beliefs a session was shown.
  virtual void NoteClaimsUsed(const base::Context& ctx,
                              const foundation::standard::SessionID& session,
                              std::string_view project,
                              const std::vector<MemorySearchResult>& results) = 0;
  // Queues the session for extraction; returns at once.
  virtual void OnTurnCompleted(const foundation::standard::SessionID& session) = 0;

  virtual base::Result<std::optional<MemorySearchResult>> ReadFor(const base::Context& ctx,
                                                                  std::string_view project,
                                                                  std::string_view id) = 0;
  virtual base::Result<std::optional<MemoryHistory>> HistoryFor(const base::Context& ctx,
                                                                std::string_view project,
                                                                std::string_view source_id) = 0;
  virtual base::Result<std::vector<MemoryHistory>> SectionHistoryFor(const base::Context& ctx,
                                                                     std::string_view project,
                                                                     std::string_view section) = 0;
  virtual std::optional<std::string> HandbookForPartition(const base::Context& ctx,
                                                          std::string_view project) = 0;
  virtual base::Result<std::vector<MemoryPerson>> PeopleFor(const base::Context& ctx,
                                                            std::string_view project,
                                                            int limit) = 0;
  // Never fails: a failure gives an empty map.
  virtual KnowledgeMap KnowledgeMapOf(const base::Context& ctx, std::string_view project,
                                      int limit) = 0;

  virtual base::Result<RememberResult> Remember(const base::Context& ctx,
                                                const RememberInput& input) = 0;
  virtual base::Result<MemoryForgetResult> ForgetFor(const base::Context& ctx,
                                                     std::string_view project,
                                                     std::string_view id) = 0;
  virtual base::Result<MemoryClaimChange> ConfirmClaim(const base::Context& ctx,
                                                       std::string_view project,
                                                       std::string_view claim_id) = 0;
  virtual base::Result<MemoryClaimChange> CorrectClaim(const base::Context& ctx,
                                                       std::string_view project,
                                                       std::string_view claim_id,
                                                       std::string_view correction) = 0;
  virtual base::Result<MemoryClaimChange> ForgetClaim(const base::Context& ctx,
                                                      std::string_view project,
                                                      std::string_view claim_id) = 0;
  // The person that stays, and whether a merge happened.
  virtual base::Result<std::pair<MemoryPerson, bool>> MergePeopleByName(const base::Context& ctx,
                                                                        std::string_view project,
                                                                        std::string_view scope,
                                                                        std::string_view name,
                                                                        std::string_view other) = 0;
  // The person, and whether one has that name.
  virtual base::Result<std::pair<MemoryPerson, bool>> SetPersonKindFor(const base::Context& ctx,
                                                                       std::string_view project,
                                                                       std::string_view name,
                                                                       std::string_view kind) = 0;
  // Wipes every stored memory and the memory folders.
  virtual base::Result<void> ClearAll(const base::Context& ctx) = 0;
};

}  // namespace oru::ports
