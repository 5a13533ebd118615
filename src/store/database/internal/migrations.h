// The migration list, the runner's steps and the table declarations the migrations create.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/database/schema.h"
#include "store/database/sqlite.h"

namespace oru::store::database::internal {

using MigrationStep = std::function<base::Result<void>(Handle& tx)>;

struct Migration {
  int64_t version = 0;
  std::string name;
  MigrationStep step;
};

// The migrations in order.
const std::vector<Migration>& migrationList();
// Migrate over a given list (tests give their own).
base::Result<void> runMigrations(Handle& db, const std::vector<Migration>& list);
base::Result<std::set<int64_t>> appliedVersions(Handle& db);
base::Result<void> runMigration(Handle& db, int64_t version, const std::string& name,
                                const MigrationStep& step);

// Session and event schema.
const TableSpec& sessionsTable();
const TableSpec& eventsTable();
const TableSpec& branchesTable();
const TableSpec& nodesTable();
const TableSpec& checkpointsTable();
const TableSpec& legacyImportsTable();
const TableSpec& evalRunsTable();
const TableSpec& evalResultsTable();
base::Result<void> migrateSessionEventStore(Handle& tx);
base::Result<void> migrateEventProjectionIndexes(Handle& tx);
base::Result<void> migrateEventSparseIndexes(Handle& tx);
base::Result<void> migrateAppendIndexTrim(Handle& tx);
base::Result<void> migrateSessionSearchPending(Handle& tx);
base::Result<void> migrateSessionSearchBacklog(Handle& tx);
base::Result<void> migrateSessionSearchIndex(Handle& tx);
base::Result<void> migrateSessionDelegationDepth(Handle& tx);
base::Result<void> migrateEvalRuns(Handle& tx);
base::Result<void> migrateToolErrorsView(Handle& tx);

// Workspaces.
const TableSpec& workspacesTable();
const TableSpec& workspaceSessionsTable();
base::Result<void> migrateWorkspaces(Handle& tx);
base::Result<void> migrateWorkspaceCollapsed(Handle& tx);
base::Result<void> migrateWorkspaceDefault(Handle& tx);
base::Result<void> migrateWorkspaceIntegerIdentity(Handle& tx);
base::Result<void> migrateSessionWorkspaceBinding(Handle& tx);

// Memory.
const TableSpec& memoryStage1OutputsTable();
const TableSpec& memoryJobsTable();
const TableSpec& memoryStage1CursorsTable();
const TableSpec& memoryClaimsTable();
const TableSpec& memoryClaimEvidenceTable();
const TableSpec& memoryProjectFingerprintsTable();
const TableSpec& memoryPeopleTable();
const TableSpec& memoryClaimPeopleTable();
const TableSpec& memoryPersonAliasesTable();
const TableSpec& memoryPersonRelationshipsTable();
const TableSpec& memoryMapThemesTable();
base::Result<void> migrateMemoryPipeline(Handle& tx);
base::Result<void> migrateMemoryEvidenceRevision(Handle& tx);
base::Result<void> migrateMemoryAgentOrigin(Handle& tx);
base::Result<void> migrateMemorySelectionRevision(Handle& tx);
base::Result<void> migrateMemorySelectionRevisionBatching(Handle& tx);
base::Result<void> migrateMemoryProjectSelections(Handle& tx);
base::Result<void> migrateMemoryWorkspacePartition(Handle& tx);
base::Result<void> migrateMemoryStructuredExtraction(Handle& tx);
base::Result<void> migrateMemorySectionSources(Handle& tx);
base::Result<void> migrateMemoryClaims(Handle& tx);
base::Result<void> migrateMemoryClaimAskedAt(Handle& tx);
base::Result<void> migrateMemoryClaimDecayIndex(Handle& tx);
base::Result<void> migrateMemoryClaimTraitDimensions(Handle& tx);
base::Result<void> migrateMemoryStage1Signals(Handle& tx);
base::Result<void> migrateMemoryProjectFingerprints(Handle& tx);
base::Result<void> migrateMemoryPeople(Handle& tx);
base::Result<void> migrateMemoryClaimContext(Handle& tx);
base::Result<void> migrateMemoryPersonGraph(Handle& tx);
base::Result<void> migrateMemoryMapThemes(Handle& tx);
base::Result<void> migrateMemorySearchIndex(Handle& tx);

// Web login, schedules, bots.
base::Result<void> migrateAuth(Handle& tx);
const TableSpec& schedulesTable();
const TableSpec& scheduleRunsTableV32();
const TableSpec& scheduleRunsTable();
base::Result<void> migrateSchedules(Handle& tx);
base::Result<void> migrateScheduleProactive(Handle& tx);
base::Result<void> migrateScheduleRunOwner(Handle& tx);
const std::vector<TableSpec>& botTables();
base::Result<void> migrateBot(Handle& tx);

}  // namespace oru::store::database::internal
