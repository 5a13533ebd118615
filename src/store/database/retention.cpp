/*
 * Deletes rows past the retention limits and then, if the policy asks, shrinks the database file.
 * Prune reads page counts, deletes in one transaction that is retried while the database is busy,
 * and reads the counts again to see how much space came free. Row counts travel from the delete
 * helpers through Counts into the report, and a total of zero ends the run before any vacuum. A
 * full vacuum is attempted after a probe finds no other connection in the way; an incremental one
 * is the fallback.
 */
#include "store/database/retention.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "store/database/busy.h"
#include "store/database/database.h"

namespace oru::store::database {

namespace log = foundation::log;

namespace {

// Upper bound on the keys in one IN list, since SQLite limits the bound parameters of a statement.
// 1,200 keys go out as 500, 500 and 200.
constexpr size_t kDeleteChunk = 500;
// Caps the stage1 rows removed in one run. The oldest go first, and the rest wait for a later run.
constexpr int64_t kMaxStage1PerRun = 5000;
constexpr int64_t kRetryAttempts = 4;
constexpr base::Duration kRetryBase = std::chrono::milliseconds(50);
constexpr base::Duration kRetryMax = std::chrono::seconds(2);
// Short, so that a busy reader delays the probe only briefly before the vacuum falls back to
// incremental.
constexpr int kProbeBusyTimeoutMs = 250;

// Counts are in pages, so byte figures need page_size as a factor. Free pages are still part of
// page_count: deleting rows raises free_pages, and the file gets smaller only through a vacuum.
struct PageStats {
  int64_t page_size = 0;
  int64_t page_count = 0;
  int64_t free_pages = 0;
};

struct Counts {
  int64_t sessions = 0, events = 0, nodes = 0, branches = 0, checkpoints = 0;
  int64_t stage1 = 0, jobs = 0, legacy = 0;
  int64_t Sum() const {
    return sessions + events + nodes + branches + checkpoints + stage1 + jobs + legacy;
  }
};

// Binds a value read from a row exactly as stored.
Arg RawArg(const Row& row, size_t i) {
  // A NULL boundary stays NULL, and comparing with NULL in SQL is never true, so such a boundary
  // selects no rows.
  if (row.IsNull(i)) return Arg(nullptr);
  return Arg(row.Text(i));
}

// The table and column names are pasted into the SQL, so callers must pass fixed names; only the
// keys are bound. No keys means no statement and a result of 0. If a later chunk fails, earlier
// chunks have already run, so this belongs inside a transaction.
base::Result<int64_t> deleteScoped(Handle& tx, const base::Context& ctx, const std::string& table,
                                   const std::string& column,
                                   const std::vector<std::string>& keys) {
  int64_t total = 0;
  for (size_t i = 0; i < keys.size(); i += kDeleteChunk) {
    size_t n = std::min(kDeleteChunk, keys.size() - i);
    Args args;
    for (size_t k = 0; k < n; ++k) args.emplace_back(keys[i + k]);
    auto r =
        tx.Exec(ctx, "DELETE FROM " + table + " WHERE " + column + " IN " + Placeholders(n), args);
    if (!r) return r.error();
    total += r->rows_affected;
  }
  return total;
}

// Claims each session it returns; the claims must outlive the transaction that deletes them.
base::Result<std::vector<std::string>> prunableSessionIDs(
    Handle& tx, const base::Context& ctx, const RetentionPolicy& policy,
    const std::optional<base::TimePoint>& cutoff,
    std::vector<std::unique_ptr<SessionClaim>>& claims) {
  // The two limits below add to the same set: a session past either one is a candidate, and one
  // past both is listed once.
  std::set<std::string> ids;
  auto collect = [&](const Row& row) -> base::Result<void> {
    ids.insert(row.Text(0));
    return base::Ok();
  };
  if (policy.MaxSessions > 0) {
    // The boundary is the oldest session still inside the limit. With MaxSessions 3 and times 50,
    // 40, 30, 20, 10, offset 2 reads 30, and 20 and 10 go. Sessions that tie with the boundary
    // stay, so more than MaxSessions can remain. With fewer sessions than the limit there is no
    // boundary row and nothing is collected.
    auto boundary = tx.QueryRow(ctx,
                                "SELECT updated_at FROM sessions ORDER BY updated_at DESC, id DESC "
                                "LIMIT 1 OFFSET ?",
                                {policy.MaxSessions - 1});
    if (!boundary) return base::Errorf("database: read retention boundary: {}", boundary.error());
    if (*boundary) {
      auto r = tx.Query(ctx, "SELECT id FROM sessions WHERE updated_at < ?",
                        {RawArg(**boundary, 0)}, collect);
      if (!r) return base::Errorf("database: list sessions past retention window: {}", r.error());
    }
  }
  if (cutoff) {
    auto r = tx.Query(ctx, "SELECT id FROM sessions WHERE updated_at < ?", {*cutoff}, collect);
    if (!r) return base::Errorf("database: list idle sessions: {}", r.error());
  }
  // Kept sessions are taken out after the boundary was chosen, so they still use up places in
  // MaxSessions.
  for (const std::string& keep : policy.KeepSessions) ids.erase(keep);
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    // A session someone still works in is never deleted under them.
    if (policy.SessionsInUse != nullptr) {
      auto claim = policy.SessionsInUse->ClaimSession(id);
      // No claim means the session is left for a later run, and its rows in the other tables stay
      // with it.
      if (!claim) continue;
      claims.push_back(std::move(claim));
    }
    out.push_back(id);
  }
  return out;  // std::set keeps ascending byte order
}

base::Result<void> pruneStage1Outputs(Handle& tx, const base::Context& ctx,
                                      const RetentionPolicy& policy, Counts& counts) {
  // Unlike the session limits, these two narrow each other: when both are set, a row must be past
  // both to go.
  if (policy.MaxStage1Outputs < 1 && policy.MaxStage1Age.count() < 1) return base::Ok();
  // Rows selected for phase 2, and rows whose job is still pending or running, are kept however
  // old they are.
  std::string where =
      "selected_for_phase2 = ? AND NOT EXISTS (SELECT 1 FROM memory_jobs j WHERE j.kind = ? AND "
      "j.job_key = memory_stage1_outputs.source_id AND j.status IN (?, ?))";
  // Values must be added in the order of the placeholders: these four, then the count boundary,
  // then the age limit, and the LIMIT last.
  Args args{false, "memory_stage1", "pending", "running"};
  if (policy.MaxStage1Outputs > 0) {
    auto boundary = tx.QueryRow(ctx,
                                "SELECT generated_at FROM memory_stage1_outputs ORDER BY "
                                "generated_at DESC, source_id DESC LIMIT 1 OFFSET ?",
                                {policy.MaxStage1Outputs - 1});
    if (!boundary) {
      return base::Errorf("database: read stage1 retention boundary: {}", boundary.error());
    }
    // Fewer rows than MaxStage1Outputs means nothing goes, even if an age limit is set. With a
    // limit of 100, 99 rows stop here; with 100 rows the boundary is the oldest row, and none is
    // older than that.
    if (!*boundary) return base::Ok();
    where += " AND generated_at < ?";
    args.push_back(RawArg(**boundary, 0));
  }
  if (policy.MaxStage1Age.count() > 0) {
    where += " AND generated_at < ?";
    args.emplace_back(nowUTC() - policy.MaxStage1Age);
  }
  args.emplace_back(kMaxStage1PerRun);
  std::vector<std::string> ids;
  auto r = tx.Query(ctx,
                    "SELECT source_id FROM memory_stage1_outputs WHERE " + where +
                        " ORDER BY generated_at ASC, source_id ASC LIMIT ?",
                    args, [&](const Row& row) -> base::Result<void> {
                      ids.push_back(row.Text(0));
                      return base::Ok();
                    });
  if (!r) return base::Errorf("database: list stage1 outputs past retention: {}", r.error());
  if (ids.empty()) return base::Ok();
  auto deleted = deleteScoped(tx, ctx, "memory_stage1_outputs", "source_id", ids);
  if (!deleted) return base::Errorf("database: delete stage1 outputs: {}", deleted.error());
  counts.stage1 = *deleted;
  // Finished jobs of the deleted outputs go as well. Each statement binds at most 503 values: the
  // kind, up to 500 keys and two statuses.
  for (size_t i = 0; i < ids.size(); i += kDeleteChunk) {
    size_t n = std::min(kDeleteChunk, ids.size() - i);
    Args job_args{"memory_stage1"};
    for (size_t k = 0; k < n; ++k) job_args.emplace_back(ids[i + k]);
    job_args.emplace_back("succeeded");
    job_args.emplace_back("failed");
    auto d = tx.Exec(ctx,
                     "DELETE FROM memory_jobs WHERE kind = ? AND job_key IN " + Placeholders(n) +
                         " AND status IN (?, ?)",
                     job_args);
    if (!d) {
      return base::Errorf("database: delete memory jobs for pruned stage1 sources: {}", d.error());
    }
    counts.jobs += d->rows_affected;
  }
  return base::Ok();
}

// Runs all the deletes in one transaction, so that a session and its dependent rows go together.
// The claims are declared out here so that they are released after the transaction has ended.
base::Result<Counts> pruneRows(Handle& db, const base::Context& ctx, const RetentionPolicy& policy,
                               const std::optional<base::TimePoint>& cutoff) {
  Counts counts;
  std::vector<std::unique_ptr<SessionClaim>> claims;
  auto r = WithBusyRetry(
      base::Context::Background(), kRetryAttempts, kRetryBase, kRetryMax,
      [&]() -> base::Result<void> {
        // The body can run more than once. Without this reset, job counts would add up across
        // attempts, and claims from a failed attempt would still be held when the same sessions
        // are claimed again.
        counts = Counts{};
        claims.clear();
        return db.Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
          auto ids = prunableSessionIDs(tx, ctx, policy, cutoff, claims);
          if (!ids) return ids.error();
          if (!ids->empty()) {
            const std::pair<const char*, int64_t*> scoped[] = {
                {"events", &counts.events},
                {"nodes", &counts.nodes},
                {"branches", &counts.branches},
                {"session_checkpoints", &counts.checkpoints}};
            for (const auto& [table, count] : scoped) {
              auto d = deleteScoped(tx, ctx, table, "session_id", *ids);
              if (!d) return d.error();
              *count = *d;
            }
            auto sessions = deleteScoped(tx, ctx, "sessions", "id", *ids);
            if (!sessions) return sessions.error();
            counts.sessions = *sessions;
            // These rows go with their sessions too, but their number is dropped because Counts
            // has no field for them.
            for (const char* table :
                 {"session_workspace", "session_search", "session_search_backlog"}) {
              auto d = deleteScoped(tx, ctx, table, "session_id", *ids);
              if (!d) return d.error();
            }
          }
          // Runs even when no session was pruned, as its limits are separate.
          if (auto s = pruneStage1Outputs(tx, ctx, policy, counts); !s) return s.error();
          // Legacy imports have no age limit of their own; without MaxAge there is no cutoff and
          // they stay.
          if (policy.PruneLegacyImports && cutoff) {
            auto d = tx.Exec(ctx, "DELETE FROM legacy_imports WHERE imported_at < ?", {*cutoff});
            if (!d) return d.error();
            counts.legacy = d->rows_affected;
          }
          return base::Ok();
        });
      });
  if (!r) return r.error();
  return counts;
}

