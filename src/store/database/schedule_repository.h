// Scheduled prompts and the history of their runs: which schedules are due, how one firing
// ("slot") becomes exactly one stored run even when dispatchers race, and what becomes of runs
// whose process died.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/time.h"
#include "store/database/sqlite.h"

namespace oru::store::database {

// Run statuses; the last five are final.
inline constexpr std::string_view kRunQueued = "queued";
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunSucceeded = "succeeded";
inline constexpr std::string_view kRunFailed = "failed";
inline constexpr std::string_view kRunSkipped = "skipped";
inline constexpr std::string_view kRunAborted = "aborted";
inline constexpr std::string_view kRunInterrupted = "interrupted";

struct Trigger {
  std::string Type;  // "cron" or "once"
  std::string Cron;
  std::string Timezone;  // empty for the scheduler's default
  std::optional<base::TimePoint> RunAt;
};

struct Target {
  std::string Mode;  // "session" or "new_session"
  int64_t WorkspaceID = 0;
  std::string SessionID;
};

struct ContextBrief {
  std::string Summary;
  std::string SessionID;
  std::optional<base::TimePoint> CapturedAt;
};

struct Schedule {
  std::string ID;
  std::string Name;
  std::string Prompt;
  database::Trigger Trigger;
  database::Target Target;
  ContextBrief Context;
  std::string ContextStatus;  // never stored: "captured", "unavailable" or "empty"
  bool Enabled = false;
  std::string Overlap;  // "skip" or "allow"
  int64_t MaxRunsPerDay = 0;
  std::string Initiative;
  bool NoReply = false;
  base::Duration Cooldown{0};
  std::optional<base::TimePoint> NextRunAt;
  std::optional<base::TimePoint> LastRunAt;
  std::string LastStatus;
  std::string LastError;
  std::string Source;
  std::string CreatedBy;
  base::TimePoint CreatedAt = base::ZeroTime();
  base::TimePoint UpdatedAt = base::ZeroTime();
};

struct Run {
  std::string ID;
  std::string ScheduleID;
  std::string SlotKey;
  std::string Trigger;
  base::TimePoint ScheduledFor = base::ZeroTime();
  std::string Status;
  std::string Reason;
  std::string SessionID;
  std::string TurnID;
  std::optional<base::TimePoint> StartedAt;
  std::optional<base::TimePoint> FinishedAt;
  std::string Error;
  base::TimePoint CreatedAt = base::ZeroTime();
};

struct Filter {
  std::optional<int64_t> WorkspaceID;
  bool IncludeDisabled = false;
  int64_t Limit = 0;
};

// "schedule not found"
const base::Error& ErrScheduleNotFound();
// "schedule slot was claimed by another process"
const base::Error& ErrSlotClaimed();
// "schedule run already finalized"
const base::Error& ErrRunFinalized();

class ScheduleRepository {
 public:
  explicit ScheduleRepository(Handle& db) : db_(&db) {}

  base::Result<void> Create(const base::Context& ctx, const Schedule& schedule);
  base::Result<void> Update(const base::Context& ctx, const Schedule& schedule);
  // The live schedule, or nothing.
  base::Result<std::optional<Schedule>> Get(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<Schedule>> List(const base::Context& ctx, const Filter& filter);
  base::Result<void> SoftDelete(const base::Context& ctx, std::string_view id, base::TimePoint at);
  base::Result<int64_t> CountActive(const base::Context& ctx);
  base::Result<std::optional<base::TimePoint>> NextDueAt(const base::Context& ctx);
  base::Result<std::vector<Schedule>> Due(const base::Context& ctx, base::TimePoint now,
                                          int64_t limit);
  // Stores the slot's run and advances the schedule in one commit; false when the slot (or the
  // run id) is stored already.
  base::Result<bool> Claim(const base::Context& ctx, const Schedule& schedule, const Run& run,
                           std::optional<base::TimePoint> next_run_at, bool disable);
  base::Result<bool> CreateRun(const base::Context& ctx, const Run& run);
  base::Result<void> SetRunRunning(const base::Context& ctx, std::string_view run_id,
                                   std::string_view session_id, std::string_view turn_id,
                                   base::TimePoint at);
  base::Result<void> FinishRun(const base::Context& ctx, std::string_view run_id,
                               std::string_view status, std::string_view reason,
                               std::string_view error_text, base::TimePoint at);
  base::Result<void> FinishSchedule(const base::Context& ctx, std::string_view schedule_id,
                                    std::string_view status, std::string_view error_text,
                                    base::TimePoint at);
  // Ends the runs left queued or running by processes that are gone; runs of live processes,
  // this one included, are left alone. The number of runs ended.
  base::Result<int64_t> MarkInterrupted(const base::Context& ctx, base::TimePoint now);
  base::Result<std::vector<Run>> Runs(const base::Context& ctx, std::string_view schedule_id,
                                      std::optional<base::TimePoint> before, int64_t limit);
  base::Result<int64_t> CountRunsSince(const base::Context& ctx, std::string_view schedule_id,
                                       base::TimePoint since);
  base::Result<std::optional<Run>> ActiveRun(const base::Context& ctx,
                                             std::string_view schedule_id);
  base::Result<void> PruneRuns(const base::Context& ctx, base::Duration retention,
                               int64_t keep_per_schedule);

 private:
  Handle* db_;
};

namespace internal {
// Names this process for the runs it stores: boot, process id and the process's start time,
// so a reused process id is not taken for the process that stored the run.
std::string processOwnerToken();
// Whether the process a token names still runs (a zombie counts as gone).
bool ownerAlive(std::string_view token);
}  // namespace internal

}  // namespace oru::store::database
