#include "store/database/schedule_repository.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "store/database/database.h"
#include "store/database/internal/migrations.h"

namespace oru::store::database {

namespace {

constexpr size_t kChunk = 500;

constexpr const char* kScheduleColumns =
    "id, name, prompt, trigger_type, cron_expr, timezone, run_at, enabled, target_mode, "
    "workspace_id, session_id, context_summary, context_source_session, context_captured_at, "
    "overlap, max_runs_per_day, initiative, no_reply, cooldown, next_run_at, last_run_at, "
    "last_status, last_error, source, created_by, created_at, updated_at";

constexpr const char* kRunColumns =
    "id, schedule_id, slot_key, \"trigger\", scheduled_for, status, reason, session_id, turn_id, "
    "started_at, finished_at, error, created_at";

base::TimePoint OrNow(base::TimePoint t) { return base::IsZeroTime(t) ? nowUTC() : t; }

Schedule ScheduleFromRow(const Row& r) {
  Schedule s;
  s.ID = r.Text(0);
  s.Name = r.Text(1);
  s.Prompt = r.Text(2);
  s.Trigger.Type = r.Text(3);
  s.Trigger.Cron = r.Text(4);
  s.Trigger.Timezone = r.Text(5);
  s.Trigger.RunAt = r.OptTime(6);
  s.Enabled = r.Bool(7);
  s.Target.Mode = r.Text(8);
  s.Target.WorkspaceID = r.Int(9);
  s.Target.SessionID = r.Text(10);
  s.Context.Summary = r.Text(11);
  s.Context.SessionID = r.Text(12);
  s.Context.CapturedAt = r.OptTime(13);
  s.Overlap = r.Text(14);
  s.MaxRunsPerDay = r.Int(15);
  s.Initiative = r.Text(16);
  s.NoReply = r.Bool(17);
  s.Cooldown = base::Duration(r.Int(18));
  s.NextRunAt = r.OptTime(19);
  s.LastRunAt = r.OptTime(20);
  s.LastStatus = r.Text(21);
  s.LastError = r.Text(22);
  s.Source = r.Text(23);
  s.CreatedBy = r.Text(24);
  s.CreatedAt = r.Time(25);
  s.UpdatedAt = r.Time(26);
  if (!s.Context.Summary.empty()) {
    s.ContextStatus = "captured";
  } else if (s.Target.Mode == "new_session" && !s.Context.SessionID.empty()) {
    s.ContextStatus = "unavailable";
  } else {
    s.ContextStatus = "empty";
  }
  return s;
}

Run RunFromRow(const Row& r) {
  Run run;
  run.ID = r.Text(0);
  run.ScheduleID = r.Text(1);
  run.SlotKey = r.Text(2);
  run.Trigger = r.Text(3);
  run.ScheduledFor = r.Time(4);
  run.Status = r.Text(5);
  run.Reason = r.Text(6);
  run.SessionID = r.Text(7);
  run.TurnID = r.Text(8);
  run.StartedAt = r.OptTime(9);
  run.FinishedAt = r.OptTime(10);
  run.Error = r.Text(11);
  run.CreatedAt = r.Time(12);
  return run;
}

base::Result<int64_t> InsertRun(Handle& h, const base::Context& ctx, const Run& run) {
  auto r = h.Exec(ctx,
                  std::string("INSERT INTO schedule_runs (") + kRunColumns +
                      ", owner) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO "
                      "NOTHING",
                  {run.ID, run.ScheduleID, run.SlotKey, run.Trigger, run.ScheduledFor, run.Status,
                   run.Reason, run.SessionID, run.TurnID, run.StartedAt, run.FinishedAt, run.Error,
                   OrNow(run.CreatedAt), internal::processOwnerToken()});
  if (!r) return r.error();
  return r->rows_affected;
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// State and start time (clock ticks since boot) from /proc/<pid>/stat.
bool ProcStat(int64_t pid, char* state, std::string* start) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string s = buf.str();
  size_t paren = s.rfind(')');
  if (paren == std::string::npos) return false;
  std::istringstream rest(s.substr(paren + 1));
  std::string field;
  // Fields after the command name: state is field 3, starttime field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return false;
    if (i == 3) *state = field.empty() ? '?' : field[0];
  }
  *start = field;
  return true;
}

}  // namespace

