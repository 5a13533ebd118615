/*
 * Exercises the schedule store against a real database: saving and reading schedules, picking the
 * due ones, claiming slots, finishing runs, ending orphaned runs and pruning history. Each test
 * writes through the repository, then reads the result back through it or, where the repository
 * gives no direct view, with plain SQL. Times are offsets from one fixed instant held by the
 * fixture, except in the pruning test, which needs the real clock. The test for orphaned runs
 * forks children so that rows really belong to other processes, and steers their lifetimes through
 * pipes.
 */
#include "store/database/schedule_repository.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <tuple>

#include <gtest/gtest.h>

#include "store/database/test_util.h"

namespace oru::store::database {
namespace {

using namespace std::chrono_literals;
using testing::Bg;

// The parse result is dereferenced unchecked, so pass only valid RFC 3339 literals.
base::TimePoint At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// Gives each test a repository over an opened database, plus builders whose defaults are valid, so
// a test sets only the fields it is about.
class ScheduleRepositoryTest : public testing::TempDirTest {
 protected:
  // The repository keeps a bare pointer to the database, so the database has to be opened first
  // and must outlive it.
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = &OpenDB();
    repo_ = std::make_unique<ScheduleRepository>(*db_);
  }
  // Without `next` the schedule is enabled but never due. All schedules share one creation time,
  // which leaves listing order to the id unless a test changes it.
  Schedule Make(const std::string& id, std::optional<base::TimePoint> next = std::nullopt) {
    Schedule s;
    s.ID = id;
    s.Name = "n-" + id;
    s.Prompt = "do it";
    s.Trigger.Type = "cron";
    s.Trigger.Cron = "0 9 * * *";
    s.Target.Mode = "new_session";
    s.Enabled = true;
    s.Overlap = "skip";
    s.NextRunAt = next;
    s.CreatedAt = now_;
    s.UpdatedAt = now_;
    return s;
  }
  // A zero `created` stands for one minute before `now_`, which puts the run inside windows that
  // look back from `now_`.
  database::Run MakeRun(const std::string& id, const std::string& schedule, const std::string& slot,
                        std::string_view status = kRunQueued,
                        base::TimePoint created = base::ZeroTime()) {
    database::Run r;
    r.ID = id;
    r.ScheduleID = schedule;
    r.SlotKey = slot;
    r.Trigger = "cron";
    r.ScheduledFor = now_;
    r.Status = std::string(status);
    r.CreatedAt = base::IsZeroTime(created) ? now_ - 1min : created;
    return r;
  }

  Database* db_ = nullptr;
  std::unique_ptr<ScheduleRepository> repo_;
  base::TimePoint now_ = At("2024-05-01T07:00:00Z");
};

TEST_F(ScheduleRepositoryTest, CreateGetUpdateAndSoftDelete) {
  Schedule s = Make("sch_1", At("2024-05-01T09:00:00+02:00"));
  s.LastStatus = "succeeded";
  ASSERT_TRUE(repo_->Create(Bg(), s));
  // Stored in UTC, so a schedule due at 09:00 in UTC+2 is due at 07:00 UTC.
  auto due = repo_->Due(Bg(), now_, 0);
  // The limit passed was 0, and the row still comes back: zero does not mean "no rows".
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].ContextStatus, "empty");
  EXPECT_EQ(*repo_->NextDueAt(Bg()), now_);
  // The id is taken, so the insert fails; `rfind` with position 0 tests that the message starts
  // with the prefix.
  EXPECT_EQ(repo_->Create(Bg(), s).error().Message().rfind("create schedule: ", 0), 0u);

  s.Initiative = "draft";
  s.NoReply = true;
  s.Cooldown = 90s;
  s.LastStatus = "failed";  // not editable
  ASSERT_TRUE(repo_->Update(Bg(), s));
  auto got = repo_->Get(Bg(), "sch_1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Initiative, "draft");
  EXPECT_TRUE((*got)->NoReply);
  EXPECT_EQ((*got)->Cooldown, 90s);
  EXPECT_EQ((*got)->LastStatus, "succeeded");
  EXPECT_EQ((*got)->CreatedAt, now_);

  ASSERT_TRUE(repo_->SoftDelete(Bg(), "sch_1", now_));
  EXPECT_FALSE(*repo_->Get(Bg(), "sch_1"));
  EXPECT_EQ(repo_->SoftDelete(Bg(), "sch_1", now_).error(), ErrScheduleNotFound());
  EXPECT_EQ(repo_->Update(Bg(), s).error(), ErrScheduleNotFound());
  // The deleted schedule was due at `now_`, well before this cutoff, so only its deletion can keep
  // it out.
  EXPECT_TRUE(repo_->Due(Bg(), now_ + 24h, 20)->empty());
}

