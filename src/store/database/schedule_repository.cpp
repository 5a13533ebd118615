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

base::TimePoint OrNow(base::TimePoint t) { return base::IsZeroTime(t) ? nowUTC() : t; }

// One column of a record: its name, whether Update writes it, and how it is bound and read
// back. The lists below are the one place that fixes column order.
template <typename T>
struct Field {
  const char* column;
  bool updated;
  Arg (*get)(const T&);
  void (*set)(T&, const Row&, size_t);
};

#define ORU_TEXT(col, upd, member)                                    \
  {                                                                   \
    col, upd, [](const auto& v) -> Arg { return v.member; },          \
        [](auto& v, const Row& r, size_t i) { v.member = r.Text(i); } \
  }
#define ORU_OPT_TIME(col, upd, member)                                   \
  {                                                                      \
    col, upd, [](const auto& v) -> Arg { return v.member; },             \
        [](auto& v, const Row& r, size_t i) { v.member = r.OptTime(i); } \
  }

const Field<Schedule> kScheduleFields[] = {
    ORU_TEXT("id", false, ID),
    ORU_TEXT("name", true, Name),
    ORU_TEXT("prompt", true, Prompt),
    ORU_TEXT("trigger_type", true, Trigger.Type),
    ORU_TEXT("cron_expr", true, Trigger.Cron),
    ORU_TEXT("timezone", true, Trigger.Timezone),
    ORU_OPT_TIME("run_at", true, Trigger.RunAt),
    {"enabled", true, [](const Schedule& s) -> Arg { return s.Enabled; },
     [](Schedule& s, const Row& r, size_t i) { s.Enabled = r.Bool(i); }},
    ORU_TEXT("target_mode", true, Target.Mode),
    {"workspace_id", true, [](const Schedule& s) -> Arg { return s.Target.WorkspaceID; },
     [](Schedule& s, const Row& r, size_t i) { s.Target.WorkspaceID = r.Int(i); }},
    ORU_TEXT("session_id", true, Target.SessionID),
    ORU_TEXT("context_summary", true, Context.Summary),
    ORU_TEXT("context_source_session", true, Context.SessionID),
    ORU_OPT_TIME("context_captured_at", true, Context.CapturedAt),
    ORU_TEXT("overlap", true, Overlap),
    {"max_runs_per_day", true, [](const Schedule& s) -> Arg { return s.MaxRunsPerDay; },
     [](Schedule& s, const Row& r, size_t i) { s.MaxRunsPerDay = r.Int(i); }},
    ORU_TEXT("initiative", true, Initiative),
    {"no_reply", true, [](const Schedule& s) -> Arg { return s.NoReply; },
     [](Schedule& s, const Row& r, size_t i) { s.NoReply = r.Bool(i); }},
    {"cooldown", true,
     [](const Schedule& s) -> Arg { return static_cast<int64_t>(s.Cooldown.count()); },
     [](Schedule& s, const Row& r, size_t i) { s.Cooldown = base::Duration(r.Int(i)); }},
    ORU_OPT_TIME("next_run_at", true, NextRunAt),
    ORU_OPT_TIME("last_run_at", false, LastRunAt),
    ORU_TEXT("last_status", false, LastStatus),
    ORU_TEXT("last_error", false, LastError),
    ORU_TEXT("source", false, Source),
    ORU_TEXT("created_by", false, CreatedBy),
    {"created_at", false, [](const Schedule& s) -> Arg { return OrNow(s.CreatedAt); },
     [](Schedule& s, const Row& r, size_t i) { s.CreatedAt = r.Time(i); }},
    {"updated_at", true, [](const Schedule& s) -> Arg { return OrNow(s.UpdatedAt); },
     [](Schedule& s, const Row& r, size_t i) { s.UpdatedAt = r.Time(i); }},
};

const Field<Run> kRunFields[] = {
    ORU_TEXT("id", false, ID),
    ORU_TEXT("schedule_id", false, ScheduleID),
    ORU_TEXT("slot_key", false, SlotKey),
    ORU_TEXT("\"trigger\"", false, Trigger),
    {"scheduled_for", false, [](const Run& v) -> Arg { return v.ScheduledFor; },
     [](Run& v, const Row& r, size_t i) { v.ScheduledFor = r.Time(i); }},
    ORU_TEXT("status", false, Status),
    ORU_TEXT("reason", false, Reason),
    ORU_TEXT("session_id", false, SessionID),
    ORU_TEXT("turn_id", false, TurnID),
    ORU_OPT_TIME("started_at", false, StartedAt),
    ORU_OPT_TIME("finished_at", false, FinishedAt),
    ORU_TEXT("error", false, Error),
    {"created_at", false, [](const Run& v) -> Arg { return OrNow(v.CreatedAt); },
     [](Run& v, const Row& r, size_t i) { v.CreatedAt = r.Time(i); }},
};

