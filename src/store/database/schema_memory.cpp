// The long-term memory schema: evidence, jobs, beliefs, people, themes, the revision counters
// kept by triggers, and the lexical search index kept in step by triggers.
#include <string>

#include "base/context.h"
#include "foundation/standard/ids.h"
#include "store/database/internal/migrations.h"

namespace oru::store::database::internal {

namespace {

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

base::Result<void> ExecAll(Handle& tx, std::initializer_list<const char*> statements) {
  for (const char* sql : statements) {
    if (auto r = tx.Exec(Bg(), sql); !r) return r.error();
  }
  return base::Ok();
}

// The evidence changed in a way consolidation must see.
constexpr const char* kEvidenceChanged =
    "OLD.raw_memory IS NOT NEW.raw_memory OR OLD.rollout_summary IS NOT NEW.rollout_summary OR "
    "OLD.source_updated_at IS NOT NEW.source_updated_at OR "
    "OLD.rollout_slug IS NOT NEW.rollout_slug OR OLD.invalidated IS NOT NEW.invalidated OR "
    "OLD.project_id IS NOT NEW.project_id OR "
    "(OLD.selected_for_phase2 = 1 AND NEW.selected_for_phase2 = 0)";

constexpr const char* kBumpGlobal =
    "UPDATE memory_evidence_revision SET revision = revision + 1 WHERE id = 1;";

// The update trigger's early forms, which do not know project_id or the selections table.
std::string EarlyEvidenceUpdateTrigger(bool any_selection_change) {
  std::string selection = any_selection_change
                              ? "OLD.selected_for_phase2 IS NOT NEW.selected_for_phase2"
                              : "(OLD.selected_for_phase2 = 1 AND NEW.selected_for_phase2 = 0)";
  return std::string(
             "CREATE TRIGGER IF NOT EXISTS memory_evidence_update AFTER UPDATE ON "
             "memory_stage1_outputs WHEN OLD.raw_memory IS NOT NEW.raw_memory OR "
             "OLD.rollout_summary IS NOT NEW.rollout_summary OR "
             "OLD.source_updated_at IS NOT NEW.source_updated_at OR "
             "OLD.rollout_slug IS NOT NEW.rollout_slug OR "
             "OLD.invalidated IS NOT NEW.invalidated OR ") +
         selection + " BEGIN " + kBumpGlobal + " END";
}

std::string ProjectUpsert(const char* project_expr, const char* condition) {
  return std::string("INSERT INTO memory_project_evidence_revision (scope_id, revision) SELECT ") +
         project_expr + ", 1 WHERE " + condition +
         " ON CONFLICT(scope_id) DO UPDATE SET revision = revision + 1;";
}

constexpr const char* kClaimDocUpsert =
    "INSERT INTO memory_search_docs (kind, ref_id, project_id, body) VALUES "
    "('claim', new.id, new.project_id, new.statement || ' ' || new.subject || ' ' || new.detail) "
    "ON CONFLICT(kind, ref_id) DO UPDATE SET project_id=excluded.project_id, body=excluded.body;";

constexpr const char* kEvidenceDocUpsert =
    "INSERT INTO memory_search_docs (kind, ref_id, project_id, body) VALUES "
    "('evidence', new.source_id, new.project_id, new.search_text) "
    "ON CONFLICT(kind, ref_id) DO UPDATE SET project_id=excluded.project_id, body=excluded.body;";

}  // namespace

const TableSpec& memoryStage1OutputsTable() {
  static const TableSpec spec{"memory_stage1_outputs",
                              {{"source_id", "text"},
                               {"origin", "text NOT NULL DEFAULT 'pipeline'"},
                               {"session_id", "text"},
                               {"branch_id", "text"},
                               {"project_id", "text"},
                               {"source_head_node_id", "text"},
                               {"source_updated_at", "integer NOT NULL DEFAULT 0"},
                               {"cwd", "text"},
                               {"git_branch", "text"},
                               {"rollout_ref", "text"},
                               {"raw_memory", "text"},
                               {"rollout_summary", "text"},
                               {"rollout_slug", "text"},
                               {"subject", "text NOT NULL DEFAULT ''"},
                               {"details", "text NOT NULL DEFAULT ''"},
                               {"search_keys", "text NOT NULL DEFAULT ''"},
                               {"files", "text NOT NULL DEFAULT ''"},
                               {"experiences_json", "text NOT NULL DEFAULT '[]'"},
                               {"signals_json", "text NOT NULL DEFAULT '{}'"},
                               {"search_text", "text NOT NULL DEFAULT ''"},
                               {"generated_at", "datetime"},
                               {"usage_count", "integer NOT NULL DEFAULT 0"},
                               {"last_usage", "datetime"},
                               {"selected_for_phase2", "numeric NOT NULL DEFAULT false"},
                               {"selected_watermark", "integer NOT NULL DEFAULT 0"},
                               {"created_at", "datetime"},
                               {"updated_at", "datetime"}},
                              {"source_id"},
                              {{"idx_memory_stage1_outputs_session_id", {"session_id"}},
                               {"idx_memory_stage1_outputs_project_id", {"project_id"}},
                               {"idx_memory_stage1_outputs_usage_count", {"usage_count"}}}};
  return spec;
}

const TableSpec& memoryJobsTable() {
  static const TableSpec spec{"memory_jobs",
                              {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
                               {"kind", "text"},
                               {"job_key", "text"},
                               {"status", "text NOT NULL DEFAULT 'pending'"},
                               {"priority", "integer NOT NULL DEFAULT 0"},
                               {"input_watermark", "integer NOT NULL DEFAULT 0"},
                               {"last_success_watermark", "integer NOT NULL DEFAULT 0"},
                               {"ownership_token", "text"},
                               {"lease_until", "datetime"},
                               {"retry_remaining", "integer NOT NULL DEFAULT 0"},
                               {"retry_at", "datetime"},
                               {"attempt_count", "integer NOT NULL DEFAULT 0"},
                               {"last_error", "text"},
                               {"started_at", "datetime"},
                               {"finished_at", "datetime"},
                               {"created_at", "datetime"},
                               {"updated_at", "datetime"}},
                              {},
                              {{"uniq_memory_jobs_kind_key", {"kind", "job_key"}, true},
                               {"idx_memory_jobs_status", {"status"}},
                               {"idx_memory_jobs_priority", {"priority"}},
                               {"idx_memory_jobs_lease_until", {"lease_until"}},
                               {"idx_memory_jobs_retry_at", {"retry_at"}}}};
  return spec;
}

const TableSpec& memoryStage1CursorsTable() {
  static const TableSpec spec{"memory_stage1_cursors",
                              {{"session_id", "text"},
                               {"branch_id", "text"},
                               {"head_node_id", "text"},
                               {"watermark", "integer NOT NULL DEFAULT 0"},
                               {"updated_at", "datetime"}},
                              {"session_id", "branch_id"},
                              {}};
  return spec;
}

const TableSpec& memoryClaimsTable() {
  static const TableSpec spec{
      "memory_claims",
      {{"id", "text"},
       {"project_id", "text NOT NULL DEFAULT ''"},
       {"scope", "text NOT NULL DEFAULT 'project'"},
       {"kind", "text NOT NULL DEFAULT 'fact'"},
       {"dimension", "text NOT NULL DEFAULT ''"},
       {"level", "text NOT NULL DEFAULT ''"},
       {"subject", "text NOT NULL DEFAULT ''"},
       {"context", "text NOT NULL DEFAULT '*'"},
       {"statement", "text NOT NULL"},
       {"detail", "text NOT NULL DEFAULT ''"},
       {"status", "text NOT NULL DEFAULT 'candidate'"},
       {"support", "real NOT NULL DEFAULT 0"},
       {"against", "real NOT NULL DEFAULT 0"},
       {"support_sources", "integer NOT NULL DEFAULT 0"},
       {"owner_stated", "numeric NOT NULL DEFAULT false"},
       {"valid_from", "datetime"},
       {"valid_to", "datetime"},
       {"superseded_by", "text NOT NULL DEFAULT ''"},
       {"last_supported_at", "datetime"},
       {"last_used_at", "datetime"},
       {"asked_at", "datetime"},
       {"repo_fingerprint", "text NOT NULL DEFAULT ''"},
       {"created_at", "datetime"},
       {"updated_at", "datetime"}},
      {"id"},
      {{"idx_memory_claims_lookup", {"project_id", "scope", "subject", "context"}},
       {"idx_memory_claims_status", {"status"}}}};
  return spec;
}

const TableSpec& memoryClaimEvidenceTable() {
  static const TableSpec spec{"memory_claim_evidence",
                              {{"claim_id", "text"},
                               {"source_id", "text"},
                               {"evidence_kind", "text NOT NULL DEFAULT 'said'"},
                               {"weight", "real NOT NULL DEFAULT 1"},
                               {"created_at", "datetime"}},
                              {"claim_id", "source_id"},
                              {}};
  return spec;
}

const TableSpec& memoryProjectFingerprintsTable() {
  static const TableSpec spec{"memory_project_fingerprints",
                              {{"project_id", "text"},
                               {"fingerprint", "text NOT NULL DEFAULT ''"},
                               {"updated_at", "datetime"}},
                              {"project_id"},
                              {}};
  return spec;
}

const TableSpec& memoryPeopleTable() {
  static const TableSpec spec{
      "memory_people",
      {{"id", "text"},
       {"project_id", "text NOT NULL DEFAULT ''"},
       {"scope", "text NOT NULL DEFAULT 'project'"},
       {"name", "text NOT NULL"},
       {"canonical_name", "text NOT NULL"},
       {"relationship", "text NOT NULL DEFAULT ''"},
       {"kind", "text NOT NULL DEFAULT 'person'"},
       {"confidence", "real NOT NULL DEFAULT 0.6"},
       {"verified_by", "text NOT NULL DEFAULT ''"},
       {"owner_edited", "numeric NOT NULL DEFAULT false"},
       {"first_seen_at", "datetime"},
       {"last_seen_at", "datetime"},
       {"created_at", "datetime"},
       {"updated_at", "datetime"}},
      {"id"},
      {{"idx_memory_people_lookup", {"project_id", "scope", "canonical_name"}}}};
  return spec;
}

const TableSpec& memoryClaimPeopleTable() {
  static const TableSpec spec{"memory_claim_people",
                              {{"claim_id", "text"},
                               {"person_id", "text"},
                               {"role", "text NOT NULL DEFAULT 'mentioned'"},
                               {"confidence", "real NOT NULL DEFAULT 0.6"},
                               {"created_at", "datetime"}},
                              {"claim_id", "person_id"},
                              {}};
  return spec;
}

const TableSpec& memoryPersonAliasesTable() {
  static const TableSpec spec{"memory_person_aliases",
                              {{"person_id", "text"},
                               {"alias", "text"},
                               {"canonical_name", "text NOT NULL"},
                               {"source", "text NOT NULL DEFAULT ''"},
                               {"created_at", "datetime"}},
                              {"person_id", "alias"},
                              {{"idx_memory_person_aliases_canonical", {"canonical_name"}}}};
  return spec;
}

const TableSpec& memoryPersonRelationshipsTable() {
  static const TableSpec spec{
      "memory_person_relationships",
      {{"id", "text"},
       {"project_id", "text NOT NULL DEFAULT ''"},
       {"scope", "text NOT NULL DEFAULT 'project'"},
       {"source_person_id", "text NOT NULL"},
       {"target_person_id", "text NOT NULL"},
       {"relationship", "text NOT NULL DEFAULT ''"},
       {"source_claim_id", "text NOT NULL DEFAULT ''"},
       {"confidence", "real NOT NULL DEFAULT 0.6"},
       {"created_at", "datetime"},
       {"updated_at", "datetime"}},
      {"id"},
      {{"idx_memory_person_relationships_project_id", {"project_id"}},
       {"idx_memory_person_relationships_source_person_id", {"source_person_id"}},
       {"idx_memory_person_relationships_target_person_id", {"target_person_id"}}}};
  return spec;
}

const TableSpec& memoryMapThemesTable() {
  static const TableSpec spec{"memory_map_themes",
                              {{"project_id", "text"},
                               {"theme_id", "text"},
                               {"label", "text NOT NULL DEFAULT ''"},
                               {"parent_id", "text NOT NULL DEFAULT ''"},
                               {"members_json", "text NOT NULL DEFAULT '[]'"},
                               {"updated_at", "datetime"}},
                              {"project_id", "theme_id"},
                              {}};
  return spec;
}

base::Result<void> migrateMemoryPipeline(Handle& tx) {
  if (auto r = EnsureTable(tx, Bg(), memoryStage1OutputsTable()); !r) return r.error();
  return EnsureTable(tx, Bg(), memoryJobsTable());
}

base::Result<void> migrateMemoryEvidenceRevision(Handle& tx) {
  auto has = HasColumn(tx, Bg(), "memory_stage1_outputs", "invalidated");
  if (!has) return has.error();
  if (!*has) {
    auto r = tx.Exec(Bg(),
                     "ALTER TABLE memory_stage1_outputs ADD COLUMN invalidated BOOLEAN NOT NULL "
                     "DEFAULT 0");
    if (!r) return r.error();
  }
  if (auto r = ExecAll(
          tx,
          {"CREATE TABLE IF NOT EXISTS memory_evidence_revision (id INTEGER PRIMARY KEY CHECK "
           "(id = 1), revision INTEGER NOT NULL)",
           "INSERT OR IGNORE INTO memory_evidence_revision (id, revision) VALUES (1, CASE WHEN "
           "EXISTS (SELECT 1 FROM memory_stage1_outputs) THEN COALESCE((SELECT "
           "MAX(last_success_watermark) FROM memory_jobs WHERE kind = "
           "'memory_consolidate_global'), 0) + 1 ELSE 0 END)",
           "CREATE TRIGGER IF NOT EXISTS memory_evidence_insert AFTER INSERT ON "
           "memory_stage1_outputs BEGIN UPDATE memory_evidence_revision SET revision = revision "
           "+ 1 WHERE id = 1; END",
           "CREATE TRIGGER IF NOT EXISTS memory_evidence_delete AFTER DELETE ON "
           "memory_stage1_outputs BEGIN UPDATE memory_evidence_revision SET revision = revision "
           "+ 1 WHERE id = 1; END"});
      !r) {
    return r.error();
  }
  auto r = tx.Exec(Bg(), EarlyEvidenceUpdateTrigger(false));
  if (!r) return r.error();
  return base::Ok();
}

base::Result<void> migrateMemoryAgentOrigin(Handle& tx) {
  auto has = HasColumn(tx, Bg(), "memory_stage1_outputs", "origin");
  if (!has) return has.error();
  if (*has) return base::Ok();
  auto r = tx.Exec(Bg(),
                   "ALTER TABLE memory_stage1_outputs ADD COLUMN origin TEXT NOT NULL DEFAULT "
                   "'pipeline'");
  if (!r) return r.error();
  return base::Ok();
}

base::Result<void> migrateMemorySelectionRevision(Handle& tx) {
  if (auto r = tx.Exec(Bg(), "DROP TRIGGER IF EXISTS memory_evidence_update"); !r) return r.error();
  auto r = tx.Exec(Bg(), EarlyEvidenceUpdateTrigger(true));
  if (!r) return r.error();
  return base::Ok();
}

base::Result<void> migrateMemorySelectionRevisionBatching(Handle& tx) {
  if (auto r = tx.Exec(Bg(), "DROP TRIGGER IF EXISTS memory_evidence_update"); !r) return r.error();
  auto r = tx.Exec(Bg(), EarlyEvidenceUpdateTrigger(false));
  if (!r) return r.error();
  return base::Ok();
}

base::Result<void> migrateMemoryProjectSelections(Handle& tx) {
  const std::string project_insert =
      std::string(
          "CREATE TRIGGER IF NOT EXISTS memory_project_evidence_insert AFTER INSERT ON "
          "memory_stage1_outputs WHEN NEW.project_id IS NOT NULL AND NEW.project_id <> '' BEGIN ") +
      ProjectUpsert("NEW.project_id", "1") + " END";
  const std::string project_delete =
      std::string(
          "CREATE TRIGGER IF NOT EXISTS memory_project_evidence_delete AFTER DELETE ON "
          "memory_stage1_outputs WHEN OLD.project_id IS NOT NULL AND OLD.project_id <> '' BEGIN ") +
      ProjectUpsert("OLD.project_id", "1") + " END";
  const std::string project_update =
      std::string(
          "CREATE TRIGGER IF NOT EXISTS memory_project_evidence_update AFTER UPDATE ON "
          "memory_stage1_outputs WHEN ") +
      kEvidenceChanged + " BEGIN " +
      ProjectUpsert("NEW.project_id", "NEW.project_id IS NOT NULL AND NEW.project_id <> ''") + " " +
      ProjectUpsert("OLD.project_id",
                    "OLD.project_id IS NOT NULL AND OLD.project_id <> '' AND OLD.project_id IS "
                    "NOT NEW.project_id") +
      " END";
  const std::string evidence_delete =
      std::string(
          "CREATE TRIGGER memory_evidence_delete AFTER DELETE ON memory_stage1_outputs BEGIN "
          "DELETE FROM memory_phase2_selections WHERE source_id = OLD.source_id; ") +
      kBumpGlobal + " END";
  const std::string evidence_update =
      std::string(
          "CREATE TRIGGER memory_evidence_update AFTER UPDATE ON memory_stage1_outputs WHEN ") +
      kEvidenceChanged +
      " BEGIN DELETE FROM memory_phase2_selections WHERE source_id = NEW.source_id; " +
      kBumpGlobal + " END";
  for (const std::string& sql : {
           std::string("CREATE TABLE IF NOT EXISTS memory_project_evidence_revision (scope_id TEXT "
                       "PRIMARY KEY, revision INTEGER NOT NULL)"),
           std::string(
               "INSERT OR IGNORE INTO memory_project_evidence_revision (scope_id, revision) "
               "SELECT project_id, COUNT(*) FROM memory_stage1_outputs WHERE project_id IS "
               "NOT NULL AND project_id <> '' GROUP BY project_id"),
           std::string("CREATE TABLE IF NOT EXISTS memory_phase2_selections (project_id TEXT NOT "
                       "NULL, source_id TEXT NOT NULL, selected_watermark INTEGER NOT NULL, "
                       "selected_at TIMESTAMP NOT NULL, PRIMARY KEY (project_id, source_id))"),
           std::string("CREATE INDEX IF NOT EXISTS idx_memory_phase2_selections_source ON "
                       "memory_phase2_selections(source_id)"),
           std::string("INSERT OR IGNORE INTO memory_phase2_selections (project_id, source_id, "
                       "selected_watermark, selected_at) SELECT project_id, source_id, "
                       "selected_watermark, updated_at FROM memory_stage1_outputs WHERE "
                       "selected_for_phase2 = 1 AND project_id IS NOT NULL AND project_id <> ''"),
           project_insert,
           project_delete,
           project_update,
           std::string("DROP TRIGGER IF EXISTS memory_evidence_delete"),
           evidence_delete,
           std::string("DROP TRIGGER IF EXISTS memory_evidence_update"),
           evidence_update,
       }) {
    if (auto r = tx.Exec(Bg(), sql); !r) return r.error();
  }
  return base::Ok();
}

base::Result<void> migrateMemoryWorkspacePartition(Handle& tx) {
  auto rows = tx.QueryAll(Bg(), "SELECT id, path FROM workspaces");
  if (!rows) return base::Errorf("database: read workspaces: {}", rows.error());
  for (const Row& row : *rows) {
    int64_t id = row.Int(0);
    const std::string& path = row.Text(1);
    if (path.find_first_not_of(" \t\r\n\v\f") == std::string::npos) continue;
    std::string old_id = foundation::standard::LegacyProjectIDForPath(path).String();
    std::string new_id = std::to_string(id);
    if (old_id == new_id) continue;
    auto r = tx.Exec(Bg(), "UPDATE memory_stage1_outputs SET project_id = ? WHERE project_id = ?",
                     {new_id, old_id});
    if (!r)
      return base::Errorf("database: rename memory partition of workspace {}: {}", id, r.error());
  }
  return base::Ok();
}

base::Result<void> migrateMemoryStructuredExtraction(Handle& tx) {
  const TableSpec& spec = memoryStage1OutputsTable();
  const std::pair<const char*, const char*> fields[] = {{"Subject", "subject"},
                                                        {"Details", "details"},
                                                        {"SearchKeys", "search_keys"},
                                                        {"Files", "files"},
                                                        {"ExperiencesJSON", "experiences_json"},
                                                        {"SearchText", "search_text"}};
  for (const auto& [field, column] : fields) {
    if (auto r = EnsureColumn(tx, Bg(), spec, column); !r) {
      return base::Errorf("database: add memory stage1 column {}: {}", field, r.error());
    }
  }
  if (auto r = tx.Exec(Bg(),
                       "UPDATE memory_stage1_outputs SET experiences_json = '[]' WHERE "
                       "experiences_json IS NULL OR experiences_json = ''");
      !r) {
    return base::Errorf("database: backfill memory experiences: {}", r.error());
  }
  if (auto r =
          tx.Exec(Bg(),
                  "UPDATE memory_stage1_outputs SET search_text = TRIM(COALESCE(raw_memory, '') "
                  "|| ' ' || COALESCE(rollout_summary, '') || ' ' || COALESCE(rollout_slug, "
                  "'')) WHERE search_text IS NULL OR search_text = ''");
      !r) {
    return base::Errorf("database: backfill memory search text: {}", r.error());
  }
  if (auto r = EnsureTable(tx, Bg(), memoryStage1CursorsTable()); !r) {
    return base::Errorf("database: memory stage1 cursor schema: {}", r.error());
  }
  return base::Ok();
}

base::Result<void> migrateMemorySectionSources(Handle& tx) {
  auto r = ExecAll(tx, {"CREATE TABLE IF NOT EXISTS memory_section_sources (project_id TEXT NOT "
                        "NULL, heading TEXT NOT NULL, source_id TEXT NOT NULL, updated_at "
                        "TIMESTAMP NOT NULL, PRIMARY KEY (project_id, heading, source_id))",
                        "CREATE INDEX IF NOT EXISTS idx_memory_section_sources_source ON "
                        "memory_section_sources(project_id, source_id)"});
  if (!r) return base::Errorf("database: memory section sources schema: {}", r.error());
  return base::Ok();
}

base::Result<void> migrateMemoryClaims(Handle& tx) {
  if (auto r = EnsureTable(tx, Bg(), memoryClaimsTable()); !r) return r.error();
  return EnsureTable(tx, Bg(), memoryClaimEvidenceTable());
}

base::Result<void> migrateMemoryClaimAskedAt(Handle& tx) {
  return EnsureTable(tx, Bg(), memoryClaimsTable());
}

base::Result<void> migrateMemoryClaimDecayIndex(Handle& tx) {
  auto r = tx.Exec(Bg(),
                   "CREATE INDEX IF NOT EXISTS idx_memory_claims_decay ON memory_claims(status, "
                   "last_supported_at)");
  if (!r) return r.error();
  return base::Ok();
}

base::Result<void> migrateMemoryClaimTraitDimensions(Handle& tx) {
  return EnsureTable(tx, Bg(), memoryClaimsTable());
}

base::Result<void> migrateMemoryStage1Signals(Handle& tx) {
  return EnsureTable(tx, Bg(), memoryStage1OutputsTable());
}

base::Result<void> migrateMemoryProjectFingerprints(Handle& tx) {
  return EnsureTable(tx, Bg(), memoryProjectFingerprintsTable());
}

base::Result<void> migrateMemoryPeople(Handle& tx) {
  if (auto r = EnsureTable(tx, Bg(), memoryPeopleTable()); !r) return r.error();
  return EnsureTable(tx, Bg(), memoryClaimPeopleTable());
}

base::Result<void> migrateMemoryClaimContext(Handle& tx) {
  if (auto r = EnsureTable(tx, Bg(), memoryClaimsTable()); !r) return r.error();
  return EnsureTable(tx, Bg(), memoryPeopleTable());
}

base::Result<void> migrateMemoryPersonGraph(Handle& tx) {
  if (auto r = EnsureTable(tx, Bg(), memoryPersonAliasesTable()); !r) return r.error();
  return EnsureTable(tx, Bg(), memoryPersonRelationshipsTable());
}

base::Result<void> migrateMemoryMapThemes(Handle& tx) {
  return EnsureTable(tx, Bg(), memoryMapThemesTable());
}

base::Result<void> migrateMemorySearchIndex(Handle& tx) {
  const std::string claim_ai =
      std::string(
          "CREATE TRIGGER IF NOT EXISTS memory_claims_search_ai AFTER INSERT ON "
          "memory_claims BEGIN ") +
      kClaimDocUpsert + " END";
  const std::string claim_au =
      std::string(
          "CREATE TRIGGER IF NOT EXISTS memory_claims_search_au AFTER UPDATE OF "
          "statement, subject, detail, project_id ON memory_claims BEGIN ") +
      kClaimDocUpsert + " END";
  const std::string stage1_ai =
      std::string(
          "CREATE TRIGGER IF NOT EXISTS memory_stage1_search_ai AFTER INSERT ON "
          "memory_stage1_outputs BEGIN ") +
      kEvidenceDocUpsert + " END";
  const std::string stage1_au =
      std::string(
          "CREATE TRIGGER IF NOT EXISTS memory_stage1_search_au AFTER UPDATE OF "
          "search_text, project_id ON memory_stage1_outputs BEGIN ") +
      kEvidenceDocUpsert + " END";
  for (const std::string& sql : {
           std::string(
               "CREATE TABLE IF NOT EXISTS memory_search_docs (doc_id INTEGER PRIMARY KEY "
               "AUTOINCREMENT, kind TEXT NOT NULL, ref_id TEXT NOT NULL, project_id TEXT "
               "NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '', UNIQUE (kind, ref_id))"),
           std::string("CREATE INDEX IF NOT EXISTS idx_memory_search_docs_kind_project ON "
                       "memory_search_docs(kind, project_id)"),
           std::string("CREATE VIRTUAL TABLE IF NOT EXISTS memory_search_fts USING fts5(body, "
                       "content='memory_search_docs', content_rowid='doc_id', "
                       "tokenize='unicode61')"),
           std::string("CREATE TRIGGER IF NOT EXISTS memory_search_docs_ai AFTER INSERT ON "
                       "memory_search_docs BEGIN INSERT INTO memory_search_fts(rowid, body) "
                       "VALUES (new.doc_id, new.body); END"),
           std::string("CREATE TRIGGER IF NOT EXISTS memory_search_docs_ad AFTER DELETE ON "
                       "memory_search_docs BEGIN INSERT INTO memory_search_fts(memory_search_fts, "
                       "rowid, body) VALUES ('delete', old.doc_id, old.body); END"),
           std::string("CREATE TRIGGER IF NOT EXISTS memory_search_docs_au AFTER UPDATE ON "
                       "memory_search_docs BEGIN INSERT INTO memory_search_fts(memory_search_fts, "
                       "rowid, body) VALUES ('delete', old.doc_id, old.body); INSERT INTO "
                       "memory_search_fts(rowid, body) VALUES (new.doc_id, new.body); END"),
           claim_ai,
           std::string("CREATE TRIGGER IF NOT EXISTS memory_claims_search_ad AFTER DELETE ON "
                       "memory_claims BEGIN DELETE FROM memory_search_docs WHERE kind = 'claim' "
                       "AND ref_id = old.id; END"),
           claim_au,
           stage1_ai,
           std::string("CREATE TRIGGER IF NOT EXISTS memory_stage1_search_ad AFTER DELETE ON "
                       "memory_stage1_outputs BEGIN DELETE FROM memory_search_docs WHERE kind = "
                       "'evidence' AND ref_id = old.source_id; END"),
           stage1_au,
           std::string("INSERT INTO memory_search_docs (kind, ref_id, project_id, body) SELECT "
                       "'claim', id, project_id, statement || ' ' || subject || ' ' || detail "
                       "FROM memory_claims WHERE true ON CONFLICT(kind, ref_id) DO UPDATE SET "
                       "project_id=excluded.project_id, body=excluded.body"),
           std::string("INSERT INTO memory_search_docs (kind, ref_id, project_id, body) SELECT "
                       "'evidence', source_id, project_id, search_text FROM "
                       "memory_stage1_outputs WHERE true ON CONFLICT(kind, ref_id) DO UPDATE SET "
                       "project_id=excluded.project_id, body=excluded.body"),
       }) {
    if (auto r = tx.Exec(Bg(), sql); !r)
      return base::Errorf("database: memory search index: {}", r.error());
  }
  auto r = tx.Exec(Bg(), "INSERT INTO memory_search_fts(memory_search_fts) VALUES('rebuild')");
  if (!r) return r.error();
  return base::Ok();
}

}  // namespace oru::store::database::internal