// Every member set to a distinct value comes back in its own member: a column list that
// slipped by one would swap two of them.
TEST_F(ScheduleRepositoryTest, EveryColumnRoundTrips) {
  // The times are spaced by whole hours to tell them apart: created +0, next run +1, trigger time
  // +2, context capture +3, last run +4, updated +5.
  Schedule s = Make("sch_all", now_ + 1h);
  s.Trigger.Timezone = "Europe/Paris";
  s.Trigger.RunAt = now_ + 2h;
  s.Target.WorkspaceID = 7;
  s.Target.SessionID = "ses_t";
  s.Context.Summary = "summary";
  s.Context.SessionID = "ses_c";
  s.Context.CapturedAt = now_ + 3h;
  s.MaxRunsPerDay = 5;
  s.Initiative = "draft";
  s.NoReply = true;
  s.Cooldown = 42s;
  s.LastRunAt = now_ + 4h;
  s.LastStatus = "ok";
  s.LastError = "err";
  s.Source = "src";
  s.CreatedBy = "me";
  s.UpdatedAt = now_ + 5h;
  ASSERT_TRUE(repo_->Create(Bg(), s));
  auto got = repo_->Get(Bg(), "sch_all");
  ASSERT_TRUE(got && *got);
  const Schedule& g = **got;
  // The members must stand in the same order on both sides, and a new column needs adding to both,
  // or it goes unchecked.
  EXPECT_EQ(std::tie(g.Name, g.Prompt, g.Trigger.Type, g.Trigger.Cron, g.Trigger.Timezone,
                     g.Target.Mode, g.Target.SessionID, g.Context.Summary, g.Context.SessionID,
                     g.Overlap, g.Initiative, g.LastStatus, g.LastError, g.Source, g.CreatedBy),
            std::tie(s.Name, s.Prompt, s.Trigger.Type, s.Trigger.Cron, s.Trigger.Timezone,
                     s.Target.Mode, s.Target.SessionID, s.Context.Summary, s.Context.SessionID,
                     s.Overlap, s.Initiative, s.LastStatus, s.LastError, s.Source, s.CreatedBy));
  EXPECT_EQ(std::tie(g.Trigger.RunAt, g.Context.CapturedAt, g.NextRunAt, g.LastRunAt),
            std::tie(s.Trigger.RunAt, s.Context.CapturedAt, s.NextRunAt, s.LastRunAt));
  EXPECT_EQ(std::tie(g.Enabled, g.NoReply, g.Target.WorkspaceID, g.MaxRunsPerDay, g.Cooldown,
                     g.CreatedAt, g.UpdatedAt),
            std::tie(s.Enabled, s.NoReply, s.Target.WorkspaceID, s.MaxRunsPerDay, s.Cooldown,
                     s.CreatedAt, s.UpdatedAt));
}

// "unavailable" needs all three conditions: a new-session target, a source session and no summary.
// The second row adds a summary and gets "captured"; the third changes the mode and the fourth
// drops the source, and both fall back to "empty".
TEST_F(ScheduleRepositoryTest, ContextStatusIsDerivedOnRead) {
  struct Case {
    std::string mode, summary, source, want;
  };
  int i = 0;
  for (const auto& c : std::vector<Case>{{"new_session", "", "ses_x", "unavailable"},
                                         {"new_session", "brief", "ses_x", "captured"},
                                         {"session", "", "ses_x", "empty"},
                                         {"new_session", "", "", "empty"}}) {
    Schedule s = Make("sch_c" + std::to_string(i++));
    s.Target.Mode = c.mode;
    s.Context.Summary = c.summary;
    s.Context.SessionID = c.source;
    ASSERT_TRUE(repo_->Create(Bg(), s));
    EXPECT_EQ((*repo_->Get(Bg(), s.ID))->ContextStatus, c.want) << c.mode << "/" << c.summary;
  }
}