#undef ORU_TEXT
#undef ORU_OPT_TIME

template <typename T, size_t N>
std::string ColumnList(const Field<T> (&fields)[N]) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += ", ";
    out += f.column;
  }
  return out;
}

template <typename T, size_t N>
Args InsertArgs(const Field<T> (&fields)[N], const T& v) {
  Args args;
  args.reserve(N + 1);
  for (const auto& f : fields) args.push_back(f.get(v));
  return args;
}

template <typename T, size_t N>
T FromRow(const Field<T> (&fields)[N], const Row& r) {
  T v;
  for (size_t i = 0; i < N; ++i) fields[i].set(v, r, i);
  return v;
}

const std::string& ScheduleColumns() {
  static const std::string cols = ColumnList(kScheduleFields);
  return cols;
}

const std::string& RunColumns() {
  static const std::string cols = ColumnList(kRunFields);
  return cols;
}

Schedule ScheduleFromRow(const Row& r) {
  Schedule s = FromRow(kScheduleFields, r);
  if (!s.Context.Summary.empty()) {
    s.ContextStatus = "captured";
  } else if (s.Target.Mode == "new_session" && !s.Context.SessionID.empty()) {
    s.ContextStatus = "unavailable";
  } else {
    s.ContextStatus = "empty";
  }
  return s;
}

Run RunFromRow(const Row& r) { return FromRow(kRunFields, r); }

base::Result<int64_t> InsertRun(Handle& h, const base::Context& ctx, const Run& run) {
  Args args = InsertArgs(kRunFields, run);
  args.emplace_back(internal::processOwnerToken());
  auto r = h.Exec(ctx,
                  "INSERT INTO schedule_runs (" + RunColumns() + ", owner) VALUES " +
                      Placeholders(args.size()) + " ON CONFLICT DO NOTHING",
                  args);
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
  Args args = InsertArgs(kScheduleFields, s);
  std::string values = Placeholders(args.size());
  values.insert(values.size() - 1, ", NULL");
  auto r = db_->Exec(
      ctx, "INSERT INTO schedules (" + ScheduleColumns() + ", deleted_at) VALUES " + values, args);
  if (!r) return base::Errorf("create schedule: {}", r.error());
  return base::Ok();
}

base::Result<void> ScheduleRepository::Update(const base::Context& ctx, const Schedule& s) {
  static const std::string sql = [] {
    std::string set;
    for (const auto& f : kScheduleFields) {
      if (!f.updated) continue;
      if (!set.empty()) set += ", ";
      set += std::string(f.column) + " = ?";
    }
    return "UPDATE schedules SET " + set + " WHERE id = ? AND deleted_at IS NULL";
  }();
  Args args;
  for (const auto& f : kScheduleFields) {
    if (f.updated) args.push_back(f.get(s));
  }
  args.emplace_back(s.ID);
  auto r = db_->Exec(ctx, sql, args);
  if (!r) return base::Errorf("update schedule: {}", r.error());
  if (r->rows_affected == 0) return ErrScheduleNotFound();
  return base::Ok();
}

base::Result<std::optional<Schedule>> ScheduleRepository::Get(const base::Context& ctx,
                                                              std::string_view id) {
  auto row = db_->QueryRow(
      ctx,
      "SELECT " + ScheduleColumns() + " FROM schedules WHERE id = ? AND deleted_at IS NULL LIMIT 1",
      {id});
  if (!row) return row.error();
  if (!*row) return std::optional<Schedule>();
  return std::optional<Schedule>(ScheduleFromRow(**row));
}

base::Result<std::vector<Schedule>> ScheduleRepository::List(const base::Context& ctx,
                                                             const Filter& filter) {
  std::string sql = "SELECT " + ScheduleColumns() + " FROM schedules WHERE deleted_at IS NULL";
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
                            "SELECT " + ScheduleColumns() +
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
  std::string sql = "SELECT " + RunColumns() + " FROM schedule_runs WHERE schedule_id = ?";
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
                           "SELECT " + RunColumns() +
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
