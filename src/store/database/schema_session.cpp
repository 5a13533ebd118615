// The session event log, its projections and the tables beside them.
#include "base/context.h"
#include "store/database/internal/migrations.h"

namespace oru::store::database::internal {

namespace {

// The context is made on the first call, once even when threads race for it, and the reference
// stays valid until the program ends. The migrations below take no context from their caller, so
// their statements run under this one and no deadline or cancellation of a caller reaches them.
const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

}  // namespace

// The initializer gives the name, the columns, the key and the indexes, in that order. The spec is
// built once, so migrateSessionEventStore can hold its address. The row is a projection:
// applyProjection inserts it for a session_created event and later events update it.
// last_event_seq can trail the log, because an append soon after the last move of the row only
// checks that the row is there.
const TableSpec& sessionsTable() {
  static const TableSpec spec{"sessions",
                              {{"id", "text"},
                               {"title", "text"},
                               {"parent_session", "text"},
                               {"delegation_depth", "integer NOT NULL DEFAULT 0"},
                               {"origin_session_id", "text"},
                               {"origin_node_id", "text"},
                               {"active_branch_id", "text"},
                               {"workspace_id", "integer NOT NULL DEFAULT 0"},
                               {"last_event_seq", "integer NOT NULL DEFAULT 0"},
                               {"created_at", "datetime"},
                               {"updated_at", "datetime"}},
                              {"id"},
                              {{"idx_sessions_parent_session", {"parent_session"}},
                               {"idx_sessions_workspace_id", {"workspace_id"}},
                               {"idx_sessions_created_at", {"created_at"}},
                               {"idx_sessions_updated_at", {"updated_at"}}}};
  return spec;
}

// The unique index on session_id and seq makes a second event with the same number fail its
// insert, and with it the append. The table must keep its implicit rowid beside the text key:
// InsertEventRow returns it and migrateSessionSearchBacklog joins on it. The plain indexes named
// here are not the final set, since migrateEventSparseIndexes and migrateAppendIndexTrim drop or
// narrow several of them by name.
const TableSpec& eventsTable() {
  static const TableSpec spec{"events",
                              {{"id", "text"},
                               {"session_id", "text"},
                               {"seq", "integer NOT NULL"},
                               {"turn_id", "text"},
                               {"branch_id", "text"},
                               {"node_id", "text"},
                               {"cycle_id", "text"},
                               {"request_id", "text"},
                               {"type", "text"},
                               {"durability", "text"},
                               {"payload", "blob"},
                               {"timestamp", "datetime"},
                               {"created_at", "datetime"}},
                              {"id"},
                              {{"uniq_events_session_seq", {"session_id", "seq"}, true},
                               {"idx_events_session_turn", {"session_id", "turn_id"}},
                               {"idx_events_session_branch", {"session_id", "branch_id"}},
                               {"idx_events_session_node", {"session_id", "node_id"}},
                               {"idx_events_type", {"type"}},
                               {"idx_events_timestamp", {"timestamp"}}}};
  return spec;
}

// The key starts with the session, so two sessions may hold the same branch id. Names are unique
// within one session only: a branch_created event that repeats a name there fails its insert, and
// the append fails with it.
const TableSpec& branchesTable() {
  static const TableSpec spec{"branches",
                              {{"session_id", "text"},
                               {"id", "text"},
                               {"name", "text"},
                               {"head_node_id", "text"},
                               {"created_from", "text"},
                               {"created_at", "datetime"},
                               {"updated_at", "datetime"}},
                              {"session_id", "id"},
                              {{"uniq_branches_session_name", {"session_id", "name"}, true}}};
  return spec;
}

// Node ids are unique per session, not overall, which lets copyNodeRows give a copied node the id
// it has in its source. The payload column stays NULL in the rows written by applyProjection and
// copyNodeRows, so the content has to be read from the node's event.
const TableSpec& nodesTable() {
  static const TableSpec spec{"nodes",
                              {{"session_id", "text"},
                               {"id", "text"},
                               {"parent_id", "text"},
                               {"turn_id", "text"},
                               {"cycle_id", "text"},
                               {"type", "text"},
                               {"message_role", "text"},
                               {"payload", "blob"},
                               {"created_at", "datetime"}},
                              {"session_id", "id"},
                              {{"idx_nodes_parent_id", {"parent_id"}},
                               {"idx_nodes_turn_id", {"turn_id"}},
                               {"idx_nodes_type", {"type"}},
                               {"idx_nodes_created_at", {"created_at"}}}};
  return spec;
}

// The key is the session alone, so a session has at most one checkpoint row, whatever turn it
// names. Saving one for a later turn has to replace the row; a second plain insert would break the
// key.
const TableSpec& checkpointsTable() {
  static const TableSpec spec{"session_checkpoints",
                              {{"session_id", "text"},
                               {"turn_id", "text"},
                               {"payload", "blob"},
                               {"updated_at", "datetime"}},
                              {"session_id"},
                              {{"idx_session_checkpoints_turn_id", {"turn_id"}}}};
  return spec;
}

// One row per session, so a second plain insert for a session already recorded fails on the key.
// Lookups go by that key, and the empty last list means that no further index is made.
const TableSpec& legacyImportsTable() {
  static const TableSpec spec{"legacy_imports",
                              {{"session_id", "text"},
                               {"source_path", "text"},
                               {"event_count", "integer NOT NULL"},
                               {"imported_at", "datetime"}},
                              {"session_id"},
                              {}};
  return spec;
}

// The key list is empty because the id column declares the key itself: SQLite takes AUTOINCREMENT
// only on an INTEGER PRIMARY KEY column, and a table can have just one primary key. cost_usd may
// stay NULL, so a run without a known cost differs from one that cost 0, while the counters fall
// back to 0.
const TableSpec& evalRunsTable() {
  static const TableSpec spec{"eval_runs",
                              {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
                               {"suite", "text NOT NULL"},
                               {"task_id", "text NOT NULL"},
                               {"model", "text NOT NULL"},
                               {"mode", "text NOT NULL"},
                               {"run_index", "integer NOT NULL"},
                               {"success", "numeric NOT NULL"},
                               {"cycles", "integer NOT NULL DEFAULT 0"},
                               {"tool_calls", "integer NOT NULL DEFAULT 0"},
                               {"input_tokens", "integer NOT NULL DEFAULT 0"},
                               {"output_tokens", "integer NOT NULL DEFAULT 0"},
                               {"cost_usd", "real"},
                               {"stop_reason", "text"},
                               {"failure_category", "text"},
                               {"duration_ms", "integer NOT NULL DEFAULT 0"},
                               {"started_at", "datetime"},
                               {"created_at", "datetime"}},
                              {},
                              {{"idx_eval_runs_task", {"suite", "task_id"}},
                               {"idx_eval_runs_failure_category", {"failure_category"}}}};
  return spec;
}

// As in eval_runs, the id column carries the key. The index on suite and task_id is not unique, so
// repeated results for one task are kept side by side. The counts, the rate and the variance have
// no default: a writer must supply them all.
const TableSpec& evalResultsTable() {
  static const TableSpec spec{"eval_results",
                              {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
                               {"suite", "text NOT NULL"},
                               {"task_id", "text NOT NULL"},
                               {"model", "text NOT NULL"},
                               {"mode", "text NOT NULL"},
                               {"runs", "integer NOT NULL"},
                               {"successes", "integer NOT NULL"},
                               {"success_rate", "real NOT NULL"},
                               {"variance", "real NOT NULL"},
                               {"categories", "text"},
                               {"created_at", "datetime"}},
                              {},
                              {{"idx_eval_results_task", {"suite", "task_id"}}}};
  return spec;
}

// Takes the specs one by one and stops at the first failure, returning that error. Nothing here
// undoes the tables made before it; that is left to whoever runs tx. The list holds pointers,
// which stay valid because each spec is a static object.
base::Result<void> migrateSessionEventStore(Handle& tx) {
  for (const TableSpec* spec : {&sessionsTable(), &eventsTable(), &branchesTable(), &nodesTable(),
                                &checkpointsTable(), &legacyImportsTable()}) {
    if (auto r = EnsureTable(tx, Bg(), *spec); !r) return r.error();
  }
  return base::Ok();
}

// Each index is dropped before it is created, so an index of the same name with another definition
// is replaced. CREATE INDEX IF NOT EXISTS would look at the name alone and keep the old
// definition.
base::Result<void> migrateEventProjectionIndexes(Handle& tx) {
  for (const char* sql : {"DROP INDEX IF EXISTS idx_events_session_turn",
                          "DROP INDEX IF EXISTS idx_events_session_branch",
                          "DROP INDEX IF EXISTS idx_events_session_node",
                          "CREATE INDEX idx_events_session_turn ON events(session_id, turn_id)",
                          "CREATE INDEX idx_events_session_branch ON events(session_id, branch_id)",
                          "CREATE INDEX idx_events_session_node ON events(session_id, node_id)"}) {
    if (auto r = tx.Exec(Bg(), sql); !r) return r.error();
  }
  return base::Ok();
}

// SQLite uses a partial index only for a query whose own condition implies the index's. That is
// why the queries in session_append.cpp that look up events by node repeat node_id <> ''. A turn
// event, stored with '' in both columns, enters neither index. A NULL stays out as well, since
// NULL <> '' is not true.
base::Result<void> migrateEventSparseIndexes(Handle& tx) {
  // Only branch and node events fill these columns: the others need no index entry, and every
  // append writes one page less per index.
  for (const char* sql : {"DROP INDEX IF EXISTS idx_events_session_branch",
                          "DROP INDEX IF EXISTS idx_events_session_node",
                          "CREATE INDEX idx_events_session_branch ON events(session_id, branch_id) "
                          "WHERE branch_id <> ''",
                          "CREATE INDEX idx_events_session_node ON events(session_id, node_id) "
                          "WHERE node_id <> ''"}) {
    if (auto r = tx.Exec(Bg(), sql); !r) return r.error();
  }
  return base::Ok();
}

// The drop of idx_events_type has to come before its creation, as the new index takes the same
// name. The unique index on session_id and seq is left alone: it serves the reads by session and
// number and also refuses duplicate numbers. A query for another event type can't use the narrowed
// index.
base::Result<void> migrateAppendIndexTrim(Handle& tx) {
  // Every append wrote a page of each of these indexes, and no query reads them: the event log
  // is read by session and number, nodes by session and id. Of the type index only the failed
  // tool runs that the tool_errors view starts from are kept.
  for (const char* sql :
       {"DROP INDEX IF EXISTS idx_events_session_turn", "DROP INDEX IF EXISTS idx_events_timestamp",
        "DROP INDEX IF EXISTS idx_events_type", "DROP INDEX IF EXISTS idx_nodes_parent_id",
        "DROP INDEX IF EXISTS idx_nodes_turn_id", "DROP INDEX IF EXISTS idx_nodes_type",
        "DROP INDEX IF EXISTS idx_nodes_created_at",
        "CREATE INDEX idx_events_type ON events(type) WHERE type = 'tool_execution_failed'"}) {
    if (auto r = tx.Exec(Bg(), sql); !r) return r.error();
  }
  return base::Ok();
}

// Only text is tokenized and can be matched; the UNINDEXED columns are stored with each row to be
// returned or filtered on. An SQLite built without FTS5 fails on the first statement.
// session_workspace holds one row per session, by its key.
base::Result<void> migrateSessionSearchIndex(Handle& tx) {
  for (const char* sql :
       {"CREATE VIRTUAL TABLE IF NOT EXISTS session_search USING fts5(text, "
        "session_id UNINDEXED, seq UNINDEXED, kind UNINDEXED, ts UNINDEXED, workspace UNINDEXED, "
        "tokenize = 'unicode61')",
        "CREATE TABLE IF NOT EXISTS session_workspace (session_id TEXT PRIMARY KEY, "
        "workspace TEXT NOT NULL, updated_at TIMESTAMP NOT NULL)"}) {
    if (auto r = tx.Exec(Bg(), sql); !r) {
      return base::Errorf("database: session search schema: {}", r.error());
    }
  }
  return base::Ok();
}

// An INTEGER PRIMARY KEY is the rowid itself, so an event can be marked only once.
// migrateSessionSearchBacklog later turns these marks into one row per session and drops the
// table.
base::Result<void> migrateSessionSearchPending(Handle& tx) {
  // Appends mark the events whose search rows are still to be written; rows written already
  // stay as they are.
  auto r = tx.Exec(Bg(),
                   "CREATE TABLE IF NOT EXISTS session_search_pending (event_rowid INTEGER PRIMARY "
                   "KEY, session_id TEXT NOT NULL)");
  if (!r) return base::Errorf("database: session search schema: {}", r.error());
  return base::Ok();
}

// This has to run after migrateSessionSearchPending, because the second statement reads that
// table, and the drop has to come last, when its marks are carried over. Marks on events 7, 9 and
// 12 of a session become one row with from_seq 7, so 8, 10 and 11 are covered too. The join leaves
// out marks whose event is gone, and OR IGNORE keeps a row the session already has.
base::Result<void> migrateSessionSearchBacklog(Handle& tx) {
  // One row per session with events still to index, from the first of them on: an append whose
  // session already has a row writes nothing for search. The marks of the earlier table become
  // rows from each session's first marked event; indexing an event again only replaces its row.
  for (const char* sql :
       {"CREATE TABLE IF NOT EXISTS session_search_backlog (session_id TEXT PRIMARY KEY, "
        "from_seq INTEGER NOT NULL) WITHOUT ROWID",
        "INSERT OR IGNORE INTO session_search_backlog (session_id, from_seq) SELECT e.session_id, "
        "MIN(e.seq) FROM session_search_pending p JOIN events e ON e.rowid = p.event_rowid GROUP "
        "BY e.session_id",
        "DROP TABLE IF EXISTS session_search_pending"}) {
    if (auto r = tx.Exec(Bg(), sql); !r) {
      return base::Errorf("database: session search schema: {}", r.error());
    }
  }
  return base::Ok();
}

// The definition comes from sessionsTable, so a column added later and one made with the table
// agree. Its DEFAULT 0 is needed: SQLite adds a NOT NULL column to an existing table only with a
// default other than NULL, and existing sessions then read as depth 0.
base::Result<void> migrateSessionDelegationDepth(Handle& tx) {
  return EnsureColumn(tx, Bg(), sessionsTable(), "delegation_depth");
}

// Neither table refers to the other, so their order is free. A failure on the first leaves the
// second untouched.
base::Result<void> migrateEvalRuns(Handle& tx) {
  if (auto r = EnsureTable(tx, Bg(), evalRunsTable()); !r) return r.error();
  return EnsureTable(tx, Bg(), evalResultsTable());
}

// The left join keeps a failure that has no committed result with its call_id; error and nested_of
// are then NULL. A failure without a call_id matches no result either, since NULL equals nothing
// in SQL. IF NOT EXISTS looks at the name alone, so changing this text does not change a view that
// a database already has: that takes a migration that drops it first.
base::Result<void> migrateToolErrorsView(Handle& tx) {
  auto r =
      tx.Exec(Bg(),
              "CREATE VIEW IF NOT EXISTS tool_errors AS SELECT "
              "e.timestamp AS at, e.session_id AS session_id, e.turn_id AS turn_id, "
              "json_extract(e.payload, '$.tool_name') AS tool_name, "
              "json_extract(e.payload, '$.refusal') AS refusal, "
              "json_extract(e.payload, '$.args') AS args, "
              "json_extract(e.payload, '$.execution_id') AS execution_id, "
              "json_extract(e.payload, '$.call_id') AS call_id, "
              "json_extract(r.payload, '$.content[0].text.text') AS error, "
              "json_extract(r.payload, '$.metadata.nested_of') AS nested_of "
              "FROM events e LEFT JOIN events r ON r.type = 'tool_result_committed' "
              "AND json_extract(r.payload, '$.call_id') = json_extract(e.payload, '$.call_id') "
              "WHERE e.type = 'tool_execution_failed'");
  if (!r) return r.error();
  return base::Ok();
}

}  // namespace oru::store::database::internal