// One schedule per reason to be left out: due a second too late, disabled though an hour overdue,
// and without a next time. The one due exactly at `now_` is included, so the bound is inclusive.
TEST_F(ScheduleRepositoryTest, DueAndListFilters) {
  Schedule on = Make("sch_on", now_);
  Schedule later = Make("sch_later", now_ + 1s);
  Schedule off = Make("sch_off", now_ - 1h);
  off.Enabled = false;
  Schedule never = Make("sch_never");
  for (const auto& s : {on, later, off, never}) ASSERT_TRUE(repo_->Create(Bg(), s));
  auto due = repo_->Due(Bg(), now_, 20);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].ID, "sch_on");
  // Being active depends on the enabled flag and not on a next time, so `sch_never` counts along
  // with `sch_on` and `sch_later`.
  EXPECT_EQ(*repo_->CountActive(Bg()), 3);
  EXPECT_EQ(repo_->List(Bg(), {})->size(), 3u);
  EXPECT_EQ(repo_->List(Bg(), {std::nullopt, true, 0})->size(), 4u);
  auto ids = repo_->List(Bg(), {std::nullopt, true, 2});
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0].ID, "sch_later");  // equal creation times: id ascending
  Schedule other_ws = Make("sch_ws");
  other_ws.Target.WorkspaceID = 7;
  ASSERT_TRUE(repo_->Create(Bg(), other_ws));
  EXPECT_EQ(repo_->List(Bg(), {int64_t{7}, false, 0})->size(), 1u);
}

TEST_F(ScheduleRepositoryTest, ListLimitsAreClamped) {
  // 505 rows are more than the largest limit tried, so each size below comes from the limit and
  // not from running out of rows.
  for (int i = 0; i < 505; ++i) {
    Schedule s = Make("sch_" + std::to_string(1000 + i));
    ASSERT_TRUE(repo_->Create(Bg(), s));
  }
  // A limit above 500 falls back to the default of 200 instead of being cut to 500: 501 yields
  // 200, while 500 yields 500.
  for (auto [limit, want] :
       std::vector<std::pair<int64_t, size_t>>{{0, 200}, {501, 200}, {500, 500}, {3, 3}}) {
    EXPECT_EQ(repo_->List(Bg(), {std::nullopt, false, limit})->size(), want) << limit;
  }
}

TEST_F(ScheduleRepositoryTest, ClaimStoresOneRunPerSlot) {
  ASSERT_TRUE(repo_->Create(Bg(), Make("sch_1", now_)));
  // The schedule passed in has no next time; the one stored afterwards comes from the separate
  // argument.
  auto first =
      repo_->Claim(Bg(), Make("sch_1"), MakeRun("run_a", "sch_1", "cron:1"), now_ + 24h, false);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(*repo_->NextDueAt(Bg()), now_ + 24h);
  // A second dispatcher trying the same slot stores nothing and moves nothing.
  auto second =
      repo_->Claim(Bg(), Make("sch_1"), MakeRun("run_b", "sch_1", "cron:1"), std::nullopt, true);
  // Losing the slot is a normal outcome, not an error. The losing call asked to clear the next
  // time and disable the schedule, so the checks below would show if any of it got through.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto s = *repo_->Get(Bg(), "sch_1");
  EXPECT_TRUE(s->Enabled);
  EXPECT_EQ(s->NextRunAt, now_ + 24h);
  // Disable flag and absent next time commit with the run.
  ASSERT_TRUE(
      *repo_->Claim(Bg(), Make("sch_1"), MakeRun("run_c", "sch_1", "once:2"), std::nullopt, true));
  s = *repo_->Get(Bg(), "sch_1");
  EXPECT_FALSE(s->Enabled);
  EXPECT_FALSE(s->NextRunAt);
  // A schedule deleted after it was found due: the run is undone.
  ASSERT_TRUE(repo_->SoftDelete(Bg(), "sch_1", now_));
  auto gone = repo_->Claim(Bg(), Make("sch_1"), MakeRun("run_d", "sch_1", "cron:3"), now_, false);
  ASSERT_FALSE(gone);
  // Slot `cron:3` was free; the same error also reports that no live schedule was there to
  // advance.
  EXPECT_EQ(gone.error(), ErrSlotClaimed());
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM schedule_runs WHERE id = 'run_d'"), 0);
  // A run can be stored directly even though `sch_1` is deleted by now. Slots stay unique on this
  // path too: `run_m2` has a new id but a used slot, so it is refused.
  EXPECT_TRUE(*repo_->CreateRun(Bg(), MakeRun("run_m", "sch_1", "manual:abc")));
  EXPECT_FALSE(*repo_->CreateRun(Bg(), MakeRun("run_m2", "sch_1", "manual:abc")));
}