namespace internal {

std::string processOwnerToken() {
  // Computed again in a forked child, which is a process of its own.
  static std::mutex mu;
  static pid_t for_pid = 0;
  static std::string token;
  std::lock_guard lk(mu);
  pid_t pid = ::getpid();
  if (pid != for_pid) {
    char state = '?';
    std::string start;
    ProcStat(pid, &state, &start);
    token =
        ReadFirstLine("/proc/sys/kernel/random/boot_id") + ":" + std::to_string(pid) + ":" + start;
    for_pid = pid;
  }
  return token;
}

bool ownerAlive(std::string_view token) {
  size_t a = token.find(':');
  if (a == std::string_view::npos) return false;
  size_t b = token.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  std::string boot(token.substr(0, a));
  std::string pid_text(token.substr(a + 1, b - a - 1));
  std::string start(token.substr(b + 1));
  if (boot.empty() || pid_text.empty() || start.empty()) return false;
  if (boot != ReadFirstLine("/proc/sys/kernel/random/boot_id")) return false;
  char* end = nullptr;
  long long pid = std::strtoll(pid_text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || pid <= 0) return false;
  char state = '?';
  std::string now_start;
  if (!ProcStat(pid, &state, &now_start)) return false;
  return now_start == start && state != 'Z' && state != 'X';
}

const TableSpec& schedulesTable() {
  static const TableSpec spec{"schedules",
                              {{"id", "text"},
                               {"name", "text NOT NULL"},
                               {"prompt", "text NOT NULL"},
                               {"trigger_type", "text NOT NULL"},
                               {"cron_expr", "text NOT NULL DEFAULT ''"},
                               {"timezone", "text NOT NULL DEFAULT ''"},
                               {"run_at", "datetime"},
                               {"enabled", "numeric NOT NULL DEFAULT true"},
                               {"target_mode", "text NOT NULL"},
                               {"workspace_id", "integer NOT NULL DEFAULT 0"},
                               {"session_id", "text NOT NULL DEFAULT ''"},
                               {"context_summary", "text NOT NULL DEFAULT ''"},
                               {"context_source_session", "text NOT NULL DEFAULT ''"},
                               {"context_captured_at", "datetime"},
                               {"overlap", "text NOT NULL DEFAULT 'skip'"},
                               {"max_runs_per_day", "integer NOT NULL DEFAULT 96"},
                               {"initiative", "text NOT NULL DEFAULT ''"},
                               {"no_reply", "numeric NOT NULL DEFAULT false"},
                               {"cooldown", "integer NOT NULL DEFAULT 0"},
                               {"next_run_at", "datetime"},
                               {"last_run_at", "datetime"},
                               {"last_status", "text NOT NULL DEFAULT ''"},
                               {"last_error", "text NOT NULL DEFAULT ''"},
                               {"source", "text NOT NULL DEFAULT ''"},
                               {"created_by", "text NOT NULL DEFAULT ''"},
                               {"created_at", "datetime"},
                               {"updated_at", "datetime"},
                               {"deleted_at", "datetime"}},
                              {"id"},
                              {{"idx_schedules_workspace", {"workspace_id", "created_at"}},
                               {"idx_schedules_due", {"next_run_at"}},
                               {"idx_schedules_deleted_at", {"deleted_at"}}}};
  return spec;
}

// schedule_runs as migration 32 creates it; columns added later come with migrations of their
// own, since files on which 32 already ran never see it again.
const TableSpec& scheduleRunsTableV32() {
  static const TableSpec spec{"schedule_runs",
                              {{"id", "text"},
                               {"schedule_id", "text NOT NULL"},
                               {"slot_key", "text NOT NULL"},
                               {"trigger", "text NOT NULL"},
                               {"scheduled_for", "datetime NOT NULL"},
                               {"status", "text NOT NULL"},
                               {"reason", "text NOT NULL DEFAULT ''"},
                               {"session_id", "text NOT NULL DEFAULT ''"},
                               {"turn_id", "text NOT NULL DEFAULT ''"},
                               {"started_at", "datetime"},
                               {"finished_at", "datetime"},
                               {"error", "text NOT NULL DEFAULT ''"},
                               {"created_at", "datetime"}},
                              {"id"},
                              {{"uniq_schedule_slot", {"schedule_id", "slot_key"}, true},
                               {"idx_runs_schedule", {"schedule_id", "created_at"}},
                               {"idx_runs_status", {"status", "started_at"}}}};
  return spec;
}

const TableSpec& scheduleRunsTable() {
  static const TableSpec spec = [] {
    TableSpec t = scheduleRunsTableV32();
    // The process that stored or runs it (processOwnerToken); migration 36.
    t.columns.push_back({"owner", "text NOT NULL DEFAULT ''"});
    return t;
  }();
  return spec;
}

base::Result<void> migrateSchedules(Handle& tx) {
  const base::Context ctx = base::Context::Background();
  if (auto r = EnsureTable(tx, ctx, schedulesTable()); !r) return r.error();
  return EnsureTable(tx, ctx, scheduleRunsTableV32());
}

base::Result<void> migrateScheduleRunOwner(Handle& tx) {
  return EnsureColumn(tx, base::Context::Background(), scheduleRunsTable(), "owner");
}

base::Result<void> migrateScheduleProactive(Handle& tx) {
  return EnsureTable(tx, base::Context::Background(), schedulesTable());
}

}  // namespace internal