base::Result<PageStats> pageStats(Handle& db, const base::Context& ctx) {
  PageStats stats;
  auto r = WithBusyRetry(ctx, kRetryAttempts, kRetryBase, kRetryMax, [&]() -> base::Result<void> {
    auto read = [&](const char* pragma, const char* name, int64_t* out) -> base::Result<void> {
      auto row = db.QueryRow(ctx, pragma);
      if (!row) return base::Errorf("database: read {}: {}", name, row.error());
      *out = *row ? (**row).Int(0) : 0;
      return base::Ok();
    };
    if (auto e = read("PRAGMA page_size", "page_size", &stats.page_size); !e) return e.error();
    if (stats.page_size <= 0) {
      return base::Errorf("database: read page_size: got {}", stats.page_size);
    }
    if (auto e = read("PRAGMA page_count", "page_count", &stats.page_count); !e) return e.error();
    return read("PRAGMA freelist_count", "freelist_count", &stats.free_pages);
  });
  if (!r) return r.error();
  return stats;
}

// Returns an empty string when a full vacuum looks possible, otherwise the reason it does not. A
// TRUNCATE checkpoint serves as the test because it cannot finish while other connections are
// using the log.
std::string probeExclusiveVacuum(Handle& conn, const base::Context& ctx) {
  auto timeout = conn.QueryRow(ctx, "PRAGMA busy_timeout");
  if (!timeout)
    return fmt::format("read busy_timeout for the probe: {}", timeout.error().Message());
  int64_t previous = *timeout ? (**timeout).Int(0) : 0;
  if (auto s = conn.Exec(ctx, fmt::format("PRAGMA busy_timeout({})", kProbeBusyTimeoutMs)); !s) {
    return fmt::format("shorten the probe's busy_timeout: {}", s.error().Message());
  }
  // Puts the old timeout back on every return path below. It uses a background context so that a
  // cancelled caller cannot leave the short timeout on the connection.
  struct Restore {
    Handle& conn;
    int64_t previous;
    ~Restore() {
      (void)conn.Exec(base::Context::Background(),
                      fmt::format("PRAGMA busy_timeout({})", previous));
    }
  } restore{conn, previous};
  std::optional<std::string> blocker;
  bool got_row = false;
  auto r = conn.Query(ctx, "PRAGMA wal_checkpoint(TRUNCATE)", {},
                      [&](const Row& row) -> base::Result<void> {
                        if (got_row) return base::Ok();
                        got_row = true;
                        if (row.Size() < 3) {
                          return base::Error::New("expected three columns");
                        }
                        // The first column is SQLite's busy flag; nonzero means the checkpoint was
                        // blocked, which is a normal result and not a query error.
                        if (row.Int(0) != 0) {
                          blocker =
                              "another connection still holds a read snapshot "
                              "(wal_checkpoint could not reset the log)";
                        }
                        return base::Ok();
                      });
  if (!r) {
    if (got_row) return fmt::format("read wal_checkpoint(TRUNCATE): {}", r.error().Message());
    return fmt::format("wal_checkpoint(TRUNCATE): {}", r.error().Message());
  }
  if (!got_row) return "wal_checkpoint(TRUNCATE) reported no result";
  return blocker.value_or("");
}