TEST_F(ScheduleRepositoryTest, RunsFinishOnce) {
  ASSERT_TRUE(*repo_->CreateRun(Bg(), MakeRun("run_1", "sch_1", "s1")));
  ASSERT_TRUE(repo_->SetRunRunning(Bg(), "run_1", "ses_1", "turn-1", now_));
  auto active = repo_->ActiveRun(Bg(), "sch_1");
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->Status, "running");
  ASSERT_TRUE(repo_->FinishRun(Bg(), "run_1", kRunSucceeded, "why", "", now_));
  // Repeating the same final status is accepted and may still fill in the error text; a different
  // final status is refused.
  ASSERT_TRUE(repo_->FinishRun(Bg(), "run_1", kRunSucceeded, "", "again", now_));
  EXPECT_EQ(repo_->FinishRun(Bg(), "run_1", kRunFailed, "x", "", now_).error(), ErrRunFinalized());
  auto runs = repo_->Runs(Bg(), "sch_1", std::nullopt, 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Status, "succeeded");
  EXPECT_EQ((*runs)[0].Reason, "why");  // an empty reason keeps the stored one
  EXPECT_EQ((*runs)[0].Error, "again");
  EXPECT_FALSE(*repo_->ActiveRun(Bg(), "sch_1"));
  ASSERT_TRUE(*repo_->CreateRun(Bg(), MakeRun("run_2", "sch_1", "s2", kRunSkipped)));
  // Both runs were created a minute before `now_`, inside the window, but the skipped one does not
  // count towards the total.
  EXPECT_EQ(*repo_->CountRunsSince(Bg(), "sch_1", now_ - 24h), 1);
}

TEST_F(ScheduleRepositoryTest, InterruptsOnlyRunsOfProcessesThatAreGone) {
  // `sch_1` still says "running" and should be corrected when its run is ended; `sch_done` already
  // has a final outcome that must survive.
  Schedule s = Make("sch_1", now_);
  s.LastStatus = "running";
  ASSERT_TRUE(repo_->Create(Bg(), s));
  Schedule done = Make("sch_done", now_);
  done.LastStatus = "succeeded";
  ASSERT_TRUE(repo_->Create(Bg(), done));

  // Two other processes store runs; one of them then ends.
  auto store_run = [&](const std::string& run, const std::string& schedule, int ready_fd,
                       int hold_fd) {
    return testing::ForkChild([=, this] {
      // The child opens its own connection, because an SQLite connection must not be carried
      // across a fork.
      auto db = Database::Open("", DBPath(), {});
      if (!db) return 3;
      ScheduleRepository repo(**db);
      auto r = repo.CreateRun(Bg(), MakeRun(run, schedule, run, kRunQueued, now_ - 1h));
      // The child reports whether its run was stored, then blocks on its hold pipe, staying alive
      // as the run's owner until the parent writes a byte.
      char c = r && *r ? 'y' : 'n';
      (void)::write(ready_fd, &c, 1);
      (void)::read(hold_fd, &c, 1);
      return 0;
    });
  };
  int ready[2], hold_live[2], hold_gone[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold_live), 0);
  ASSERT_EQ(::pipe(hold_gone), 0);
  pid_t live = store_run("run_live", "sch_1", ready[1], hold_live[0]);
  pid_t gone = store_run("run_gone", "sch_1", ready[1], hold_gone[0]);
  char c = 0;
  // Both children share the ready pipe, so the order of arrival does not matter; after two 'y'
  // bytes both runs are stored.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
  }
  ASSERT_EQ(::write(hold_gone[1], "x", 1), 1);
  // Waiting for the exit ensures that the owner is gone before the sweep looks for it.
  ASSERT_EQ(testing::WaitChild(gone), 0);
  // A run stored before owners were recorded, one of this process, one too new and one of a
  // schedule whose outcome is final.
  ASSERT_TRUE(db_->Exec(
      Bg(),
      "INSERT INTO schedule_runs (id, schedule_id, slot_key, \"trigger\", scheduled_for, status, "
      "created_at) VALUES ('run_old', 'sch_done', 'old', 'cron', ?, 'running', ?)",
      {now_, now_ - 2h}));
  ASSERT_TRUE(*repo_->CreateRun(Bg(), MakeRun("run_mine", "sch_1", "mine", kRunQueued, now_ - 1h)));
  ASSERT_TRUE(*repo_->CreateRun(Bg(), MakeRun("run_new", "sch_1", "new", kRunQueued, now_)));

  auto n = repo_->MarkInterrupted(Bg(), now_);
  ASSERT_TRUE(n) << n.error().Message();
  // Of the five stored runs only `run_gone` and `run_old` are ended; a run without a recorded
  // owner is treated as abandoned.
  EXPECT_EQ(*n, 2);
  // Joins status and reason, so an untouched run reads "queued/" with nothing after the slash.
  auto status = [&](const char* id) {
    auto row = db_->QueryRow(Bg(), "SELECT status, reason FROM schedule_runs WHERE id = ?", {id});
    return (**row).Text(0) + "/" + (**row).Text(1);
  };
  EXPECT_EQ(status("run_gone"), "interrupted/process stopped");
  EXPECT_EQ(status("run_old"), "interrupted/process stopped");
  EXPECT_EQ(status("run_live"), "queued/");
  EXPECT_EQ(status("run_mine"), "queued/");
  EXPECT_EQ(status("run_new"), "queued/");
  EXPECT_EQ((*repo_->Get(Bg(), "sch_1"))->LastStatus, "interrupted");
  EXPECT_EQ((*repo_->Get(Bg(), "sch_done"))->LastStatus, "succeeded");

  ASSERT_EQ(::write(hold_live[1], "x", 1), 1);
  ASSERT_EQ(testing::WaitChild(live), 0);
  // With its owner gone, `run_live` is the only one left to end; a further sweep finds nothing, so
  // repeating it is harmless.
  EXPECT_EQ(*repo_->MarkInterrupted(Bg(), now_), 1);
  EXPECT_EQ(status("run_live"), "interrupted/process stopped");
  EXPECT_EQ(*repo_->MarkInterrupted(Bg(), now_), 0);
}