const base::Error& ErrScheduleNotFound() {
  static const base::Error err = base::Error::Sentinel("schedule not found");
  return err;
}
const base::Error& ErrSlotClaimed() {
  static const base::Error err =
      base::Error::Sentinel("schedule slot was claimed by another process");
  return err;
}
const base::Error& ErrRunFinalized() {
  static const base::Error err = base::Error::Sentinel("schedule run already finalized");
  return err;
}

base::Result<void> ScheduleRepository::Create(const base::Context& ctx, const Schedule& s) {
  auto r = db_->Exec(
      ctx,
      std::string("INSERT INTO schedules (") + kScheduleColumns +
          ", deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?, ?, ?, ?, ?, NULL)",
      {s.ID,
       s.Name,
       s.Prompt,
       s.Trigger.Type,
       s.Trigger.Cron,
       s.Trigger.Timezone,
       s.Trigger.RunAt,
       s.Enabled,
       s.Target.Mode,
       s.Target.WorkspaceID,
       s.Target.SessionID,
       s.Context.Summary,
       s.Context.SessionID,
       s.Context.CapturedAt,
       s.Overlap,
       s.MaxRunsPerDay,
       s.Initiative,
       s.NoReply,
       static_cast<int64_t>(s.Cooldown.count()),
       s.NextRunAt,
       s.LastRunAt,
       s.LastStatus,
       s.LastError,
       s.Source,
       s.CreatedBy,
       OrNow(s.CreatedAt),
       OrNow(s.UpdatedAt)});
  if (!r) return base::Errorf("create schedule: {}", r.error());
  return base::Ok();
}

base::Result<void> ScheduleRepository::Update(const base::Context& ctx, const Schedule& s) {
  auto r = db_->Exec(
      ctx,
      "UPDATE schedules SET name = ?, prompt = ?, trigger_type = ?, cron_expr = ?, timezone = ?, "
      "run_at = ?, enabled = ?, target_mode = ?, workspace_id = ?, session_id = ?, "
      "context_summary = ?, context_source_session = ?, context_captured_at = ?, overlap = ?, "
      "max_runs_per_day = ?, initiative = ?, no_reply = ?, cooldown = ?, next_run_at = ?, "
      "updated_at = ? WHERE id = ? AND deleted_at IS NULL",
      {s.Name,
       s.Prompt,
       s.Trigger.Type,
       s.Trigger.Cron,
       s.Trigger.Timezone,
       s.Trigger.RunAt,
       s.Enabled,
       s.Target.Mode,
       s.Target.WorkspaceID,
       s.Target.SessionID,
       s.Context.Summary,
       s.Context.SessionID,
       s.Context.CapturedAt,
       s.Overlap,
       s.MaxRunsPerDay,
       s.Initiative,
       s.NoReply,
       static_cast<int64_t>(s.Cooldown.count()),
       s.NextRunAt,
       OrNow(s.UpdatedAt),
       s.ID});
  if (!r) return base::Errorf("update schedule: {}", r.error());
  if (r->rows_affected == 0) return ErrScheduleNotFound();
  return base::Ok();
}

