#include "store/database/migrate.h"

#include <optional>

#include "base/context.h"
#include "store/database/database.h"
#include "store/database/internal/migrations.h"

namespace oru::store::database {

namespace internal {

namespace {

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

}  // namespace

const std::vector<Migration>& migrationList() {
  static const std::vector<Migration> list = {
      {1, "session_event_store", migrateSessionEventStore},
      {2, "memory_pipeline", migrateMemoryPipeline},
      {3, "event_projection_indexes", migrateEventProjectionIndexes},
      {4, "memory_evidence_revision", migrateMemoryEvidenceRevision},
      {5, "memory_agent_origin", migrateMemoryAgentOrigin},
      {6, "memory_selection_revision", migrateMemorySelectionRevision},
      {7, "memory_selection_revision_batching", migrateMemorySelectionRevisionBatching},
      {8, "memory_project_selections", migrateMemoryProjectSelections},
      {9, "session_search_index", migrateSessionSearchIndex},
      {10, "session_delegation_depth", migrateSessionDelegationDepth},
      {11, "workspaces", migrateWorkspaces},
      {12, "workspace_collapsed", migrateWorkspaceCollapsed},
      {13, "workspace_default", migrateWorkspaceDefault},
      {14, "workspace_integer_identity", migrateWorkspaceIntegerIdentity},
      {15, "session_workspace_binding", migrateSessionWorkspaceBinding},
      {16, "memory_workspace_partition", migrateMemoryWorkspacePartition},
      {17, "eval_runs", migrateEvalRuns},
      {18, "tool_errors_view", migrateToolErrorsView},
      {19, "memory_structured_extraction", migrateMemoryStructuredExtraction},
      {20, "memory_section_sources", migrateMemorySectionSources},
      {21, "auth", migrateAuth},
      {22, "memory_claims", migrateMemoryClaims},
      {23, "memory_claim_asked_at", migrateMemoryClaimAskedAt},
      {24, "memory_claim_decay_index", migrateMemoryClaimDecayIndex},
      {25, "memory_claim_trait_dimensions", migrateMemoryClaimTraitDimensions},
      {26, "memory_stage1_signals", migrateMemoryStage1Signals},
      {27, "memory_project_fingerprints", migrateMemoryProjectFingerprints},
      {28, "memory_people", migrateMemoryPeople},
      {29, "memory_claim_context", migrateMemoryClaimContext},
      {30, "memory_person_graph", migrateMemoryPersonGraph},
      {31, "memory_map_themes", migrateMemoryMapThemes},
      {32, "schedules", migrateSchedules},
      {33, "memory_search_index", migrateMemorySearchIndex},
      {34, "schedule_proactive", migrateScheduleProactive},
      {35, "bot", migrateBot},
      // Schema changes ship as new migrations only: a step that already ran never runs again.
      {36, "schedule_run_owner", migrateScheduleRunOwner},
      {37, "event_sparse_indexes", migrateEventSparseIndexes},
      {38, "append_index_trim", migrateAppendIndexTrim},
      {39, "session_search_pending", migrateSessionSearchPending},
      {40, "session_search_backlog", migrateSessionSearchBacklog},
  };
  return list;
}

base::Result<std::set<int64_t>> appliedVersions(Handle& db) {
  std::set<int64_t> versions;
  bool scan_failed = false;
  auto r = db.Query(Bg(), "SELECT version FROM schema_version", {},
                    [&](const Row& row) -> base::Result<void> {
                      if (row.IsNull(0)) {
                        scan_failed = true;
                        return base::Error::New("converting NULL to int64 is unsupported");
                      }
                      versions.insert(row.Int(0));
                      return base::Ok();
                    });
  if (!r) {
    if (scan_failed) return base::Errorf("database: scan schema_version: {}", r.error());
    return base::Errorf("database: read schema_version: {}", r.error());
  }
  return versions;
}

base::Result<void> runMigration(Handle& db, int64_t version, const std::string& name,
                                const MigrationStep& step) {
  auto r = db.Transaction(Bg(), [&](Handle& tx) -> base::Result<void> {
    // Another process may have applied it since the versions were read; the write lock taken
    // at BEGIN makes this check final.
    auto done =
        tx.QueryRow(Bg(), "SELECT 1 FROM schema_version WHERE version = ? LIMIT 1", {version});
    if (!done) return done.error();
    if (*done) return base::Ok();
    if (auto s = step(tx); !s) return s.error();
    auto ins =
        tx.Exec(Bg(), "INSERT INTO schema_version (version, name, applied_at) VALUES (?, ?, ?)",
                {version, name, nowUTC()});
    if (!ins) return ins.error();
    return base::Ok();
  });
  if (!r) return base::Errorf("database: migration {:03d}_{}: {}", version, name, r.error());
  return base::Ok();
}

base::Result<void> runMigrations(Handle& db, const std::vector<Migration>& list) {
  auto created = db.Exec(Bg(),
                         "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL, "
                         "name TEXT NOT NULL, applied_at TIMESTAMP NOT NULL)");
  if (!created) return base::Errorf("database: create schema_version: {}", created.error());
  auto applied = appliedVersions(db);
  if (!applied) return applied.error();
  std::vector<const Migration*> pending;
  for (const Migration& m : list) {
    if (!applied->contains(m.version)) pending.push_back(&m);
  }
  if (pending.empty()) return base::Ok();
  // One transaction for the whole list, one commit instead of one per step; each step is a
  // savepoint within it, so a failing step still keeps the steps before it.
  std::optional<base::Error> failed;
  auto r = db.Transaction(Bg(), [&](Handle& tx) -> base::Result<void> {
    for (const Migration* m : pending) {
      if (auto step = runMigration(tx, m->version, m->name, m->step); !step) {
        failed = step.error();
        break;
      }
    }
    return base::Ok();
  });
  if (!r) return base::Errorf("database: migrations: {}", r.error());
  if (failed) return *failed;
  return base::Ok();
}

}  // namespace internal

base::Result<void> Migrate(Handle& db) {
  return internal::runMigrations(db, internal::migrationList());
}

}  // namespace oru::store::database