TEST_F(ScheduleRepositoryTest, PruneKeepsTheNewestRunsPerSchedule) {
  // `PruneRuns` takes no current time, so ages have to be real ones; runs dated from the fixed
  // `now_` would all look ancient.
  const base::TimePoint recent = nowUTC() - 1h;
  // Integer division makes pairs with equal times: runs 0 and 1 at +0 minutes, 2 and 3 at +1, and
  // 4 at +2.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(*repo_->CreateRun(
        Bg(), MakeRun("run_" + std::to_string(i), "sch_1", "s" + std::to_string(i), kRunSucceeded,
                      recent + std::chrono::minutes(i / 2))));
  }
  ASSERT_TRUE(
      *repo_->CreateRun(Bg(), MakeRun("run_ancient", "sch_2", "old", kRunQueued, nowUTC() - 48h)));
  ASSERT_TRUE(repo_->PruneRuns(Bg(), 0s, 0));
  // Zero turns off each rule, the age limit as well as the count, so all six runs remain.
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM schedule_runs"), 6);
  ASSERT_TRUE(repo_->PruneRuns(Bg(), 0s, 3));
  // Ties in creation time are broken by id, highest kept.
  auto runs = repo_->Runs(Bg(), "sch_1", std::nullopt, 10);
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0].ID, "run_4");
  EXPECT_EQ((*runs)[1].ID, "run_3");
  EXPECT_EQ((*runs)[2].ID, "run_2");
  // The age rule works apart from the count: the 48-hour-old run goes although 100 may be kept,
  // and although it is still queued.
  ASSERT_TRUE(repo_->PruneRuns(Bg(), 24h, 100));
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM schedule_runs WHERE schedule_id = 'sch_2'"), 0);
  EXPECT_EQ(repo_->Runs(Bg(), "sch_1", std::nullopt, 10)->size(), 3u);
  // The `before` bound is exclusive. The oldest runs left are at +1 minute, so that cutoff returns
  // none, while +2 minutes returns runs 2 and 3 but not 4.
  EXPECT_EQ(repo_->Runs(Bg(), "sch_1", recent + 1min, 10)->size(), 0u);
  EXPECT_EQ(repo_->Runs(Bg(), "sch_1", recent + 2min, 10)->size(), 2u);
}

}  // namespace
}  // namespace oru::store::database