base::Result<std::optional<Schedule>> ScheduleRepository::Get(const base::Context& ctx,
                                                              std::string_view id) {
  auto row = db_->QueryRow(ctx,
                           std::string("SELECT ") + kScheduleColumns +
                               " FROM schedules WHERE id = ? AND deleted_at IS NULL LIMIT 1",
                           {id});
  if (!row) return row.error();
  if (!*row) return std::optional<Schedule>();
  return std::optional<Schedule>(ScheduleFromRow(**row));
}

base::Result<std::vector<Schedule>> ScheduleRepository::List(const base::Context& ctx,
                                                             const Filter& filter) {
  std::string sql =
      std::string("SELECT ") + kScheduleColumns + " FROM schedules WHERE deleted_at IS NULL";
  Args args;
  if (filter.WorkspaceID) {
    sql += " AND workspace_id = ?";
    args.emplace_back(*filter.WorkspaceID);
  }
  if (!filter.IncludeDisabled) {
    sql += " AND enabled = ?";
    args.emplace_back(true);
  }
  int64_t limit = filter.Limit >= 1 && filter.Limit <= 500 ? filter.Limit : 200;
  sql += " ORDER BY created_at DESC, id ASC LIMIT ?";
  args.emplace_back(limit);
  auto rows = db_->QueryAll(ctx, sql, args);
  if (!rows) return rows.error();
  std::vector<Schedule> out;
  for (const Row& r : *rows) out.push_back(ScheduleFromRow(r));
  return out;
}

base::Result<void> ScheduleRepository::SoftDelete(const base::Context& ctx, std::string_view id,
                                                  base::TimePoint at) {
  auto r = db_->Exec(ctx,
                     "UPDATE schedules SET next_run_at = NULL, deleted_at = ?, updated_at = ? "
                     "WHERE id = ? AND deleted_at IS NULL",
                     {at, at, id});
  if (!r) return r.error();
  if (r->rows_affected == 0) return ErrScheduleNotFound();
  return base::Ok();
}

base::Result<int64_t> ScheduleRepository::CountActive(const base::Context& ctx) {
  auto row = db_->QueryRow(
      ctx, "SELECT count(*) FROM schedules WHERE deleted_at IS NULL AND enabled = ?", {true});
  if (!row) return row.error();
  return *row ? (**row).Int(0) : 0;
}

base::Result<std::optional<base::TimePoint>> ScheduleRepository::NextDueAt(
    const base::Context& ctx) {
  auto row = db_->QueryRow(ctx,
                           "SELECT next_run_at FROM schedules WHERE deleted_at IS NULL AND enabled "
                           "= ? AND next_run_at IS NOT NULL ORDER BY next_run_at ASC LIMIT 1",
                           {true});
  if (!row) return row.error();
  if (!*row) return std::optional<base::TimePoint>();
  return (**row).OptTime(0);
}

base::Result<std::vector<Schedule>> ScheduleRepository::Due(const base::Context& ctx,
                                                            base::TimePoint now, int64_t limit) {
  if (limit < 1) limit = 20;
  auto rows = db_->QueryAll(ctx,
                            std::string("SELECT ") + kScheduleColumns +
                                " FROM schedules WHERE deleted_at IS NULL AND enabled = ? AND "
                                "next_run_at IS NOT NULL AND next_run_at <= ? ORDER BY next_run_at "
                                "ASC LIMIT ?",
                            {true, now, limit});
  if (!rows) return rows.error();
  std::vector<Schedule> out;
  for (const Row& r : *rows) out.push_back(ScheduleFromRow(r));
  return out;
}

base::Result<bool> ScheduleRepository::Claim(const base::Context& ctx, const Schedule& schedule,
                                             const Run& run,
                                             std::optional<base::TimePoint> next_run_at,
                                             bool disable) {
  bool claimed = false;
  auto r = db_->Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
    auto inserted = InsertRun(tx, ctx, run);
    if (!inserted) return inserted.error();
    if (*inserted == 0) return base::Ok();
    std::string sql = "UPDATE schedules SET next_run_at = ?, updated_at = ?";
    if (disable) sql += ", enabled = false";
    sql += " WHERE id = ? AND deleted_at IS NULL";
    auto upd = tx.Exec(ctx, sql, {next_run_at, nowUTC(), schedule.ID});
    if (!upd) return upd.error();
    if (upd->rows_affected == 0) return ErrSlotClaimed();
    claimed = true;
    return base::Ok();
  });
  if (!r) return r.error();
  return claimed;
}