// The timeout belongs to one connection, so the probe holds a single one throughout. Its answer
// can be out of date by the time VACUUM starts, which is why Prune also handles a busy error
// there.
std::string vacuumExclusiveBlocker(Database& db, const base::Context& ctx) {
  auto conn = db.AcquireConn(ctx);
  if (!conn) return fmt::format("no connection for the probe: {}", conn.error().Message());
  return probeExclusiveVacuum(**conn, ctx);
}

base::Result<void> vacuum(Handle& db, const base::Context& ctx, VacuumMode mode) {
  const char* sql = mode == VacuumMode::kFull ? "VACUUM" : "PRAGMA incremental_vacuum";
  auto r = db.Exec(ctx, sql);
  if (!r) return base::Errorf("database: {}: {}", sql, r.error());
  return base::Ok();
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

std::string String(VacuumMode mode) {
  switch (mode) {
    case VacuumMode::kNone: return "none";
    case VacuumMode::kIncremental: return "incremental";
    case VacuumMode::kFull: return "full";
  }
  return "unknown";
}

void to_json(nlohmann::json& j, const RetentionReport& v) {
  j = nlohmann::json{{"sessions_deleted", v.SessionsDeleted},
                     {"events_deleted", v.EventsDeleted},
                     {"nodes_deleted", v.NodesDeleted},
                     {"branches_deleted", v.BranchesDeleted},
                     {"checkpoints_deleted", v.CheckpointsDeleted},
                     {"stage1_outputs_deleted", v.Stage1OutputsDeleted},
                     {"memory_jobs_deleted", v.MemoryJobsDeleted},
                     {"legacy_imports_deleted", v.LegacyImportsDeleted},
                     {"freed_bytes", v.FreedBytes},
                     {"reclaimed_bytes", v.ReclaimedBytes},
                     {"vacuumed", v.Vacuumed}};
  // The key is absent when there is no note, so readers must not expect it.
  if (!v.VacuumNote.empty()) j["vacuum_note"] = v.VacuumNote;
}

PruneResult Prune(Database* db, const base::Context& ctx, const RetentionPolicy& policy) {
  if (db == nullptr) {
    return {RetentionReport{}, base::Error::New("database: prune requires an open database")};
  }
  return db->Prune(ctx, policy);
}

// An error does not mean that nothing was deleted: once the rows are gone, a failed page count or
// vacuum returns the error together with the filled report.
PruneResult Database::Prune(const base::Context& ctx, const RetentionPolicy& policy) {
  PruneResult out;
  if (!pool_) {
    out.error = base::Error::New("database: prune requires an open database");
    return out;
  }
  // Vacuum and KeepSessions do not count as limits, so a policy with only those returns an empty
  // report without touching the database.
  if (policy.MaxSessions <= 0 && policy.MaxAge.count() <= 0 && policy.MaxStage1Outputs <= 0 &&
      policy.MaxStage1Age.count() <= 0 && !policy.PruneLegacyImports) {
    return out;
  }
  const log::BaseLogger logger = logger_.Empty() ? log::Default() : logger_;
  const auto start = std::chrono::steady_clock::now();
  std::optional<base::TimePoint> cutoff;
  // Fixed once here, so every retry of the transaction uses the same cutoff.
  if (policy.MaxAge.count() > 0) cutoff = nowUTC() - policy.MaxAge;

  auto before = pageStats(*this, ctx);
  if (!before) {
    out.error = before.error();
    return out;
  }
  auto counts = pruneRows(*this, ctx, policy, cutoff);
  if (!counts) {
    out.error = base::Errorf("database: prune rows: {}", counts.error());
    return out;
  }
  RetentionReport& rep = out.report;
  rep.SessionsDeleted = counts->sessions;
  rep.EventsDeleted = counts->events;
  rep.NodesDeleted = counts->nodes;
  rep.BranchesDeleted = counts->branches;
  rep.CheckpointsDeleted = counts->checkpoints;
  rep.Stage1OutputsDeleted = counts->stage1;
  rep.MemoryJobsDeleted = counts->jobs;
  rep.LegacyImportsDeleted = counts->legacy;

  std::vector<log::Attr> attrs = {log::String("component", "database"),
                                  log::Int("retain_sessions", policy.MaxSessions),
                                  log::String("retain_age", base::FormatDuration(policy.MaxAge)),
                                  log::Int("sessions_deleted", rep.SessionsDeleted),
                                  log::Int("events_deleted", rep.EventsDeleted),
                                  log::Int("nodes_deleted", rep.NodesDeleted),
                                  log::Int("branches_deleted", rep.BranchesDeleted),
                                  log::Int("checkpoints_deleted", rep.CheckpointsDeleted),
                                  log::Int("stage1_outputs_deleted", rep.Stage1OutputsDeleted),
                                  log::Int("memory_jobs_deleted", rep.MemoryJobsDeleted),
                                  log::Int("legacy_imports_deleted", rep.LegacyImportsDeleted),
                                  log::Int("duration_ms", MillisSince(start))};
  if (counts->Sum() == 0) {
    logger.LogAttrs(ctx, log::Level::kDebug, "db_prune", std::move(attrs));
    return out;
  }
  auto after = pageStats(*this, ctx);
  if (!after) {
    out.error = after.error();
    return out;
  }
  // Growth of the free list: from 10 to 260 pages of 4,096 bytes gives 1,024,000. Other
  // connections may use up free pages in between, so a negative result becomes 0.
  rep.FreedBytes =
      std::max<int64_t>(0, (after->free_pages - before->free_pages) * before->page_size);
  attrs.push_back(log::Int("freed_bytes", rep.FreedBytes));
  logger.LogAttrs(ctx, log::Level::kInfo, "db_prune", std::move(attrs));
  if (policy.Vacuum == VacuumMode::kNone) return out;

  VacuumMode mode = policy.Vacuum;
  // Held until return, so it covers the probe, the vacuum and the last page count.
  auto paused = PauseCheckpoints();
  if (mode == VacuumMode::kFull) {
    std::string blocker = vacuumExclusiveBlocker(*this, ctx);
    if (!blocker.empty()) {
      rep.VacuumNote = fmt::format("full vacuum skipped: {}; ran {} instead", blocker,
                                   String(VacuumMode::kIncremental));
      mode = VacuumMode::kIncremental;
    }
  }
  const auto vacuum_start = std::chrono::steady_clock::now();
  if (auto v = vacuum(*this, ctx, mode); !v) {
    // Another connection got in after the probe. Only a busy full vacuum is retried as
    // incremental; other errors end the run.
    if (mode == VacuumMode::kFull && IsBusyError(v.error())) {
      rep.VacuumNote =
          fmt::format("full vacuum lost the race for exclusive access ({}); ran {} instead",
                      v.error().Message(), String(VacuumMode::kIncremental));
      mode = VacuumMode::kIncremental;
      if (auto inc = vacuum(*this, ctx, mode); !inc) {
        out.error = base::Errorf("database: vacuum after prune: {}", inc.error());
        return out;
      }
    } else {
      out.error = base::Errorf("database: vacuum after prune: {}", v.error());
      return out;
    }
  }
  // False after a fallback, although the incremental vacuum did run; VacuumNote then says why.
  rep.Vacuumed = mode == policy.Vacuum;
  auto final_stats = pageStats(*this, ctx);
  if (!final_stats) {
    out.error = final_stats.error();
    return out;
  }
  // Measured from the file size before the deletes: 1,000 pages down to 760 at 4,096 bytes gives
  // 983,040. If other writers made the file grow, the result is 0.
  rep.ReclaimedBytes =
      std::max<int64_t>(0, (before->page_count - final_stats->page_count) * before->page_size);
  std::vector<log::Attr> vattrs = {
      log::String("component", "database"), log::String("vacuum", String(mode)),
      log::Int("freed_bytes", rep.FreedBytes), log::Int("reclaimed_bytes", rep.ReclaimedBytes),
      log::Int("duration_ms", MillisSince(vacuum_start))};
  if (!rep.VacuumNote.empty()) vattrs.push_back(log::String("vacuum_note", rep.VacuumNote));
  logger.LogAttrs(ctx, log::Level::kInfo, "db_vacuum", std::move(vattrs));
  return out;
}

}  // namespace oru::store::database
