// Retention: deletes idle or surplus sessions and old memory evidence, then gives the freed
// pages back to the file system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace oru::store::database {

enum class VacuumMode : int { kNone = 0, kIncremental = 1, kFull = 2 };

// "none", "incremental", "full", or "unknown".
std::string String(VacuumMode mode);

// Held while a session is being deleted; nobody can start using the session meanwhile.
class SessionClaim {
 public:
  virtual ~SessionClaim() = default;
};

// Tells retention which sessions are still in use, so that it never deletes one: a session that
// some process has open, or whose writer lock someone holds. The session store provides it.
class SessionUseChecker {
 public:
  virtual ~SessionUseChecker() = default;
  virtual bool SessionInUse(std::string_view session_id) = 0;
  // Claims a session nobody uses until the claim is dropped; empty when it is in use.
  virtual std::unique_ptr<SessionClaim> ClaimSession(std::string_view session_id) {
    return SessionInUse(session_id) ? nullptr : std::make_unique<SessionClaim>();
  }
};

// A zero field switches its rule off.
struct RetentionPolicy {
  int64_t MaxSessions = 0;
  base::Duration MaxAge{0};
  std::vector<std::string> KeepSessions;
  int64_t MaxStage1Outputs = 0;
  base::Duration MaxStage1Age{0};
  bool PruneLegacyImports = false;
  VacuumMode Vacuum = VacuumMode::kNone;
  // Sessions it names as in use survive every rule; none given spares nothing extra.
  SessionUseChecker* SessionsInUse = nullptr;
};

struct RetentionReport {
  int64_t SessionsDeleted = 0;
  int64_t EventsDeleted = 0;
  int64_t NodesDeleted = 0;
  int64_t BranchesDeleted = 0;
  int64_t CheckpointsDeleted = 0;
  int64_t Stage1OutputsDeleted = 0;
  int64_t MemoryJobsDeleted = 0;
  int64_t LegacyImportsDeleted = 0;
  int64_t FreedBytes = 0;
  int64_t ReclaimedBytes = 0;
  bool Vacuumed = false;
  std::string VacuumNote;

  bool operator==(const RetentionReport&) const = default;
};
void to_json(nlohmann::json& j, const RetentionReport& v);

class Database;

// What Prune did up to a failure, and the failure.
struct PruneResult {
  RetentionReport report;
  std::optional<base::Error> error;
};
// Prune of a possibly absent database (Database::Prune otherwise).
PruneResult Prune(Database* db, const base::Context& ctx, const RetentionPolicy& policy);

}  // namespace oru::store::database