base::Result<bool> ScheduleRepository::CreateRun(const base::Context& ctx, const Run& run) {
  auto inserted = InsertRun(*db_, ctx, run);
  if (!inserted) return inserted.error();
  return *inserted > 0;
}

base::Result<void> ScheduleRepository::SetRunRunning(const base::Context& ctx,
                                                     std::string_view run_id,
                                                     std::string_view session_id,
                                                     std::string_view turn_id, base::TimePoint at) {
  // The process that runs it now owns it.
  auto r = db_->Exec(ctx,
                     "UPDATE schedule_runs SET status = ?, session_id = ?, turn_id = ?, "
                     "started_at = ?, owner = ? WHERE id = ?",
                     {kRunRunning, session_id, turn_id, at, internal::processOwnerToken(), run_id});
  if (!r) return r.error();
  return base::Ok();
}

base::Result<void> ScheduleRepository::FinishRun(const base::Context& ctx, std::string_view run_id,
                                                 std::string_view status, std::string_view reason,
                                                 std::string_view error_text, base::TimePoint at) {
  std::string sql = "UPDATE schedule_runs SET status = ?, finished_at = ?, error = ?";
  Args args{status, at, error_text};
  if (!reason.empty()) {
    sql += ", reason = ?";
    args.emplace_back(reason);
  }
  sql += " WHERE id = ? AND (status IN (?, ?) OR status = ?)";
  args.emplace_back(run_id);
  args.emplace_back(kRunQueued);
  args.emplace_back(kRunRunning);
  args.emplace_back(status);
  auto r = db_->Exec(ctx, sql, args);
  if (!r) return r.error();
  if (r->rows_affected == 0) return ErrRunFinalized();
  return base::Ok();
}

base::Result<void> ScheduleRepository::FinishSchedule(const base::Context& ctx,
                                                      std::string_view schedule_id,
                                                      std::string_view status,
                                                      std::string_view error_text,
                                                      base::TimePoint at) {
  auto r = db_->Exec(ctx,
                     "UPDATE schedules SET last_run_at = ?, last_status = ?, last_error = ?, "
                     "updated_at = ? WHERE id = ?",
                     {at, status, error_text, nowUTC(), schedule_id});
  if (!r) return r.error();
  return base::Ok();
}

base::Result<int64_t> ScheduleRepository::MarkInterrupted(const base::Context& ctx,
                                                          base::TimePoint now) {
  int64_t changed = 0;
  auto r = db_->Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
    changed = 0;
    std::vector<std::string> runs;
    std::set<std::string> schedules;
    auto q = tx.Query(ctx,
                      "SELECT id, schedule_id, owner FROM schedule_runs WHERE status IN (?, ?) AND "
                      "created_at < ?",
                      {kRunQueued, kRunRunning, now}, [&](const Row& row) -> base::Result<void> {
                        // Another process that still runs is still working on its runs.
                        if (internal::ownerAlive(row.Text(2))) return base::Ok();
                        runs.push_back(row.Text(0));
                        schedules.insert(row.Text(1));
                        return base::Ok();
                      });
    if (!q) return q.error();
    for (size_t i = 0; i < runs.size(); i += kChunk) {
      size_t n = std::min(kChunk, runs.size() - i);
      Args args{kRunInterrupted, "process stopped", now};
      for (size_t k = 0; k < n; ++k) args.emplace_back(runs[i + k]);
      args.emplace_back(kRunQueued);
      args.emplace_back(kRunRunning);
      auto u = tx.Exec(ctx,
                       "UPDATE schedule_runs SET status = ?, reason = ?, finished_at = ? WHERE id "
                       "IN " +
                           Placeholders(n) + " AND status IN (?, ?)",
                       args);
      if (!u) return u.error();
      changed += u->rows_affected;
    }
    if (schedules.empty()) return base::Ok();
    std::vector<std::string> ids(schedules.begin(), schedules.end());
    for (size_t i = 0; i < ids.size(); i += kChunk) {
      size_t n = std::min(kChunk, ids.size() - i);
      Args args{kRunInterrupted, nowUTC()};
      for (size_t k = 0; k < n; ++k) args.emplace_back(ids[i + k]);
      args.emplace_back(kRunQueued);
      args.emplace_back(kRunRunning);
      args.emplace_back(now);
      auto u = tx.Exec(
          ctx,
          "UPDATE schedules SET last_status = ?, updated_at = ? WHERE id IN " + Placeholders(n) +
              " AND last_status IN (?, ?) AND (last_run_at IS NULL OR last_run_at < ?)",
          args);
      if (!u) return u.error();
    }
    return base::Ok();
  });
  if (!r) return r.error();
  return changed;
}

base::Result<std::vector<Run>> ScheduleRepository::Runs(const base::Context& ctx,
                                                        std::string_view schedule_id,
                                                        std::optional<base::TimePoint> before,
                                                        int64_t limit) {
  if (limit < 1) limit = 50;
  std::string sql =
      std::string("SELECT ") + kRunColumns + " FROM schedule_runs WHERE schedule_id = ?";
  Args args{schedule_id};
  if (before && !base::IsZeroTime(*before)) {
    sql += " AND created_at < ?";
    args.emplace_back(*before);
  }
  sql += " ORDER BY created_at DESC, id DESC LIMIT ?";
  args.emplace_back(limit);
  auto rows = db_->QueryAll(ctx, sql, args);
  if (!rows) return rows.error();
  std::vector<Run> out;
  for (const Row& r : *rows) out.push_back(RunFromRow(r));
  return out;
}

base::Result<int64_t> ScheduleRepository::CountRunsSince(const base::Context& ctx,
                                                         std::string_view schedule_id,
                                                         base::TimePoint since) {
  auto row = db_->QueryRow(ctx,
                           "SELECT count(*) FROM schedule_runs WHERE schedule_id = ? AND "
                           "created_at >= ? AND status <> ?",
                           {schedule_id, since, kRunSkipped});
  if (!row) return row.error();
  return *row ? (**row).Int(0) : 0;
}

base::Result<std::optional<Run>> ScheduleRepository::ActiveRun(const base::Context& ctx,
                                                               std::string_view schedule_id) {
  auto row = db_->QueryRow(ctx,
                           std::string("SELECT ") + kRunColumns +
                               " FROM schedule_runs WHERE schedule_id = ? AND status IN (?, ?) "
                               "ORDER BY created_at DESC LIMIT 1",
                           {schedule_id, kRunQueued, kRunRunning});
  if (!row) return row.error();
  if (!*row) return std::optional<Run>();
  return std::optional<Run>(RunFromRow(**row));
}

base::Result<void> ScheduleRepository::PruneRuns(const base::Context& ctx, base::Duration retention,
                                                 int64_t keep_per_schedule) {
  if (keep_per_schedule < 1) keep_per_schedule = 100;
  return db_->Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
    if (retention.count() > 0) {
      auto d =
          tx.Exec(ctx, "DELETE FROM schedule_runs WHERE created_at < ?", {nowUTC() - retention});
      if (!d) return d.error();
    }
    auto schedules = tx.QueryAll(ctx, "SELECT DISTINCT schedule_id FROM schedule_runs");
    if (!schedules) return schedules.error();
    for (const Row& s : *schedules) {
      auto extra = tx.QueryAll(ctx,
                               "SELECT id FROM schedule_runs WHERE schedule_id = ? ORDER BY "
                               "created_at DESC, id DESC LIMIT -1 OFFSET ?",
                               {s.Text(0), keep_per_schedule});
      if (!extra) return extra.error();
      for (size_t i = 0; i < extra->size(); i += kChunk) {
        size_t n = std::min(kChunk, extra->size() - i);
        Args args;
        for (size_t k = 0; k < n; ++k) args.emplace_back((*extra)[i + k].Text(0));
        auto d = tx.Exec(ctx, "DELETE FROM schedule_runs WHERE id IN " + Placeholders(n), args);
        if (!d) return d.error();
      }
    }
    return base::Ok();
  });
}

}  // namespace oru::store::database
